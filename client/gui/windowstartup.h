#pragma once

#include "commandlineparser.h"

class MainWindow;
class ZELConnectionParameters;

// Hands the window the parameter set (the window takes it over) and the misc options, then shows it.
void setupAndShowMainWindow(MainWindow &window, ZELConnectionParameters *parameters,
                            const CommandLineParser::MiscParameters &misc);

// The program's window road: one window per user (a later start brings the first copy's window to
// the front and ends); builds the window, shows it and runs the event loop until the window
// closes; then lets pending keychain writes finish (bounded) so that a remembered password is not
// lost. Returns the event loop's result.
int runMainWindow(ZELConnectionParameters *parameters, const CommandLineParser::MiscParameters &misc);
