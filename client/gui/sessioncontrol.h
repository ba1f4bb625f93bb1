#pragma once

#include "slave/sessionshares.h"

#include <QPointer>
#include <QWidget>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QSystemTrayIcon;

/*
 * The control of a running desktop while the main window is hidden: a tray icon with a menu where
 * the desktop has a system tray, otherwise a small window titled with the machine's name. Both
 * offer Disconnect, Show window, Full screen and Bandwidth chart; the window stays on screen for
 * the whole session, so that a session whose desktop windows were all closed is never left
 * running unseen. Closing the window disconnects. It never ends the program by closing.
 */
class SessionControl : public QWidget
{
    Q_OBJECT
public:
    enum class Surface { Tray, Window };
    Q_ENUM(Surface)

    // The tray where the desktop shows one, else the window.
    static Surface preferredSurface();

    explicit SessionControl(const QString &machineName, Surface surface, QWidget *parent = nullptr);
    ~SessionControl() override;

    Surface surface() const;
    QString machineName() const;
    // Shows the tray icon or the window.
    void present();
    // A line under the buttons (what the last action did, when it could not do it).
    void setNote(const QString &text);
    // One more line (a resource that could not be offered); the tray shows it as a message.
    void addNote(const QString &text);
    QString note() const;
    // What the user is told about a resource that could not be offered to the machine.
    static QString resourceFailureText(SessionShares::Resource resource, const QString &name);
    // Whether Full screen is offered (only for desktops whose windows the program can switch).
    void setFullScreenAvailable(bool available);

    QSystemTrayIcon *trayIcon() const;
    QMenu *menu() const;

signals:
    void disconnectRequested();
    void showWindowRequested();
    void fullScreenRequested();
    void chartRequested();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QString m_machineName;
    Surface m_surface;
    QLabel *m_note;
    QPushButton *m_fullScreenButton;
    QMenu *m_menu;
    QAction *m_fullScreenAction;
    QPointer<QSystemTrayIcon> m_tray;
};
