/*
 * Login window that turns its fields and settings into a ZELConnectionParameters set and runs one
 * ZELSession at a time. The constructor builds the widgets, restores settings with loadSettings()
 * and fills in remembered passwords from the keychain. connectToVM() saves settings, checks the
 * server and code, fills the parameters and calls startSession(). From then on the session's
 * signals drive the flow: progress text, the machine dialog, certificate questions, backend
 * hookup, and on Running the SessionControl while this window hides. sessionEnded() re-enables the
 * fields, places the focus and shows the end message. Passwords go to PasswordStore first and fall
 * back to the settings file only when the keychain reports a failure.
 */
#include "mainwindow.h"

#include "certificatestore.h"
#include "clientlogging.h"
#include "clientsettings.h"
#include "desktopwindows.h"
#include "listdialog.h"
#include "passwordstoragenote.h"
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
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeySequence>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScreen>
#include <QSize>
#include <QSslSocket>
#include <QTimeZone>

const QString MainWindow::KEY_REMEMBER_PASSWORD = QStringLiteral("remember_password");

namespace {

// Used when the server text has no port.
const QString kDefaultPort = QStringLiteral("8443");
// rememberServer keeps at most this many, newest first.
const int kRecentServers = 5;

const QString kEnvironmentVariables = QStringLiteral("environment_variables");
const QString kGeometry = QStringLiteral("geometry");
const QString kKeyboard = QStringLiteral("keyboard");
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
    // The settings parameter name the box is read from and written to.
    const char *key;
    // A pointer to member, resolved against ui with ->*, so loadSettings and saveSettings share
    // one table.
    QCheckBox *Ui_MainWindow::*box;
};
// A box added here is both loaded and saved without further code.
const CheckBinding kCheckBindings[] = {
    {"audio", &Ui_MainWindow::enableAudioCheck},
    {"fullscreen", &Ui_MainWindow::fullScreenCheck},
    {"microphone", &Ui_MainWindow::enableMicrophoneCheck},
    {"printing", &Ui_MainWindow::enablePrintingCheck},
    {"usb_forwarding", &Ui_MainWindow::enableUSBRedirectionCheck},
};

// Drops empty names: {"PATH", "", "HOME"} becomes {"PATH", "HOME"}.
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
    // "broker:9000" gives "broker" and "9000". "broker" gives the default port. "broker:" gives an
    // empty port. With "a:1:2" the third part is ignored, and empty text gives an empty host and
    // the default port.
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
    // Parented to the window, so it lives as long as the window does.
    client = new ZELClient(this);
    connect(&usbDeviceList, &UsbDeviceList::updated, this, &MainWindow::usbDeviceListUpdated);
    connect(m_passwords, &PasswordStore::readFinished, this, &MainWindow::keychainPasswordRead);
    connect(m_passwords, &PasswordStore::readFailed, this, [](const QString &, const QString &reason) {
        qCWarning(lcGui).noquote() << "No keychain answered, the remembered password could not be read:" << reason;
    });
    connect(m_passwords, &PasswordStore::writeFinished, this, &MainWindow::keychainWriteFinished);
    connect(m_passwords, &PasswordStore::idle, this, &MainWindow::keychainIdle);

    // The UI is built after the password-store connections, and before any widget below is
    // touched.
    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/pixmaps/zel.ico")));
    // The numbers are stored as item data; loadSettings and setConnectionParms find them with
    // findData, and connectToVM casts them to ConnectionSpeed.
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
    // Shown only in experimental mode, through setMiscParameters.
    ui->showBandwidthGraphCheck->hide();
    new PasswordStorageNote(m_passwords, ui->rememberPasswordCheck, ui->rememberPasswordCheck->parentWidget());

    // The server box's own field keeps the name of the server field it replaces.
    m_serverEdit = new QLineEdit(ui->serverComboBox);
    m_serverEdit->setObjectName(QStringLiteral("serverLineEdit"));
    m_serverEdit->setAccessibleName(tr("Server"));
    m_serverEdit->setPlaceholderText(tr("e.g. broker.example.com:8443"));
    m_serverEdit->setClearButtonEnabled(true);
    ui->serverComboBox->setLineEdit(m_serverEdit);
    // No inline completion: a typed address must stay what was typed.
    ui->serverComboBox->setCompleter(nullptr);
    // A code belongs to the user it was typed for.
    connect(ui->lineEdit_username, &QLineEdit::textEdited, ui->lineEdit_second_factor, &QLineEdit::clear);
    fillWindowSizes();
    fillKeyboardLayouts();
    // The Settings page scrolls where the screen is small; it keeps the tab's own background.
    ui->settingsScrollArea->viewport()->setAutoFillBackground(false);
    ui->settingsContents->setAutoFillBackground(false);
    // The logo takes the room that is left and never holds the window at a larger size.
    m_logo = QPixmap(QStringLiteral(":/pixmaps/zel-big.png"));
    // Every resize of the label reaches eventFilter, which rescales the logo.
    ui->logoLabel->installEventFilter(this);

    connect(ui->connectButton, &QPushButton::clicked, this, &MainWindow::connectToVM);
    connect(ui->addSharedFolderButton, &QPushButton::clicked, this, &MainWindow::addSharedFolder);
    connect(ui->removeSharedFolderButton, &QPushButton::clicked, this, &MainWindow::removeSharedFolder);
    // Also when the start-up parameters tick or untick it: the folder controls follow the box.
    connect(ui->enableSharedFoldersCheck, &QCheckBox::toggled, this, &MainWindow::enableSharedFoldersClicked);
    connect(ui->cancelButton, &QPushButton::clicked, this, &MainWindow::cancelButtonClicked);
    connect(ui->enableTwoFactorAuthCheck, &QCheckBox::toggled, this, &MainWindow::on_enableTwoFactorAuthCheck_toggled);

    // The model holds its own list, so each change to sharedFolders below is followed by
    // setStringList.
    sharedFoldersModel.setStringList(sharedFolders);
    ui->sharedFoldersList->setModel(&sharedFoldersModel);

    // Every variable of this process's environment is offered; loadSettings then ticks the stored
    // names.
    systemEnvironmentKeys = QProcessEnvironment::systemEnvironment().keys();
    envVarModel.setStringList(systemEnvironmentKeys);
    ui->EnvVarList->setModel(&envVarModel);
    ui->EnvVarList->setSelectionMode(QAbstractItemView::SingleSelection);
    connect(&envVarModel, &ZELListModel::tickChanged, this, &MainWindow::environmentVariableTicked);

    ui->sharedDevicesList->setModel(&usbDeviceModel);
    ui->sharedDevicesList->setSelectionMode(QAbstractItemView::SingleSelection);
    ui->sharedDevicesList->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);

    usbDeviceModel.setDeviceList(&usbDeviceList);
    // If the stored USB choice arrives before the devices are listed, usbDeviceListUpdated applies
    // it later.
    usbDeviceList.refresh();

    ui->mainTabWidget->setCurrentWidget(ui->connectTab);
    ui->sharedResourcesTabWidget->setCurrentWidget(ui->SharedFolders);

    // USB devices cannot be exported from here yet: the tab stays away, the settings and the
    // parameter set still carry the choice to the connection.
    ui->USBRedirection->hide();
    // loadSettings below may tick it again from the stored "usb_forwarding" flag.
    ui->enableUSBRedirectionCheck->setChecked(false);
    ui->sharedResourcesTabWidget->removeTab(ui->sharedResourcesTabWidget->indexOf(ui->USBRedirection));

    // A default size that fitToScreen then shrinks on small screens.
    resize(438, 544);
    fitToScreen();
    updateVersionInfo();
    // Settings go in before setUI enables the fields and before the focus is chosen from the
    // server text.
    loadSettings();
    setUI(true);
    updateTabOrder();
    // Where the user types first: the server on a fresh start, else the user name.
    if (m_serverEdit->text().trimmed().isEmpty())
        ui->serverComboBox->setFocus();
    else
        ui->lineEdit_username->setFocus();
}

void MainWindow::fitToScreen()
{
    // Falls back to the primary screen; with no screen at all, the size stays as it is.
    const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // Room for the window manager's title bar and border.
    const QSize room = screen->availableGeometry().size() - QSize(16, 40);
    // expandedTo comes last, so the minimum size hint wins over a screen that is too small.
    resize(size().boundedTo(room).expandedTo(minimumSizeHint()));
}

void MainWindow::scaleLogo()
{
    if (m_logo.isNull())
        return;
    const QSize room = ui->logoLabel->size();
    // The size in logical pixels: a 400×200 pixmap at ratio 2 is 200×100.
    const QSize natural = m_logo.size() / m_logo.devicePixelRatio();
    // Fits the label but never enlarges: a label of 150×300 with a natural 200×100 gives 150×75.
    const QSize target = natural.scaled(room, Qt::KeepAspectRatio).boundedTo(natural);
    // Too small to read: no logo rather than a smudge.
    if (target.height() < 24) {
        ui->logoLabel->setPixmap(QPixmap());
        return;
    }
    const qreal ratio = ui->logoLabel->devicePixelRatioF();
    // Scaled in device pixels and then tagged with the ratio, so it paints sharp at the logical
    // target size.
    QPixmap scaled = m_logo.scaled(target * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    ui->logoLabel->setPixmap(scaled);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui->logoLabel && event->type() == QEvent::Resize)
        scaleLogo();
    // The event is never consumed, so the label still handles its own resize.
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::fillWindowSizes()
{
    // The invalid size stands for Default; saveSettings stores no geometry for it.
    ui->windowSizeComboBox->addItem(tr("Default"), QSize());
    const QList<QSize> sizes{{1024, 768}, {1280, 720}, {1280, 800}, {1280, 1024},
                             {1366, 768}, {1440, 900}, {1600, 900}, {1920, 1080}};
    for (const QSize &size : sizes)
        ui->windowSizeComboBox->addItem(QStringLiteral("%1 × %2").arg(size.width()).arg(size.height()), size);
}

void MainWindow::selectWindowSize(const QSize &size)
{
    // An invalid or empty size selects Default.
    if (!size.isValid() || size.isEmpty()) {
        ui->windowSizeComboBox->setCurrentIndex(0);
        return;
    }
    // A size that is not in the list, such as 2560×1440 from the settings, is added so that it can
    // be shown and saved back.
    int index = ui->windowSizeComboBox->findData(size);
    if (index < 0) {
        ui->windowSizeComboBox->addItem(QStringLiteral("%1 × %2").arg(size.width()).arg(size.height()), size);
        index = ui->windowSizeComboBox->count() - 1;
    }
    ui->windowSizeComboBox->setCurrentIndex(index);
}

void MainWindow::fillKeyboardLayouts()
{
    // "model/layout" as the broker and the display programs take it; empty: the detected layout.
    ui->keyboardComboBox->addItem(tr("Automatic"), QString());
    const QList<QPair<QString, QString>> layouts{
        {tr("English (US)"), QStringLiteral("pc105/us")},
        {tr("English (UK)"), QStringLiteral("pc105/gb")},
        {tr("German"), QStringLiteral("pc105/de")},
        {tr("French"), QStringLiteral("pc105/fr")},
        {tr("Spanish"), QStringLiteral("pc105/es")},
        {tr("Latin American"), QStringLiteral("pc105/latam")},
        {tr("Italian"), QStringLiteral("pc105/it")},
        {tr("Portuguese"), QStringLiteral("pc105/pt")},
        {tr("Portuguese (Brazil)"), QStringLiteral("pc105/br")},
        {tr("Swiss German"), QStringLiteral("pc105/ch")},
        {tr("Belgian"), QStringLiteral("pc105/be")},
        {tr("Dutch"), QStringLiteral("pc105/nl")},
        {tr("Swedish"), QStringLiteral("pc105/se")},
        {tr("Norwegian"), QStringLiteral("pc105/no")},
        {tr("Danish"), QStringLiteral("pc105/dk")},
        {tr("Finnish"), QStringLiteral("pc105/fi")},
        {tr("Polish"), QStringLiteral("pc105/pl")},
    };
    for (const auto &layout : layouts)
        ui->keyboardComboBox->addItem(layout.first, layout.second);
}

void MainWindow::selectKeyboardLayout(const QString &keyboard)
{
    // "empty/empty" is what the detector says when it knows nothing: the automatic choice.
    if (keyboard.isEmpty() || keyboard == QLatin1String("empty/empty")) {
        ui->keyboardComboBox->setCurrentIndex(0);
        return;
    }
    // A layout that is not in the list is added under its raw string.
    int index = ui->keyboardComboBox->findData(keyboard);
    if (index < 0) {
        ui->keyboardComboBox->addItem(keyboard, keyboard);
        index = ui->keyboardComboBox->count() - 1;
    }
    ui->keyboardComboBox->setCurrentIndex(index);
}

void MainWindow::showRecentServers(const QStringList &servers)
{
    // Clearing and refilling can change the edit text, so it is kept and put back; the blocker
    // keeps index-change handlers from running meanwhile.
    const QString text = m_serverEdit->text();
    const QSignalBlocker blocker(ui->serverComboBox);
    ui->serverComboBox->clear();
    ui->serverComboBox->addItems(servers);
    // No entry selected, so the text being typed is not replaced by the first server.
    ui->serverComboBox->setCurrentIndex(-1);
    ui->serverComboBox->setEditText(text);
}

void MainWindow::rememberServer(const QString &server)
{
    if (server.isEmpty())
        return;
    ClientSettings settings;
    QStringList servers = settings.get(ClientSettings::RecentServers).toStringList();
    // Matching ignores case, and the new spelling goes to the front. With [a,b,c,d,e], adding c
    // gives [c,a,b,d,e], and adding f gives [f,a,b,c,d].
    servers.erase(std::remove_if(servers.begin(), servers.end(),
                                 [&server](const QString &s) { return s.compare(server, Qt::CaseInsensitive) == 0; }),
                  servers.end());
    servers.prepend(server);
    while (servers.size() > kRecentServers)
        servers.removeLast();
    settings.set(ClientSettings::RecentServers, servers);
    settings.sync();
    showRecentServers(servers);
}

MainWindow::~MainWindow()
{
    delete m_control;
    // The chart lets go of the backend before it is deleted.
    if (statistics)
        statistics->disconnectBackend();
    delete statistics;
    delete parameters;
    delete ui;
}

void MainWindow::updateTabOrder()
{
    // Reading order, tab by tab; hidden and disabled widgets are skipped by Qt's focus chain.
    const QList<QWidget *> order{
        ui->serverComboBox,
        ui->lineEdit_username,
        ui->lineEdit_password,
        ui->lineEdit_second_factor,
        ui->rememberPasswordCheck,
        ui->restartSession,
        ui->connectButton,
        ui->cancelButton,
        ui->mainTabWidget,
        ui->enableTwoFactorAuthCheck,
        ui->enableAudioCheck,
        ui->enableMicrophoneCheck,
        ui->enablePrintingCheck,
        ui->fullScreenCheck,
        ui->showBandwidthGraphCheck,
        ui->windowSizeComboBox,
        ui->connectionTypeComboBox,
        ui->proxyLineEdit,
        ui->keyboardComboBox,
        ui->sharedResourcesTabWidget,
        ui->enableSharedFoldersCheck,
        ui->addSharedFolderButton,
        ui->removeSharedFolderButton,
        ui->sharedFoldersList,
        ui->EnvVarList,
        ui->versionInfoEdit,
    };
    // Chains neighbours pairwise: (server, user), (user, password), and so on through the list.
    for (int i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order.at(i - 1), order.at(i));
}

void MainWindow::setConnectionParms(ZELConnectionParameters *p)
{
    // The window owns the set: the previous one is deleted, and a null pointer leaves none.
    delete parameters;
    parameters = p;
    if (!p)
        return;
    // No host, no server: a default port alone names nothing.
    if (!p->host().isEmpty())
        m_serverEdit->setText(p->host() + QLatin1Char(':') + QString::number(p->port() == 0 ? 8443 : p->port()));
    ui->lineEdit_username->setText(p->username());
    ui->lineEdit_password->setText(p->password());
    // A code that only an earlier version's settings file still held is not offered to anyone.
    if (!m_droppedStoredCode.isEmpty() && p->secondFactor() == m_droppedStoredCode)
        p->setSecondFactor(QString());
    ui->lineEdit_second_factor->setText(p->secondFactor());
    ui->proxyLineEdit->setText(p->proxy());
    ui->enableUSBRedirectionCheck->setChecked(p->usb_forwarding());
    usbDeviceModel.setSelectedDevices(p->sharedUsbDevices());
    // Ticking here emits toggled, which enables the folder controls through
    // enableSharedFoldersClicked.
    ui->enableSharedFoldersCheck->setChecked(!p->sharedFolders().isEmpty());
    sharedFolders = p->sharedFolders();
    sharedFoldersModel.setStringList(sharedFolders);
    ui->enableAudioCheck->setChecked(p->audio());
    ui->enableMicrophoneCheck->setChecked(p->microphone());
    ui->enablePrintingCheck->setChecked(p->printing());
    ui->fullScreenCheck->setChecked(p->fullscreen());
    // An unknown speed leaves the current choice.
    const int index = ui->connectionTypeComboBox->findData(int(p->connectionSpeed()));
    if (index >= 0)
        ui->connectionTypeComboBox->setCurrentIndex(index);
    // Only values that were actually given replace the ones loaded from settings.
    const QVariantMap given = p->toVariantMap();
    if (given.contains(kGeometry))
        selectWindowSize(p->geometry());
    if (given.contains(kKeyboard))
        selectKeyboardLayout(p->keyboard());
    if (m_serverEdit->text().trimmed().isEmpty())
        ui->serverComboBox->setFocus();
    else if (focusWidget() == ui->serverComboBox)
        ui->lineEdit_username->setFocus();
}

void MainWindow::setMiscParameters(CommandLineParser::MiscParameters m)
{
    miscParameters = m;
    // Only the visibility changes; sessionStateChanged checks isHidden before presenting the
    // chart.
    ui->showBandwidthGraphCheck->setVisible(m.experimental);
}

void MainWindow::setUI(bool enabled)
{
    // Only widgets placed directly in the connection layout are switched; widgets inside nested
    // layouts are not reached.
    for (int i = 0; i < ui->connectionLayout->count(); ++i) {
        if (QWidget *widget = ui->connectionLayout->itemAt(i)->widget())
            widget->setEnabled(enabled);
    }
    ui->cancelButton->setEnabled(!enabled);
    if (enabled) {
        // Maximum 100 at value 0 shows an empty bar, while maximum 0 below turns it into a busy
        // indicator.
        ui->progressBar->setMaximum(100);
        ui->progressBar->setValue(0);
        ui->connectButton->setEnabled(true);
        ui->cancelButton->setEnabled(false);
        // While connecting, the timer fires every 15 s; backendCreated hooks printTraffic to it
        // when traffic logging is on.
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
    // A session that has reached the desktop counts as active until it ends, including while it
    // reconnects.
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
    // No room kept for a text that is not there: the window fits small screens.
    ui->progressText->setVisible(!text.isEmpty());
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
    qCInfo(lcGui).noquote() << "Connecting to " + m_serverEdit->text();
    // Taken before the fields are disabled, which moves the focus away.
    m_focusBeforeConnect = focusWidget();
    // Fields are disabled and settings saved before the checks, so a rejected attempt still keeps
    // what was typed.
    setUI(false);
    saveSettings();
    // Picks the progress text for StartingMachine later on.
    m_restartRequested = ui->restartSession->isChecked();

    const QString server = m_serverEdit->text().trimmed();
    if (server.isEmpty()) {
        showError(tr("Server is not set.\nPlease configure a server to connect to."));
        setUI(true);
        statistics->disconnectBackend();
        ui->mainTabWidget->setCurrentWidget(ui->connectTab);
        ui->serverComboBox->setFocus();
        return;
    }
    const QString code = ui->lineEdit_second_factor->text().trimmed();
    // The code is required only when the box is ticked; otherwise an empty code sends no second
    // factor.
    if (code.isEmpty() && ui->enableTwoFactorAuthCheck->isChecked()) {
        showError(tr("This account needs a code.\nPlease type the code of your second factor."));
        setUI(true);
        statistics->disconnectBackend();
        ui->mainTabWidget->setCurrentWidget(ui->connectTab);
        ui->lineEdit_second_factor->setFocus();
        return;
    }

    // Parameters given at start-up are reused and overwritten by the fields. Printing, full screen
    // and shared folders are only set when ticked, so an unticked box leaves what the set already
    // held.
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
    const QString keyboard = ui->keyboardComboBox->currentData().toString();
    // Empty data means Automatic, and then the detector's layout is sent.
    parameters->setKeyboard(keyboard.isEmpty() ? KeyboardDetector::getKeyboardLayout() : keyboard);
    // The code field is always there; an empty one sends no second factor.
    parameters->setSecondFactor(code);
    // sessionEnded uses this to add the second-factor hint to a refused login.
    m_sentWithoutCode = code.isEmpty();
    const QString text = m_serverEdit->text();
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        parameters->setHost(text.left(colon));
        QString host;
        QString port;
        splitServer(text, host, port);
        // A port stored in the settings under "port" is used instead of the typed one.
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
    // The extra display-program arguments come only from the settings.
    if (settings.containsParameter(QStringLiteral("nxagent_extra_args")))
        parameters->setNxagent_extra_args(settings.parameter(QStringLiteral("nxagent_extra_args")).toString());
    if (settings.containsParameter(QStringLiteral("xfreerdp_extra_args")))
        parameters->setXfreerdp_extra_args(settings.parameter(QStringLiteral("xfreerdp_extra_args")).toString());
    if (settings.containsParameter(QStringLiteral("geometry")))
        parameters->setGeometry(settings.parameter(QStringLiteral("geometry")).toSize());

    qCInfo(lcGui) << "Connecting with parameters " << *parameters;
    // The client gets a pointer; the window keeps ownership of the parameters.
    client->setParameters(parameters);
    startSession();
}

void MainWindow::startSession()
{
    // The old session is cut off from this window first, so its late signals reach none of the
    // handlers below.
    if (m_session) {
        m_session->disconnect(this);
        m_session->deleteLater();
    }
    auto *session = new ZELSession(client, this);
    m_session = session;
    m_pendingNotes.clear();
    // The box is read once and unticked, so each restart has to be asked for again.
    session->setRestartMachine(ui->restartSession->isChecked());
    ui->restartSession->setChecked(false);
    // Answered inside the handshake: Accept continues, and Ask leads to certificateQuestion and
    // askCertificate.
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
        // The statistics window goes away while the login window comes back with its progress and
        // Cancel.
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
        // After a power-down, later progress says the machine is starting rather than restarting.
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
        // The server answered: worth offering again.
        rememberServer(m_serverEdit->text().trimmed());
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
        // The chart comes up only in experimental mode and when the box is ticked.
        if (!ui->showBandwidthGraphCheck->isHidden() && ui->showBandwidthGraphCheck->isChecked())
            statistics->present();
        // The window hides while the desktop runs; reconnecting or ending brings it back.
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
    dialog->DisplayVMs(list);
    // A QPointer, so a session that ended while the dialog was open is not called.
    QPointer<ZELSession> session = m_session;
    connect(dialog, &QDialog::finished, this, [dialog, session](int result) {
        // Cancel sends -1 with an empty protocol, which the session takes as no machine.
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
    // Traffic is logged only when the NetworkTraffic setting is on. The backend is the timer
    // connection's context, so the connection ends with the backend.
    if (ClientSettings().get(ClientSettings::NetworkTraffic).toBool()) {
        connect(backend, &ZELBackend::totalTrafficIncrement, this, &MainWindow::backendTrafficInc);
        connect(&trafficTimer, &QTimer::timeout, backend, [this] { printTraffic(); });
    }
    // The backend gets the same parameter set the window holds.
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
    // Checked in order: no certificate check accepts everything; saving stores the server
    // certificate and accepts; a stored trust accepts; anything else asks the user.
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
        // The dialog's result 2 stores the certificate for later runs, 1 trusts it for this run
        // only, and 0 refuses; the session is told to continue for any result above 0.
        if (result == 2 && !server.isNull())
            saveAcceptedCertificate(host, port, server, nullptr);
        else if (result == 1)
            acceptCertificateForRun(host, port, server);
        dialog->deleteLater();
        if (session)
            session->answerCertificate(result > 0);
    });
    dialog->open();
}

void MainWindow::sessionEnded(ZELSession *session)
{
    // Only the current session is handled.
    if (session != m_session)
        return;
    const ZELSession::Outcome outcome = session->outcome();
    const bool desktopWasUp = session->reachedDesktop();
    qCInfo(lcGui) << "Connection terminated";
    if (m_listDialog) {
        // Disconnected first, so the dialog's finished handler no longer reaches a session that
        // has ended.
        m_listDialog->disconnect(this);
        m_listDialog->deleteLater();
    }
    setUI(true);
    if (m_control) {
        // It may be the one whose closing ended the session.
        m_control->hide();
        m_control->deleteLater();
        // The pointer is cleared now, because deleteLater only deletes later and
        // showSessionControl tests it.
        m_control.clear();
    }
    m_pendingNotes.clear();
    statistics->disconnectBackend();
    statistics->hide();
    bringToFront();
    // The keyboard goes where the user types next: a refused login wants the password again,
    // anything else goes back to where the user was.
    const bool refused = outcome == ZELSession::Failed && session->error() == ZELClient::AuthenticationError;
    if (refused) {
        ui->lineEdit_password->setFocus();
        ui->lineEdit_password->selectAll();
    } else if (m_focusBeforeConnect && m_focusBeforeConnect->isEnabled() && m_focusBeforeConnect->isVisibleTo(this)) {
        m_focusBeforeConnect->setFocus();
    } else {
        ui->lineEdit_username->setFocus();
    }
    // A code is good for one login.
    if (desktopWasUp)
        ui->lineEdit_second_factor->clear();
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
    // True once a backend was created for a machine.
    facts.machineRequested = session->backend() != nullptr;
    facts.httpStatus = client->lastHttpStatus();
    facts.host = parameters ? parameters->host() : QString();
    // Without parameters, the default port is reported.
    facts.port = parameters ? parameters->port() : 8443;
    facts.machineName = session->machineName();
    SessionEndMessage message = SessionEndMessage::describe(facts);
    // The broker answers a missing code as a wrong password.
    if (refused && m_sentWithoutCode)
        message.text += QLatin1Char('\n') + tr("If your account uses a second factor, type its code in \"Code\".");
    if (!message.isEmpty())
        showError(message.text, message.details);
    // Deleted later, because this runs inside the session's own ended signal.
    session->deleteLater();
    emit sessionFinished();
}

void MainWindow::bringToFront()
{
    show();
    // Clears only the minimized bit and keeps states such as maximized.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void MainWindow::showSessionControl()
{
    // One control per session, and none without a session.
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
        // Read before the toggle, so the later check can tell whether anything changed.
        const bool wasFullScreen = DesktopWindows::isFullScreen(pid);
        // No window was asked: there is no X display, no client list, or no window of the process.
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
    // Notes queued before the control existed are shown now.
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
    // Adding a folder that is already listed keeps a single entry.
    sharedFolders.removeDuplicates();
    sharedFoldersModel.setStringList(sharedFolders);
}

void MainWindow::removeSharedFolder()
{
    // Uses the current index, not the selection; with no current row nothing is removed.
    const QModelIndex index = ui->sharedFoldersList->selectionModel()->currentIndex();
    if (!index.isValid())
        return;
    sharedFolders.removeAt(index.row());
    sharedFoldersModel.setStringList(sharedFolders);
}

void MainWindow::enableSharedFoldersClicked()
{
    // Only a fully checked box enables the folder controls.
    const bool on = ui->enableSharedFoldersCheck->checkState() == Qt::Checked;
    ui->sharedFoldersList->setEnabled(on);
    ui->addSharedFolderButton->setEnabled(on);
    ui->removeSharedFolderButton->setEnabled(on);
}

void MainWindow::cancelButtonClicked()
{
    qCWarning(lcGui) << "Cancelling active connection";
    // The session ends through its ended signal, and sessionEnded restores the window.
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
    // The code field is always offered; the box says whether this account needs it.
    ui->lineEdit_second_factor->setPlaceholderText(on ? tr("required for this account")
                                                      : tr("only if your account uses one"));
}

QString MainWindow::getTimeZone() const
{
    // The system's IANA zone id, which is also stored in the settings.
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
    // Each line ends with a newline, so the text reads as separate lines.
    if (VersionInfo::isRunningFromSource())
        text += tr("Running from source\n");
    text += tr("ZEL Client %1\n").arg(VersionInfo::getFullVersion());
    text += tr("Copyright Telmor. All rights reserved.\n");
    if (!VersionInfo::getCommit().isEmpty())
        text += QStringLiteral("Git commit ") + VersionInfo::getCommit() + QLatin1Char('\n');
    ui->versionInfoEdit->setPlainText(text);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Closing the statistics window too means it does not outlive the login window.
    saveSettings();
    statistics->disconnectBackend();
    statistics->close();
    event->accept();
}

QString MainWindow::passwordAccount() const
{
    // The keychain entry's name, such as "user@broker:8443"; changing the user or the server reads
    // a different entry.
    return ui->lineEdit_username->text() + QLatin1Char('@') + m_serverEdit->text().trimmed();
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
        // Kept so that setConnectionParms can drop the same code when start-up parameters bring it
        // back.
        m_droppedStoredCode = settings.parameter(kSecondFactor).toString();
        settings.removeParameter(kSecondFactor);
        qCInfo(lcGui) << "Removed the second factor stored in the settings file by an earlier version";
    }

    const QString host = settings.parameter(kHost).toString();
    const QString port = settings.parameter(kPort).toString();
    if (!host.isEmpty())
        m_serverEdit->setText(port.isEmpty() ? host : host + QLatin1Char(':') + port);
    // Called after the text is set, because showRecentServers keeps whatever text is in the field.
    showRecentServers(settings.get(ClientSettings::RecentServers).toStringList());
    ui->proxyLineEdit->setText(settings.parameter(kProxy).toString());
    if (settings.containsParameter(kGeometry))
        selectWindowSize(settings.storedParameter(kGeometry).toSize());
    if (settings.containsParameter(kKeyboard))
        selectKeyboardLayout(settings.storedParameter(kKeyboard).toString());
    ui->enableTwoFactorAuthCheck->setChecked(settings.get(ClientSettings::TwoFactorAuthentication).toBool());
    // Applied directly, since setChecked emits no toggled when the state does not change.
    enableSharedFoldersClicked();
    on_enableTwoFactorAuthCheck_toggled(ui->enableTwoFactorAuthCheck->isChecked());

    const QString password = settings.password();
    // An explicit flag wins. Without one, a password in the file means remember: a file password
    // of "x" and no flag gives true.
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
    // An empty model means the devices are not listed yet; the selection waits for
    // usbDeviceListUpdated.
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
    // Removes then re-adds the name, so there are no duplicates and a ticked name moves to the
    // end.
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
    // Saved at once, without waiting for the next saveSettings.
    settings.setParameter(kEnvironmentVariables, environmentVariables);
    settings.sync();
}

void MainWindow::keychainPasswordRead(const QString &account, const QString &password, bool found)
{
    if (!found) {
        qCInfo(lcGui).noquote() << "No remembered password in the keychain for" << account;
        return;
    }
    // The answer is ignored if the user or the server changed since the read, or if a password was
    // typed meanwhile.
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
        // Unticking later removes the keychain entry in saveSettings.
        m_rememberedInKeychain = true;
        return;
    }
    qCWarning(lcGui).noquote() << "No keychain answered (" + reason
            + "); the remembered password is kept in the settings file";
    // The fallback: the file keeps the password when no keychain took it.
    settings.setPassword(password);
    settings.sync();
}

void MainWindow::saveSettings()
{
    qCDebug(lcGui) << "Saving settings";
    ClientSettings settings;

    // Writes the visibility keys so that loadSettings finds them in the file.
    for (const ClientSettings::Key key :
         {ClientSettings::SettingsTabVisible, ClientSettings::VersionTabVisible,
          ClientSettings::RememberPasswordVisible, ClientSettings::RestartSessionVisible})
        settings.writeDefault(key);

    QString host;
    QString port;
    // Host and port are stored apart; empty text stores an empty host with the default port.
    splitServer(m_serverEdit->text(), host, port);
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
    // The defaults are no entry: the start-up then leaves the choice to the display programs.
    const QSize size = ui->windowSizeComboBox->currentData().toSize();
    if (size.isValid())
        settings.setParameter(kGeometry, size);
    else
        settings.removeParameter(kGeometry);
    const QString keyboard = ui->keyboardComboBox->currentData().toString();
    if (keyboard.isEmpty())
        settings.removeParameter(kKeyboard);
    else
        settings.setParameter(kKeyboard, keyboard);
    settings.set(ClientSettings::TwoFactorAuthentication, ui->enableTwoFactorAuthCheck->isChecked());
    for (const CheckBinding &binding : kCheckBindings)
        settings.setParameter(QLatin1String(binding.key), (ui->*binding.box)->isChecked());
    settings.setParameter(kEnvironmentVariables, environmentVariables);
    settings.setParameter(kSharedFolders, sharedFolders);
    // Always stored as on.
    settings.setParameter(QStringLiteral("audio_compression"), true);
    settings.setParameter(QStringLiteral("timezone"), getTimeZone());
    const QStringList specs = settings.setUsbDevices(usbDeviceModel.getSelectedDevices());
    qCDebug(lcGui) << "Saving" << specs.size() << "USB devices:" << specs;
    settings.set(ClientSettings::RememberPassword, remember);
    settings.stampVersion();
    settings.sync();

    // The write is asynchronous, and keychainWriteFinished decides whether the file keeps a copy.
    // Without a password to remember, an entry this window put in the keychain is removed.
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
    // A deferred selection is applied once the model has rows and then cleared, so later updates
    // do not reapply it.
    if (!pendingUsbSelection.isEmpty() && usbDeviceModel.rowCount() > 0) {
        qCDebug(lcGui) << "Applying deferred USB selection in updated() for" << pendingUsbSelection.size() << "devices";
        usbDeviceModel.setSelectedDevices(pendingUsbSelection);
        pendingUsbSelection.clear();
    }
}
