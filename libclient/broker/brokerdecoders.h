#pragma once

#include "broker/zelclient.h"
#include "zelclient_export.h"

#include <QByteArray>
#include <QList>
#include <QString>

/*
 * The readers of the broker's JSON answers, as plain functions over the answer's bytes: no
 * socket, no event loop, no object. Each returns the record it read or the text that tells why
 * the answer cannot be used (the same text the client reports as a protocol error). A document
 * of the wrong shape is an error; a field of the wrong type inside an element takes that field's
 * default, with "blocked" read as the truth of a number where a broker sends 0 or 1.
 */
template<typename T>
struct BrokerDecoded
{
    T value;
    // False when the answer holds no record at all (not a JSON object where one was expected);
    // such an answer is no error either.
    bool present = false;
    // Why the answer cannot be used; empty when it can.
    QString error;

    bool ok() const { return error.isEmpty(); }
};

class ZELCLIENT_EXPORT BrokerDecoders
{
public:
    // The machine or application list; an error unless the answer is a JSON array of objects.
    static BrokerDecoded<QList<ZELClient::VMInfo>> decodeVmList(const QByteArray &body);
    // The user information of an authentication answer. `accepted` tells whether the broker
    // accepted the request (status 200): only then must "login" be a string.
    static BrokerDecoded<ZELClient::UserAuthInfo> decodeUserAuthInfo(const QByteArray &body, bool accepted);
    // The token of a token answer, with the same rule for `accepted`.
    static BrokerDecoded<ZELClient::AuthToken> decodeAuthToken(const QByteArray &body, bool accepted);
    // The text of a ping answer: what the broker said, without surrounding white space.
    static QString decodePing(const QByteArray &body);
};
