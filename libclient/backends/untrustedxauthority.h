#pragma once

#include "zelclient_export.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <memory>

class QTemporaryDir;

/*
 * An untrusted authorization for one X display, as the X SECURITY extension grants it: a client
 * that presents its cookie may draw its own windows but cannot read other clients' windows,
 * send them events or use XTEST. generate() runs "xauth generate ... untrusted" into an
 * authority file in a private (0700) directory and returns at once; ready() or failed() follows.
 * The directory is removed by clear() and on destruction.
 */
class ZELCLIENT_EXPORT UntrustedXAuthority : public QObject
{
    Q_OBJECT
public:
    explicit UntrustedXAuthority(QObject *parent = nullptr);
    ~UntrustedXAuthority() override;

    // The xauth program, found on the search path at construction.
    QString xauthBinary() const;
    void setXauthBinary(const QString &path);

    // Asks the server of "display" for an untrusted cookie. The user's own authority (XAUTHORITY)
    // lets xauth in.
    void generate(const QString &display);
    // Ends a generation in flight and removes the private directory.
    void clear();

    bool isReady() const;
    // The authority file holding only the untrusted cookie; empty until ready().
    QString file() const;
    // The untrusted MIT-MAGIC-COOKIE-1 data; empty until ready().
    QByteArray cookie() const;

    // The data of the first MIT-MAGIC-COOKIE-1 entry of an authority file's contents; empty when
    // there is none.
    static QByteArray magicCookie(const QByteArray &authority);

signals:
    void ready();
    void failed(const QString &error);

private:
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void processError(QProcess::ProcessError error);
    void fail(const QString &error);

    QString m_xauth;
    QString m_display;
    // One per generation: a process cleared before its end is left to end on its own.
    QProcess *m_process = nullptr;
    QTimer m_timeout;
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_cookie;
    bool m_ready = false;
};
