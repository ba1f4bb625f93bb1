/*
 * Builds a one-line note of an icon, wrapped text and an optional button, and keeps the text in
 * step with PasswordStore's signals. A found read or a stored write names the keyring, and a write
 * that did not store warns of the unencrypted settings file. A deferred read or write explains the
 * locked or missing keyring and offers a button that calls useKeyringNow(). Every message goes
 * through say(), which also sets the icon and button and re-evaluates visibility.
 */
#include "passwordstoragenote.h"

#include "clientsettings.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

namespace {

// Searches the layout tree depth first for the item holding the widget and returns the box layout
// that holds it directly, with its position in index. It returns null when no layout holds it, and
// keeps searching siblings when the direct holder is not a box layout.
QBoxLayout *layoutHolding(QLayout *layout, QWidget *widget, int *index)
{
    if (!layout)
        return nullptr;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (item->widget() == widget) {
            *index = i;
            return qobject_cast<QBoxLayout *>(layout);
        }
        if (QBoxLayout *inner = layoutHolding(item->layout(), widget, index))
            return inner;
    }
    return nullptr;
}

} // namespace

PasswordStorageNote::PasswordStorageNote(PasswordStore *store, QCheckBox *remember, QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_remember(remember)
    , m_icon(new QLabel(this))
    , m_text(new QLabel(this))
    , m_button(new QPushButton(this))
{
    setObjectName(QStringLiteral("passwordStorageNote"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_icon);
    layout->addWidget(m_text, 1);
    layout->addWidget(m_button);
    m_text->setWordWrap(true);
    m_text->setObjectName(QStringLiteral("passwordStorageText"));
    m_button->setObjectName(QStringLiteral("passwordStorageButton"));
    m_button->setAutoDefault(false);
    // Stays hidden until a message that carries an action shows it.
    m_button->hide();
    QFont small = m_text->font();
    // A 10 pt font becomes 9 pt.
    small.setPointSizeF(small.pointSizeF() * 0.9);
    m_text->setFont(small);

    // A read that found nothing leaves the current text alone.
    connect(store, &PasswordStore::readFinished, this, [this](const QString &, const QString &, bool found) {
        if (found)
            keptInKeyring();
    });
    connect(store, &PasswordStore::writeFinished, this,
            [this](const QString &, const QString &, bool stored) { stored ? keptInKeyring() : keptInFile(); });
    connect(store, &PasswordStore::deferred, this, &PasswordStorageNote::waiting);
    // The waiting text replaces the offer before the store is asked, and a store already destroyed
    // is skipped through the guarded pointer.
    connect(m_button, &QPushButton::clicked, this, [this] {
        m_button->hide();
        m_icon->clear();
        m_text->setText(tr("Waiting for the keyring…"));
        if (m_store)
            m_store->useKeyringNow();
    });
    connect(remember, &QCheckBox::toggled, this, &PasswordStorageNote::updateVisibility);

    // Placed before the first visibility check, so the note's position in the layout is settled
    // before it may be shown.
    placeBelow(remember);
    // A password that an earlier run kept in the file says so from the start.
    if (!ClientSettings().password().isEmpty())
        keptInFile();
    updateVisibility();
}

QString PasswordStorageNote::text() const
{
    return m_text->text();
}

void PasswordStorageNote::placeBelow(QWidget *widget)
{
    QWidget *holder = widget->parentWidget();
    int index = -1;
    // Inserted just after the check box in whichever box layout holds it; otherwise the note stays
    // where its parent puts it. In both cases its button follows the check box in tab order.
    if (QBoxLayout *layout = layoutHolding(holder ? holder->layout() : nullptr, widget, &index))
        layout->insertWidget(index + 1, this);
    QWidget::setTabOrder(widget, m_button);
}

void PasswordStorageNote::keptInKeyring()
{
    const QString name = m_store ? m_store->keyringName() : QString();
    say(name.isEmpty() ? tr("The password is kept in the desktop's keychain.")
                       : tr("The password is kept in the keyring “%1”.").arg(name),
        false);
}

void PasswordStorageNote::keptInFile()
{
    say(tr("No keychain answered: the password is kept in the settings file, not encrypted. Anyone who can read "
           "your files can read it."),
        true);
    m_text->setToolTip(ClientSettings().fileName());
}

void PasswordStorageNote::waiting(PasswordStore::Operation operation, KeyringProbe::State state, const QString &name)
{
    // Deferred removals change nothing the user needs to see.
    if (operation == PasswordStore::Remove)
        return;
    const QString keyring = name.isEmpty() ? tr("the desktop's keyring") : tr("the keyring “%1”").arg(name);
    const bool locked = state == KeyringProbe::Locked;
    // A deferred read offers only unlocking, whether the keyring is locked or in another asking
    // state.
    if (operation == PasswordStore::Read) {
        say(tr("The remembered password is in %1, which is locked.").arg(keyring), false, tr("&Unlock"));
        return;
    }
    const QString action = locked ? tr("&Unlock and save") : tr("&Set up a keyring");
    // An earlier run may have left it in the file, where it stays until a keyring takes it.
    if (!ClientSettings().password().isEmpty()) {
        say(locked ? tr("The password is still kept in the settings file, not encrypted: %1 is locked.").arg(keyring)
                   : tr("The password is still kept in the settings file, not encrypted: this desktop has no keyring "
                        "set up."),
            true, action);
        m_text->setToolTip(ClientSettings().fileName());
        return;
    }
    say(locked ? tr("Not remembered yet: %1 is locked.").arg(keyring)
               : tr("Not remembered yet: this desktop has no keyring set up."),
        false, action);
}

void PasswordStorageNote::say(const QString &text, bool warning, const QString &action)
{
    m_text->setText(text);
    m_text->setToolTip(QString());
    const QStyle::StandardPixmap icon = warning ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation;
    // The icon is as tall as one line of the note's text.
    const int size = m_text->fontMetrics().height();
    m_icon->setPixmap(style()->standardIcon(icon).pixmap(size, size));
    m_button->setText(action);
    m_button->setVisible(!action.isEmpty());
    updateVisibility();
}

void PasswordStorageNote::updateVisibility()
{
    // Needs all three: ticked, not hidden, and some text already said.
    setVisible(m_remember->isChecked() && !m_remember->isHidden() && !m_text->text().isEmpty());
}
