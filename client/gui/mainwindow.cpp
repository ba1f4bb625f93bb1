#include "mainwindow.h"

#include "certificatestore.h"
#include "clientlogging.h"
#include "clientsettings.h"
#include "desktopwindows.h"
#include "listdialog.h"
#include "passwordstore.h"
#include "sessioncontrol.h"
#include "sessionendmessage.h"
#include "sslerrordialog.h"
#include "ui_mainwindow.h"
#include "versioninfo.h"

#include "backends/zelbackend.h"
#include "broker/keyboarddetector.h"
#include "parameters/zelconnectionparameters.h"
#include "session/zelsession.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeySequence>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSize>
#include <QSslSocket>
#include <QTimeZone>

const QString MainWindow::KEY_REMEMBER_PASSWORD = QStringLiteral("remember_password");

namespace {

const QString kDefaultPort = QStringLiteral("8443");

const QString kEnvironmentVariables = QStringLiteral("environment_variables");
const QString kHost = QStringLiteral("host");
const QString kPort = QStringLiteral("port");
const QString kProxy = QStringLiteral("proxy");
const QString kSecondFactor = QStringLiteral("second_factor");
const QString kSharedFolders = QStringLiteral("shared_folders");
const QString kSharedUsbDevices = QStringLiteral("shared_usb_devices");
const QString kSpeed = QStringLiteral("connection_speed");
const QString kUsername = QStringLiteral("username");

// The check boxes that show a flag of the same name in the settings.
struct CheckBinding
{
    const char *key;
    QCheckBox *Ui_MainWindow::*box;
};
const CheckBinding kCheckBindings[] = {
    {"audio", &Ui_MainWindow::enableAudioCheck},
    {"fullscreen", &Ui_MainWindow::fullScreenCheck},
    {"microphone", &Ui_MainWindow::enableMicrophoneCheck},
    {"printing", &Ui_MainWindow::enablePrintingCheck},
    {"usb_forwarding", &Ui_MainWindow::enableUSBRedirectionCheck},
};

QStringList nonEmpty(const QStringList &list)
{
    QStringList result;
    for (const QString &item : list) {
        if (!item.isEmpty())
            result << item;
    }
    return result;
}

// "host[:port[:...]]" → host and port text; a text without a colon has the default port.
void splitServer(const QString &text, QString &host, QString &port)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    host = parts.value(0);
    port = parts.size() > 1 ? parts.at(1) : kDefaultPort;
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , client(nullptr)
    , ui(new Ui_MainWindow)
    , trafficIn(15000)
    , trafficOut(15000)
    , statistics(new ConnectionStatistics)
    , m_passwords(new PasswordStore(this))
{
    client = new ZELClient(this);
    connect(&usbDeviceList, &UsbDeviceList::updated, this, &MainWindow::usbDeviceListUpdated);
    connect(m_passwords, &PasswordStore::readFinished, this, &MainWindow::keychainPasswordRead);
    connect(m_passwords, &PasswordStore::readFailed, this, [](const QString &, const QString &reason) {
        qCWarning(lcGui).noquote() << "No keychain answered, the remembered password could not be read:" << reason;
    });
    connect(m_passwords, &PasswordStore::writeFinished, this, &MainWindow::keychainWriteFinished);
    connect(m_passwords, &PasswordStore::idle, this, &MainWindow::keychainIdle);

    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/pixmaps/zel.ico")));
    const QList<QPair<QString, int>> speeds{{tr("Modem"), 0}, {tr("ISDN"), 1}, {tr("ADSL"), 2},
                                            {tr("WAN"), 3},   {tr("LAN"), 4},  {tr("Local"), 5}};
    for (const auto &speed : speeds)
        ui->connectionTypeComboBox->addItem(speed.first, speed.second);
    ui->progressBar->setStyleSheet(
        QStringLiteral("QProgressBar { min-height: 3px; max-height: 3px; border: 1px solid rgba(0,180,255,0.35); "
                       "border-radius: 1px; background-color: palette(mid); padding: 0px; }\n"
                       "QProgressBar::chunk { border-radius: 8px; background: qlineargradient(x1:0, y1:0, x2:1, y2:0, "
                       "stop:0 #00e5ff, stop:0.5 #00b0ff, stop:1 #2979ff); }"));
    // Setting the button's text replaces its shortcut with the text's mnemonic: Return goes on after.
    ui->connectButton->setShortcut(QKeySequence(Qt::Key_Return));
    ui->secondFactorLabel->hide();
    ui->lineEdit_second_factor->hide();
    ui->showBandwidthGraphCheck->hide();

    connect(ui->connectButton, &QPushButton::clicked, this, &MainWindow::connectToVM);
    connect(ui->addSharedFolderButton, &QPushButton::clicked, this, &MainWindow::addSharedFolder);
    connect(ui->removeSharedFolderButton, &QPushButton::clicked, this, &MainWindow::removeSharedFolder);
    connect(ui->enableSharedFoldersCheck, &QCheckBox::clicked, this, &MainWindow::enableSharedFoldersClicked);
    connect(ui->cancelButton, &QPushButton::clicked, this, &MainWindow::cancelButtonClicked);
    connect(ui->enableTwoFactorAuthCheck, &QCheckBox::toggled, this, &MainWindow::on_enableTwoFactorAuthCheck_toggled);

    sharedFoldersModel.setStringList(sharedFolders);
    ui->sharedFoldersList->setModel(&sharedFoldersModel);

    systemEnvironmentKeys = QProcessEnvironment::systemEnvironment().keys();
    envVarModel.setStringList(systemEnvironmentKeys);
    ui->EnvVarList->setModel(&envVarModel);
    ui->EnvVarList->setSelectionMode(QAbstractItemView::SingleSelection);
    connect(&envVarModel, &ZELListModel::tickChanged, this, &MainWindow::environmentVariableTicked);

    ui->sharedDevicesList->setModel(&usbDeviceModel);
    ui->sharedDevicesList->setSelectionMode(QAbstractItemView::SingleSelection);
    ui->sharedDevicesList->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);

    usbDeviceModel.setDeviceList(&usbDeviceList);
    usbDeviceList.refresh();

    ui->mainTabWidget->setCurrentWidget(ui->connectTab);
    ui->sharedResourcesTabWidget->setCurrentWidget(ui->SharedFolders);

    // USB devices cannot be exported from here yet: the tab stays away, the settings and the
    // parameter set still carry the choice to the connection.
    ui->USBRedirection->hide();
    ui->enableUSBRedirectionCheck->setChecked(false);
    ui->sharedResourcesTabWidget->removeTab(ui->sharedResourcesTabWidget->indexOf(ui->USBRedirection));

    resize(438, 544);
    updateVersionInfo();
    loadSettings();
    setUI(true);
    updateTabOrder();
    ui->lineEdit_username->setFocus();
}

MainWindow::~MainWindow()
{
    delete m_control;
    if (statistics)
        statistics->disconnectBackend();
    delete statistics;
    delete parameters;
    delete ui;
}

void MainWindow::updateTabOrder()
{
    // Reading order of the Connect tab; hidden widgets are skipped by Qt's focus chain.
    QWidget::setTabOrder(ui->lineEdit_username, ui->lineEdit_password);
    QWidget::setTabOrder(ui->lineEdit_password, ui->lineEdit_second_factor);
    QWidget::setTabOrder(ui->lineEdit_second_factor, ui->rememberPasswordCheck);
    QWidget::setTabOrder(ui->rememberPasswordCheck, ui->restartSession);
    QWidget::setTabOrder(ui->restartSession, ui->connectButton);
    QWidget::setTabOrder(ui->connectButton, ui->cancelButton);
}

void MainWindow::setConnectionParms(ZELConnectionParameters *p)
{
    delete parameters;
    parameters = p;
    if (!p)
        return;
    ui->serverLineEdit->setText(p->host() + QLatin1Char(':') + QString::number(p->port() == 0 ? 8443 : p->port()));
    ui->lineEdit_username->setText(p->username());
    ui->lineEdit_password->setText(p->password());
    ui->lineEdit_second_factor->setText(p->secondFactor());
    ui->proxyLineEdit->setText(p->proxy());
    ui->enableUSBRedirectionCheck->setChecked(p->usb_forwarding());
    usbDeviceModel.setSelectedDevices(p->sharedUsbDevices());
    ui->enableSharedFoldersCheck->setChecked(!p->sharedFolders().isEmpty());
    sharedFolders = p->sharedFolders();
    sharedFoldersModel.setStringList(sharedFolders);
    ui->enableAudioCheck->setChecked(p->audio());
    ui->enableMicrophoneCheck->setChecked(p->microphone());
    ui->enablePrintingCheck->setChecked(p->printing());
    ui->fullScreenCheck->setChecked(p->fullscreen());
    const int index = ui->connectionTypeComboBox->findData(int(p->connectionSpeed()));
    if (index >= 0)
        ui->connectionTypeComboBox->setCurrentIndex(index);
}

void MainWindow::setMiscParameters(CommandLineParser::MiscParameters m)
{
    miscParameters = m;
    ui->showBandwidthGraphCheck->setVisible(m.experimental);
}

void MainWindow::setUI(bool enabled)
{
    for (int i = 0; i < ui->connectionLayout->count(); ++i) {
        if (QWidget *widget = ui->connectionLayout->itemAt(i)->widget())
            widget->setEnabled(enabled);
    }
    ui->cancelButton->setEnabled(!enabled);
    if (enabled) {
        ui->progressBar->setMaximum(100);
        ui->progressBar->setValue(0);
        ui->connectButton->setEnabled(true);
        ui->cancelButton->setEnabled(false);
        trafficTimer.stop();
        setProgress(QString());
    } else {
        ui->progressBar->setMaximum(0);
        ui->progressBar->setValue(0);
        ui->connectButton->setEnabled(false);
        ui->cancelButton->setEnabled(true);
        trafficTimer.start(15000);
    }
}

bool MainWindow::connectionActive() const
{
    return m_session && m_session->reachedDesktop() && m_session->state() != ZELSession::Ended;
}

QString MainWindow::progressText() const
{
    return ui->progressText->text();
}

int MainWindow::pendingKeychainJobs() const
{
    return m_passwords->pendingJobs();
}

void MainWindow::setProgress(const QString &text)
{
    ui->progressText->setText(text);
    if (!text.isEmpty())
        qCInfo(lcGui).noquote() << "Progress:" << text;
}

void MainWindow::showError(const QString &text, const QString &details)
{
    // Opened, not executed: the broker's next answer and the window keep running while it shows.
    if (m_messageBox)
        m_messageBox->close();
    auto *box = new QMessageBox(QMessageBox::Critical, tr("ZEL"), text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setDefaultButton(QMessageBox::Ok);
    box->setWindowModality(Qt::ApplicationModal);
    if (!details.isEmpty())
        box->setDetailedText(details);
    m_messageBox = box;
    box->open();
}

void MainWindow::connectToVM()
{
    qCInfo(lcGui).noquote() << "Connecting to " + ui->serverLineEdit->text();
    setUI(false);
    saveSettings();
    m_restartRequested = ui->restartSession->isChecked();

    const QString server = ui->serverLineEdit->text().trimmed();
    if (server.isEmpty()) {
        showError(tr("Server is not set.\nPlease configure a server to connect to."));
        setUI(true);
        statistics->disconnectBackend();
        ui->mainTabWidget->setCurrentWidget(ui->settingsTab);
        ui->serverLineEdit->setFocus();
        return;
    }

    if (!parameters)
        parameters = new ZELConnectionParameters;
    const ClientSettings settings;
    const int speed = ui->connectionTypeComboBox->currentData().toInt();
    if (ui->enablePrintingCheck->isChecked())
        parameters->setPrinting(true);
    if (ui->fullScreenCheck->isChecked())
        parameters->setFullscreen(true);
    if (ui->enableSharedFoldersCheck->isChecked())
        parameters->setSharedFolders(sharedFolders);
    parameters->setKeyboard(KeyboardDetector::getKeyboardLayout());
    parameters->setSecondFactor(ui->enableTwoFactorAuthCheck->isChecked() ? ui->lineEdit_second_factor->text()
                                                                          : QString());
    const QString text = ui->serverLineEdit->text();
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        parameters->setHost(text.left(colon));
        QString host;
        QString port;
        splitServer(text, host, port);
        parameters->setPort(quint16(settings.containsParameter(QStringLiteral("port"))
                                        ? settings.storedParameter(QStringLiteral("port")).toInt()
                                        : port.toInt()));
    } else {
        parameters->setHost(text);
        parameters->setPort(quint16(settings.containsParameter(QStringLiteral("port"))
                                        ? settings.storedParameter(QStringLiteral("port")).toInt()
                                        : kDefaultPort.toInt()));
    }
    parameters->setConnectionSpeed(ZELConnectionParameters::ConnectionSpeed(speed));
    parameters->setProxy(ui->proxyLineEdit->text().trimmed());
    parameters->setUsb_forwarding(ui->enableUSBRedirectionCheck->isChecked());
    parameters->setSharedUsbDevices(usbDeviceModel.getSelectedDevices());
    parameters->setAudio(ui->enableAudioCheck->isChecked());
    parameters->setMicrophone(ui->enableMicrophoneCheck->isChecked());
    parameters->setTimezone(getTimeZone());
    parameters->setUsername(ui->lineEdit_username->text());
    parameters->setPassword(ui->lineEdit_password->text());
    if (settings.containsParameter(QStringLiteral("nxagent_extra_args")))
        parameters->setNxagent_extra_args(settings.parameter(QStringLiteral("nxagent_extra_args")).toString());
    if (settings.containsParameter(QStringLiteral("xfreerdp_extra_args")))
        parameters->setXfreerdp_extra_args(settings.parameter(QStringLiteral("xfreerdp_extra_args")).toString());
    if (settings.containsParameter(QStringLiteral("geometry")))
        parameters->setGeometry(settings.parameter(QStringLiteral("geometry")).toSize());

    qCInfo(lcGui) << "Connecting with parameters " << *parameters;
    client->setParameters(parameters);
    startSession();
}

void MainWindow::startSession()
{
    if (m_session) {
        m_session->disconnect(this);
        m_session->deleteLater();
    }
    auto *session = new ZELSession(client, this);
    m_session = session;
    m_pendingNotes.clear();
    session->setRestartMachine(ui->restartSession->isChecked());
    ui->restartSession->setChecked(false);
    session->setCertificatePolicy(
        [this](const QList<QSslError> &, const QList<QSslCertificate> &chain) { return certificatePolicy(chain); });
    connect(session, &ZELSession::stateChanged, this, &MainWindow::sessionStateChanged);
    connect(session, &ZELSession::machinesOffered, this, &MainWindow::offerMachines);
    connect(session, &ZELSession::certificateQuestion, this, &MainWindow::askCertificate);
    connect(session, &ZELSession::machineStarting, this,
            [this] { setProgress(tr("The machine is starting; the broker is still preparing it…")); });
    connect(session, &ZELSession::backendCreated, this, &MainWindow::backendCreated);
    connect(session, &ZELSession::reconnecting, this, [this](int attempt) {
        // The desktop stays where it is; the window offers Cancel meanwhile.
        setProgress(tr("Connection lost — reconnecting (attempt %1)…").arg(attempt));
        statistics->hide();
        show();
        raise();
    });
    connect(session, &ZELSession::ended, this, &MainWindow::sessionEnded);
    // Shown with the session's control, not only logged.
    connect(client, &ZELClient::resourceFailed, session, [this](SessionShares::Resource resource, const QString &name) {
        const QString text = SessionControl::resourceFailureText(resource, name);
        qCWarning(lcGui).noquote() << "Shown to the user:" << text;
        if (m_control)
            m_control->addNote(text);
        else
            m_pendingNotes << text;
    });
    connect(client, &ZELClient::vmPoweredDown, session, [this] {
        m_restartRequested = false;
        setProgress(tr("Connecting to the machine; it may take a while to start…"));
    });
    session->start();
}

void MainWindow::sessionStateChanged(ZELSession::State state)
{
    const QString host = parameters ? parameters->host() : QString();
    switch (state) {
    case ZELSession::Connecting:
        setProgress(tr("Connecting to the broker at %1…").arg(host));
        break;
    case ZELSession::AwaitingCertificate:
        setProgress(tr("The server's certificate needs your decision."));
        break;
    case ZELSession::Authenticating:
        setProgress(tr("Logging in as %1…").arg(parameters ? parameters->username() : QString()));
        break;
    case ZELSession::ChoosingMachine:
        setProgress(tr("Choose a machine."));
        break;
    case ZELSession::StartingMachine:
        setProgress(m_restartRequested ? tr("Restarting the machine…")
                                       : tr("Connecting to the machine; it may take a while to start…"));
        break;
    case ZELSession::StartingDisplay:
        setProgress(tr("Starting the desktop…"));
        break;
    case ZELSession::Running:
        qCInfo(lcGui) << "Connection to the VM established";
        showSessionControl();
        if (!ui->showBandwidthGraphCheck->isHidden() && ui->showBandwidthGraphCheck->isChecked())
            statistics->present();
        hide();
        break;
    case ZELSession::Idle:
    case ZELSession::Reconnecting:
    case ZELSession::Ending:
    case ZELSession::Ended:
        break;
    }
}

void MainWindow::offerMachines(const QList<ZELClient::VMInfo> &list)
{
    // Opened rather than executed, so that the broker connection keeps being served meanwhile.
    if (m_listDialog)
        m_listDialog->deleteLater();
    auto *dialog = new ListDialog(this);
    m_listDialog = dialog;
    dialog->resize(350, 150);
    dialog->DisplayVMs(list);
    QPointer<ZELSession> session = m_session;
    connect(dialog, &QDialog::finished, this, [dialog, session](int result) {
        int id = -1;
        QString protocol;
        if (result == QDialog::Accepted) {
            id = dialog->getSelectedVM();
            protocol = dialog->getSelectedProtocol();
        }
        dialog->deleteLater();
        qCDebug(lcGui).nospace() << "Selected VM id: " << id << ", using " << protocol << " protocol";
        if (session)
            session->chooseMachine(id, protocol);
    });
    dialog->open();
}

void MainWindow::backendCreated(ZELBackend *backend)
{
    qCInfo(lcGui).noquote() << "Selected " + backend->protocolName() + " as ZEL Backend";
    if (ClientSettings().get(ClientSettings::NetworkTraffic).toBool()) {
        connect(backend, &ZELBackend::totalTrafficIncrement, this, &MainWindow::backendTrafficInc);
        connect(&trafficTimer, &QTimer::timeout, backend, [this] { printTraffic(); });
    }
    backend->setParameters(parameters);
    statistics->connectToBackend(backend);
}

ZELSession::CertificateAnswer MainWindow::certificatePolicy(const QList<QSslCertificate> &chain)
{
    // One policy with the headless commands: the server's own certificate, for the host and port
    // connected to.
    const QString host = parameters ? parameters->host() : QString();
    const quint16 port = parameters ? parameters->port() : 0;
    const QSslCertificate server = chain.value(0);
    if (parameters && parameters->sslNoCertCheck())
        return ZELSession::CertificateAnswer::Accept;
    if (parameters && parameters->sslSaveCert() && !server.isNull()) {
        saveAcceptedCertificate(host, port, server, nullptr);
        return ZELSession::CertificateAnswer::Accept;
    }
    if (checkCertificate(host, port, server).trust == CertificateTrust::Trusted) {
        qCInfo(lcGui) << "SSL certificate is trusted (previously accepted). Continuing connection.";
        return ZELSession::CertificateAnswer::Accept;
    }
    return ZELSession::CertificateAnswer::Ask;
}

void MainWindow::askCertificate(const QList<QSslError> &errors, const QList<QSslCertificate> &chain)
{
    // Opened, not executed: nothing waits inside the handshake; the answer connects again.
    auto *dialog = new SSLErrorDialog(this, parameters);
    dialog->resize(700, 380);
    dialog->displayErrors(errors, chain);
    QPointer<ZELSession> session = m_session;
    const QString host = parameters ? parameters->host() : QString();
    const quint16 port = parameters ? parameters->port() : 0;
    const QSslCertificate server = chain.value(0);
    connect(dialog, &QDialog::finished, this, [dialog, session, host, port, server] {
        const int result = dialog->result();
        qCInfo(lcGui) << "Dialog result: " << result;
        if (result == 2 && !server.isNull())
            saveAcceptedCertificate(host, port, server, nullptr);
        dialog->deleteLater();
        if (session)
            session->answerCertificate(result > 0);
    });
    dialog->open();
}

void MainWindow::sessionEnded(ZELSession *session)
{
    if (session != m_session)
        return;
    const ZELSession::Outcome outcome = session->outcome();
    const bool desktopWasUp = session->reachedDesktop();
    qCInfo(lcGui) << "Connection terminated";
    if (m_listDialog) {
        m_listDialog->disconnect(this);
        m_listDialog->deleteLater();
    }
    setUI(true);
    if (m_control) {
        // It may be the one whose closing ended the session.
        m_control->hide();
        m_control->deleteLater();
        m_control.clear();
    }
    m_pendingNotes.clear();
    statistics->disconnectBackend();
    statistics->hide();
    bringToFront();
    if (outcome == ZELSession::Failed)
        qCCritical(lcGui).noquote().nospace()
            << "Connection error " << int(session->error()) << ": " << session->errorText();
    else if (outcome == ZELSession::NetworkFailed)
        qCWarning(lcGui).noquote() << "Socket error: " + session->errorText();
    SessionEndMessage::Facts facts;
    facts.outcome = outcome;
    facts.error = session->error();
    facts.errorText = session->errorText();
    facts.desktopWasUp = desktopWasUp;
    facts.machineRequested = session->backend() != nullptr;
    facts.httpStatus = client->lastHttpStatus();
    facts.host = parameters ? parameters->host() : QString();
    facts.port = parameters ? parameters->port() : 8443;
    facts.machineName = session->machineName();
    const SessionEndMessage message = SessionEndMessage::describe(facts);
    if (!message.isEmpty())
        showError(message.text, message.details);
    session->deleteLater();
    emit sessionFinished();
}

void MainWindow::bringToFront()
{
    show();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void MainWindow::showSessionControl()
{
    if (m_control || !m_session)
        return;
    const QString name = m_session->machineName();
    auto *control = new SessionControl(name, SessionControl::preferredSurface());
    m_control = control;
    statistics->setMachineName(name);
    connect(control, &SessionControl::disconnectRequested, this, [this] {
        qCInfo(lcGui) << "Disconnect asked from the session control";
        if (m_session)
            m_session->cancel();
    });
    connect(control, &SessionControl::showWindowRequested, this, &MainWindow::bringToFront);
    connect(control, &SessionControl::chartRequested, statistics, &ConnectionStatistics::present);
    connect(control, &SessionControl::fullScreenRequested, this, [this] {
        ZELBackend *backend = m_session ? m_session->backend() : nullptr;
        if (!backend || !m_control)
            return;
        const qint64 pid = backend->programProcessId();
        const bool rdp = backend->protocolName() == QLatin1String("RDP");
        const auto explain = [this, rdp] {
            m_control->setNote(
                rdp ? tr("The desktop window could not be switched from here: press Ctrl+Alt+Enter in it.")
                    : tr("The machine's windows cannot be switched to full screen from here."));
        };
        const bool wasFullScreen = DesktopWindows::isFullScreen(pid);
        if (DesktopWindows::toggleFullScreen(pid) == 0) {
            explain();
            return;
        }
        m_control->setNote(QString());
        // The window manager answers by changing the window's state, or not at all.
        QTimer::singleShot(1500, m_control, [this, pid, wasFullScreen, explain] {
            if (DesktopWindows::isFullScreen(pid) != wasFullScreen)
                return;
            qCWarning(lcGui) << "The window manager did not switch the desktop window; the user is told the key";
            explain();
        });
    });
    for (const QString &note : qAsConst(m_pendingNotes))
        control->addNote(note);
    m_pendingNotes.clear();
    control->present();
}

void MainWindow::addSharedFolder()
{
    const QString folder = QFileDialog::getExistingDirectory(this, tr("Select a folder to share"), QDir::homePath(),
                                                             QFileDialog::ShowDirsOnly);
    // A cancelled dialog adds nothing.
    if (folder.isEmpty())
        return;
    sharedFolders.append(folder);
    sharedFolders.removeDuplicates();
    sharedFoldersModel.setStringList(sharedFolders);
}

void MainWindow::removeSharedFolder()
{
    const QModelIndex index = ui->sharedFoldersList->selectionModel()->currentIndex();
    if (!index.isValid())
        return;
    sharedFolders.removeAt(index.row());
    sharedFoldersModel.setStringList(sharedFolders);
}

void MainWindow::enableSharedFoldersClicked()
{
    const bool on = ui->enableSharedFoldersCheck->checkState() == Qt::Checked;
    ui->sharedFoldersList->setEnabled(on);
    ui->addSharedFolderButton->setEnabled(on);
    ui->removeSharedFolderButton->setEnabled(on);
}

void MainWindow::cancelButtonClicked()
{
    qCWarning(lcGui) << "Cancelling active connection";
    if (m_session)
        m_session->cancel();
}

void MainWindow::backendTrafficInc(qint64 in, qint64 out)
{
    trafficIn.add(in);
    trafficOut.add(out);
}

void MainWindow::printTraffic()
{
    qCInfo(lcGui) << "Traffic avg in =" << trafficIn.getAverage() << "bytes/s; out =" << trafficOut.getAverage()
                  << "bytes/s";
}

void MainWindow::on_enableTwoFactorAuthCheck_toggled(bool on)
{
    ui->secondFactorLabel->setVisible(on);
    ui->lineEdit_second_factor->setVisible(on);
}

QString MainWindow::getTimeZone() const
{
    const QString name = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    qCInfo(lcGui).noquote() << "Detected timezone: " + name;
    return name;
}

void MainWindow::setTabVisibility(QWidget *page, bool visible)
{
    for (int i = 0; i < ui->mainTabWidget->count(); ++i) {
        if (ui->mainTabWidget->widget(i) == page)
            ui->mainTabWidget->setTabVisible(i, visible);
    }
}

void MainWindow::updateVersionInfo()
{
    QString text;
    if (VersionInfo::isRunningFromSource())
        text += tr("Running from source\n");
    text += tr("ZEL Client %1\n").arg(VersionInfo::getFullVersion());
    text += tr("Copyright Telmor. All rights reserved.\n");
    if (!VersionInfo::getCommit().isEmpty())
        text += QStringLiteral("Git commit ") + VersionInfo::getCommit() + QLatin1Char('\n');
    text += tr("Build %1\n").arg(VersionInfo::getBuild());
    ui->versionInfoEdit->setPlainText(text);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    saveSettings();
    statistics->disconnectBackend();
    statistics->close();
    event->accept();
}

QString MainWindow::passwordAccount() const
{
    return ui->lineEdit_username->text() + QLatin1Char('@') + ui->serverLineEdit->text().trimmed();
}

void MainWindow::loadSettings()
{
    qCDebug(lcGui) << "Loading MainWindow::loadSettings";
    ClientSettings settings;

    setTabVisibility(ui->settingsTab, settings.get(ClientSettings::SettingsTabVisible).toBool());
    setTabVisibility(ui->versionTab, settings.get(ClientSettings::VersionTabVisible).toBool());
    ui->rememberPasswordCheck->setVisible(settings.get(ClientSettings::RememberPasswordVisible).toBool());
    ui->restartSession->setVisible(settings.get(ClientSettings::RestartSessionVisible).toBool());

    for (const CheckBinding &binding : kCheckBindings)
        (ui->*binding.box)->setChecked(settings.parameter(QLatin1String(binding.key)).toBool());
    const int speed = ui->connectionTypeComboBox->findData(settings.parameter(kSpeed).toInt());
    if (speed >= 0)
        ui->connectionTypeComboBox->setCurrentIndex(speed);
    environmentVariables = nonEmpty(settings.parameter(kEnvironmentVariables).toStringList());
    envVarModel.setTickedNames(environmentVariables);
    sharedFolders = settings.parameter(kSharedFolders).toStringList();
    sharedFoldersModel.setStringList(sharedFolders);
    restoreUsbSelection(settings);
    // The code typed for a second factor is asked for each time; earlier versions kept it here.
    if (settings.containsParameter(kSecondFactor)) {
        settings.removeParameter(kSecondFactor);
        qCInfo(lcGui) << "Removed the second factor stored in the settings file by an earlier version";
    }

    const QString host = settings.parameter(kHost).toString();
    const QString port = settings.parameter(kPort).toString();
    if (!host.isEmpty())
        ui->serverLineEdit->setText(port.isEmpty() ? host : host + QLatin1Char(':') + port);
    ui->proxyLineEdit->setText(settings.parameter(kProxy).toString());
    enableSharedFoldersClicked();
    on_enableTwoFactorAuthCheck_toggled(ui->enableTwoFactorAuthCheck->isChecked());

    const QString password = settings.password();
    const bool remember = settings.contains(ClientSettings::RememberPassword)
        ? settings.get(ClientSettings::RememberPassword).toBool()
        : !password.isEmpty();
    ui->lineEdit_username->setText(settings.parameter(kUsername).toString());
    ui->rememberPasswordCheck->setChecked(remember);
    ui->lineEdit_password->setText(password);

    // A password remembered in the keychain fills the field once the keychain answers, unless the
    // user or the start-up parameters put one there first.
    m_rememberedInKeychain = remember && password.isEmpty();
    if (m_rememberedInKeychain)
        m_passwords->read(passwordAccount());
}

void MainWindow::restoreUsbSelection(const ClientSettings &settings)
{
    const QList<USBDevice> devices = settings.usbDevices();
    if (devices.isEmpty()) {
        qCDebug(lcGui).nospace() << "No USB devices deserialized from settings (value type="
                                 << settings.storedParameter(kSharedUsbDevices).userType() << ")";
        return;
    }
    QStringList specs;
    for (const USBDevice &device : devices)
        specs << device.serialize();
    qCDebug(lcGui) << "Deserialized" << devices.size() << "USB devices from settings:" << specs;
    if (usbDeviceModel.rowCount() == 0) {
        // The devices may not be plugged in yet, or not listed yet: selected at a later update.
        qCDebug(lcGui) << "Deferring USB selection of" << devices.size() << "devices (model empty)";
        pendingUsbSelection = devices;
    } else {
        qCDebug(lcGui) << "Applying USB selection immediately for" << devices.size() << "devices";
        usbDeviceModel.setSelectedDevices(devices);
    }
}

void MainWindow::environmentVariableTicked(const QString &name, bool ticked)
{
    const auto toggled = [&name, ticked](QStringList names) {
        names.removeAll(name);
        if (ticked)
            names << name;
        return names;
    };
    environmentVariables = toggled(environmentVariables);
    // This run's requests carry the choice at once; the parameter set may hold more names, from the
    // environment or the command line, which stay.
    if (parameters)
        parameters->setEnvironmentVariables(toggled(parameters->environmentVariables()));
    ClientSettings settings;
    settings.setParameter(kEnvironmentVariables, environmentVariables);
    settings.sync();
}

void MainWindow::keychainPasswordRead(const QString &account, const QString &password, bool found)
{
    if (!found) {
        qCInfo(lcGui).noquote() << "No remembered password in the keychain for" << account;
        return;
    }
    if (account == passwordAccount() && ui->lineEdit_password->text().isEmpty()) {
        qCInfo(lcGui) << "Remembered password read from the keychain";
        ui->lineEdit_password->setText(password);
    }
}

void MainWindow::keychainWriteFinished(const QString &account, const QString &password, bool stored,
                                       const QString &reason)
{
    ClientSettings settings;
    if (stored) {
        qCInfo(lcGui).noquote() << "Remembered password stored in the keychain for" << account;
        // Moved to the keychain: no copy stays in the file.
        settings.setPassword(QString());
        m_rememberedInKeychain = true;
        return;
    }
    qCWarning(lcGui).noquote() << "No keychain answered (" + reason
            + "); the remembered password is kept in the settings file";
    settings.setPassword(password);
    settings.sync();
}

void MainWindow::saveSettings()
{
    qCDebug(lcGui) << "Saving settings";
    ClientSettings settings;

    for (const ClientSettings::Key key :
         {ClientSettings::SettingsTabVisible, ClientSettings::VersionTabVisible,
          ClientSettings::RememberPasswordVisible, ClientSettings::RestartSessionVisible})
        settings.writeDefault(key);

    QString host;
    QString port;
    splitServer(ui->serverLineEdit->text(), host, port);
    settings.setParameter(kHost, host);
    settings.setParameter(kPort, port);
    settings.setParameter(kUsername, ui->lineEdit_username->text());
    const bool remember = ui->rememberPasswordCheck->isChecked();
    const QString password = ui->lineEdit_password->text();
    // The keychain gets a remembered password; the file keeps a copy only where no keychain answers
    // (written when the keychain has said so).
    if (!remember || password.isEmpty())
        settings.setPassword(QString());
    settings.setParameter(kSpeed, ui->connectionTypeComboBox->currentData());
    settings.setParameter(kProxy, ui->proxyLineEdit->text().trimmed());
    for (const CheckBinding &binding : kCheckBindings)
        settings.setParameter(QLatin1String(binding.key), (ui->*binding.box)->isChecked());
    settings.setParameter(kEnvironmentVariables, environmentVariables);
    settings.setParameter(kSharedFolders, sharedFolders);
    settings.setParameter(QStringLiteral("audio_compression"), true);
    settings.setParameter(QStringLiteral("timezone"), getTimeZone());
    const QStringList specs = settings.setUsbDevices(usbDeviceModel.getSelectedDevices());
    qCDebug(lcGui) << "Saving" << specs.size() << "USB devices:" << specs;
    settings.set(ClientSettings::RememberPassword, remember);
    settings.stampVersion();
    settings.sync();

    if (remember && !password.isEmpty()) {
        m_passwords->write(passwordAccount(), password);
    } else if (m_rememberedInKeychain) {
        m_rememberedInKeychain = false;
        m_passwords->remove(passwordAccount());
    }
}

void MainWindow::usbDeviceListUpdated(bool ok)
{
    if (!ok) {
        qCWarning(lcGui) << "USB device list update reported failure";
        return;
    }
    if (!pendingUsbSelection.isEmpty() && usbDeviceModel.rowCount() > 0) {
        qCDebug(lcGui) << "Applying deferred USB selection in updated() for" << pendingUsbSelection.size() << "devices";
        usbDeviceModel.setSelectedDevices(pendingUsbSelection);
        pendingUsbSelection.clear();
    }
}
