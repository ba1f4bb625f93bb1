/*
 * Answers whether the Secret Service holds a usable default keyring, using two asynchronous D-Bus
 * calls. The first, ReadAlias("default"), gives the collection path. The second, Properties.GetAll
 * on that collection, gives Locked and Label. Every branch ends in finish(), which emits
 * finished(). askUser() then sends Unlock or CreateCollection and passes any prompt path it gets
 * back to prompt(), which ends in userAnswered(). Each pending call has a watcher parented to the
 * probe and deleted after its reply, and m_path keeps the path found by start() for keyringPath().
 */
#include "keyringprobe.h"

#include "clientlogging.h"
#include "secretpromptinterface.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace {

const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");

} // namespace

KeyringProbe::KeyringProbe(QObject *parent)
    : QObject(parent)
{ }

void KeyringProbe::start()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qCInfo(lcGui).noquote() << "No session bus, so no keyring:" << bus.lastError().message();
        // Queued, so finished() is never emitted from inside start(); a receiver connected right
        // after start() still gets it.
        QMetaObject::invokeMethod(
            this, [this] { finish(Absent); }, Qt::QueuedConnection);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kServicePath, kServiceInterface, QStringLiteral("ReadAlias"));
    call << QStringLiteral("default");
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs), this);
    // The watcher is a child of the probe, so a probe destroyed first takes its watchers and their
    // callbacks with it.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
        if (reply.isError()) {
            qCInfo(lcGui).noquote() << "No Secret Service answered:" << reply.error().message();
            finish(Absent);
            return;
        }
        const QString path = reply.value().path();
        // The service answers "/" when no collection holds the alias.
        if (path.isEmpty() || path == QLatin1String("/")) {
            finish(NotSetUp);
            return;
        }
        // Kept so that keyringPath() can give askUser() the path to unlock.
        m_path = path;
        readCollection(path);
    });
}

void KeyringProbe::readCollection(const QString &path)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
    call << kCollectionInterface;
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<QVariantMap> reply = *watcher;
        if (reply.isError()) {
            qCInfo(lcGui).noquote() << "The default keyring did not answer:" << reply.error().message();
            finish(Absent);
            return;
        }
        const QVariantMap properties = reply.value();
        const QString label = properties.value(QStringLiteral("Label")).toString();
        // A missing Locked property reads as false, which counts as Ready; a missing Label gives
        // an empty name.
        finish(properties.value(QStringLiteral("Locked")).toBool() ? Locked : Ready, label);
    });
}

void KeyringProbe::finish(State state, const QString &keyringName)
{
    qCDebug(lcGui) << "Keyring:" << state << keyringName;
    emit finished(state, keyringName);
}

void KeyringProbe::askUser(State state, const QString &path)
{
    QDBusMessage call;
    // Locked without a path falls through to creating a collection.
    if (state == Locked && !path.isEmpty()) {
        call = QDBusMessage::createMethodCall(kService, kServicePath, kServiceInterface, QStringLiteral("Unlock"));
        call << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(path)});
    } else {
        call = QDBusMessage::createMethodCall(kService, kServicePath, kServiceInterface,
                                              QStringLiteral("CreateCollection"));
        // CreateCollection takes the properties and the alias, so the new collection becomes the
        // default one.
        call << QVariantMap{{QStringLiteral("org.freedesktop.Secret.Collection.Label"), tr("Default keyring")}}
             << QStringLiteral("default");
    }
    // The user answers the keyring's question at their pace.
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, -1), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, state] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        // An error reply, including a refusal, reports not ready.
        if (reply.type() != QDBusMessage::ReplyMessage) {
            qCInfo(lcGui).noquote() << "The keyring refused:" << reply.errorMessage();
            emit userAnswered(false);
            return;
        }
        const QVariantList values = reply.arguments();
        // Unlock answers (unlocked objects, prompt), CreateCollection (collection, prompt).
        bool done = false;
        // Unlock returns the objects it unlocked without a prompt, so a non-empty list means the
        // keyring is already open. CreateCollection returns "/" when the collection only comes
        // after a prompt.
        if (state == Locked)
            done = !qdbus_cast<QList<QDBusObjectPath>>(values.value(0)).isEmpty();
        else
            done = values.value(0).value<QDBusObjectPath>().path() != QLatin1String("/");
        prompt(values.value(1).value<QDBusObjectPath>().path(), done);
    });
}

void KeyringProbe::prompt(const QString &path, bool readyWithoutPrompt)
{
    // No prompt to run: the reply alone decides, for example Unlock returning the path with a
    // prompt of "/" gives true.
    if (path.isEmpty() || path == QLatin1String("/")) {
        emit userAnswered(readyWithoutPrompt);
        return;
    }
    auto *question = new OrgFreedesktopSecretPromptInterface(kService, path, QDBusConnection::sessionBus(), this);
    // Completed reports the user's answer, and userAnswered() is emitted there, once per prompt.
    connect(question, &OrgFreedesktopSecretPromptInterface::Completed, this,
            [this, question](bool dismissed, const QDBusVariant &) {
                question->deleteLater();
                qCInfo(lcGui) << "The keyring's question was" << (dismissed ? "dismissed" : "answered");
                emit userAnswered(!dismissed);
            });
    // A successful Prompt call only starts the question; the answer arrives later through
    // Completed.
    auto *watcher = new QDBusPendingCallWatcher(question->Prompt(QString()), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, question] {
        watcher->deleteLater();
        // When the call fails, no answer is awaited any more: the prompt object is released and
        // the keyring counts as not ready.
        if (watcher->isError()) {
            qCInfo(lcGui).noquote() << "The keyring could not ask:" << watcher->error().message();
            question->deleteLater();
            emit userAnswered(false);
        }
    });
}
