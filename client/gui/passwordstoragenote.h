#pragma once

#include "keyringprobe.h"
#include "passwordstore.h"

#include <QPointer>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

/*
 * The line under "Remember password" that says where the password is kept: in which keyring, or
 * in the settings file without encryption (with a warning), or not yet, because the keyring is
 * locked or not set up. Then its button lets the user open the keyring's question at a moment of
 * their choosing, never in the middle of a login. Shown only while "Remember password" is ticked
 * and there is something to say. It places itself right below the check box.
 */
class PasswordStorageNote : public QWidget
{
    Q_OBJECT
public:
    PasswordStorageNote(PasswordStore *store, QCheckBox *remember, QWidget *parent = nullptr);

    QString text() const;
    // The button that runs the waiting keyring operation (hidden when nothing waits).
    QPushButton *actionButton() const { return m_button; }

private:
    void keptInKeyring();
    void keptInFile();
    void waiting(PasswordStore::Operation operation, KeyringProbe::State state, const QString &name);
    void say(const QString &text, bool warning, const QString &action = QString());
    void updateVisibility();
    void placeBelow(QWidget *widget);

    QPointer<PasswordStore> m_store;
    QCheckBox *m_remember;
    QLabel *m_icon;
    QLabel *m_text;
    QPushButton *m_button;
};
