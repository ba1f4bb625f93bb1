// The control of a running desktop, the texts of a session's end and the bandwidth window's own
// life, on the offscreen platform.
#include "connectionstatistics.h"
#include "sessioncontrol.h"
#include "sessionendmessage.h"

#include "session/zelsession.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

class tst_SessionControl : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void windowTitleNamesMachine_data();
    void windowTitleNamesMachine();
    void buttonsAndMenuAsk_data();
    void buttonsAndMenuAsk();
    void closingWindowDisconnectsWithoutQuitting();
    void noteShowsAndHides();
    void resourceFailures_data();
    void resourceFailures();
    void fullScreenCanBeWithdrawn();
    void chartWindowClosesWithoutQuitting();
    void endMessages_data();
    void endMessages();
};

// The closing tests count lastWindowClosed and expect zero; this makes sure they run with the
// setting on, where a closing window could end the program.
void tst_SessionControl::initTestCase()
{
    // The program quits when its last window closes; neither of these windows may count.
    QVERIFY(QApplication::quitOnLastWindowClosed());
}

void tst_SessionControl::windowTitleNamesMachine_data()
{
    QTest::addColumn<QString>("brokerName");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "Finance desktop" << QString::fromUtf8("Finance desktop — ZEL");
    QTest::newRow("control characters from the broker dropped")
        << QString::fromUtf8("Fin\nance\x1b\t desk\u202etop") << QString::fromUtf8("Finance desktop — ZEL");
    // Angle brackets are kept as they are; the test then checks that the sessionTitle label uses
    // Qt::PlainText, so they show as text rather than as bold.
    QTest::newRow("markup stays text") << "<b>x</b>" << QString::fromUtf8("<b>x</b> — ZEL");
    QTest::newRow("no name") << QString() << "ZEL session";
}

// The window title and the tray menu's title must both equal the expected text, so the cleaning
// and SessionControl's titling are checked together on the shown window.
void tst_SessionControl::windowTitleNamesMachine()
{
    QFETCH(QString, brokerName);
    QFETCH(QString, title);
    SessionControl control(ZELSession::displayableName(brokerName), SessionControl::Surface::Window);
    control.present();
    QVERIFY(QTest::qWaitForWindowExposed(&control));
    QCOMPARE(control.windowTitle(), title);
    QCOMPARE(control.menu()->title(), title);
    auto *label = control.findChild<QLabel *>(QStringLiteral("sessionTitle"));
    QVERIFY(label);
    QCOMPARE(label->textFormat(), Qt::PlainText);
}

// Each row pairs a push button's object name with the index of the tray-menu action in the same
// place and the normalized signature of the one signal both must emit; the indices 0 to 3 fix the
// menu's order.
void tst_SessionControl::buttonsAndMenuAsk_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("action"); // index in the tray's menu
    QTest::addColumn<QByteArray>("signal");
    QTest::newRow("disconnect") << "disconnectButton" << 0
                                << QByteArray(
                                       QMetaMethod::fromSignal(&SessionControl::disconnectRequested).methodSignature());
    QTest::newRow("show window")
        << "showWindowButton" << 1
        << QByteArray(QMetaMethod::fromSignal(&SessionControl::showWindowRequested).methodSignature());
    QTest::newRow("full screen")
        << "fullScreenButton" << 2
        << QByteArray(QMetaMethod::fromSignal(&SessionControl::fullScreenRequested).methodSignature());
    QTest::newRow("bandwidth chart") << "chartButton" << 3
                                     << QByteArray(
                                            QMetaMethod::fromSignal(&SessionControl::chartRequested).methodSignature());
}

void tst_SessionControl::buttonsAndMenuAsk()
{
    QFETCH(QString, button);
    QFETCH(int, action);
    QFETCH(QByteArray, signal);
    SessionControl control(QStringLiteral("Desk"), SessionControl::Surface::Window);
    control.present();
    QVERIFY(QTest::qWaitForWindowExposed(&control));
    // There is one spy per request signal, in a fixed order, so each click's effect reads as four
    // counts. The spies are on the heap because QSignalSpy is a QObject and cannot be copied into
    // the list; qDeleteAll frees them at the end.
    QList<QSignalSpy *> spies;
    const QMetaObject *meta = control.metaObject();
    for (const char *name :
         {"disconnectRequested()", "showWindowRequested()", "fullScreenRequested()", "chartRequested()"})
        spies << new QSignalSpy(&control, meta->method(meta->indexOfSignal(name)));
    // Reads every spy's current count in the order of spies; after the disconnect button, for
    // example, it gives {1,0,0,0}.
    const auto counts = [&spies] {
        QList<int> result;
        for (QSignalSpy *spy : qAsConst(spies))
            result << spy->count();
        return result;
    };
    // indexOfSignal gives -1 for an unknown signature, so a row naming a signal SessionControl
    // lacks stops here rather than passing with all zeros.
    const int expected = meta->indexOfSignal(signal.constData());
    QVERIFY(expected >= 0);
    // These are the expected counts after one activation: 1 where the spy's signature equals the
    // row's, 0 elsewhere. Any extra emission of another request therefore fails the comparison.
    QList<int> once{0, 0, 0, 0};
    for (int i = 0; i < spies.size(); ++i) {
        if (spies.at(i)->signal() == signal)
            once[i] = 1;
    }

    auto *pushButton = control.findChild<QPushButton *>(button);
    QVERIFY(pushButton);
    // On the Window surface the button must be shown, not merely exist, for the click to count as
    // the user's.
    QVERIFY(pushButton->isVisible());
    QTest::mouseClick(pushButton, Qt::LeftButton);
    QCOMPARE(counts(), once);

    // The tray menu's item of the same place asks the same.
    const QList<QAction *> actions = control.menu()->actions();
    // There must be exactly four actions so the row's index reaches the same request as the
    // button. The text comparison catches a menu whose order has drifted from the buttons.
    QCOMPARE(actions.size(), 4);
    QCOMPARE(actions.at(action)->text(), pushButton->text());
    actions.at(action)->trigger();
    // After the menu action, the matching spy must read 2 and the others still 0, e.g. {0,2,0,0}
    // for show window.
    QList<int> twice = once;
    for (int &count : twice)
        count *= 2;
    QCOMPARE(counts(), twice);
    qDeleteAll(spies);
}

// Closing the control window must count as exactly one disconnect request and hide it.
// processEvents lets any queued handling run before the check that lastWindowClosed was never
// emitted.
void tst_SessionControl::closingWindowDisconnectsWithoutQuitting()
{
    SessionControl control(QStringLiteral("Desk"), SessionControl::Surface::Window);
    // Both spies exist before present, so no emission during showing or closing is missed.
    QSignalSpy disconnect(&control, &SessionControl::disconnectRequested);
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    control.present();
    QVERIFY(QTest::qWaitForWindowExposed(&control));
    QVERIFY(control.close());
    QCOMPARE(disconnect.count(), 1);
    QVERIFY(!control.isVisible());
    QCoreApplication::processEvents();
    QCOMPARE(lastClosed.count(), 0);
}

// The sessionNote label stays hidden while the note is empty. Setting text shows the label with
// exactly that text, and an empty QString hides it again.
void tst_SessionControl::noteShowsAndHides()
{
    SessionControl control(QStringLiteral("Desk"), SessionControl::Surface::Window);
    control.present();
    auto *note = control.findChild<QLabel *>(QStringLiteral("sessionNote"));
    QVERIFY(note);
    QVERIFY(!note->isVisible());
    control.setNote(QStringLiteral("press Ctrl+Alt+Enter"));
    QVERIFY(note->isVisible());
    QCOMPARE(note->text(), QStringLiteral("press Ctrl+Alt+Enter"));
    control.setNote(QString());
    QVERIFY(!note->isVisible());
}

// The resource kind is stored as int because the column's type is int. The sound row has no name,
// and its expected sentence names none.
void tst_SessionControl::resourceFailures_data()
{
    QTest::addColumn<int>("resource");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::newRow("folder") << int(SessionShares::Folder) << "/home/ann/Docs"
                            << "The folder /home/ann/Docs could not be shared with the machine.";
    QTest::newRow("USB device") << int(SessionShares::UsbDevice) << "046d:c52b"
                                << "The USB device 046d:c52b could not be passed to the machine.";
    QTest::newRow("sound") << int(SessionShares::Sound) << QString() << "Sound could not be started for this session.";
}

// First the static text builder is checked on its own. Then addNote must append on a new line:
// with the note "first" and the USB row, note() becomes "first\n" followed by the USB sentence,
// and the label stays visible.
void tst_SessionControl::resourceFailures()
{
    QFETCH(int, resource);
    QFETCH(QString, name);
    QFETCH(QString, text);
    QCOMPARE(SessionControl::resourceFailureText(SessionShares::Resource(resource), name), text);
    // Failures add up under the buttons, after an earlier note.
    SessionControl control(QStringLiteral("Desk"), SessionControl::Surface::Window);
    control.present();
    control.setNote(QStringLiteral("first"));
    control.addNote(text);
    QCOMPARE(control.note(), QStringLiteral("first\n") + text);
    QVERIFY(control.findChild<QLabel *>(QStringLiteral("sessionNote"))->isVisible());
}

// present is never called here. Withdrawing full screen must disable both the button and the tray
// action at index 2, the place buttonsAndMenuAsk uses for full screen.
void tst_SessionControl::fullScreenCanBeWithdrawn()
{
    SessionControl control(QStringLiteral("Desk"), SessionControl::Surface::Window);
    control.setFullScreenAvailable(false);
    QVERIFY(!control.findChild<QPushButton *>(QStringLiteral("fullScreenButton"))->isEnabled());
    QVERIFY(!control.menu()->actions().at(2)->isEnabled());
}

// The title puts the machine name after a fixed prefix. Both a plain close and a later Escape must
// hide the window without emitting lastWindowClosed, and the same object must show again after
// being closed.
void tst_SessionControl::chartWindowClosesWithoutQuitting()
{
    ConnectionStatistics chart;
    chart.setMachineName(QStringLiteral("Desk"));
    QCOMPARE(chart.windowTitle(), QString::fromUtf8("Bandwidth usage — Desk"));
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    chart.present();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    // Activation can arrive after exposure on the offscreen platform, so the check polls until the
    // window is active.
    QTRY_VERIFY(chart.isActiveWindow());
    QVERIFY(chart.close());
    QCoreApplication::processEvents();
    QCOMPARE(lastClosed.count(), 0);
    // It opens again for the same session.
    chart.present();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    // Escape is sent to the chart itself; the hide may not be immediate, so visibility is polled.
    QTest::keyClick(&chart, Qt::Key_Escape);
    QTRY_VERIFY(!chart.isVisible());
    QCOMPARE(lastClosed.count(), 0);
}

// Each row gives the facts passed to SessionEndMessage::describe and the text and details it must
// return. desktopWasUp picks the wording for the same BackendFailure: "could not be shown" before
// the desktop was up, "closed unexpectedly" after.
void tst_SessionControl::endMessages_data()
{
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<bool>("desktopWasUp");
    QTest::addColumn<bool>("machineRequested");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("details");

    // The raw process message must appear only in details. endMessages also checks, for every row,
    // that the main text contains neither "exited with code" nor "ERRCONNECT".
    const QString rdpExit = QStringLiteral("Process exited with code 131 (ERRCONNECT_CONNECT_TRANSPORT_FAILED)");
    QTest::newRow("display program failed at the start")
        << int(ZELSession::Failed) << int(ZELClient::BackendFailure) << rdpExit << false << true << 101
        << "The desktop of Desk could not be shown: the display program stopped with an error." << rdpExit;
    QTest::newRow("display program failed during the session")
        << int(ZELSession::Failed) << int(ZELClient::BackendFailure) << "Process exited with code 1" << true << true
        << 101 << "The desktop of Desk closed unexpectedly: the display program stopped with an error."
        << "Process exited with code 1";
    QTest::newRow("X server failed")
        << int(ZELSession::Failed) << int(ZELClient::XServerError) << "No X display" << false << true << 101
        << "The desktop of Desk could not be shown: the display program stopped with an error."
        << "No X display";
    const QString unknown =
        QStringLiteral("ZEL command unrecognized. Validate the parameters or if it is a ZEL server.");
    // A 404 with machineRequested true names the machine as gone and tells the user to connect
    // again, keeping the raw text as details.
    QTest::newRow("machine gone") << int(ZELSession::Failed) << int(ZELClient::ProtocolError) << unknown << false
                                  << true << 404
                                  << "Desk is no longer available: the server does not know it any more.\n"
                                     "Connect again to choose another machine."
                                  << unknown;
    // The same 404 and text without a requested machine is not read as a vanished machine. The
    // text becomes the heading plus the raw message, and details stay empty.
    QTest::newRow("unknown command before any machine is broker trouble")
        << int(ZELSession::Failed) << int(ZELClient::ProtocolError) << unknown << false << false << 404
        << "Protocol error\n" + unknown << QString();
    QTest::newRow("wrong password") << int(ZELSession::Failed) << int(ZELClient::AuthenticationError)
                                    << "Incorrect username or password." << false << false << 401
                                    << "Authentication error\nIncorrect username or password." << QString();
    QTest::newRow("connection lost under the desktop")
        << int(ZELSession::NetworkFailed) << int(ZELClient::NoError) << "The remote host closed the connection" << true
        << true << 101 << "The connection to Desk was lost."
        << "The remote host closed the connection";
    // With no HTTP status (-1) and no machine requested, the text names the host and port that
    // endMessages sets, giving broker.example:8443.
    QTest::newRow("broker not reached") << int(ZELSession::NetworkFailed) << int(ZELClient::NoError)
                                        << "Connection refused" << false << false << -1
                                        << "Failed to connect to ZEL at broker.example:8443\nConnection refused"
                                        << QString();
    // A desktop closed by the user or cancelled from the control must give empty text and empty
    // details.
    QTest::newRow("desktop closed by the user") << int(ZELSession::Finished) << int(ZELClient::NoError) << QString()
                                                << true << true << 101 << QString() << QString();
    QTest::newRow("disconnected from the control") << int(ZELSession::Cancelled) << int(ZELClient::NoError) << QString()
                                                   << true << true << 101 << QString() << QString();
}

// Every Facts field is filled from the row, plus a fixed host, port and machine name, so the
// expected texts can name "Desk" and "broker.example:8443".
void tst_SessionControl::endMessages()
{
    QFETCH(int, outcome);
    QFETCH(int, error);
    QFETCH(QString, errorText);
    QFETCH(bool, desktopWasUp);
    QFETCH(bool, machineRequested);
    QFETCH(int, httpStatus);
    QFETCH(QString, text);
    QFETCH(QString, details);
    SessionEndMessage::Facts facts;
    facts.outcome = ZELSession::Outcome(outcome);
    facts.error = ZELClient::ConnectionError(error);
    facts.errorText = errorText;
    facts.desktopWasUp = desktopWasUp;
    facts.machineRequested = machineRequested;
    facts.httpStatus = httpStatus;
    facts.host = QStringLiteral("broker.example");
    facts.port = 8443;
    facts.machineName = QStringLiteral("Desk");
    const SessionEndMessage message = SessionEndMessage::describe(facts);
    QCOMPARE(message.text, text);
    QCOMPARE(message.details, details);
    // The main text never carries a program's exit code or its error names.
    QVERIFY(!message.text.contains(QLatin1String("exited with code")));
    QVERIFY(!message.text.contains(QLatin1String("ERRCONNECT")));
}

QTEST_MAIN(tst_SessionControl)
#include "tst_sessioncontrol.moc"
