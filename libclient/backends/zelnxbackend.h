#pragma once

#include "backends/untrustedxauthority.h"
#include "backends/untrustedxrelay.h"
#include "backends/zelbackend.h"
#include "zelclient_export.h"

/*
 * The backend for virtual machines that speak NX. It runs the local nxproxy in server mode: the
 * proxy draws into the local X server and reaches the machine through the backend's loopback
 * listener, which is joined to the tunnel. nxproxy's report lines become the backend's signals
 * (forwarded and listening channels, the established X connection, the session's end), and its
 * exit or failure ends the session with failed() when it was a failure, then finished() and
 * processExited(). nxproxy ends with status 0 even when the session failed (it could not
 * negotiate with the machine, or lost it): an exit after it reported errors is a failure whose
 * description carries them. stop() also ends the tunnel and stops the X server launcher. The
 * start-up banner is logged as one line.
 *
 * The machine's X clients reach the local display only as untrusted clients (X SECURITY
 * extension): before nxproxy starts, the backend obtains an untrusted cookie for the display in a
 * private directory and points nxproxy at a relay that presents that cookie for every X
 * connection. A display that cannot give untrusted access fails the connection unless the
 * program allows trusted access (its setting "Sharing/allow_trusted_x", passed on through
 * setAllowTrustedX()).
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

    QString protocolName() const override;

    // The untrusted authorization of the running session.
    const UntrustedXAuthority &untrustedAuthority() const;
    // The xauth program that asks the display for it.
    void setXauthBinary(const QString &path);

    // Whether the machine may draw as a trusted client where the display offers no untrusted
    // access. A choice of the local user for every session of the process, off by default.
    static void setAllowTrustedX(bool allow);
    static bool allowTrustedX();

public slots:
    void stop() override;

protected slots:
    void XServerReady() override;

protected:
    QStringList programArguments() override;
    QString listenerAddress(quint16 port) const override;
    void adjustEnvironment(QProcessEnvironment &environment) override;
    void programLaunched() override;
    void parseReportLine(const QString &line) override;
    bool exitIsFailure(int exitCode, QProcess::ExitStatus exitStatus) const override;
    QString failureDescription(int exitCode) const override;
    void logErrorLine(const QString &line) override;
    void programEnded() override;

private:
    void untrustedAuthorityReady();
    void untrustedAuthorityFailed(const QString &error);

    // Logs the start-up banner collected so far as one line.
    void flushBanner();

    // What nxproxy reported as errors ("Error: ..."), the first few, in order.
    QStringList m_errors;
    // The copyright banner nxproxy prints when it starts, until its first report line.
    QStringList m_banner;
    bool m_bannerOpen = false;

    UntrustedXAuthority m_authority;
    UntrustedXRelay m_relay;
};
