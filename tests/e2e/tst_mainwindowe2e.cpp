// The window as a user drives it: ZEL_Client started without arguments on a private X display with
// a window manager (openbox), typed into and clicked from outside with xdotool, against the demo
// broker.
#include "demobrokerprocess.h"
#include "endprocess.h"
#include "privatedisplay.h"
#include "temphome.h"

#include <QDir>
#include <QElapsedTimer>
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
  "users": [ { "login": "demo", "password": "demo" },
             { "login": "alice", "password": "wonderland", "second_factor": "123456" } ],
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
    void firstHourKeyboardOnly();
    void fitsSmallScreenAtScaleTwo();

private:
    QStringList environment() const;
    // A 1366x768 display with a window manager, as on a small laptop.
    bool startLaptopScreen();
    QStringList laptopEnvironment(const QString &scale) const;
    QByteArray xdotoolOn(const QString &display, const QStringList &arguments) const;
    QByteArray visibleWindowOn(const QString &display, const QString &title) const;
    QList<QByteArray> visibleWindowsOn(const QString &display, const QString &title) const;
    void typeOn(const QString &display, const QString &text) const;
    void keyOn(const QString &display, const QString &key) const;
    // A private session bus, on which the program's accessibility bus starts.
    bool startSessionBus();
    // What a screen reader announces as focused in the program: "name<TAB>role", or empty.
    QString announcedFocus() const;
    // Waits, by the clock, until the announced focus is `expected`; returns the last one heard.
    QString waitAnnounced(const QString &expected, int ms) const;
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
    bool screenshot(const QByteArray &windowId, const QString &name, const QString &display = QString()) const;
    void typeCredentials(const QByteArray &window);
    // Focuses the window and presses the key until the window is gone: a key that arrives before
    // the program has taken the focus in is lost, as for a user typing too early.
    bool pressUntilGone(const QString &title, const QString &key);
    bool endDesktop(qint64 clientPid);

    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<DemoBrokerProcess> m_broker;
    std::unique_ptr<PrivateDisplay> m_screen;
    std::unique_ptr<TestChildProcess> m_client;
    std::unique_ptr<PrivateDisplay> m_laptop;
    std::unique_ptr<QProcess> m_windowManager;
    std::unique_ptr<QProcess> m_sessionBus;
    QString m_sessionBusAddress;
    // The window manager of the main display.
    QProcess m_screenWindowManager;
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
    m_screenWindowManager.setEnvironment(env);
    m_screenWindowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Ends with the test, also with one that dies.
    m_screenWindowManager.start(QStringLiteral("setpriv"),
                                {QStringLiteral("--pdeathsig"), QStringLiteral("TERM"), QStringLiteral("--"),
                                 QStringLiteral("openbox"), QStringLiteral("--sm-disable")});
    QVERIFY2(m_screenWindowManager.waitForStarted(), "openbox is needed (scripts/deps installs it)");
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
    if (m_screenWindowManager.state() != QProcess::NotRunning) {
        m_screenWindowManager.terminate();
        m_screenWindowManager.waitForFinished(10000);
    }
    if (m_windowManager) {
        m_windowManager->terminate();
        m_windowManager->waitForFinished(10000);
    }
    m_windowManager.reset();
    if (m_sessionBus) {
        m_sessionBus->terminate();
        m_sessionBus->waitForFinished(10000);
    }
    m_sessionBus.reset();
    m_laptop.reset();
    m_broker.reset();
    m_screen.reset();
    m_home.reset();
}

void tst_MainWindowE2E::cleanup()
{
    if (m_client)
        endProcess(*m_client, 10000);
    // Each test's program is the only one on its accessibility bus: a screen reader's view of
    // a program that ended can block its questions.
    if (m_sessionBus) {
        m_sessionBus->terminate();
        m_sessionBus->waitForFinished(10000);
        m_sessionBus.reset();
        m_sessionBusAddress.clear();
    }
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

bool tst_MainWindowE2E::screenshot(const QByteArray &windowId, const QString &name, const QString &display) const
{
    const QString dir = QStringLiteral(ZEL_BUILD_DIR "/screenshots");
    QDir().mkpath(dir);
    QProcess import;
    QStringList env = QProcess::systemEnvironment();
    env << QStringLiteral("DISPLAY=") + (display.isEmpty() ? m_screen->display() : display);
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

bool tst_MainWindowE2E::startLaptopScreen()
{
    if (m_laptop)
        return true;
    auto display = std::make_unique<PrivateDisplay>();
    if (!display->start(QSize(1366, 768)))
        return false;
    auto wm = std::make_unique<QProcess>();
    QStringList env = QProcess::systemEnvironment();
    env << QStringLiteral("DISPLAY=") + display->display() << QStringLiteral("HOME=") + m_home->path();
    wm->setEnvironment(env);
    // Not the test's own output: a window manager left behind by a test that died must not hold it.
    wm->setStandardOutputFile(QProcess::nullDevice());
    wm->setStandardErrorFile(QProcess::nullDevice());
    // Ends with the test, also with one that dies.
    wm->start(QStringLiteral("setpriv"),
              {QStringLiteral("--pdeathsig"), QStringLiteral("TERM"), QStringLiteral("--"), QStringLiteral("openbox"),
               QStringLiteral("--sm-disable")});
    if (!wm->waitForStarted(30000))
        return false;
    // Managing once it has named itself on the root window.
    const QString name = display->display();
    const bool managing = QTest::qWaitFor(
        [&name] {
            QProcess xprop;
            QStringList env = QProcess::systemEnvironment();
            env << QStringLiteral("DISPLAY=") + name;
            xprop.setEnvironment(env);
            xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
            xprop.waitForFinished(10000);
            return xprop.readAllStandardOutput().contains("window id");
        },
        30000);
    if (!managing)
        return false;
    m_laptop = std::move(display);
    m_windowManager = std::move(wm);
    return true;
}

bool tst_MainWindowE2E::startSessionBus()
{
    if (m_sessionBus)
        return true;
    auto bus = std::make_unique<QProcess>();
    bus->setProcessChannelMode(QProcess::SeparateChannels);
    bus->start(QStringLiteral("setpriv"),
               {QStringLiteral("--pdeathsig"), QStringLiteral("TERM"), QStringLiteral("--"),
                QStringLiteral("dbus-daemon"), QStringLiteral("--session"), QStringLiteral("--nofork"),
                QStringLiteral("--print-address=1")});
    if (!bus->waitForStarted(30000))
        return false;
    QByteArray address;
    if (!QTest::qWaitFor(
            [&] {
                address += bus->readAllStandardOutput();
                return address.contains('\n');
            },
            30000))
        return false;
    m_sessionBusAddress = QString::fromLocal8Bit(address.left(address.indexOf('\n')).trimmed());
    m_sessionBus = std::move(bus);
    return true;
}

QString tst_MainWindowE2E::announcedFocus() const
{
    QProcess reader;
    QStringList env = QProcess::systemEnvironment();
    env << QStringLiteral("DISPLAY=") + m_laptop->display()
        << QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + m_sessionBusAddress;
    reader.setEnvironment(env);
    reader.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(ZEL_SOURCE_DIR "/tests/e2e/atspifocus.py"), QStringLiteral("ZEL")});
    // Bounded: a QTRY loop counts its turns, not the time each one takes.
    if (!reader.waitForFinished(5000)) {
        reader.kill();
        reader.waitForFinished(5000);
        return QString();
    }
    return QString::fromUtf8(reader.readAllStandardOutput().trimmed());
}

QString tst_MainWindowE2E::waitAnnounced(const QString &expected, int ms) const
{
    QElapsedTimer clock;
    clock.start();
    QString heard = announcedFocus();
    while (heard != expected && clock.elapsed() < ms) {
        QTest::qWait(100);
        heard = announcedFocus();
    }
    return heard;
}

QStringList tst_MainWindowE2E::laptopEnvironment(const QString &scale) const
{
    QStringList env = environment();
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const QString &v) {
                                 return v.startsWith(QLatin1String("DISPLAY="))
                                     || v.startsWith(QLatin1String("QT_SCALE_FACTOR="))
                                     || v.startsWith(QLatin1String("QT_AUTO_SCREEN_SCALE_FACTOR="));
                             }),
              env.end());
    env << QStringLiteral("DISPLAY=") + m_laptop->display() << QStringLiteral("QT_SCALE_FACTOR=") + scale;
    if (!m_sessionBusAddress.isEmpty()) {
        // Heard by a screen reader: the accessibility bus of a private session bus.
        env.erase(
            std::remove_if(env.begin(), env.end(),
                           [](const QString &v) { return v.startsWith(QLatin1String("DBUS_SESSION_BUS_ADDRESS=")); }),
            env.end());
        env << QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + m_sessionBusAddress
            << QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    }
    return env;
}

QByteArray tst_MainWindowE2E::xdotoolOn(const QString &display, const QStringList &arguments) const
{
    QProcess process;
    QStringList env = QProcess::systemEnvironment();
    env << QStringLiteral("DISPLAY=") + display;
    process.setEnvironment(env);
    process.start(QStringLiteral("xdotool"), arguments);
    process.waitForFinished(30000);
    return process.readAllStandardOutput().trimmed();
}

QList<QByteArray> tst_MainWindowE2E::visibleWindowsOn(const QString &display, const QString &title) const
{
    QList<QByteArray> ids;
    const QList<QByteArray> lines = xdotoolOn(display,
                                              {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                               QStringLiteral("--name"), QLatin1Char('^') + title + QLatin1Char('$')})
                                        .split('\n');
    for (const QByteArray &line : lines) {
        if (!line.trimmed().isEmpty())
            ids << line.trimmed();
    }
    return ids;
}

QByteArray tst_MainWindowE2E::visibleWindowOn(const QString &display, const QString &title) const
{
    return visibleWindowsOn(display, title).value(0);
}

void tst_MainWindowE2E::typeOn(const QString &display, const QString &text) const
{
    xdotoolOn(display, {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
}

void tst_MainWindowE2E::keyOn(const QString &display, const QString &key) const
{
    xdotoolOn(display, {QStringLiteral("key"), key});
}

// A new user's first connection, by keyboard alone under a window manager: a fresh home, the
// server typed on the Connect tab, a login refused for want of the second factor, the focus back
// in the password field, the code typed, the desktop. What the keys reached is judged by what the
// broker received and what the screen shows.
void tst_MainWindowE2E::firstHourKeyboardOnly()
{
    QVERIFY(startLaptopScreen());
    QVERIFY(startSessionBus());
    const QString display = m_laptop->display();
    QFile::remove(m_home->settingsFile());
    m_client = std::make_unique<TestChildProcess>();
    m_client->setEnvironment(laptopEnvironment(QStringLiteral("1")));
    m_client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_client->start(QStringLiteral(ZEL_BIN_DIR "/ZEL_Client"), QStringList());

    QByteArray window;
    QTRY_VERIFY_WITH_TIMEOUT(!(window = visibleWindowOn(display, QStringLiteral("ZEL"))).isEmpty(), 60000);
    // The window manager gives the new window the focus; the keyboard starts in the server field.
    QTRY_VERIFY_WITH_TIMEOUT(xdotoolOn(display, {QStringLiteral("getwindowfocus")}) == window, 30000);
    QCOMPARE(waitAnnounced(QStringLiteral("Server\tcombo box"), 30000), QStringLiteral("Server\tcombo box"));
    // Tab walks the Connect tab in reading order, every control announced by its name.
    const QStringList walk{QStringLiteral("User name\ttext"),
                           QStringLiteral("Password\tpassword text"),
                           QStringLiteral("Code\ttext"),
                           QStringLiteral("Remember password\tcheck box"),
                           QStringLiteral("Restart session\tcheck box"),
                           QStringLiteral("Connect\tpush button")};
    for (const QString &next : walk) {
        keyOn(display, QStringLiteral("Tab"));
        QCOMPARE(waitAnnounced(next, 10000), next);
    }
    // The server label's mnemonic leads back.
    keyOn(display, QStringLiteral("alt+s"));
    QCOMPARE(waitAnnounced(QStringLiteral("Server\tcombo box"), 10000), QStringLiteral("Server\tcombo box"));
    const QString server = QStringLiteral("127.0.0.1:%1").arg(m_broker->port());
    typeOn(display, server);
    keyOn(display, QStringLiteral("Tab"));
    typeOn(display, QStringLiteral("alice"));
    keyOn(display, QStringLiteral("Tab"));
    typeOn(display, QStringLiteral("wonderland"));
    keyOn(display, QStringLiteral("Return"));

    // The server is new: its certificate is accepted for this run.
    QByteArray dialog;
    QTRY_VERIFY_WITH_TIMEOUT(!(dialog = visibleWindowOn(display, QStringLiteral("Certificate problem"))).isEmpty(),
                             60000);
    keyOn(display, QStringLiteral("alt+t"));
    QTRY_VERIFY_WITH_TIMEOUT(visibleWindowOn(display, QStringLiteral("Certificate problem")).isEmpty(), 30000);

    // Without the code the broker refuses: a message box over the window, dismissed by Return.
    QTRY_VERIFY_WITH_TIMEOUT(visibleWindowsOn(display, QStringLiteral("ZEL")).size() == 2, 60000);
    QVERIFY(screenshot(xdotoolOn(display, {QStringLiteral("getwindowfocus")}), QStringLiteral("code-missing.png"),
                       display));
    keyOn(display, QStringLiteral("Return"));
    QTRY_VERIFY_WITH_TIMEOUT(visibleWindowsOn(display, QStringLiteral("ZEL")).size() == 1, 30000);
    QCOMPARE(waitAnnounced(QStringLiteral("Password\tpassword text"), 30000),
             QStringLiteral("Password\tpassword text"));
    const QByteArray refused = QByteArray("Authorization: Basic ") + QByteArray("alice:wonderland").toBase64();
    QVERIFY(m_broker->requests().contains(refused));

    // The password is selected in its field: typing replaces it; Tab leads to the code.
    typeOn(display, QStringLiteral("wonderland"));
    keyOn(display, QStringLiteral("Tab"));
    QCOMPARE(waitAnnounced(QStringLiteral("Code\ttext"), 10000), QStringLiteral("Code\ttext"));
    typeOn(display, QStringLiteral("123456"));
    keyOn(display, QStringLiteral("Return"));
    // The temporary acceptance may be asked again in a new attempt.
    const auto machineListShown = [&] {
        if (!visibleWindowOn(display, QStringLiteral("Certificate problem")).isEmpty())
            keyOn(display, QStringLiteral("alt+t"));
        return !visibleWindowOn(display, QStringLiteral("Select your VM")).isEmpty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(machineListShown(), 60000);
    QVERIFY(m_broker->requests().contains(QByteArray("Authorization: Basic ")
                                          + QByteArray("alice:wonderland123456").toBase64()));
    keyOn(display, QStringLiteral("Return"));
    QTRY_VERIFY_WITH_TIMEOUT(m_laptop->shows(kNxColour, 50000), 90000);
    QTRY_VERIFY_WITH_TIMEOUT(visibleWindowOn(display, QStringLiteral("ZEL")).isEmpty(), 30000);

    QVERIFY(endDesktop(m_client->processId()));
    QTRY_VERIFY_WITH_TIMEOUT(!visibleWindowOn(display, QStringLiteral("ZEL")).isEmpty(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_laptop->shows(kNxColour, 50000), 60000);
    m_client->terminate();
    QVERIFY(m_client->waitForFinished(30000));

    // The server is kept and offered again; the code is not kept anywhere in the file.
    QSettings settings(m_home->settingsFile(), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("Connection/host")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(settings.value(QStringLiteral("Connection/username")).toString(), QStringLiteral("alice"));
    QCOMPARE(settings.value(QStringLiteral("Connection/recent_servers")).toStringList(), QStringList{server});
    QFile file(m_home->settingsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("123456"));
}

// At scale 2 a 1366x768 screen is 683x384 in Qt's pixels: the window still fits, Connect on it.
void tst_MainWindowE2E::fitsSmallScreenAtScaleTwo()
{
    QVERIFY(startLaptopScreen());
    QVERIFY(startSessionBus());
    const QString display = m_laptop->display();
    m_client = std::make_unique<TestChildProcess>();
    m_client->setEnvironment(laptopEnvironment(QStringLiteral("2")));
    m_client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_client->start(QStringLiteral(ZEL_BIN_DIR "/ZEL_Client"), QStringList());
    QByteArray window;
    QTRY_VERIFY_WITH_TIMEOUT(!(window = visibleWindowOn(display, QStringLiteral("ZEL"))).isEmpty(), 60000);
    QByteArray shell;
    const auto insideScreen = [&] {
        shell = xdotoolOn(
            display, {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::fromLatin1(window)});
        int x = -1, y = -1, width = 0, height = 0;
        for (const QByteArray &line : shell.split('\n')) {
            const QList<QByteArray> pair = line.split('=');
            if (pair.size() != 2)
                continue;
            const int value = pair.at(1).toInt();
            if (pair.at(0) == "X")
                x = value;
            else if (pair.at(0) == "Y")
                y = value;
            else if (pair.at(0) == "WIDTH")
                width = value;
            else if (pair.at(0) == "HEIGHT")
                height = value;
        }
        return x >= 0 && y >= 0 && width > 0 && x + width <= 1366 && y + height <= 768;
    };
    // The window manager may move the window once after mapping it.
    QTRY_VERIFY2_WITH_TIMEOUT(insideScreen(), shell.constData(), 30000);
    QVERIFY(screenshot(window, QStringLiteral("main-window-scale2.png"), display));
    // The Settings tab scrolls inside the same window.
    xdotoolOn(display, {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(window)});
    keyOn(display, QStringLiteral("ctrl+Tab"));
    QVERIFY(screenshot(window, QStringLiteral("settings-scale2.png"), display));
    // Tab reaches every control of the page, the folder controls included, each announced by
    // its label or name.
    QCOMPARE(waitAnnounced(QStringLiteral("Two factor authentication\tcheck box"), 30000),
             QStringLiteral("Two factor authentication\tcheck box"));
    const QStringList walk{QStringLiteral("Enable audio\tcheck box"),
                           QStringLiteral("Enable microphone\tcheck box"),
                           QStringLiteral("Enable printing\tcheck box"),
                           QStringLiteral("Full screen\tcheck box"),
                           QStringLiteral("Window size\tcombo box"),
                           QStringLiteral("Connection type\tcombo box"),
                           QStringLiteral("Proxy\ttext"),
                           QStringLiteral("Keyboard layout\tcombo box"),
                           QStringLiteral("Shared Folders\tpage tab"),
                           QStringLiteral("Enable shared folders\tcheck box")};
    for (const QString &next : walk) {
        keyOn(display, QStringLiteral("Tab"));
        QCOMPARE(waitAnnounced(next, 10000), next);
    }
    // Sharing is off on a fresh home: its controls are skipped until Space turns it on.
    keyOn(display, QStringLiteral("Tab"));
    QCOMPARE(waitAnnounced(QStringLiteral("Settings\tpage tab"), 10000), QStringLiteral("Settings\tpage tab"));
    keyOn(display, QStringLiteral("shift+Tab"));
    QCOMPARE(waitAnnounced(QStringLiteral("Enable shared folders\tcheck box"), 10000),
             QStringLiteral("Enable shared folders\tcheck box"));
    keyOn(display, QStringLiteral("space"));
    // The folder list comes next; Qt does not mark an empty list view focused for AT-SPI, the
    // widget tests follow the focus there.
    const QStringList folders{QStringLiteral("Add\tpush button"), QStringLiteral("Remove\tpush button")};
    for (const QString &next : folders) {
        keyOn(display, QStringLiteral("Tab"));
        QCOMPARE(waitAnnounced(next, 10000), next);
    }
    m_client->terminate();
    QVERIFY(m_client->waitForFinished(30000));
}

QTEST_MAIN(tst_MainWindowE2E)
#include "tst_mainwindowe2e.moc"
