/*
 * Builds the session's control surface once in the constructor: a window with a title, four
 * buttons and a hidden note, plus a menu holding the same four actions, all wired to the same four
 * request signals. present() then shows either that window or, for the tray surface, a tray icon
 * created on the first call that carries the menu and turns a click or double click into
 * showWindowRequested. Notes always go to the label, and also pop up as tray messages once the
 * tray icon exists. Closing the window is treated as a request to disconnect.
 */
#include "sessioncontrol.h"

#include "clientlogging.h"

#include <QAction>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

SessionControl::Surface SessionControl::preferredSurface()
{
    // The caller passes the result to the constructor; present() shows the window only for Window,
    // so Tray is picked only when Qt reports a tray to hold the icon.
    return QSystemTrayIcon::isSystemTrayAvailable() ? Surface::Tray : Surface::Window;
}

SessionControl::SessionControl(const QString &machineName, Surface surface, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_machineName(machineName)
    , m_surface(surface)
    , m_note(new QLabel(this))
    , m_fullScreenButton(new QPushButton(tr("&Full screen"), this))
    , m_menu(new QMenu(this))
{
    setObjectName(QStringLiteral("SessionControl"));
    // The window title is reused as the menu title, the tray tooltip and the heading of every tray
    // message, so it is set before any of those are built.
    setWindowTitle(machineName.isEmpty() ? tr("ZEL session") : tr("%1 — ZEL").arg(machineName));
    setWindowIcon(QIcon(QStringLiteral(":/pixmaps/zel.ico")));
    // Closing it disconnects; the program goes on with its main window.
    setAttribute(Qt::WA_QuitOnClose, false);

    auto *title = new QLabel(machineName.isEmpty() ? tr("Connected") : tr("Connected to %1").arg(machineName), this);
    title->setObjectName(QStringLiteral("sessionTitle"));
    // Plain text keeps a machine name that contains markup from being rendered as rich text.
    title->setTextFormat(Qt::PlainText);
    auto *disconnectButton = new QPushButton(tr("&Disconnect"), this);
    disconnectButton->setObjectName(QStringLiteral("disconnectButton"));
    auto *showButton = new QPushButton(tr("&Show window"), this);
    showButton->setObjectName(QStringLiteral("showWindowButton"));
    m_fullScreenButton->setObjectName(QStringLiteral("fullScreenButton"));
    auto *chartButton = new QPushButton(tr("&Bandwidth chart"), this);
    chartButton->setObjectName(QStringLiteral("chartButton"));
    m_note->setObjectName(QStringLiteral("sessionNote"));
    m_note->setTextFormat(Qt::PlainText);
    m_note->setWordWrap(true);
    // The note stays hidden until setNote or addNote gives it text, so an empty note takes no
    // room.
    m_note->hide();

    auto *buttons = new QHBoxLayout;
    // The buttons run left to right as Disconnect, Show window, Full screen, Bandwidth chart, the
    // order the menu below repeats.
    for (QPushButton *button : {disconnectButton, showButton, m_fullScreenButton, chartButton})
        buttons->addWidget(button);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addLayout(buttons);
    layout->addWidget(m_note);
    connect(disconnectButton, &QPushButton::clicked, this, &SessionControl::disconnectRequested);
    connect(showButton, &QPushButton::clicked, this, &SessionControl::showWindowRequested);
    connect(m_fullScreenButton, &QPushButton::clicked, this, &SessionControl::fullScreenRequested);
    connect(chartButton, &QPushButton::clicked, this, &SessionControl::chartRequested);

    // The tray's menu offers the same, in the same order.
    m_menu->setTitle(windowTitle());
    // Each action is connected straight to the same signal as its button, so window and tray
    // report requests alike; only the Full screen action is kept, for setFullScreenAvailable.
    connect(m_menu->addAction(tr("&Disconnect")), &QAction::triggered, this, &SessionControl::disconnectRequested);
    connect(m_menu->addAction(tr("&Show window")), &QAction::triggered, this, &SessionControl::showWindowRequested);
    m_fullScreenAction = m_menu->addAction(tr("&Full screen"));
    connect(m_fullScreenAction, &QAction::triggered, this, &SessionControl::fullScreenRequested);
    connect(m_menu->addAction(tr("&Bandwidth chart")), &QAction::triggered, this, &SessionControl::chartRequested);
    // Disconnect is the default button, so Return in the window ends the session.
    disconnectButton->setDefault(true);
}

SessionControl::~SessionControl()
{
    // The QPointer reads null if the icon was already destroyed, which makes this delete a no-op;
    // otherwise the icon goes before the widget's own children are torn down.
    delete m_tray;
}

SessionControl::Surface SessionControl::surface() const
{
    return m_surface;
}

QString SessionControl::machineName() const
{
    return m_machineName;
}

QSystemTrayIcon *SessionControl::trayIcon() const
{
    return m_tray;
}

QMenu *SessionControl::menu() const
{
    return m_menu;
}

void SessionControl::present()
{
    // The window is shown and raised on every call; the tray surface never shows this widget.
    if (m_surface == Surface::Window) {
        qCInfo(lcGui).noquote() << "Session control window shown for" << windowTitle();
        show();
        raise();
        return;
    }
    // The icon is created on the first present() only, so later calls reuse one icon and one set
    // of connections.
    if (!m_tray) {
        m_tray = new QSystemTrayIcon(windowIcon(), this);
        m_tray->setToolTip(windowTitle());
        m_tray->setContextMenu(m_menu);
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // Only a click or double click asks for the main window; other activation reasons,
            // such as a middle click, are ignored here.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                emit showWindowRequested();
        });
    }
    qCInfo(lcGui).noquote() << "Session control in the system tray for" << windowTitle();
    m_tray->show();
}

void SessionControl::setNote(const QString &text)
{
    m_note->setText(text);
    // An empty text clears and hides the note and sends no tray message; any text replaces what
    // addNote had accumulated.
    m_note->setVisible(!text.isEmpty());
    if (m_tray && !text.isEmpty())
        m_tray->showMessage(windowTitle(), text);
}

void SessionControl::addNote(const QString &text)
{
    const QString current = m_note->text();
    // Lines accumulate: with the note holding A, addNote(B) leaves A and B on two lines, while the
    // tray message carries only B, as a warning.
    m_note->setText(current.isEmpty() ? text : current + QLatin1Char('\n') + text);
    m_note->show();
    if (m_tray)
        m_tray->showMessage(windowTitle(), text, QSystemTrayIcon::Warning);
}

QString SessionControl::resourceFailureText(SessionShares::Resource resource, const QString &name)
{
    switch (resource) {
    case SessionShares::Folder:
        return tr("The folder %1 could not be shared with the machine.").arg(name);
    case SessionShares::UsbDevice:
        return tr("The USB device %1 could not be passed to the machine.").arg(name);
    case SessionShares::Sound:
        // Sound falls through to the return after the switch, which also answers any value outside
        // the three cases.
        break;
    }
    return tr("Sound could not be started for this session.");
}

QString SessionControl::note() const
{
    return m_note->text();
}

void SessionControl::setFullScreenAvailable(bool available)
{
    m_fullScreenButton->setEnabled(available);
    // Button and action are switched together so the window and the tray never disagree about Full
    // screen.
    m_fullScreenAction->setEnabled(available);
}

void SessionControl::closeEvent(QCloseEvent *event)
{
    // The close is accepted before disconnectRequested is emitted, so the window closes whatever
    // the receiver does.
    event->accept();
    qCInfo(lcGui) << "Session control window closed: disconnecting";
    emit disconnectRequested();
}
