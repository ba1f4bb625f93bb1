#pragma once

#include "backends/zelbackend.h"
#include "zelclient_export.h"

/*
 * The backend for virtual machines that speak NX. It runs the local nxproxy in server mode: the
 * proxy draws into the local X server and reaches the machine through the backend's loopback
 * listener, which is joined to the tunnel. nxproxy's report lines become the backend's signals
 * (forwarded and listening channels, the established X connection, the session's end), and its
 * exit or failure ends the session with failed() when it was a failure, then finished() and
 * processExited(). stop() also ends the tunnel and stops the X server launcher.
 *
 * Without a parameter set when nxproxy starts, the backend creates one with the defaults (its
 * child) and reads that.
 */
class ZELCLIENT_EXPORT ZELNXBackend : public ZELBackend
{
    Q_OBJECT
public:
    explicit ZELNXBackend(QObject *parent = nullptr);

    ZELConnectionParameters *getParameters() const;

    QString nxproxyBinary();
    void setNxproxyBinary(const QString &path);

public slots:
    void stop() override;

protected:
    QStringList programArguments() override;
    QString listenerAddress(quint16 port) const override;
    void adjustEnvironment(QProcessEnvironment &environment) override;
};
