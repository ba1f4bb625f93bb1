#pragma once

// What the broker client tests share: a TLS test broker, a parameter set pointing at it and a
// client whose signals are recorded in order. QSettings fixes its paths on first use, so the
// tests keep one TempHome for the whole process instead of one per fixture.

#include "broker/zelclient.h"
#include "parameters/zelconnectionparameters.h"
#include "temphome.h"
#include "testbroker.h"

#include <QSignalSpy>
#include <QSslSocket>
#include <QStringList>
#include <QTest>

#include <memory>

struct BrokerFixture
{
    TestBroker broker;
    ZELConnectionParameters parameters;
    std::unique_ptr<ZELClient> client;
    QStringList events; // signal names in emission order, errors with their code and text
    bool acceptCertificate = true;

    bool start()
    {
        if (!broker.listen())
            return false;
        parameters.setHost(QStringLiteral("localhost"));
        parameters.setPort(broker.port());
        client = std::make_unique<ZELClient>();
        client->setParameters(&parameters);
        ZELClient *c = client.get();
        QObject::connect(
            c, &ZELClient::sslErrors, c,
            [this](QList<QSslError>, QList<QSslCertificate>, bool &go) {
                events << QStringLiteral("sslErrors");
                go = acceptCertificate;
            },
            Qt::DirectConnection);
        QObject::connect(c, &ZELClient::connectionEstablished, c,
                         [this] { events << QStringLiteral("connectionEstablished"); });
        QObject::connect(c, &ZELClient::connectionError, c, [this](ZELClient::ConnectionError e, const QString &t) {
            events << QStringLiteral("connectionError %1 %2").arg(int(e)).arg(t);
        });
        QObject::connect(c, &ZELClient::connectionTerminated, c,
                         [this] { events << QStringLiteral("connectionTerminated"); });
        QObject::connect(c, &ZELClient::vmListReceived, c, [this](const QList<ZELClient::VMInfo> &l) {
            events << QStringLiteral("vmListReceived %1").arg(l.size());
        });
        QObject::connect(c, &ZELClient::userAuthInfoReceived, c, [this](const ZELClient::UserAuthInfo &i) {
            events << QStringLiteral("userAuthInfoReceived ") + i.login;
        });
        QObject::connect(c, &ZELClient::authTokenReceived, c, [this](const ZELClient::AuthToken &t) {
            events << QStringLiteral("authTokenReceived %1 %2").arg(t.authToken).arg(t.authParamsId);
        });
        QObject::connect(c, &ZELClient::finished, c, [this] { events << QStringLiteral("finished"); });
        QObject::connect(c, &ZELClient::vmPoweredDown, c,
                         [this](int id) { events << QStringLiteral("vmPoweredDown %1").arg(id); });
        QObject::connect(c, &ZELClient::vmConnected, c,
                         [this](int id) { events << QStringLiteral("vmConnected %1").arg(id); });
        QObject::connect(c, &ZELClient::pingReplyReceived, c, [this](const QString &r) {
            events << (r.isNull() ? QStringLiteral("pingReplyReceived null")
                                  : QStringLiteral("pingReplyReceived ") + r);
        });
        QObject::connect(c, &ZELClient::socketError, c, [this](QAbstractSocket::SocketError e) {
            events << QStringLiteral("socketError %1").arg(int(e));
        });
        return true;
    }

    // The first header of every request to the test broker.
    QByteArray hostLine() const { return "Host: localhost:" + QByteArray::number(broker.port()) + '\n'; }

    // Connects and waits for the encrypted connection.
    bool connectClient()
    {
        QSignalSpy established(client.get(), &ZELClient::connectionEstablished);
        client->connectToZEL();
        return established.count() > 0 || established.wait(30000);
    }

    bool waitFor(const QString &event)
    {
        return QTest::qWaitFor([&] { return events.contains(event); }, 30000);
    }
};
