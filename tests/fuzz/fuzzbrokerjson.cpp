// Fuzz entry for the readers of the broker's JSON answers: the input is one answer body. The
// readers must never crash, must call a document of the wrong shape an error and any list of
// objects a list (whatever the types of its fields), must keep a known state for every machine,
// and must take a refused answer's body for no error.
#include "broker/brokerdecoders.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

bool isListOfObjects(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return false;
    const QJsonArray array = document.array();
    for (const QJsonValue &element : array) {
        if (!element.isObject())
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzzbrokerjson";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *application = [] {
        // Messages are still built by the code under test, then dropped.
        qInstallMessageHandler(quiet);
        return new QCoreApplication(argc, argv);
    }();
    Q_UNUSED(application)
    const QByteArray body(reinterpret_cast<const char *>(data), int(size));

    const auto list = BrokerDecoders::decodeVmList(body);
    if (list.ok() != isListOfObjects(body))
        abort();
    if (!list.ok() && (!list.value.isEmpty() || list.present))
        abort();
    if (list.ok() && list.value.size() != QJsonDocument::fromJson(body).array().size())
        abort();
    for (const ZELClient::VMInfo &info : list.value) {
        if (info.state < 0 || info.state > 2)
            abort();
    }

    // Only an accepted answer has to have the right shape.
    for (const bool accepted : {false, true}) {
        const auto info = BrokerDecoders::decodeUserAuthInfo(body, accepted);
        const auto token = BrokerDecoders::decodeAuthToken(body, accepted);
        if (!accepted && (!info.ok() || !token.ok()))
            abort();
        if ((!info.ok() && info.present) || (!token.ok() && token.present))
            abort();
        // A refused answer holds a record exactly when it is a JSON object.
        if (!accepted && (info.present != QJsonDocument::fromJson(body).isObject() || token.present != info.present))
            abort();
    }

    const QString pong = BrokerDecoders::decodePing(body);
    if (pong != pong.trimmed())
        abort();
    return 0;
}
