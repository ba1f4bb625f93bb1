#pragma once

#include <QString>

/*
 * Asks for a password on the terminal, as ssh and sudo do: the prompt goes to the terminal, the
 * answer is read from standard input with the terminal's echo turned off, and the terminal's
 * settings are put back on every way out, including a signal that ends or stops the program
 * (Ctrl+C, Ctrl+\, a hang-up, Ctrl+Z) while the question is open. Only for a person at a
 * terminal: without one, nothing is asked.
 */
class PasswordPrompt
{
public:
    // True when standard input is a terminal.
    static bool isInteractive();
    // Writes `prompt`, reads one line without echo and ends the line on the terminal. A null
    // string when standard input is no terminal or closes before a line end.
    static QString ask(const QString &prompt);
};
