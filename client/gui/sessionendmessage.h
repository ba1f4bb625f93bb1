#pragma once

#include "broker/zelclient.h"
#include "session/zelsession.h"

#include <QCoreApplication>
#include <QString>

/*
 * What the window tells the user when a session ends: a plain sentence, and the technical reason
 * (a display program's exit, the socket's error) in a details part. Ends the user chose or that
 * desktops normally have say nothing.
 */
class SessionEndMessage
{
    Q_DECLARE_TR_FUNCTIONS(SessionEndMessage)
public:
    // What is known of the end.
    struct Facts
    {
        ZELSession::Outcome outcome = ZELSession::NoOutcome;
        ZELClient::ConnectionError error = ZELClient::NoError;
        QString errorText;
        bool desktopWasUp = false;
        // A machine had been chosen and asked for.
        bool machineRequested = false;
        int httpStatus = -1;
        QString host;
        int port = 8443;
        QString machineName;
    };

    static SessionEndMessage describe(const Facts &facts);

    bool isEmpty() const { return text.isEmpty(); }

    QString text;
    QString details;
};
