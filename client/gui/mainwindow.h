#pragma once

#include "commandlineparser.h"
#include "connectionstatistics.h"
#include "movingaverage.h"
#include "sessioncontrol.h"
#include "usbdevicelistmodel.h"
#include "zellistmodel.h"

#include "broker/zelclient.h"
#include "parameters/usbdevice.h"
#include "parameters/usbdevicelist.h"
#include "session/zelsession.h"

#include <QAbstractSocket>
#include <QList>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QStringList>
#include <QStringListModel>
#include <QTimer>

class ClientSettings;
class ListDialog;
class QLineEdit;
class PasswordStore;
class QMessageBox;
class Ui_MainWindow;
class ZELBackend;
class ZELConnectionParameters;

/*
 * The program's window: what the user types and ticks becomes the one parameter set the library
 * reads, and each Connect runs one ZELSession on the window's ZELClient, which the window shows and
 * answers: the machine list (the only machine is taken at once), the certificate question, the
 * progress of each state, the desktop. The window hides while the desktop is up, leaving a
 * SessionControl (tray icon or small window) in its place, and comes back, idle, when it ends;
 * every failure ends in a message box with the window idle again. The fields are kept in the
 * settings file between runs; a remembered password goes to the desktop's keychain.
 */
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    static const QString KEY_REMEMBER_PASSWORD;

    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    void setMiscParameters(CommandLineParser::MiscParameters m);
    void setUI(bool enabled);
    bool connectionActive() const;
    void updateVersionInfo();
    QString getTimeZone() const;
    void setTabVisibility(QWidget *page, bool visible);

    void loadSettings();
    void saveSettings();

    ZELClient *getClient() const { return client; }
    ConnectionStatistics *getStatistics() const { return statistics; }
    UsbDeviceList *getUsbDeviceList() { return &usbDeviceList; }
    // The text beside the busy bar.
    QString progressText() const;
    // The current connection, while one runs.
    ZELSession *session() const { return m_session; }
    // The running desktop's control (tray icon or small window), while one runs.
    SessionControl *sessionControl() const { return m_control; }
    // Keychain jobs still running (a save waits for them before the program ends).
    int pendingKeychainJobs() const;
    // The text field of the server box on the Connect tab ("host[:port]").
    QLineEdit *serverEdit() const { return m_serverEdit; }

signals:
    // The last keychain job ended (the program waits for it before it ends).
    void keychainIdle();
    // A connection ended and the window is idle again.
    void sessionFinished();

public slots:
    void setConnectionParms(ZELConnectionParameters *p);
    void connectToVM();
    void addSharedFolder();
    void removeSharedFolder();
    void enableSharedFoldersClicked();
    void cancelButtonClicked();
    void backendTrafficInc(qint64 in, qint64 out);
    void printTraffic();
    void on_enableTwoFactorAuthCheck_toggled(bool on);
    void usbDeviceListUpdated(bool ok);
    // Shown, restored and in front of the other windows.
    void bringToFront();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showError(const QString &text, const QString &details = QString());
    void showSessionControl();
    void setProgress(const QString &text);
    // The window is one view of a session: it answers its questions and shows its states.
    void startSession();
    void sessionStateChanged(ZELSession::State state);
    void offerMachines(const QList<ZELClient::VMInfo> &list);
    void backendCreated(ZELBackend *backend);
    ZELSession::CertificateAnswer certificatePolicy(const QList<QSslCertificate> &chain);
    void askCertificate(const QList<QSslError> &errors, const QList<QSslCertificate> &chain);
    void sessionEnded(ZELSession *session);
    QString passwordAccount() const;
    void keychainPasswordRead(const QString &account, const QString &password, bool found);
    void keychainWriteFinished(const QString &account, const QString &password, bool stored, const QString &reason);
    void updateTabOrder();
    void fillWindowSizes();
    void fillKeyboardLayouts();
    void selectWindowSize(const QSize &size);
    void selectKeyboardLayout(const QString &keyboard);
    // Puts the server connected to first in the recent list (kept in the settings).
    void rememberServer(const QString &server);
    void showRecentServers(const QStringList &servers);
    void scaleLogo();
    // The window's first size: its own, within the screen it opens on.
    void fitToScreen();
    void restoreUsbSelection(const ClientSettings &settings);
    // The environment dialog's tick: the forwarded names in the settings and in this run's set.
    void environmentVariableTicked(const QString &name, bool ticked);

    ZELClient *client;
    Ui_MainWindow *ui;
    ZELConnectionParameters *parameters = nullptr;
    QStringList sharedFolders;
    QStringListModel sharedFoldersModel;
    QStringList environmentVariables;
    QStringList systemEnvironmentKeys;
    ZELListModel envVarModel;
    UsbDeviceList usbDeviceList;
    USBDeviceListModel usbDeviceModel;
    QList<USBDevice> pendingUsbSelection;
    MovingAverage trafficIn;
    MovingAverage trafficOut;
    QTimer trafficTimer;
    ConnectionStatistics *statistics;
    CommandLineParser::MiscParameters miscParameters;

    PasswordStore *m_passwords;
    QPointer<ListDialog> m_listDialog;
    QPointer<QMessageBox> m_messageBox;
    QPointer<ZELSession> m_session;
    QPointer<SessionControl> m_control;
    // Resources that failed before the control was there.
    QStringList m_pendingNotes;
    // A password of this account may be in the keychain (removed when "Remember" is unticked).
    bool m_rememberedInKeychain = false;
    // The next connection stops the chosen machine first ("Restart session").
    bool m_restartRequested = false;
    QLineEdit *m_serverEdit = nullptr;
    QPixmap m_logo;
    // Where the user was typing when Connect was pressed; the focus goes back there at the end.
    QPointer<QWidget> m_focusBeforeConnect;
    // A code an earlier version kept in the settings file: never offered again.
    QString m_droppedStoredCode;
    // The attempt went out without a code (an authentication error then mentions the code).
    bool m_sentWithoutCode = false;
};
