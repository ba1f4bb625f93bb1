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
#include "parameters/zelconnectionparameters.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTcpServer>
#include <QTranslator>
#include <QTreeWidget>

#include <memory>

using namespace GuiTest;

namespace {

const QByteArray kOneMachine = R"([{"id":7,"name":"Office","state":"running","blocked":false,"protocol":"nx"}])";
const QByteArray kTwoMachines = R"([{"id":7,"name":"Office","state":"running","blocked":false,"protocol":"nx"},
    {"id":12,"name":"Windows","state":"running","blocked":false,"protocol":"rdp"}])";

template<typename T>
T *child(MainWindow &window, const char *name)
{
    T *widget = window.findChild<T *>(QLatin1String(name));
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
        const int amp = target.indexOf(QLatin1Char('&'));
        paths << (amp < 0 ? target : target.left(amp));
    }
    return paths;
}

// Idle as the user sees it: Connect usable, Cancel not, the bar at rest.
bool isIdle(MainWindow &window)
{
    return child<QPushButton>(window, "connectButton")->isEnabled()
        && !child<QPushButton>(window, "cancelButton")->isEnabled()
        && child<QProgressBar>(window, "progressBar")->maximum() == 100
        && child<QLineEdit>(window, "lineEdit_username")->isEnabled();
}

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
    QMessageBox *box = visibleMessageBox();
    if (!box)
        return QString();
    const QString text = box->text();
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    return text;
}

} // namespace

class tst_MainWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void startsIdleWithFocusInUserName();
    void tabFollowsReadingOrder();
    void returnWithoutServerAsksForOne();
    void serverFieldSplit_data();
    void serverFieldSplit();
    void twoFactorFieldsAndSending();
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

    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<TestBroker> m_broker;
};

void tst_MainWindow::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    TempHome::useProgramSettings();
}

void tst_MainWindow::init()
{
    QSettings settings;
    settings.clear();
    settings.sync();
    m_broker = std::make_unique<TestBroker>();
    QVERIFY2(m_broker->listen(), qPrintable(m_broker->errorString()));
    m_broker->setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::ok(kOneMachine));
    m_broker->setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::status(500));
}

void tst_MainWindow::cleanup()
{
    while (!dismissMessageBox().isEmpty()) { }
    m_broker.reset();
}

void tst_MainWindow::trustBroker()
{
    saveAcceptedCertificate(QStringLiteral("127.0.0.1"), m_broker->port(), m_broker->certificate(), nullptr);
}

std::unique_ptr<MainWindow> tst_MainWindow::makeWindow(const QString &server)
{
    auto window = std::make_unique<MainWindow>();
    child<QLineEdit>(*window, "serverLineEdit")
        ->setText(server.isNull() ? QStringLiteral("127.0.0.1:%1").arg(m_broker->port()) : server);
    child<QLineEdit>(*window, "lineEdit_username")->setText(QStringLiteral("demo"));
    child<QLineEdit>(*window, "lineEdit_password")->setText(QStringLiteral("secret"));
    window->show();
    return window;
}

void tst_MainWindow::startsIdleWithFocusInUserName()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QVERIFY(isIdle(window));
    QCOMPARE(QApplication::focusWidget(), child<QLineEdit>(window, "lineEdit_username"));
    QCOMPARE(window.windowTitle(), QStringLiteral("ZEL"));
    QVERIFY(!child<QLineEdit>(window, "lineEdit_second_factor")->isVisible());
    QVERIFY(!child<QCheckBox>(window, "showBandwidthGraphCheck")->isVisible());
    // The USB tab is not offered.
    auto *shared = child<QTabWidget>(window, "sharedResourcesTabWidget");
    QCOMPARE(shared->count(), 2);
    QVERIFY(child<QPlainTextEdit>(window, "versionInfoEdit")->toPlainText().contains(QStringLiteral("5.1.0")));
}

void tst_MainWindow::tabFollowsReadingOrder()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    const QList<QWidget *> expected{
        child<QLineEdit>(window, "lineEdit_password"), child<QCheckBox>(window, "rememberPasswordCheck"),
        child<QCheckBox>(window, "restartSession"), child<QPushButton>(window, "connectButton")};
    for (QWidget *next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
    // With two-factor ticked, its field comes right after the password.
    child<QCheckBox>(window, "enableTwoFactorAuthCheck")->setChecked(true);
    child<QLineEdit>(window, "lineEdit_password")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), child<QLineEdit>(window, "lineEdit_second_factor"));
}

void tst_MainWindow::returnWithoutServerAsksForOne()
{
    auto window = makeWindow(QStringLiteral("   "));
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    child<QLineEdit>(*window, "lineEdit_password")->setFocus();
    // Through the window, as the platform delivers a key press, so that shortcuts apply.
    QTest::keyClick(window->windowHandle(), Qt::Key_Return);
    QTRY_VERIFY(visibleMessageBox());
    QMessageBox *box = visibleMessageBox();
    QCOMPARE(box->windowTitle(), QStringLiteral("ZEL"));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::Ok));
    QCOMPARE(dismissMessageBox(), QStringLiteral("Server is not set.\nPlease configure a server to connect to."));
    QVERIFY(isIdle(*window));
    QCOMPARE(child<QTabWidget>(*window, "mainTabWidget")->currentWidget(), child<QWidget>(*window, "settingsTab"));
    // Where the keyboard goes once the window is active again.
    QCOMPARE(window->focusWidget(), child<QLineEdit>(*window, "serverLineEdit"));
    QVERIFY(m_broker->requests().isEmpty());
}

void tst_MainWindow::serverFieldSplit_data()
{
    QTest::addColumn<QString>("server"); // %1: the broker's port
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port"); // -1: the broker's port
    QTest::addColumn<QString>("savedPort");
    QTest::newRow("host and port") << QStringLiteral("127.0.0.1:%1") << QStringLiteral("127.0.0.1") << -1
                                   << QStringLiteral("%1");
    QTest::newRow("host alone") << QStringLiteral("localhost") << QStringLiteral("localhost") << 8443
                                << QStringLiteral("8443");
    QTest::newRow("port not a number") << QStringLiteral("localhost:abc") << QStringLiteral("localhost") << 0
                                       << QStringLiteral("abc");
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
    window->connectToVM();
    ZELConnectionParameters *parameters = window->getClient()->parameters();
    QVERIFY(parameters);
    QCOMPARE(parameters->host(), host);
    QCOMPARE(int(parameters->port()), port < 0 ? int(m_broker->port()) : port);
    QSettings settings;
    QCOMPARE(settings.value(QStringLiteral("Connection/host")).toString(), host);
    QCOMPARE(settings.value(QStringLiteral("Connection/port")).toString(),
             savedPort.contains(QLatin1String("%1")) ? savedPort.arg(brokerPort) : savedPort);
    window->cancelButtonClicked();
    QTRY_VERIFY(isIdle(*window));
}

void tst_MainWindow::twoFactorFieldsAndSending()
{
    trustBroker();
    {
        // As an earlier version left it.
        QSettings settings;
        settings.setValue(QStringLiteral("Connection/second_factor"), QStringLiteral("654321"));
    }
    auto window = makeWindow();
    QVERIFY(!QSettings().contains(QStringLiteral("Connection/second_factor")));
    auto *parameters = new ZELConnectionParameters;
    parameters->setHost(QStringLiteral("127.0.0.1"));
    parameters->setPort(m_broker->port());
    parameters->setUsername(QStringLiteral("demo"));
    parameters->setPassword(QStringLiteral("secret"));
    parameters->setSecondFactor(QStringLiteral("123456"));
    window->setConnectionParms(parameters);
    QCOMPARE(child<QLineEdit>(*window, "lineEdit_second_factor")->text(), QStringLiteral("123456"));
    QVERIFY(!child<QLineEdit>(*window, "lineEdit_second_factor")->isVisible());

    window->connectToVM();
    QCOMPARE(window->getClient()->parameters()->secondFactor(), QString());
    window->cancelButtonClicked();
    QTRY_VERIFY(isIdle(*window));
    dismissMessageBox();
    m_broker->clearRequests();

    child<QCheckBox>(*window, "enableTwoFactorAuthCheck")->setChecked(true);
    QVERIFY(child<QLineEdit>(*window, "lineEdit_second_factor")->isVisible());
    QVERIFY(child<QLabel>(*window, "secondFactorLabel")->isVisible());
    window->connectToVM();
    QCOMPARE(window->getClient()->parameters()->secondFactor(), QStringLiteral("123456"));
    // Typed for this run only: the settings the window saved on connecting do not keep it.
    QSettings settings;
    QVERIFY(settings.contains(QStringLiteral("Connection/username")));
    QVERIFY(!settings.contains(QStringLiteral("Connection/second_factor")));
    QFile file(settings.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("123456"));
    // The broker sees it appended to the password.
    QTRY_VERIFY(!m_broker->requests().isEmpty());
    const QByteArray credentials = QByteArray("demo:secret123456").toBase64();
    QVERIFY2(m_broker->requests().first().contains("Authorization: Basic " + credentials),
             m_broker->requests().first().constData());
    QTRY_VERIFY(visibleMessageBox());
    QCOMPARE(dismissMessageBox(), QStringLiteral("Protocol error\nServer failure."));
    QTRY_VERIFY(isIdle(*window));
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
    parameters->setConnectionSpeed(ZELConnectionParameters::ConnectionSpeed(4));
    window->setConnectionParms(parameters);
    QCOMPARE(child<QComboBox>(*window, "connectionTypeComboBox")->currentText(), QStringLiteral("LAN"));
    QVERIFY(child<QCheckBox>(*window, "fullScreenCheck")->isChecked());
    child<QCheckBox>(*window, "fullScreenCheck")->setChecked(false);
    child<QCheckBox>(*window, "enablePrintingCheck")->setChecked(false);
    child<QComboBox>(*window, "connectionTypeComboBox")->setCurrentIndex(1);
    window->connectToVM();
    QVERIFY(window->getClient()->parameters()->fullscreen());
    QVERIFY(window->getClient()->parameters()->printing());
    QCOMPARE(int(window->getClient()->parameters()->connectionSpeed()), 1);
    window->cancelButtonClicked();
    QTRY_VERIFY(isIdle(*window));
}

void tst_MainWindow::connectionFlow_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<int>("listStatus"); // 200: the list above
    QTest::addColumn<bool>("restart");
    QTest::addColumn<QList<int>>("dialogKeys"); // keys typed into "Select your VM"; empty: no dialog expected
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
    QTest::newRow("Escape in the choice disconnects quietly")
        << kTwoMachines << 200 << false << QList<int>{Qt::Key_Escape} << QStringList{list} << QString();
    QTest::newRow("empty list shows an empty choice")
        << QByteArray("[]") << 200 << false << QList<int>{Qt::Key_Return} << QStringList{list} << QString();
    QTest::newRow("restart stops the machine first")
        << kOneMachine << 200 << true << QList<int>{}
        << QStringList{list, QStringLiteral("/zel/stop_vm?id=7"), connect7} << serverFailure;
    QTest::newRow("unknown protocol still asks for the machine")
        << QByteArray(R"([{"id":7,"name":"Odd","state":"running","protocol":"spice"}])") << 200 << false << QList<int>{}
        << QStringList{list, connect7} << serverFailure;
    QTest::newRow("login refused") << QByteArray() << 401 << false << QList<int>{} << QStringList{list}
                                   << QStringLiteral("Authentication error\nIncorrect username or password.");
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
    m_broker->setAnswer(QStringLiteral("/zel/list_of_vm"),
                        listStatus == 200 ? TestBroker::Answer::ok(list) : TestBroker::Answer::status(listStatus));
    m_broker->setAnswer(QStringLiteral("/zel/stop_vm"), TestBroker::Answer::ok("{}"));
    auto window = makeWindow();
    child<QCheckBox>(*window, "restartSession")->setChecked(restart);
    QSignalSpy terminated(window.get(), &MainWindow::sessionFinished);
    window->connectToVM();
    QVERIFY(isBusy(*window));
    QVERIFY(!window->progressText().isEmpty());

    if (!dialogKeys.isEmpty()) {
        QTRY_VERIFY(window->findChild<ListDialog *>() && window->findChild<ListDialog *>()->isVisible());
        auto *dialog = window->findChild<ListDialog *>();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        QCOMPARE(QApplication::focusWidget(), dialog->findChild<QTreeWidget *>(QStringLiteral("VMList")));
        for (int key : dialogKeys)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    }
    QTRY_VERIFY_WITH_TIMEOUT(terminated.count() > 0, 30000);
    QTRY_VERIFY(isIdle(*window));
    if (message.isEmpty()) {
        QVERIFY(!visibleMessageBox());
    } else {
        QTRY_VERIFY(visibleMessageBox());
        QVERIFY2(dismissMessageBox().startsWith(message), qPrintable(message));
    }
    QCOMPARE(requestedPaths(*m_broker), paths);
    QVERIFY(!child<QCheckBox>(*window, "restartSession")->isChecked());
    QVERIFY(window->progressText().isEmpty());
}

void tst_MainWindow::cancelEndsAttempt()
{
    trustBroker();
    // The broker never answers the list: the user gives up.
    m_broker->setAnswer(QStringLiteral("/zel/list_of_vm"), TestBroker::Answer::raw(QByteArray()));
    auto window = makeWindow();
    window->connectToVM();
    QTRY_VERIFY(!m_broker->requests().isEmpty());
    QVERIFY(isBusy(*window));
    QTest::mouseClick(child<QPushButton>(*window, "cancelButton"), Qt::LeftButton);
    QTRY_VERIFY(isIdle(*window));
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
    QCOMPARE(dismissMessageBox(),
             QStringLiteral("Failed to connect to ZEL at 127.0.0.1:%1\nConnection refused").arg(port));
    QVERIFY(isIdle(*window));
    QVERIFY(window->isVisible());
}

// With the Spanish translation the program ships, the window, its progress and its errors speak
// Spanish; the error keeps the system's own reason.
void tst_MainWindow::spanishWindow()
{
    QTranslator translator;
    QVERIFY(translator.load(QCoreApplication::applicationDirPath() + QStringLiteral("/i18n/ZEL_Client_es.qm")));
    QCoreApplication::installTranslator(&translator);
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
    QCOMPARE(dismissMessageBox(),
             QStringLiteral("No se pudo conectar con ZEL en 127.0.0.1:%1\nConnection refused").arg(port));
}

void tst_MainWindow::certificateDecision_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("listed"); // the machine list was asked for
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("askedAgain"); // at the next Connect of the same run
    QTest::newRow("Accept permanently") << QStringLiteral("Accept &permanently") << true << true << false;
    QTest::newRow("Accept temporarily") << QStringLiteral("Accept &temporarily") << true << false << false;
    QTest::newRow("Cancel") << QStringLiteral("Cancel") << false << false << true;
}

void tst_MainWindow::certificateDecision()
{
    QFETCH(QString, button);
    QFETCH(bool, listed);
    QFETCH(bool, stored);
    QFETCH(bool, askedAgain);
    QVERIFY(!isCertificateTrusted(QStringLiteral("127.0.0.1"), m_broker->port(), m_broker->certificate()));
    DialogAnswerer<SSLErrorDialog> answerer(
        [button](SSLErrorDialog *dialog) { QTest::mouseClick(buttonWithText(dialog, button), Qt::LeftButton); });
    auto window = makeWindow();
    QSignalSpy terminated(window.get(), &MainWindow::sessionFinished);
    window->connectToVM();
    QTRY_VERIFY_WITH_TIMEOUT(terminated.count() > 0, 30000);
    QCOMPARE(answerer.shown, 1);
    QCOMPARE(requestedPaths(*m_broker).contains(QStringLiteral("/zel/list_of_vm")), listed);
    QCOMPARE(QSettings().value(QStringLiteral("SSL/AcceptedCertificates/size"), 0).toInt() > 0, stored);
    QTRY_VERIFY(isIdle(*window));
    dismissMessageBox();

    // A second attempt of the same run asks again only when the certificate was refused; "temporarily"
    // holds until the program ends, without a trace in the settings file.
    terminated.clear();
    window->connectToVM();
    QTRY_VERIFY_WITH_TIMEOUT(terminated.count() > 0, 30000);
    QCOMPARE(answerer.shown, askedAgain ? 2 : 1);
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
    QTest::newRow("other port") << QStringLiteral("other port") << problem;
    QTest::newRow("other host") << QStringLiteral("other host") << problem;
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
        TestBroker other;
        QVERIFY2(other.listen(TestBroker::CertificateKind::WrongHost), qPrintable(other.errorString()));
        saveAcceptedCertificate(host, port, other.certificate(), nullptr);
    }

    QStringList titles;
    DialogAnswerer<SSLErrorDialog> answerer([&titles](SSLErrorDialog *dialog) {
        titles << dialog->windowTitle();
        QTest::mouseClick(buttonWithText(dialog, QStringLiteral("Cancel")), Qt::LeftButton);
    });
    auto window = makeWindow();
    QSignalSpy terminated(window.get(), &MainWindow::sessionFinished);
    window->connectToVM();
    QTRY_VERIFY_WITH_TIMEOUT(terminated.count() > 0, 30000);
    QCOMPARE(titles, question.isEmpty() ? QStringList() : QStringList{question});
    // Only a trusted server is asked for anything.
    QCOMPARE(requestedPaths(*m_broker).contains(QStringLiteral("/zel/list_of_vm")), question.isEmpty());
    QTRY_VERIFY(isIdle(*window));
    dismissMessageBox();
}

void tst_MainWindow::desktopHidesWindowAndShowsBandwidth()
{
    // A broker that takes the connection and never speaks holds the session in Connecting; the
    // client's reports of the desktop then drive it.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    auto window = makeWindow(QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()));
    CommandLineParser::MiscParameters misc;
    misc.experimental = true;
    window->setMiscParameters(misc);
    QVERIFY(!child<QCheckBox>(*window, "showBandwidthGraphCheck")->isHidden());
    child<QCheckBox>(*window, "showBandwidthGraphCheck")->setChecked(true);
    window->connectToVM();
    QTRY_COMPARE(window->session()->state(), ZELSession::Connecting);
    emit window->getClient()->vmConnected(7);
    QTRY_VERIFY(!window->isVisible());
    QVERIFY(window->getStatistics()->isVisible());
    emit window->getClient()->connectionTerminated();
    QTRY_VERIFY(window->isVisible());
    QVERIFY(!window->getStatistics()->isVisible());
    QVERIFY(isIdle(*window));
}

int main(int argc, char *argv[])
{
    // Never the user's keychain: an address where no bus listens.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zel-test-bus");
    QApplication app(argc, argv);
    tst_MainWindow test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_mainwindow.moc"
