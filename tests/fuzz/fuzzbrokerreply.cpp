// Fuzz entry for the parser of broker answers: the input is one answer as the broker could send
// it, cut into reads as a network could deliver it. The parser must never crash, read past what
// it may, report finished() more than once, or keep more body than its limit; its log text of
// the answer must stay on one line.
#include "broker/zelnetworkreply.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QNetworkRequest>
#include <QUrl>

#include <cstdint>
#include <cstdlib>

namespace {

// A connected byte stream that hands out the input one read at a time.
class ScriptedDevice : public QIODevice
{
public:
    explicit ScriptedDevice(const QByteArray &data)
        : m_data(data)
    {
        open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_released - m_position; }
    bool canReadLine() const override
    {
        const int lineEnd = m_data.indexOf('\n', int(m_position));
        return lineEnd >= 0 && lineEnd < m_released;
    }
    bool exhausted() const { return m_released >= m_data.size(); }
    qint64 unread() const { return m_data.size() - m_position; }

    // Makes the next `count` bytes readable and tells the reader.
    void release(int count)
    {
        m_released = qMin(m_data.size(), m_released + count);
        emit readyRead();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, bytesAvailable());
        memcpy(data, m_data.constData() + m_position, size_t(count));
        m_position += count;
        return count;
    }
    qint64 writeData(const char *, qint64 size) override { return size; }

private:
    QByteArray m_data;
    int m_released = 0;
    qint64 m_position = 0;
};

void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzzbrokerreply";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *application = [] {
        // Messages are still built by the code under test, then dropped; a disabled category
        // would skip building them and hide faults in the log text.
        qInstallMessageHandler(quiet);
        return new QCoreApplication(argc, argv);
    }();
    Q_UNUSED(application)
    if (size < 2)
        return 0;

    // The first byte chooses the cut into reads, the upgrade request and a small body limit.
    const int flags = data[0];
    const int chunk = 1 + (flags & 0x1f);
    const bool askUpgrade = flags & 0x20;
    const qint64 bodyLimit = (flags & 0x40) ? 64 : ZELNetworkReply::defaultMaximumBodySize;
    const QByteArray answer(reinterpret_cast<const char *>(data + 1), int(size - 1));

    // The log form of outside text never holds a line end or other control character.
    const QString logged = ZELNetworkReply::loggable(answer, 256);
    for (const QChar c : logged) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.unicode() == 0x2028 || c.unicode() == 0x2029)
            abort();
    }

    ScriptedDevice device(answer);
    QNetworkRequest request(QUrl(QStringLiteral("https://localhost/zel/list_of_vm")));
    if (askUpgrade)
        request.setRawHeader("Upgrade", "ZEL/1.0");
    ZELNetworkReply reply(nullptr, request, QNetworkAccessManager::GetOperation, nullptr, device);
    reply.setMaximumBodySize(bodyLimit);
    int finished = 0;
    QObject::connect(&reply, &QNetworkReply::finished, [&finished] { ++finished; });
    while (!device.exhausted())
        device.release(chunk);
    emit device.readChannelFinished();

    if (finished > 1)
        abort();
    switch (reply.state()) {
    case ZELNetworkReply::Idle:
        if (finished == 1 && reply.readAll().size() > bodyLimit)
            abort();
        break;
    case ZELNetworkReply::Switched:
        if (!askUpgrade || finished != 1)
            abort();
        break;
    case ZELNetworkReply::Error:
        if (reply.failure() == ZELNetworkReply::NoFailure)
            abort();
        break;
    default:
        // Still waiting for more of an answer: nothing may have been reported.
        if (finished != 0)
            abort();
        break;
    }
    return 0;
}
