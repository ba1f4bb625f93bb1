// The main window on the offscreen platform: its states, its keyboard use, the connection flow
// against an in-process TLS broker with the messages a user sees, and the certificate decision.
#include "guitesthelpers.h"
#include "listdialog.h"
#include "mainwindow.h"

#include "session/zelsession.h"
#include "sslerrordialog.h"
#include "temphome.h"
#include "testbroker.h"

#include "certificatestore.h"
#include "configloader.h"
#include "parameters/zelconnectionparameters.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTcpServer>
#include <QTranslator>
#include <QTreeWidget>
#include <QUrl>

#include <memory>

using namespace GuiTest;

namespace {

// The default answer to the machine list, set in init. Its one machine has id 7, so a connect
// request shows up as "/zel/connect_to_vm?id=7" once requestedPaths cuts the query.
const QByteArray kOneMachine = R"([{"id":7,"name":"Office","state":"running","blocked":false,"protocol":"nx"}])";
// Two machines, so the window has to show the choice dialog. The second has id 12, which the
// keyboard row of connectionFlow expects after Down and then Return.
const QByteArray kTwoMachines = R"([{"id":7,"name":"Office","state":"running","blocked":false,"protocol":"nx"},
    {"id":12,"name":"Windows","state":"running","blocked":false,"protocol":"rdp"}])";

// Finds a widget by objectName anywhere under the window, since findChild searches recursively by
// default.
template<typename T>
T *child(MainWindow &window, const char *name)
{
    T *widget = window.findChild<T *>(QLatin1String(name));
    // qFatal aborts the whole run when a name is missing. A renamed widget then fails at once,
    // with its name, instead of through a null pointer in the caller.
    if (!widget)
        qFatal("no widget %s", name);
    return widget;
}

// Request targets ("/zel/list_of_vm", "/zel/connect_to_vm?id=7&...") in arrival order, cut at the query.
QStringList requestedPaths(const TestBroker &broker)
{
    QStringList paths;
    for (const QByteArray &request : broker.requests()) {
        const QString target = QString::fromLatin1(TestBroker::requestTarget(request));
        // Keeps everything up to the first '&', so the first query parameter survives.
        // "/zel/connect_to_vm?id=7&x=1" becomes "/zel/connect_to_vm?id=7", and "/zel/list_of_vm"
        // has no '&' and passes whole. The target is not percent-decoded here.
        const int amp = target.indexOf(QLatin1Char('&'));
        paths << (amp < 0 ? target : target.left(amp));
    }
    return paths;
}

// Request targets, percent-decoded.
QStringList requestedTargets(const TestBroker &broker)
{
    QStringList targets;
    for (const QByteArray &request : broker.requests())
        targets << QUrl::fromPercentEncoding(TestBroker::requestTarget(request));
    return targets;
}

// Idle as the user sees it: Connect usable, Cancel not, the bar at rest.
bool isIdle(MainWindow &window)
{
    // All four must hold. A maximum of 100 tells the bar at rest from the busy bar, whose range is
    // 0..0.
    return child<QPushButton>(window, "connectButton")->isEnabled()
        && !child<QPushButton>(window, "cancelButton")->isEnabled()
        && child<QProgressBar>(window, "progressBar")->maximum() == 100
        && child<QLineEdit>(window, "lineEdit_username")->isEnabled();
}

// The busy state as the user sees it, each of isIdle's four checks reversed: Connect off, Cancel
// on, the bar running (a 0..0 range shows Qt's busy indicator), the user name locked. A window
// between the two states fails both helpers.
bool isBusy(MainWindow &window)
{
    return !child<QPushButton>(window, "connectButton")->isEnabled()
        && child<QPushButton>(window, "cancelButton")->isEnabled()
        && child<QProgressBar>(window, "progressBar")->maximum() == 0
        && !child<QLineEdit>(window, "lineEdit_username")->isEnabled();
}

// Closes the visible message box with its OK button and returns its text (empty when none shows).
QString dismissMessageBox()
{
    // visibleMessageBox comes from the shared GUI helpers. When it finds nothing, the empty return
    // is what ends the callers' dismiss loops.
    QMessageBox *box = visibleMessageBox();
    if (!box)
        return QString();
    const QString text = box->text();
    // A mouse click on Ok, as a user would close the box. The text was read before, because the
    // box may be gone after the click.
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    return text;
}

} // namespace

// QTest::qExec runs each private slot as a test in declaration order. It calls init before each
// one (once per data row) and cleanup after it. Each *_data slot supplies the rows of the test of
// the same name.
class tst_MainWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void startsIdleWithFocusWhereToType_data();
    void startsIdleWithFocusWhereToType();
    void freshHomeHasNoServer();
    void tabFollowsReadingOrder();
    void tabReachesEveryControl();
    void controlsNamedForScreenReaders_data();
    void controlsNamedForScreenReaders();
    void returnWithoutServerAsksForOne();
    void recentServers();
    void folderControlsFollowSharing_data();
    void folderControlsFollowSharing();
    void windowSizeAndKeyboardReachConnection();
    void fitsSmallScreen();
    void serverFieldSplit_data();
    void serverFieldSplit();
    void twoFactorFieldsAndSending();
    void codeRequiredByTwoFactorSetting();
    void refusedLoginReturnsToPassword_data();
    void refusedLoginReturnsToPassword();
    void untickedOptionsKeepParameterValues();
    void connectionFlow_data();
    void connectionFlow();
    void cancelEndsAttempt();
    void refusedConnection();
    void spanishWindow();
    void certificateDecision_data();
    void certificateDecision();
    void certificatePerServer_data();
    void certificatePerServer();
    void desktopHidesWindowAndShowsBandwidth();

private:
    // A window pointed at the test broker, with the given user and server.
    std::unique_ptr<MainWindow> makeWindow(const QString &server = QString());
    void trustBroker();

    // Made once in initTestCase and kept for every test of the run.
    std::unique_ptr<TempHome> m_home;
    // Replaced in init and dropped in cleanup, so each test gets its own listening port, answers
    // and request log.
    std::unique_ptr<TestBroker> m_broker;
};

void tst_MainWindow::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    // A failure here fails initTestCase, and QTest then runs none of the tests.
    QVERIFY(m_home->isValid());
    TempHome::useProgramSettings();
}

void tst_MainWindow::init()
{
    // Clearing removes any stored host, recent servers, two-factor flag and accepted certificates
    // left by the test before. sync writes the empty state to the file before a window reads it;
    // some tests read that file directly.
    QSettings settings;
    settings.clear();
    settings.sync();
    m_broker = std::make_unique<TestBroker>();
    // On failure the message carries the broker's own error text.
    QVERIFY2(m_broker->listen(), qPrintable(m_broker->errorString()));
    // Every test starts from these answers: one machine in the list, and status 500 for
    // connect_to_vm. An attempt that reaches the connect step therefore ends with "Protocol
    // error\nServer failure.", the message connectionFlow expects.
    m_broker->setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::ok(kOneMachine));
    m_broker->setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::status(500));
}

void tst_MainWindow::cleanup()
{
    // Closes every box still open and stops when dismissMessageBox returns empty, that is, when
    // none is visible.
    while (!dismissMessageBox().isEmpty()) { }
    // The broker goes after the boxes are closed.
    m_broker.reset();
}

void tst_MainWindow::trustBroker()
{
    // Only this host and port are covered: certificatePerServer shows that the same certificate
    // stored for another host or port still brings the dialog.
    saveAcceptedCertificate(QStringLiteral("127.0.0.1"), m_broker->port(), m_broker->certificate(), nullptr);
}

std::unique_ptr<MainWindow> tst_MainWindow::makeWindow(const QString &server)
{
    // A null server means the broker's own address. An empty or blank string is used as given, so
    // returnWithoutServerAsksForOne gets "   " in the field.
    auto window = std::make_unique<MainWindow>();
    child<QLineEdit>(*window, "serverLineEdit")
        ->setText(server.isNull() ? QStringLiteral("127.0.0.1:%1").arg(m_broker->port()) : server);
    // Every window starts with the same user name and password, which twoFactorFieldsAndSending
    // later finds in the Authorization header.
    child<QLineEdit>(*window, "lineEdit_username")->setText(QStringLiteral("demo"));
    child<QLineEdit>(*window, "lineEdit_password")->setText(QStringLiteral("secret"));
    // The window is shown but not waited for. Tests that depend on focus or keys call
    // qWaitForWindowActive themselves.
    window->show();
    return window;
}

void tst_MainWindow::startsIdleWithFocusWhereToType_data()
{
    // The host written to settings before the window is built; empty writes nothing.
    QTest::addColumn<QString>("storedHost");
    // objectName of the widget expected to hold the keyboard focus at start.
    QTest::addColumn<QString>("focus");
    QTest::newRow("fresh home: the server first") << QString() << QStringLiteral("serverComboBox");
    QTest::newRow("server known: the user name")
        << QStringLiteral("broker.example") << QStringLiteral("lineEdit_username");
}

void tst_MainWindow::startsIdleWithFocusWhereToType()
{
    QFETCH(QString, storedHost);
    QFETCH(QString, focus);
    // For the empty row the settings stay as init cleared them.
    if (!storedHost.isEmpty())
        QSettings().setValue(QStringLiteral("Connection/host"), storedHost);
    MainWindow window;
    window.show();
    // Focus is only meaningful once the window is the active one, so the test waits for that
    // first.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QVERIFY(isIdle(window));
    // Where focus goes depends only on whether a host was stored. With one stored, the user name
    // field takes the keyboard.
    QCOMPARE(QApplication::focusWidget()->objectName(), focus);
    QCOMPARE(window.windowTitle(), QStringLiteral("ZEL"));
    // The code field is always there, optional.
    QVERIFY(child<QLineEdit>(window, "lineEdit_second_factor")->isVisible());
    QCOMPARE(child<QLabel>(window, "secondFactorLabel")->text(), QStringLiteral("Code"));
    QVERIFY(!child<QLineEdit>(window, "lineEdit_second_factor")->placeholderText().isEmpty());
    // Hidden by default. desktopHidesWindowAndShowsBandwidth shows it becomes available through
    // the experimental option.
    QVERIFY(!child<QCheckBox>(window, "showBandwidthGraphCheck")->isVisible());
    // The USB tab is not offered.
    auto *shared = child<QTabWidget>(window, "sharedResourcesTabWidget");
    // Two shared-resource tabs; spanishWindow finds the shared folders tab at index 0.
    QCOMPARE(shared->count(), 2);
    // The release and, in a checkout, its commit; no made-up build number.
    const QString version = child<QPlainTextEdit>(window, "versionInfoEdit")->toPlainText();
    QVERIFY2(version.contains(QStringLiteral("ZEL Client 5.1.0")), qPrintable(version));
    QVERIFY2(!version.contains(QStringLiteral("Build")), qPrintable(version));
    // The commit must be at least 7 hex digits and followed by a newline, so a lone word "Git
    // commit" does not pass.
    QVERIFY2(QRegularExpression(QStringLiteral("Git commit [0-9a-f]{7,}\n")).match(version).hasMatch(),
             qPrintable(version));
    // No placeholder address behind the maker's name.
    auto *maker = child<QLabel>(window, "copyright");
    QVERIFY(!maker->text().contains(QStringLiteral("example")));
    // Passes when links are not opened at all, or when the label's text carries an href for them
    // to open.
    QVERIFY(!maker->openExternalLinks() || maker->text().contains(QStringLiteral("href")));
}

// Start-up builds the parameter set from a file with no host and the default port: the window
// shows no server and offers an example.
void tst_MainWindow::freshHomeHasNoServer()
{
    MainWindow window;
    // The parameters come from the settings file of the cleared home, as a real start would load
    // them.
    window.setConnectionParms(ConfigLoader::loadConnectionParameters());
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto *server = child<QLineEdit>(window, "serverLineEdit");
    QCOMPARE(server->text(), QString());
    QVERIFY(server->placeholderText().contains(QStringLiteral("example")));
    // Without a server, focus starts in the server combo box, as in the fresh-home row of
    // startsIdleWithFocusWhereToType.
    QCOMPARE(QApplication::focusWidget(), child<QComboBox>(window, "serverComboBox"));
    // The server is on the Connect tab, above the user name.
    auto *tab = child<QWidget>(window, "connectTab");
    QVERIFY(tab->isAncestorOf(server));
    // mapTo(tab, QPoint()) gives each widget's top-left corner in the tab's coordinates, so a
    // smaller y means higher on the tab.
    QVERIFY(server->mapTo(tab, QPoint()).y() < child<QLineEdit>(window, "lineEdit_username")->mapTo(tab, QPoint()).y());
    QVERIFY(!child<QWidget>(window, "settingsTab")->isAncestorOf(server));
}

void tst_MainWindow::tabFollowsReadingOrder()
{
    // A stored host keeps the start from depending on an empty server. Focus is put on the combo
    // box by hand below, as the start of the walk.
    QSettings().setValue(QStringLiteral("Connection/host"), QStringLiteral("broker.example"));
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    child<QComboBox>(window, "serverComboBox")->setFocus();
    const QList<QWidget *> expected{
        child<QLineEdit>(window, "lineEdit_username"),      child<QLineEdit>(window, "lineEdit_password"),
        child<QLineEdit>(window, "lineEdit_second_factor"), child<QCheckBox>(window, "rememberPasswordCheck"),
        child<QCheckBox>(window, "restartSession"),         child<QPushButton>(window, "connectButton")};
    for (QWidget *next : expected) {
        // The key goes to whatever has focus, so the test follows the focus chain exactly as a
        // user pressing Tab would.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // The first widget out of order fails the test at that step.
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

// The keyboard alone reaches every control of the Settings tab, the folder controls included.
void tst_MainWindow::tabReachesEveryControl()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto *tabs = child<QTabWidget>(window, "mainTabWidget");
    tabs->setCurrentWidget(child<QWidget>(window, "settingsTab"));
    child<QCheckBox>(window, "enableTwoFactorAuthCheck")->setFocus();
    // A tab widget takes the focus on its tab bar.
    const auto focusName = [] {
        QWidget *focus = QApplication::focusWidget();
        // When focus sits on a QTabBar inside a QTabWidget, the tab widget's name is reported.
        // That is how "sharedResourcesTabWidget" can appear in the expected list.
        if (auto *tabs = qobject_cast<QTabWidget *>(focus->parentWidget()); tabs && focus == tabs->tabBar())
            return tabs->objectName();
        return focus->objectName();
    };
    // The walk starts from the two-factor box, which was focused by hand.
    QStringList seen{focusName()};
    // At most 25 presses, ending at the first name seen twice, i.e. when focus wraps. 25 is more
    // than the 14 names expected.
    for (int i = 0; i < 25; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        const QString name = focusName();
        if (seen.contains(name))
            break;
        seen << name;
    }
    const QStringList expected{QStringLiteral("enableTwoFactorAuthCheck"), QStringLiteral("enableAudioCheck"),
                               QStringLiteral("enableMicrophoneCheck"),    QStringLiteral("enablePrintingCheck"),
                               QStringLiteral("fullScreenCheck"),          QStringLiteral("windowSizeComboBox"),
                               QStringLiteral("connectionTypeComboBox"),   QStringLiteral("proxyLineEdit"),
                               QStringLiteral("keyboardComboBox"),         QStringLiteral("sharedResourcesTabWidget"),
                               QStringLiteral("enableSharedFoldersCheck"), QStringLiteral("addSharedFolderButton"),
                               QStringLiteral("removeSharedFolderButton"), QStringLiteral("sharedFoldersList")};
    // Only the first 14 names are compared, so whatever the walk reaches afterwards is not
    // checked. Joining with spaces makes a failure print both sequences in full.
    QCOMPARE(seen.mid(0, expected.size()).join(QLatin1Char(' ')), expected.join(QLatin1Char(' ')));
}

void tst_MainWindow::controlsNamedForScreenReaders_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("name"); // what a screen reader announces
    // Each row is an objectName and the text a screen reader should announce for it. The object
    // name also serves as the row's tag.
    const QList<QPair<const char *, const char *>> rows{
        {"serverComboBox", "Server"},
        {"serverLineEdit", "Server"},
        {"lineEdit_username", "User name"},
        {"lineEdit_password", "Password"},
        {"lineEdit_second_factor", "Code"},
        {"rememberPasswordCheck", "Remember password"},
        {"connectButton", "Connect"},
        {"cancelButton", "Cancel"},
        {"enableTwoFactorAuthCheck", "Two factor authentication"},
        {"windowSizeComboBox", "Window size"},
        {"connectionTypeComboBox", "Connection type"},
        {"proxyLineEdit", "Proxy"},
        {"keyboardComboBox", "Keyboard layout"},
        {"enableSharedFoldersCheck", "Enable shared folders"},
        {"addSharedFolderButton", "Add"},
        {"removeSharedFolderButton", "Remove"},
        {"sharedFoldersList", "Shared folders"},
        {"EnvVarList", "Environment variables to send"},
        {"versionInfoEdit", "Version"},
    };
    for (const auto &row : rows)
        QTest::newRow(row.first) << QString::fromLatin1(row.first) << QString::fromLatin1(row.second);
}

void tst_MainWindow::controlsNamedForScreenReaders()
{
    QFETCH(QString, object);
    QFETCH(QString, name);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Unlike child(), a missing name fails only this row, through QVERIFY.
    auto *widget = window.findChild<QWidget *>(object);
    QVERIFY(widget);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(accessible);
    // A screen reader announces the control's name and the labels it is labelled by (on Linux a
    // combo box's name is its current item; its label comes through the relation).
    QStringList announced{accessible->text(QAccessible::Name)};
    const auto labels = accessible->relations(QAccessible::Label);
    for (const auto &label : labels)
        announced << label.first->text(QAccessible::Name);
    // Passes when any announced text equals the expected name; the failure message lists all of
    // them, separated by " | ".
    QVERIFY2(announced.contains(name), qPrintable(announced.join(QLatin1String(" | "))));
}

void tst_MainWindow::returnWithoutServerAsksForOne()
{
    // A server of spaces only is treated as no server at all.
    auto window = makeWindow(QStringLiteral("   "));
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    child<QLineEdit>(*window, "lineEdit_password")->setFocus();
    // Through the window, as the platform delivers a key press, so that shortcuts apply.
    QTest::keyClick(window->windowHandle(), Qt::Key_Return);
    // QTRY_VERIFY keeps running the event loop until the box shows or the default timeout passes.
    QTRY_VERIFY(visibleMessageBox());
    QMessageBox *box = visibleMessageBox();
    QCOMPARE(box->windowTitle(), QStringLiteral("ZEL"));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::Ok));
    // The box is closed only after its title, icon and default button were checked, because
    // dismissMessageBox closes it.
    QCOMPARE(dismissMessageBox(), QStringLiteral("Server is not set.\nPlease configure a server to connect to."));
    QVERIFY(isIdle(*window));
    QCOMPARE(child<QTabWidget>(*window, "mainTabWidget")->currentWidget(), child<QWidget>(*window, "connectTab"));
    // Where the keyboard goes once the window is active again.
    QCOMPARE(window->focusWidget(), child<QComboBox>(*window, "serverComboBox"));
    // The check happens before any network use, so the broker logged nothing.
    QVERIFY(m_broker->requests().isEmpty());
}

// A server that answered is offered again, newest first, five at most; one that did not is not.
void tst_MainWindow::recentServers()
{
    trustBroker();
    saveAcceptedCertificate(QStringLiteral("localhost"), m_broker->port(), m_broker->certificate(), nullptr);
    const QString port = QString::number(m_broker->port());
    QSettings().setValue(QStringLiteral("Connection/recent_servers"),
                         QStringList{"a.example", "LOCALHOST:" + port, "b.example", "c.example", "d.example"});
    // Listening and closing again yields a local port where nothing listens, so a connection to it
    // is refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QString refused = QStringLiteral("127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    auto window = makeWindow();
    auto *box = child<QComboBox>(*window, "serverComboBox");
    // The five stored servers are offered, and the edit text is the server makeWindow typed.
    QCOMPARE(box->count(), 5);
    QCOMPARE(box->currentText(), QStringLiteral("127.0.0.1:") + port);
    QSignalSpy ended(window.get(), &MainWindow::sessionFinished);
    // Three attempts in turn: a trusted server, the refused port and the trusted localhost.
    for (const QString &server : {QStringLiteral("127.0.0.1:") + port, refused, QStringLiteral("localhost:") + port}) {
        ended.clear();
        box->setEditText(server);
        window->connectToVM();
        // Each attempt may take up to 30 seconds to emit sessionFinished.
        QTRY_VERIFY_WITH_TIMEOUT(ended.count() > 0, 30000);
        // Each attempt leaves an error box: the default 500 answer for the broker, the refused
        // connection for the closed port.
        while (!dismissMessageBox().isEmpty()) { }
        // The field still shows the server of that attempt.
        QCOMPARE(box->currentText(), server);
    }
    const QStringList expected{"localhost:" + port, "127.0.0.1:" + port, "a.example", "b.example", "c.example"};
    QCOMPARE(QSettings().value(QStringLiteral("Connection/recent_servers")).toStringList(), expected);
    QStringList offered;
    for (int i = 0; i < box->count(); ++i)
        offered << box->itemText(i);
    QCOMPARE(offered, expected);
    // The current server stays in host and port.
    QCOMPARE(QSettings().value(QStringLiteral("Connection/host")).toString(), QStringLiteral("localhost"));
    // Picking one from the list puts it in the field.
    box->setCurrentIndex(1);
    QCOMPARE(child<QLineEdit>(*window, "serverLineEdit")->text(), QStringLiteral("127.0.0.1:") + port);
}

void tst_MainWindow::folderControlsFollowSharing_data()
{
    // Handed to the window through the parameter set, not the settings.
    QTest::addColumn<QStringList>("folders"); // from the start-up parameters
    QTest::addColumn<bool>("enabled");
    // No folders, so the sharing box starts unticked and Add, Remove and the list start disabled.
    QTest::newRow("no folders: sharing off") << QStringList{} << false;
    QTest::newRow("folders: sharing on") << QStringList{QDir::tempPath()} << true;
}

// Add, Remove and the list are usable exactly while sharing is on, however the box got its tick.
void tst_MainWindow::folderControlsFollowSharing()
{
    QFETCH(QStringList, folders);
    QFETCH(bool, enabled);
    MainWindow window;
    auto *parameters = new ZELConnectionParameters;
    parameters->setSharedFolders(folders);
    window.setConnectionParms(parameters);
    auto *check = child<QCheckBox>(window, "enableSharedFoldersCheck");
    const QList<QWidget *> controls{child<QPushButton>(window, "addSharedFolderButton"),
                                    child<QPushButton>(window, "removeSharedFolderButton"),
                                    child<QListView>(window, "sharedFoldersList")};
    // Checked before the window is shown: the state follows from the parameters alone.
    QCOMPARE(check->isChecked(), enabled);
    for (QWidget *control : controls)
        QCOMPARE(control->isEnabled(), enabled);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    child<QTabWidget>(window, "mainTabWidget")->setCurrentWidget(child<QWidget>(window, "settingsTab"));
    check->setFocus();
    // Space on the focused box ticks or unticks it as a user would, and every folder control must
    // then follow.
    QTest::keyClick(check, Qt::Key_Space);
    QCOMPARE(check->isChecked(), !enabled);
    for (QWidget *control : controls)
        QCOMPARE(control->isEnabled(), !enabled);
}

// The choices of the Settings tab reach the connection and are kept for the next start.
void tst_MainWindow::windowSizeAndKeyboardReachConnection()
{
    // Trust lets each attempt reach the broker's connect step.
    trustBroker();
    {
        auto window = makeWindow();
        auto *size = child<QComboBox>(*window, "windowSizeComboBox");
        auto *keyboard = child<QComboBox>(*window, "keyboardComboBox");
        // The default entries carry no choice: a null QSize and an empty string.
        QCOMPARE(size->currentData().toSize(), QSize());
        QCOMPARE(keyboard->currentData().toString(), QString());
        window->connectToVM();
        // Read right after connectToVM, before any reply. With no layout chosen the parameters
        // carry "empty/empty".
        QCOMPARE(window->getClient()->parameters()->keyboard(), QStringLiteral("empty/empty"));
        window->cancelButtonClicked();
        QTRY_VERIFY(isIdle(*window));
        // After an attempt with the defaults, neither choice is stored.
        QVERIFY(!QSettings().contains(QStringLiteral("Connection/geometry")));
        QVERIFY(!QSettings().contains(QStringLiteral("Connection/keyboard")));

        // If an entry were missing, findData or findText would return -1, setCurrentIndex(-1)
        // would clear the box, and the later comparisons would fail.
        size->setCurrentIndex(size->findData(QSize(1280, 800)));
        keyboard->setCurrentIndex(keyboard->findText(QStringLiteral("German")));
        // Starts a new log, so the filter below finds only this attempt's connect request.
        m_broker->clearRequests();
        window->connectToVM();
        QCOMPARE(window->getClient()->parameters()->geometry(), QSize(1280, 800));
        QCOMPARE(window->getClient()->parameters()->keyboard(), QStringLiteral("pc105/de"));
        // The broker is told, for the machine's screen and keyboard.
        QString connect;
        // The assignment in the condition keeps the first connect_to_vm target found. value(0) is
        // an empty string while none has arrived, so polling goes on for up to 30 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            !(connect = requestedTargets(*m_broker).filter(QStringLiteral("/zel/connect_to_vm")).value(0)).isEmpty(),
            30000);
        QVERIFY2(connect.contains(QStringLiteral("zel.client.geometry=1280x800")), qPrintable(connect));
        QVERIFY2(connect.contains(QStringLiteral("zel.client.keyboard=pc105/de")), qPrintable(connect));
        // The default 500 answer ends the attempt; its box is closed next.
        QTRY_VERIFY_WITH_TIMEOUT(isIdle(*window), 30000);
        dismissMessageBox();
    }
    // Built after the first window was destroyed at the end of the block, so it can only have its
    // choices from the saved settings.
    MainWindow again;
    QCOMPARE(child<QComboBox>(again, "windowSizeComboBox")->currentData().toSize(), QSize(1280, 800));
    QCOMPARE(child<QComboBox>(again, "keyboardComboBox")->currentText(), QStringLiteral("German"));
}

// At 1366x768 the window fits at scale 1 and 2: in logical pixels the screen is then 683x384
// at most, less the window manager's title bar and a panel (40 logical pixels left for them,
// 80 screen pixels at scale 2). The Connect button stays in view at the smallest size.
void tst_MainWindow::fitsSmallScreen()
{
    // A stored folder gives the folder list content when the smallest size is measured.
    QSettings().setValue(QStringLiteral("Connection/shared_folders"), QStringList{QDir::tempPath()});
    MainWindow window;
    const QSize smallest = window.minimumSizeHint();
    // Allows at most 667 (683 − 16) by 344 (384 − 40) logical pixels; a failure prints the size
    // found.
    QVERIFY2(smallest.width() <= 683 - 16 && smallest.height() <= 384 - 40,
             qPrintable(QStringLiteral("%1x%2").arg(smallest.width()).arg(smallest.height())));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // QTRY_COMPARE waits for the platform to apply the new height.
    window.resize(smallest);
    QTRY_COMPARE(window.height(), smallest.height());
    auto *connect = child<QPushButton>(window, "connectButton");
    // The button's rectangle in window coordinates must lie fully inside the window.
    const QRect inWindow(connect->mapTo(&window, QPoint()), connect->size());
    QVERIFY2(window.rect().contains(inWindow),
             qPrintable(QStringLiteral("%1,%2").arg(inWindow.y()).arg(inWindow.height())));
    // The visible part must be the whole button, so no parent clips any of it.
    QVERIFY(connect->visibleRegion().boundingRect().size() == connect->size());
}

void tst_MainWindow::serverFieldSplit_data()
{
    // The field's text; "%1" becomes the broker's port.
    QTest::addColumn<QString>("server"); // %1: the broker's port
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port"); // -1: the broker's port
    // The port as stored in settings, "%1" again meaning the broker's port.
    QTest::addColumn<QString>("savedPort");
    QTest::newRow("host and port") << QStringLiteral("127.0.0.1:%1") << QStringLiteral("127.0.0.1") << -1
                                   << QStringLiteral("%1");
    // With no port in the field, 8443 is used.
    QTest::newRow("host alone") << QStringLiteral("localhost") << QStringLiteral("localhost") << 8443
                                << QStringLiteral("8443");
    // A port that is not a number gives 0 in the parameters, while settings keep the text as
    // typed.
    QTest::newRow("port not a number") << QStringLiteral("localhost:abc") << QStringLiteral("localhost") << 0
                                       << QStringLiteral("abc");
    // Anything after a second colon is dropped; host and port are read as in the first row.
    QTest::newRow("extra colon part") << QStringLiteral("127.0.0.1:%1:x") << QStringLiteral("127.0.0.1") << -1
                                      << QStringLiteral("%1");
}

void tst_MainWindow::serverFieldSplit()
{
    QFETCH(QString, server);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, savedPort);
    trustBroker();
    const QString brokerPort = QString::number(m_broker->port());
    auto window = makeWindow(server.contains(QLatin1String("%1")) ? server.arg(brokerPort) : server);
    // The parameters are built when connectToVM is called, so they can be read at once.
    window->connectToVM();
    ZELConnectionParameters *parameters = window->getClient()->parameters();
    QVERIFY(parameters);
    QCOMPARE(parameters->host(), host);
    // The -1 in the port column means the broker's own port.
    QCOMPARE(int(parameters->port()), port < 0 ? int(m_broker->port()) : port);
    QSettings settings;
    QCOMPARE(settings.value(QStringLiteral("Connection/host")).toString(), host);
    QCOMPARE(settings.value(QStringLiteral("Connection/port")).toString(),
             savedPort.contains(QLatin1String("%1")) ? savedPort.arg(brokerPort) : savedPort);
    // Ends the attempt so no reply is left pending when the broker goes away.
    window->cancelButtonClicked();
    QTRY_VERIFY(isIdle(*window));
}

void tst_MainWindow::twoFactorFieldsAndSending()
{
    trustBroker();
    {
        // As an earlier version left it.
        QSettings settings;
        // A code stored under the old key, for start-up to find.
        settings.setValue(QStringLiteral("Connection/second_factor"), QStringLiteral("654321"));
    }
    // Start-up reads the old file into the parameter set before the window drops the entry.
    ZELConnectionParameters *fromFile = ConfigLoader::loadConnectionParameters();
    // ConfigLoader still reads the old key into the parameters.
    QCOMPARE(fromFile->secondFactor(), QStringLiteral("654321"));
    auto window = makeWindow();
    // Building a window removes the key from settings.
    QVERIFY(!QSettings().contains(QStringLiteral("Connection/second_factor")));
    // The parameters carry 654321, yet the field stays empty: a code from the old file is neither
    // shown nor sent.
    window->setConnectionParms(fromFile);
    auto *code = child<QLineEdit>(*window, "lineEdit_second_factor");
    QCOMPARE(code->text(), QString());
    QVERIFY(code->isVisible());
    // The fields are set again after setConnectionParms, so the attempt uses the broker's address
    // and the usual credentials.
    child<QLineEdit>(*window, "serverLineEdit")->setText(QStringLiteral("127.0.0.1:%1").arg(m_broker->port()));
    child<QLineEdit>(*window, "lineEdit_username")->setText(QStringLiteral("demo"));
    child<QLineEdit>(*window, "lineEdit_password")->setText(QStringLiteral("secret"));
    window->connectToVM();
    QCOMPARE(window->getClient()->parameters()->secondFactor(), QString());
    QTRY_VERIFY(!m_broker->requests().isEmpty());
    // The first request carries Basic authentication of the user and the password alone, with no
    // code added.
    QVERIFY(m_broker->requests().first().contains("Authorization: Basic " + QByteArray("demo:secret").toBase64()));
    window->cancelButtonClicked();
    QTRY_VERIFY(isIdle(*window));
    dismissMessageBox();
    // Cleared so that first() below is the first request of the next attempt.
    m_broker->clearRequests();

    // A code given at start (command line, environment) is shown and sent, appended to the password.
    auto *parameters = new ZELConnectionParameters;
    parameters->setHost(QStringLiteral("127.0.0.1"));
    parameters->setPort(m_broker->port());
    parameters->setUsername(QStringLiteral("demo"));
    parameters->setPassword(QStringLiteral("secret"));
    parameters->setSecondFactor(QStringLiteral("123456"));
    window->setConnectionParms(parameters);
    // A code given in the parameters is shown in the field, unlike the one read from the old file.
    QCOMPARE(code->text(), QStringLiteral("123456"));
    window->connectToVM();
    QCOMPARE(window->getClient()->parameters()->secondFactor(), QStringLiteral("123456"));
    // Typed for this run only: the settings the window saved on connecting do not keep it.
    QSettings settings;
    QVERIFY(settings.contains(QStringLiteral("Connection/username")));
    QVERIFY(!settings.contains(QStringLiteral("Connection/second_factor")));
    QFile file(settings.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Reading the raw file also catches the code stored under any other key.
    QVERIFY(!file.readAll().contains("123456"));
    QTRY_VERIFY(!m_broker->requests().isEmpty());
    // The code follows the password directly, with no separator, and the pair is Base64-encoded as
    // Basic authentication requires.
    const QByteArray credentials = QByteArray("demo:secret123456").toBase64();
    QVERIFY2(m_broker->requests().first().contains("Authorization: Basic " + credentials),
             m_broker->requests().first().constData());
    QTRY_VERIFY(visibleMessageBox());
    // The list succeeds and the default 500 answer to connect gives this message.
    QCOMPARE(dismissMessageBox(), QStringLiteral("Protocol error\nServer failure."));
    QTRY_VERIFY(isIdle(*window));

    // Another user types a name: the code is not theirs.
    auto *user = child<QLineEdit>(*window, "lineEdit_username");
    user->setFocus();
    // Selecting all makes the typed name replace the old one rather than extend it.
    user->selectAll();
    QTest::keyClicks(user, QStringLiteral("bob"));
    // Changing the user name empties the code field.
    QCOMPARE(code->text(), QString());
}

// "Two factor authentication" says the account needs a code: kept across starts, and Connect
// asks for the code before it goes to the broker.
void tst_MainWindow::codeRequiredByTwoFactorSetting()
{
    trustBroker();
    {
        auto window = makeWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        // Ticked while the code field is empty.
        child<QCheckBox>(*window, "enableTwoFactorAuthCheck")->setChecked(true);
        window->connectToVM();
        QTRY_VERIFY(visibleMessageBox());
        QCOMPARE(dismissMessageBox(),
                 QStringLiteral("This account needs a code.\nPlease type the code of your second factor."));
        QVERIFY(isIdle(*window));
        // Connect stops before any request, so the broker logged nothing.
        QVERIFY(m_broker->requests().isEmpty());
        // The keyboard goes to the field that still needs input.
        QCOMPARE(window->focusWidget(), child<QLineEdit>(*window, "lineEdit_second_factor"));
        // Closing the window; the setting is checked once the window is destroyed at the end of
        // the block.
        window->close();
    }
    QCOMPARE(QSettings().value(QStringLiteral("Connection/two_factor_auth")).toBool(), true);
    MainWindow again;
    QVERIFY(child<QCheckBox>(again, "enableTwoFactorAuthCheck")->isChecked());
}

void tst_MainWindow::refusedLoginReturnsToPassword_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("hint"); // the message mentions the code
    QTest::newRow("no code typed") << QString() << true;
    QTest::newRow("code typed") << QStringLiteral("123456") << false;
}

// A refused login puts the keyboard in the password field, its text selected for retyping.
void tst_MainWindow::refusedLoginReturnsToPassword()
{
    QFETCH(QString, code);
    QFETCH(bool, hint);
    trustBroker();
    // 401 on the machine list stands for a refused login.
    m_broker->setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::status(401));
    auto window = makeWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    // An empty code means the user typed none; the message should then point to the code.
    child<QLineEdit>(*window, "lineEdit_second_factor")->setText(code);
    auto *connect = child<QPushButton>(*window, "connectButton");
    connect->setFocus();
    // Return through the window while Connect has focus, as the platform delivers it.
    QTest::keyClick(window->windowHandle(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(visibleMessageBox(), 30000);
    const QString text = dismissMessageBox();
    QVERIFY2(text.startsWith(QStringLiteral("Authentication error\nIncorrect username or password.")),
             qPrintable(text));
    // The code is mentioned only when none was typed.
    QCOMPARE(text.contains(QStringLiteral("Code")), hint);
    QTRY_VERIFY(isIdle(*window));
    // Where the keyboard goes once the window is active again.
    QCOMPARE(window->focusWidget(), child<QLineEdit>(*window, "lineEdit_password"));
    // The whole password is selected, so typing replaces it.
    QCOMPARE(child<QLineEdit>(*window, "lineEdit_password")->selectedText(), QStringLiteral("secret"));
}

void tst_MainWindow::untickedOptionsKeepParameterValues()
{
    trustBroker();
    auto window = makeWindow();
    auto *parameters = new ZELConnectionParameters;
    parameters->setHost(QStringLiteral("127.0.0.1"));
    parameters->setPort(m_broker->port());
    parameters->setUsername(QStringLiteral("demo"));
    parameters->setFullscreen(true);
    parameters->setPrinting(true);
    // Speed 4 is the value the combo box shows as "LAN".
    parameters->setConnectionSpeed(ZELConnectionParameters::ConnectionSpeed(4));
    window->setConnectionParms(parameters);
    QCOMPARE(child<QComboBox>(*window, "connectionTypeComboBox")->currentText(), QStringLiteral("LAN"));
    QVERIFY(child<QCheckBox>(*window, "fullScreenCheck")->isChecked());
    // Unticking both boxes and choosing index 1 happen after the parameters were set.
    child<QCheckBox>(*window, "fullScreenCheck")->setChecked(false);
    child<QCheckBox>(*window, "enablePrintingCheck")->setChecked(false);
    child<QComboBox>(*window, "connectionTypeComboBox")->setCurrentIndex(1);
    window->connectToVM();
    // Unticked boxes leave fullscreen and printing as the parameters had them.
    QVERIFY(window->getClient()->parameters()->fullscreen());
    QVERIFY(window->getClient()->parameters()->printing());
    // The connection type from the combo box does reach the parameters: index 1 gives speed 1.
    QCOMPARE(int(window->getClient()->parameters()->connectionSpeed()), 1);
    window->cancelButtonClicked();
    QTRY_VERIFY(isIdle(*window));
}

void tst_MainWindow::connectionFlow_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<int>("listStatus"); // 200: the list above
    QTest::addColumn<bool>("restart");
    // Keys are stored as ints and cast back to Qt::Key when typed.
    QTest::addColumn<QList<int>>("dialogKeys"); // keys typed into "Select your VM"; empty: no dialog expected
    // Paths in arrival order, each cut after its first query parameter by requestedPaths.
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("message"); // the error box; empty: none

    const QString list = QStringLiteral("/zel/list_of_vm");
    const QString connect7 = QStringLiteral("/zel/connect_to_vm?id=7");
    const QString serverFailure = QStringLiteral("Protocol error\nServer failure.");
    QTest::newRow("only machine connects at once")
        << kOneMachine << 200 << false << QList<int>{} << QStringList{list, connect7} << serverFailure;
    QTest::newRow("pick the second with the keyboard")
        << kTwoMachines << 200 << false << QList<int>{Qt::Key_Down, Qt::Key_Return}
        << QStringList{list, QStringLiteral("/zel/connect_to_vm?id=12")} << serverFailure;
    // Escape closes the choice: no connect request and no error box.
    QTest::newRow("Escape in the choice disconnects quietly")
        << kTwoMachines << 200 << false << QList<int>{Qt::Key_Escape} << QStringList{list} << QString();
    // The dialog opens even for an empty list; Return then sends no connect request and shows no
    // error.
    QTest::newRow("empty list shows an empty choice")
        << QByteArray("[]") << 200 << false << QList<int>{Qt::Key_Return} << QStringList{list} << QString();
    // With restart ticked, stop_vm for the same id comes between the list and the connect request.
    QTest::newRow("restart stops the machine first")
        << kOneMachine << 200 << true << QList<int>{}
        << QStringList{list, QStringLiteral("/zel/stop_vm?id=7"), connect7} << serverFailure;
    // A machine whose protocol is neither nx nor rdp is still asked for with connect_to_vm.
    QTest::newRow("unknown protocol still asks for the machine")
        << QByteArray(R"([{"id":7,"name":"Odd","state":"running","protocol":"spice"}])") << 200 << false << QList<int>{}
        << QStringList{list, connect7} << serverFailure;
    // The list body is unused when the status is not 200.
    QTest::newRow("login refused") << QByteArray() << 401 << false << QList<int>{} << QStringList{list}
                                   << QStringLiteral("Authentication error\nIncorrect username or password.");
    // Only the start of the message is checked, so whatever follows "Protocol error\n" may vary.
    QTest::newRow("garbage list") << QByteArray("{not json") << 200 << false << QList<int>{} << QStringList{list}
                                  << QString(QStringLiteral("Protocol error\n"));
}

void tst_MainWindow::connectionFlow()
{
    QFETCH(QByteArray, list);
    QFETCH(int, listStatus);
    QFETCH(bool, restart);
    QFETCH(QList<int>, dialogKeys);
    QFETCH(QStringList, paths);
    QFETCH(QString, message);
    trustBroker();
    // A status other than 200 is answered with that status alone.
    m_broker->setAnswer(QStringLiteral("/zel/list_of_vm"),
                        listStatus == 200 ? TestBroker::Answer::ok(list) : TestBroker::Answer::status(listStatus));
    // A stop answered with "{}" lets the restart row go on to connect.
    m_broker->setAnswer(QStringLiteral("/zel/stop_vm"), TestBroker::Answer::ok("{}"));
    auto window = makeWindow();
    child<QCheckBox>(*window, "restartSession")->setChecked(restart);
    QSignalSpy terminated(window.get(), &MainWindow::sessionFinished);
    window->connectToVM();
    // Busy as soon as connectToVM returns, before any reply.
    QVERIFY(isBusy(*window));
    QVERIFY(!window->progressText().isEmpty());

    if (!dialogKeys.isEmpty()) {
        // The dialog appears only once the list has arrived, so the test polls for it.
        QTRY_VERIFY(window->findChild<ListDialog *>() && window->findChild<ListDialog *>()->isVisible());
        auto *dialog = window->findChild<ListDialog *>();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        // Focus starts in the machine list, so the keys below reach it directly.
        QCOMPARE(QApplication::focusWidget(), dialog->findChild<QTreeWidget *>(QStringLiteral("VMList")));
        // Each key goes to whatever has focus at that moment.
        for (int key : dialogKeys)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    }
    // Every row ends with sessionFinished within 30 seconds, whether or not an error box follows.
    QTRY_VERIFY_WITH_TIMEOUT(terminated.count() > 0, 30000);
    QTRY_VERIFY(isIdle(*window));
    if (message.isEmpty()) {
        QVERIFY(!visibleMessageBox());
    } else {
        QTRY_VERIFY(visibleMessageBox());
        QVERIFY2(dismissMessageBox().startsWith(message), qPrintable(message));
    }
    // The whole sequence must match, so an extra or missing request fails the row.
    QCOMPARE(requestedPaths(*m_broker), paths);
    // The restart box is unticked after every attempt, whatever its outcome.
    QVERIFY(!child<QCheckBox>(*window, "restartSession")->isChecked());
    // No progress text is left once the attempt is over.
    QVERIFY(window->progressText().isEmpty());
}

void tst_MainWindow::cancelEndsAttempt()
{
    trustBroker();
    // The broker never answers the list: the user gives up.
    m_broker->setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::raw(QByteArray()));
    auto window = makeWindow();
    window->connectToVM();
    // Cancel comes only after the list request arrived, so it ends an attempt that is waiting on
    // the broker.
    QTRY_VERIFY(!m_broker->requests().isEmpty());
    QVERIFY(isBusy(*window));
    QTest::mouseClick(child<QPushButton>(*window, "cancelButton"), Qt::LeftButton);
    QTRY_VERIFY(isIdle(*window));
    // Cancelling is quiet: no error box.
    QVERIFY(!visibleMessageBox());
}

void tst_MainWindow::refusedConnection()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    auto window = makeWindow(QStringLiteral("127.0.0.1:%1").arg(port));
    window->connectToVM();
    QTRY_VERIFY_WITH_TIMEOUT(visibleMessageBox(), 30000);
    // The message names the host and port and then the system's reason.
    QCOMPARE(dismissMessageBox(),
             QStringLiteral("Failed to connect to ZEL at 127.0.0.1:%1\nConnection refused").arg(port));
    QVERIFY(isIdle(*window));
    // A failed attempt leaves the window on screen.
    QVERIFY(window->isVisible());
}

// With the Spanish translation the program ships, the window, its progress and its errors speak
// Spanish; the error keeps the system's own reason.
void tst_MainWindow::spanishWindow()
{
    QTranslator translator;
    // The catalogue is loaded from an i18n folder next to the test binary.
    QVERIFY(translator.load(QCoreApplication::applicationDirPath() + QStringLiteral("/i18n/ZEL_Client_es.qm")));
    QCoreApplication::installTranslator(&translator);
    // The guard removes the translator on any exit, a failing check included, so later tests see
    // English texts again.
    const auto removeTranslator = qScopeGuard([&translator] { QCoreApplication::removeTranslator(&translator); });

    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    auto window = makeWindow(QStringLiteral("127.0.0.1:%1").arg(port));
    QCOMPARE(child<QPushButton>(*window, "connectButton")->text(), QStringLiteral("Conectar"));
    QCOMPARE(child<QPushButton>(*window, "cancelButton")->text(), QStringLiteral("Cancelar"));
    auto *shared = child<QTabWidget>(*window, "sharedResourcesTabWidget");
    QCOMPARE(shared->tabText(0), QStringLiteral("Carpetas compartidas"));
    window->connectToVM();
    QTRY_VERIFY_WITH_TIMEOUT(visibleMessageBox(), 30000);
    // The translated sentence keeps the system's reason in English.
    QCOMPARE(dismissMessageBox(),
             QStringLiteral("No se pudo conectar con ZEL en 127.0.0.1:%1\nConnection refused").arg(port));
}

void tst_MainWindow::certificateDecision_data()
{
    QTest::addColumn<QString>("button");
    // Tells whether the broker was asked for the machine list after the choice.
    QTest::addColumn<bool>("listed"); // the machine list was asked for
    // True when the acceptance was written to the settings.
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("askedAgain"); // at the next Connect of the same run
    QTest::newRow("Accept permanently") << QStringLiteral("Accept &permanently") << true << true << false;
    QTest::newRow("Accept temporarily") << QStringLiteral("Accept &temporarily") << true << false << false;
    // Cancel refuses the certificate; the broker then gets no request and the next attempt asks
    // again.
    QTest::newRow("Cancel") << QStringLiteral("Cancel") << false << false << true;
}

void tst_MainWindow::certificateDecision()
{
    QFETCH(QString, button);
    QFETCH(bool, listed);
    QFETCH(bool, stored);
    QFETCH(bool, askedAgain);
    // Cleared settings mean the broker's certificate starts out untrusted.
    QVERIFY(!isCertificateTrusted(QStringLiteral("127.0.0.1"), m_broker->port(), m_broker->certificate()));
    // The callback clicks the row's button in each certificate dialog; shown counts the dialogs it
    // answered.
    DialogAnswerer<SSLErrorDialog> answerer(
        [button](SSLErrorDialog *dialog) { QTest::mouseClick(buttonWithText(dialog, button), Qt::LeftButton); });
    auto window = makeWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    // The user typed the password and pressed Return.
    auto *password = child<QLineEdit>(*window, "lineEdit_password");
    password->setFocus();
    QSignalSpy terminated(window.get(), &MainWindow::sessionFinished);
    // Return in the password field starts the attempt, as in the user story.
    QTest::keyClick(window->windowHandle(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(terminated.count() > 0, 30000);
    QCOMPARE(answerer.shown, 1);
    // Back where the user was, once the window is active again.
    while (!dismissMessageBox().isEmpty()) { }
    QCOMPARE(window->focusWidget(), password);
    QCOMPARE(requestedPaths(*m_broker).contains(QStringLiteral("/zel/list_of_vm")), listed);
    // size is the entry count of the accepted-certificates array; it is above zero only for a
    // permanent accept.
    QCOMPARE(QSettings().value(QStringLiteral("SSL/AcceptedCertificates/size"), 0).toInt() > 0, stored);
    QTRY_VERIFY(isIdle(*window));
    dismissMessageBox();

    // A second attempt of the same run asks again only when the certificate was refused; "temporarily"
    // holds until the program ends, without a trace in the settings file.
    terminated.clear();
    // Same window and same run, so a temporary accept is still in force.
    window->connectToVM();
    QTRY_VERIFY_WITH_TIMEOUT(terminated.count() > 0, 30000);
    QCOMPARE(answerer.shown, askedAgain ? 2 : 1);
    // Two list requests in all after either accept; none after Cancel.
    QCOMPARE(requestedPaths(*m_broker).count(QStringLiteral("/zel/list_of_vm")), listed ? 2 : 0);
    QCOMPARE(QSettings().value(QStringLiteral("SSL/AcceptedCertificates/size"), 0).toInt() > 0, stored);
}

void tst_MainWindow::certificatePerServer_data()
{
    // The window connects to 127.0.0.1 on the broker's port.
    QTest::addColumn<QString>("acceptedFor"); // where the certificate was accepted before
    QTest::addColumn<QString>("question"); // the certificate dialog's title; empty: no dialog
    const QString problem = QStringLiteral("Certificate problem");
    QTest::newRow("this server") << QStringLiteral("this server") << QString();
    // The same certificate accepted for port + 1 does not cover the broker's port.
    QTest::newRow("other port") << QStringLiteral("other port") << problem;
    QTest::newRow("other host") << QStringLiteral("other host") << problem;
    // A certificate from another broker stored for this very host and port brings a different
    // title than an unknown one.
    QTest::newRow("another certificate for this server")
        << QStringLiteral("other certificate") << QStringLiteral("Warning: the server's certificate has changed");
}

// Trust belongs to the host and port it was given for, in the window as in the headless commands.
void tst_MainWindow::certificatePerServer()
{
    QFETCH(QString, acceptedFor);
    QFETCH(QString, question);
    const QString host = QStringLiteral("127.0.0.1");
    const quint16 port = m_broker->port();
    if (acceptedFor == QLatin1String("this server")) {
        saveAcceptedCertificate(host, port, m_broker->certificate(), nullptr);
    } else if (acceptedFor == QLatin1String("other port")) {
        saveAcceptedCertificate(host, quint16(port + 1), m_broker->certificate(), nullptr);
    } else if (acceptedFor == QLatin1String("other host")) {
        saveAcceptedCertificate(QStringLiteral("127.0.0.2"), port, m_broker->certificate(), nullptr);
    } else {
        // A second broker is started only so that its certificate differs from m_broker's.
        TestBroker other;
        QVERIFY2(other.listen(TestBroker::CertificateKind::WrongHost), qPrintable(other.errorString()));
        saveAcceptedCertificate(host, port, other.certificate(), nullptr);
    }

    QStringList titles;
    // Records each dialog's title, then refuses it with Cancel.
    DialogAnswerer<SSLErrorDialog> answerer([&titles](SSLErrorDialog *dialog) {
        titles << dialog->windowTitle();
        QTest::mouseClick(buttonWithText(dialog, QStringLiteral("Cancel")), Qt::LeftButton);
    });
    auto window = makeWindow();
    QSignalSpy terminated(window.get(), &MainWindow::sessionFinished);
    window->connectToVM();
    QTRY_VERIFY_WITH_TIMEOUT(terminated.count() > 0, 30000);
    // No dialog at all when trust is already stored, exactly one otherwise.
    QCOMPARE(titles, question.isEmpty() ? QStringList() : QStringList{question});
    // Only a trusted server is asked for anything.
    QCOMPARE(requestedPaths(*m_broker).contains(QStringLiteral("/zel/list_of_vm")), question.isEmpty());
    QTRY_VERIFY(isIdle(*window));
    // The refusal or the 500 answer may have left a box open.
    dismissMessageBox();
}

void tst_MainWindow::desktopHidesWindowAndShowsBandwidth()
{
    // A broker that takes the connection and never speaks holds the session in Connecting; the
    // client's reports of the desktop then drive it.
    QTcpServer silent;
    // It accepts the connection and never answers, so the attempt stays pending.
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    auto window = makeWindow(QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()));
    CommandLineParser::MiscParameters misc;
    misc.experimental = true;
    // The experimental flag makes the bandwidth check box available; a default window keeps it
    // hidden.
    window->setMiscParameters(misc);
    QVERIFY(!child<QCheckBox>(*window, "showBandwidthGraphCheck")->isHidden());
    // Ticked, so the statistics window should open with the desktop.
    child<QCheckBox>(*window, "showBandwidthGraphCheck")->setChecked(true);
    window->connectToVM();
    // The signals below are emitted only once the session is in Connecting.
    QTRY_COMPARE(window->session()->state(), ZELSession::Connecting);
    // Emitted by hand as the client would report a desktop up for machine 7: the main window hides
    // and the statistics show.
    emit window->getClient()->vmConnected(7);
    QTRY_VERIFY(!window->isVisible());
    QVERIFY(window->getStatistics()->isVisible());
    // The end of the desktop brings the window back, hides the statistics and leaves the window
    // idle.
    emit window->getClient()->connectionTerminated();
    QTRY_VERIFY(window->isVisible());
    QVERIFY(!window->getStatistics()->isVisible());
    QVERIFY(isIdle(*window));
}

int main(int argc, char *argv[])
{
    // Never the user's keychain: an address where no bus listens.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zel-test-bus");
    // The variable is set before the application exists, so everything built afterwards sees it.
    QApplication app(argc, argv);
    tst_MainWindow test;
    // qExec runs every private slot of the test object and returns the number of failed tests as
    // the exit status.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_mainwindow.moc"
