#pragma once

#include <QObject>

class QSocketNotifier;

/*
 * Ends the program's event loops when it is asked to end (SIGINT, SIGTERM, SIGHUP), so that it
 * ends the way closing it does: the destructors end the display programs and the private sound
 * server and remove its private directory. The handler only writes the signal's number to a pipe;
 * the event loop reads it, logs it and exits with 128 plus the number. From then on the signals
 * take their default action again, so a second one ends a program that hangs while it tidies up.
 * A signal the program was started to ignore (nohup) stays ignored.
 */
class SignalQuit : public QObject
{
    Q_OBJECT
public:
    explicit SignalQuit(QObject *parent = nullptr);
    ~SignalQuit() override;

    // The signal that ended the event loop, or 0.
    static int caughtSignal();

private:
    void readSignal();
    void restoreDefaults();

    QSocketNotifier *m_notifier = nullptr;
};
