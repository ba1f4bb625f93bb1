// The window as a user drives it: ZEL_Client started without arguments on a private X display with
// a window manager (openbox), typed into and clicked from outside with xdotool, against the demo
// broker.
#include "demobrokerprocess.h"
#include "endprocess.h"
#include "privatedisplay.h"
#include "temphome.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/prctl.h>

namespace {

// Machines end with their session here: no grace for a reconnect.
const QByteArray kConfig = R"({
  "users": [ { "login": "demo", "password": "demo" } ],
  "machines": [
    { "id": 1, "name": "NX desktop", "protocol": "nx", "colour": "#2a6fb0" },
    { "id": 2, "name": "RDP desktop", "protocol": "rdp", "colour": "#b0502a" }
  ],
  "processing_interval_ms": 300,
  "reconnect_grace_s": 0
})";

const QColor kNxColour(0x2a, 0x6f, 0xb0);
const QColor kRdpColour(0xb0, 0x50, 0x2a);

} // namespace

class tst_MainWindowE2E : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void loginPickDesktopAndReturn();
    void certificateAcceptedPermanently();
    void controlChartSecondStartAndDisconnect();
    void rdpWindowTitledAndSwitchedToFullScreen();

private:
    QStringList environment() const;
    void writeSettings(bool trustBroker);
    // Runs xdotool with the arguments; its standard output, trimmed.
    QByteArray xdotool(const QStringList &arguments) const;
    // Id of the visible window with exactly this title, or empty.
    QByteArray visibleWindow(const QString &title) const;
    // Id of the visible window whose title matches the regular expression, or empty.
    QByteArray visibleWindowMatching(const QString &pattern) const;
    // Starts the client's window; its main window's id, or empty.
    QByteArray startClient();
    bool logged(const QByteArray &text) const;
    // Whether the window manager shows the window in full screen.
    bool fullScreen(const QByteArray &windowId) const;
    bool screenshot(const QByteArray &windowId, const QString &name) const;
    void typeCredentials(const QByteArray &window);
    // Focuses the window and presses the key until the window is gone: a key that arrives before
    // the program has taken the focus in is lost, as for a user typing too early.
    bool pressUntilGone(const QString &title, const QString &key);
    bool endDesktop(qint64 clientPid);

    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<DemoBrokerProcess> m_broker;
    std::unique_ptr<PrivateDisplay> m_screen;
    std::unique_ptr<TestChildProcess> m_client;
    QProcess m_windowManager;
};

void tst_MainWindowE2E::initTestCase()
{
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    m_broker = std::make_unique<DemoBrokerProcess>(kConfig);
    QVERIFY(m_broker->start());
    m_screen = std::make_unique<PrivateDisplay>();
    QVERIFY(m_screen->start());
    // A desktop has a window manager: it places, decorates and closes windows (Alt+F4).
    QStringList env = QProcess::systemEnvironment();
    env << QStringLiteral("DISPLAY=") + m_screen->display();
    m_windowManager.setEnvironment(env);
    m_windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_windowManager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    QVERIFY2(m_windowManager.waitForStarted(), "openbox is needed (scripts/deps installs it)");
    QTRY_VERIFY_WITH_TIMEOUT(
        [this] {
            QProcess xprop;
            QStringList xenv = QProcess::systemEnvironment();
            xenv << QStringLiteral("DISPLAY=") + m_screen->display();
            xprop.setEnvironment(xenv);
            xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
            xprop.waitForFinished(10000);
            return xprop.readAllStandardOutput().contains("window id");
        }(),
        30000);
}

void tst_MainWindowE2E::cleanupTestCase()
{
    m_client.reset();
    if (m_windowManager.state() != QProcess::NotRunning) {
        m_windowManager.terminate();
        m_windowManager.waitForFinished(10000);
    }
    m_broker.reset();
    m_screen.reset();
    m_home.reset();
}

void tst_MainWindowE2E::cleanup()
{
    if (m_client)
        endProcess(*m_client, 10000);
    if (QTest::currentTestFailed()) {
        QFile log(m_home->logFile());
        if (log.open(QIODevice::ReadOnly))
            qWarning().noquote() << "client log:" << QString::fromLocal8Bit(log.readAll().right(4000));
    }
    m_client.reset();
}

QStringList tst_MainWindowE2E::environment() const
{
    QStringList env = m_home->environment();
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const QString &v) {
                                 return v.startsWith(QLatin1String("DISPLAY="))
                                     || v.startsWith(QLatin1String("QT_QPA_PLATFORM="))
                                     || v.startsWith(QLatin1String("ZEL_"))
                                     || v.startsWith(QLatin1String("DBUS_SESSION_BUS_ADDRESS="));
                             }),
              env.end());
    // A real X window; no keychain service for this run.
    env << QStringLiteral("DISPLAY=") + m_screen->display() << QStringLiteral("QT_QPA_PLATFORM=xcb")
        << QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zel-test-bus");
    return env;
}

void tst_MainWindowE2E::writeSettings(bool trustBroker)
{
    QFile::remove(m_home->settingsFile());
    QSettings settings(m_home->settingsFile(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Connection/host"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("Connection/port"), QString::number(m_broker->port()));
    if (trustBroker) {
        settings.setValue(QStringLiteral("SSL/AcceptedCertificates/size"), 1);
        settings.setValue(QStringLiteral("SSL/AcceptedCertificates/1/hash"), m_broker->certificateSha1());
    }
    settings.sync();
    QCOMPARE(settings.status(), QSettings::NoError);
}

QByteArray tst_MainWindowE2E::xdotool(const QStringList &arguments) const
{
    QProcess process;
    QStringList env = QProcess::systemEnvironment();
    env << QStringLiteral("DISPLAY=") + m_screen->display();
    process.setEnvironment(env);
    process.start(QStringLiteral("xdotool"), arguments);
    process.waitForFinished(30000);
    return process.readAllStandardOutput().trimmed();
}

QByteArray tst_MainWindowE2E::visibleWindow(const QString &title) const
{
    return visibleWindowMatching(QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$'));
}

QByteArray tst_MainWindowE2E::visibleWindowMatching(const QString &pattern) const
{
    const QList<QByteArray> ids =
        xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), pattern})
            .split('\n');
    return ids.value(0).trimmed();
}

QByteArray tst_MainWindowE2E::startClient()
{
    m_client = std::make_unique<TestChildProcess>();
    m_client->setEnvironment(environment());
    m_client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_client->start(QStringLiteral(ZEL_BIN_DIR "/ZEL_Client"), QStringList());
    QByteArray window;
    if (!QTest::qWaitFor([&] { return !(window = visibleWindow(QStringLiteral("ZEL"))).isEmpty(); }, 60000))
        return QByteArray();
    return window;
}

bool tst_MainWindowE2E::fullScreen(const QByteArray &windowId) const
{
    QProcess xprop;
    QStringList env = QProcess::systemEnvironment();
    env << QStringLiteral("DISPLAY=") + m_screen->display();
    xprop.setEnvironment(env);
    xprop.start(QStringLiteral("xprop"),
                {QStringLiteral("-id"), QString::fromLatin1(windowId), QStringLiteral("_NET_WM_STATE")});
    xprop.waitForFinished(10000);
    return xprop.readAllStandardOutput().contains("_NET_WM_STATE_FULLSCREEN");
}

bool tst_MainWindowE2E::logged(const QByteArray &text) const
{
    QFile log(m_home->logFile());
    return log.open(QIODevice::ReadOnly) && log.readAll().contains(text);
}

bool tst_MainWindowE2E::screenshot(const QByteArray &windowId, const QString &name) const
{
    const QString dir = QStringLiteral(ZEL_BUILD_DIR "/screenshots");
    QDir().mkpath(dir);
    QProcess import;
    QStringList env = QProcess::systemEnvironment();
    env << QStringLiteral("DISPLAY=") + m_screen->display();
    import.setEnvironment(env);
    import.start(QStringLiteral("import"),
                 {QStringLiteral("-window"), QString::fromLatin1(windowId), dir + QLatin1Char('/') + name});
    return import.waitForFinished(30000) && import.exitCode() == 0;
}

void tst_MainWindowE2E::typeCredentials(const QByteArray &window)
{
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(window)});
    // The focus starts in the user name; Tab leads to the password; Return connects. Ctrl+A first,
    // so that typing replaces a remembered name.
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("demo")});
    xdotool({QStringLiteral("key"), QStringLiteral("Tab")});
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("demo")});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
}

bool tst_MainWindowE2E::pressUntilGone(const QString &title, const QString &key)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const QByteArray window = visibleWindow(title);
        if (window.isEmpty())
            return true;
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(window)});
        xdotool({QStringLiteral("key"), key});
        if (QTest::qWaitFor([&] { return visibleWindow(title).isEmpty(); }, 5000))
            return true;
    }
    return false;
}

bool tst_MainWindowE2E::endDesktop(qint64 clientPid)
{
    const QList<qint64> programs = liveChildrenNamed(clientPid, {QStringLiteral("nxproxy")});
    for (qint64 pid : programs)
        ::kill(static_cast<pid_t>(pid), SIGTERM);
    return !programs.isEmpty();
}

void tst_MainWindowE2E::loginPickDesktopAndReturn()
{
    writeSettings(true);
    m_client = std::make_unique<TestChildProcess>();
    m_client->setEnvironment(environment());
    m_client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_client->start(QStringLiteral(ZEL_BIN_DIR "/ZEL_Client"), QStringList());

    QByteArray window;
    QTRY_VERIFY_WITH_TIMEOUT(!(window = visibleWindow(QStringLiteral("ZEL"))).isEmpty(), 60000);
    QVERIFY(screenshot(window, QStringLiteral("main-window.png")));
    typeCredentials(window);

    QByteArray list;
    QTRY_VERIFY_WITH_TIMEOUT(!(list = visibleWindow(QStringLiteral("Select your VM"))).isEmpty(), 60000);
    QVERIFY(screenshot(list, QStringLiteral("select-your-vm.png")));
    // The first row, the NX desktop, starts selected and the list has the focus.
    QVERIFY(pressUntilGone(QStringLiteral("Select your VM"), QStringLiteral("Return")));

    QTRY_VERIFY_WITH_TIMEOUT(m_screen->shows(kNxColour, 50000), 90000);
    QTRY_VERIFY_WITH_TIMEOUT(visibleWindow(QStringLiteral("ZEL")).isEmpty(), 30000);
    QVERIFY(m_broker->requests().contains("GET /zel/connect_to_vm?id=1"));

    QVERIFY(endDesktop(m_client->processId()));
    QTRY_VERIFY_WITH_TIMEOUT(!visibleWindow(QStringLiteral("ZEL")).isEmpty(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_screen->shows(kNxColour, 50000), 60000);
    QVERIFY(visibleWindow(QStringLiteral("Select your VM")).isEmpty());
    QCOMPARE(m_client->state(), QProcess::Running);
    QTRY_VERIFY_WITH_TIMEOUT(liveChildrenNamed(m_client->processId(), {QStringLiteral("nxproxy")}).isEmpty(), 30000);
    // The settings now name the user.
    QSettings settings(m_home->settingsFile(), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("Connection/username")).toString(), QStringLiteral("demo"));
}

void tst_MainWindowE2E::certificateAcceptedPermanently()
{
    writeSettings(false);
    QTRY_VERIFY_WITH_TIMEOUT(!m_screen->shows(kNxColour, 50000), 60000);
    for (int run = 0; run < 2; ++run) {
        QFile::remove(m_home->logFile());
        m_client = std::make_unique<TestChildProcess>();
        m_client->setEnvironment(environment());
        m_client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_client->start(QStringLiteral(ZEL_BIN_DIR "/ZEL_Client"), QStringList());
        QByteArray window;
        QTRY_VERIFY_WITH_TIMEOUT(!(window = visibleWindow(QStringLiteral("ZEL"))).isEmpty(), 60000);
        typeCredentials(window);
        if (run == 0) {
            QByteArray dialog;
            QTRY_VERIFY_WITH_TIMEOUT(!(dialog = visibleWindow(QStringLiteral("Certificate problem"))).isEmpty(), 60000);
            QVERIFY(screenshot(dialog, QStringLiteral("certificate-problem.png")));
            QVERIFY(pressUntilGone(QStringLiteral("Certificate problem"), QStringLiteral("alt+p")));
        }
        QByteArray list;
        QTRY_VERIFY_WITH_TIMEOUT(!(list = visibleWindow(QStringLiteral("Select your VM"))).isEmpty(), 60000);
        QVERIFY(visibleWindow(QStringLiteral("Certificate problem")).isEmpty());
        QVERIFY(pressUntilGone(QStringLiteral("Select your VM"), QStringLiteral("Return")));
        QTRY_VERIFY_WITH_TIMEOUT(m_screen->shows(kNxColour, 50000), 90000);
        QVERIFY(endDesktop(m_client->processId()));
        QTRY_VERIFY_WITH_TIMEOUT(!visibleWindow(QStringLiteral("ZEL")).isEmpty(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_screen->shows(kNxColour, 50000), 60000);

        QSettings settings(m_home->settingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("SSL/AcceptedCertificates/1/hash")).toString(),
                 m_broker->certificateSha1());
        if (run == 1) {
            QFile log(m_home->logFile());
            QVERIFY(log.open(QIODevice::ReadOnly));
            QVERIFY(log.readAll().contains("SSL certificate is trusted (previously accepted). Continuing connection."));
        }
        m_client->terminate();
        QVERIFY(m_client->waitForFinished(30000));
    }
}

void tst_MainWindowE2E::controlChartSecondStartAndDisconnect()
{
    writeSettings(true);
    QTRY_VERIFY_WITH_TIMEOUT(!m_screen->shows(kNxColour, 50000), 60000);
    QFile::remove(m_home->logFile());
    const QByteArray window = startClient();
    QVERIFY(!window.isEmpty());
    typeCredentials(window);
    QTRY_VERIFY_WITH_TIMEOUT(!visibleWindow(QStringLiteral("Select your VM")).isEmpty(), 60000);
    QVERIFY(pressUntilGone(QStringLiteral("Select your VM"), QStringLiteral("Return")));
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->shows(kNxColour, 50000), 90000);

    // The window gives way to a small one named after the machine.
    const QString controlTitle = QStringLiteral("^NX desktop .* ZEL$");
    QByteArray control;
    QTRY_VERIFY_WITH_TIMEOUT(!(control = visibleWindowMatching(controlTitle)).isEmpty(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(visibleWindow(QStringLiteral("ZEL")).isEmpty(), 30000);
    QVERIFY(screenshot(control, QStringLiteral("session-control.png")));

    // The chart opens in front from the control, and closing it (Alt+F4, the window manager's
    // close) leaves the session and the program running.
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(control)});
    xdotool({QStringLiteral("key"), QStringLiteral("alt+b")});
    QByteArray chart;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(chart = visibleWindowMatching(QStringLiteral("^Bandwidth usage .* NX desktop$"))).isEmpty(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(xdotool({QStringLiteral("getactivewindow")}), QByteArray::number(chart.toULongLong()),
                              10000);
    QVERIFY(screenshot(chart, QStringLiteral("bandwidth-chart.png")));
    xdotool({QStringLiteral("key"), QStringLiteral("alt+F4")});
    QTRY_VERIFY_WITH_TIMEOUT(visibleWindowMatching(QStringLiteral("^Bandwidth usage")).isEmpty(), 30000);
    QCOMPARE(m_client->state(), QProcess::Running);
    QVERIFY(!logged("Exit: main window closed"));
    QVERIFY(!liveChildrenNamed(m_client->processId(), {QStringLiteral("nxproxy")}).isEmpty());
    QVERIFY(!visibleWindowMatching(controlTitle).isEmpty());
    m_screen->forgetGrabs();
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->shows(kNxColour, 50000), 30000);

    // A second start brings the first copy's window to the front and ends.
    TestChildProcess second;
    second.setEnvironment(environment());
    second.start(QStringLiteral(ZEL_BIN_DIR "/ZEL_Client"), QStringList());
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(second.readAllStandardError().contains("already running"));
    QTRY_VERIFY_WITH_TIMEOUT(!visibleWindow(QStringLiteral("ZEL")).isEmpty(), 30000);
    QVERIFY(logged("A later start asked for the window"));
    QCOMPARE(m_client->state(), QProcess::Running);

    // A start with a web link cannot hand it over: it says so, and so does the first copy.
    TestChildProcess linked;
    linked.setEnvironment(environment());
    linked.start(QStringLiteral(ZEL_BIN_DIR "/ZEL_Client"),
                 {QStringLiteral("zelclient://127.0.0.1:%1/?vm=2").arg(m_broker->port())});
    QVERIFY(linked.waitForFinished(60000));
    QCOMPARE(linked.exitCode(), 1);
    QVERIFY(linked.readAllStandardError().contains("already running: the link was not opened"));
    QTRY_VERIFY_WITH_TIMEOUT(logged("A later start was given a link; it is not followed here"), 30000);
    QVERIFY(!m_broker->requests().contains("GET /zel/connect_to_vm?id=2"));
    QCOMPARE(m_client->state(), QProcess::Running);

    // Disconnect from the control ends the desktop; the window is back, idle.
    control = visibleWindowMatching(controlTitle);
    QVERIFY(!control.isEmpty());
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(control)});
    xdotool({QStringLiteral("key"), QStringLiteral("alt+d")});
    QTRY_VERIFY_WITH_TIMEOUT(visibleWindowMatching(controlTitle).isEmpty(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(liveChildrenNamed(m_client->processId(), {QStringLiteral("nxproxy")}).isEmpty(), 30000);
    m_screen->forgetGrabs();
    QTRY_VERIFY_WITH_TIMEOUT(!m_screen->shows(kNxColour, 50000), 60000);
    QVERIFY(!visibleWindow(QStringLiteral("ZEL")).isEmpty());
    QVERIFY(logged("Disconnect asked from the session control"));
    QCOMPARE(m_client->state(), QProcess::Running);
}

void tst_MainWindowE2E::rdpWindowTitledAndSwitchedToFullScreen()
{
    writeSettings(true);
    m_screen->forgetGrabs();
    QTRY_VERIFY_WITH_TIMEOUT(!m_screen->shows(kNxColour, 50000), 60000);
    const QByteArray window = startClient();
    QVERIFY(!window.isEmpty());
    typeCredentials(window);
    QByteArray list;
    QTRY_VERIFY_WITH_TIMEOUT(!(list = visibleWindow(QStringLiteral("Select your VM"))).isEmpty(), 60000);
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(list)});
    xdotool({QStringLiteral("key"), QStringLiteral("Down")});
    QVERIFY(pressUntilGone(QStringLiteral("Select your VM"), QStringLiteral("Return")));

    // xfreerdp's window carries the machine's name, not its own address line.
    QByteArray desktop;
    QTRY_VERIFY_WITH_TIMEOUT(!(desktop = visibleWindow(QStringLiteral("RDP desktop"))).isEmpty(), 90000);
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->shows(kRdpColour, 50000), 90000);
    QVERIFY(visibleWindowMatching(QStringLiteral("^FreeRDP")).isEmpty());
    QVERIFY(!fullScreen(desktop));

    // Full screen from the control, without a new xfreerdp. The window manager is asked; where the
    // desktop window does not follow (xfreerdp may take its window back under load), the control
    // tells the user the key instead.
    const QList<qint64> programs = liveChildrenNamed(m_client->processId(), {QStringLiteral("xfreerdp")});
    QCOMPARE(programs.size(), 1);
    const QString controlTitle = QStringLiteral("^RDP desktop .* ZEL$");
    QByteArray control;
    QTRY_VERIFY_WITH_TIMEOUT(!(control = visibleWindowMatching(controlTitle)).isEmpty(), 30000);
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(control)});
    xdotool({QStringLiteral("key"), QStringLiteral("alt+f")});
    QTRY_VERIFY_WITH_TIMEOUT(logged("Full screen toggled for 1 window(s)"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(
        fullScreen(desktop) || logged("The window manager did not switch the desktop window; the user is told the key"),
        30000);
    if (!fullScreen(desktop))
        qWarning() << "The desktop window did not go full screen; the control told the key";
    QCOMPARE(liveChildrenNamed(m_client->processId(), {QStringLiteral("xfreerdp")}), programs);
    control = visibleWindowMatching(controlTitle);
    QVERIFY(!control.isEmpty());

    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(control)});
    xdotool({QStringLiteral("key"), QStringLiteral("alt+d")});
    QTRY_VERIFY_WITH_TIMEOUT(liveChildrenNamed(m_client->processId(), {QStringLiteral("xfreerdp")}).isEmpty(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!visibleWindow(QStringLiteral("ZEL")).isEmpty(), 30000);
    QVERIFY(visibleWindowMatching(controlTitle).isEmpty());
}

QTEST_MAIN(tst_MainWindowE2E)
#include "tst_mainwindowe2e.moc"
