/*
 * Turns the broker's JSON answer bodies into the client's records. Each function fills a
 * BrokerDecoded, whose error is set only when the answer cannot be used. decodeVmList logs the
 * body and up to twenty states. It rejects anything but an array of objects and reads each field
 * leniently, with a warning. The user and token readers treat a non-object body as absent. They
 * check field types only when the answer was accepted. The functions share no state.
 */
#include "broker/brokerdecoders.h"

#include "broker/zelnetworkreply.h"
#include "zellogging.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A key that is absent or null counts as missing; the caller's default applies.
bool isMissing(const QJsonValue &value)
{
    return value.isUndefined() || value.isNull();
}

// True only for a number with no fraction that toInt() gives back unchanged: 3.0 passes, 3.5 fails
// because double(toInt()) differs from it; strings and booleans never pass.
bool isInteger(const QJsonValue &value)
{
    return value.isDouble() && value.toDouble() == double(value.toInt());
}

} // namespace

BrokerDecoded<QList<ZELClient::VMInfo>> BrokerDecoders::decodeVmList(const QByteArray &body)
{
    BrokerDecoded<QList<ZELClient::VMInfo>> result;
    qCInfo(lcBroker).noquote() << "JSON: " + ZELNetworkReply::loggable(body);
    const QString prefix = QStringLiteral("Failed to parse VM list: ");
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // A body that is not JSON leaves value empty and present false; ok() is false because
        // error is set.
        result.error = prefix + parseError.errorString();
        return result;
    }
    // A list of another shape is no list of machines: showing it as empty would hide the fault.
    if (!document.isArray()) {
        result.error = prefix + QStringLiteral("the answer is not a JSON array");
        return result;
    }
    // Only the first states are logged: a list may be very long.
    constexpr int loggedStates = 20;
    const QJsonArray array = document.array();
    // The first element that is not an object ends the whole decode.
    for (int i = 0; i < array.size(); ++i) {
        const QJsonValue element = array.at(i);
        if (!element.isObject()) {
            result.error = prefix + QStringLiteral("element %1 is not a JSON object").arg(i);
            // Elements already read are dropped so that a failure never returns part of the list:
            // for [{…}, 5] the error names element 1 and value is empty.
            result.value.clear();
            return result;
        }
        const QJsonObject object = element.toObject();
        const QJsonValue state = object.value(QStringLiteral("state"));
        // With 25 elements, states 0 to 19 are logged one by one, then at i == 20 a single line
        // reports the remaining 25 - 20 = 5 entries.
        if (i < loggedStates)
            qCInfo(lcBroker).noquote() << "State: " + ZELNetworkReply::loggable(state.toString().toUtf8(), 256);
        else if (i == loggedStates)
            qCInfo(lcBroker) << "States of the remaining" << array.size() - i << "entries not logged";
        ZELClient::VMInfo info;
        const QJsonValue blocked = object.value(QStringLiteral("blocked"));
        const QJsonValue id = object.value(QStringLiteral("id"));
        const QJsonValue name = object.value(QStringLiteral("name"));
        const QJsonValue protocol = object.value(QStringLiteral("protocol"));
        // A field of the wrong type takes its default; brokers send "blocked" as 0 or 1 as well.
        if (!isMissing(blocked) && !blocked.isBool() && !blocked.isDouble())
            qCWarning(lcBroker) << "List element" << i << "has a \"blocked\" that is neither true, false nor a number";
        if (!isMissing(id) && !isInteger(id))
            qCWarning(lcBroker) << "List element" << i << "has an \"id\" that is not an integer; read as 0";
        // A number is true unless it is 0 (1 and 2 both give true); a boolean is taken as it is; a
        // string or a missing key gives false.
        info.blocked = blocked.isDouble() ? blocked.toDouble() != 0 : blocked.toBool();
        // An id of 7 gives 7; "7" as a string or 7.5 gives 0.
        info.id = isInteger(id) ? id.toInt() : 0;
        info.name = name.toString();
        // A protocol that is absent or not a string reads as "nx".
        info.protocol = protocol.isString() ? protocol.toString() : QStringLiteral("nx");
        const QString stateText = state.toString();
        // Anything the broker calls neither starting nor running is shown as stopped.
        info.state = stateText == QLatin1String("starting") ? 1 : stateText == QLatin1String("running") ? 2 : 0;
        result.value.append(info);
    }
    // An empty array still counts as present: no error and an empty list.
    result.present = true;
    return result;
}

BrokerDecoded<ZELClient::UserAuthInfo> BrokerDecoders::decodeUserAuthInfo(const QByteArray &body, bool accepted)
{
    BrokerDecoded<ZELClient::UserAuthInfo> result;
    // Unlike the machine list, a body that is not an object (invalid JSON included) gives no
    // error, only present false.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return result;
    // A refusal is told by its status; only an accepted answer must have the right shape.
    const QJsonValue login = document.object().value(QStringLiteral("login"));
    // When the broker refused, a "login" of any other type is read through toString(), which gives
    // an empty string.
    if (accepted && !login.isString()) {
        result.error = QStringLiteral("Failed to parse the user information: \"login\" is not a string");
        return result;
    }
    result.value.login = login.toString();
    result.present = true;
    return result;
}

BrokerDecoded<ZELClient::AuthToken> BrokerDecoders::decodeAuthToken(const QByteArray &body, bool accepted)
{
    BrokerDecoded<ZELClient::AuthToken> result;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return result;
    const QJsonValue text = document.object().value(QStringLiteral("auth_token"));
    const QJsonValue id = document.object().value(QStringLiteral("auth_params_id"));
    const QString prefix = QStringLiteral("Failed to parse the token: ");
    // The type checks apply only to accepted answers, as in decodeUserAuthInfo.
    if (accepted && !text.isString()) {
        result.error = prefix + QStringLiteral("\"auth_token\" is not a string");
        return result;
    }
    // A missing "auth_params_id" is allowed; a present one such as 5.5 is an error.
    if (accepted && !isMissing(id) && !isInteger(id)) {
        result.error = prefix + QStringLiteral("\"auth_params_id\" is not an integer");
        return result;
    }
    result.value.authToken = text.toString();
    // A missing id reads as 0.
    result.value.authParamsId = id.toInt();
    result.present = true;
    return result;
}

QString BrokerDecoders::decodePing(const QByteArray &body)
{
    // The body is not parsed as JSON: "  pong\n" gives "pong".
    return QString::fromUtf8(body).trimmed();
}
