#pragma once

#include <QObject>
#include <QString>

/*
 * Asks the desktop's Secret Service, without causing any prompt, whether a password could be
 * stored or read right now: is there a service, a default keyring, and is it unlocked? Writing to
 * a locked keyring, or to none, makes the keyring ask the user (unlock it, or choose a password
 * for a new one); the caller uses the answer to keep such questions out of the middle of a login.
 * start() returns at once; finished() reports once per start.
 * askUser() then puts the keyring's own question when the user wants it: unlock the default
 * keyring, or create one; userAnswered() reports whether the keyring is ready afterwards.
 */
class KeyringProbe : public QObject
{
    Q_OBJECT
public:
    enum State {
        Ready, // a default keyring exists and is unlocked
        Locked, // the default keyring is locked: using it asks for its password
        NotSetUp, // the service runs but has no default keyring: using it asks to create one
        Absent // no Secret Service answered (other keychains may still answer)
    };
    Q_ENUM(State)

    explicit KeyringProbe(QObject *parent = nullptr);

    void start();
    // Locked asks to unlock the keyring at `path`, NotSetUp to create one.
    void askUser(State state, const QString &path);
    // The default keyring's object path, once finished() found one.
    QString keyringPath() const { return m_path; }

    // How long the service may take to answer (it may be started on demand).
    static constexpr int timeoutMs = 5000;

signals:
    // keyringName is the default keyring's label, when it has one.
    void finished(KeyringProbe::State state, const QString &keyringName);
    void userAnswered(bool ready);

private:
    void readCollection(const QString &path);
    void finish(State state, const QString &keyringName = QString());
    // Runs the Secret Service's prompt at `path` ("/" when none is needed).
    void prompt(const QString &path, bool readyWithoutPrompt);

    QString m_path;
};
