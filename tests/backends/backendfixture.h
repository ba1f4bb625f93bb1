#pragma once

#include "backends/zelbackend.h"

#include <QFile>
#include <QHostAddress>
#include <QObject>
#include <QRandomGenerator>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

// A display number that no X server uses and whose TCP port is free.
inline int freeDisplayNumber()
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int n = 300 + int(QRandomGenerator::global()->bounded(600));
        if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))
            || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            continue;
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, quint16(6000 + n)))
            return n;
    }
    return -1;
}

// Path of a fixture program of the backend tests.
inline QString fixtureProgram(const QString &name)
{
    return QStringLiteral(ZEL_SOURCE_DIR "/tests/backends/fixtures/") + name;
}

// A file's lines without the final newline; an empty list when it cannot be read.
inline QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(file.readAll());
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

/*
 * Something that answers on an X display's TCP port, so the launcher sees a server there: a
 * listener on a system-chosen loopback port, which is display "port - 6000".
 */
struct FakeXDisplay
{
    QTcpServer server;

    bool open() { return server.listen(QHostAddress::LocalHost, 0) && server.serverPort() > 6000; }
    int number() const { return server.serverPort() - 6000; }
    QString name() const { return QStringLiteral("127.0.0.1:%1").arg(number()); }
};

// Records a backend's signals in order, as short texts.
class SignalLog : public QObject
{
public:
    QStringList events;

    explicit SignalLog(ZELBackend *backend)
    {
        connect(backend, &ZELBackend::started, this, [this] { events << QStringLiteral("started"); });
        connect(backend, &ZELBackend::connectionEstablished, this,
                [this] { events << QStringLiteral("connectionEstablished"); });
        connect(backend, &ZELBackend::connectionTerminated, this,
                [this] { events << QStringLiteral("connectionTerminated"); });
        connect(backend, &ZELBackend::failed, this, [this](ZELBackend::BackendError error, const QString &text) {
            events << QStringLiteral("failed %1 %2").arg(int(error)).arg(text);
        });
        connect(backend, &ZELBackend::finished, this, [this] { events << QStringLiteral("finished"); });
        connect(backend, &ZELBackend::processExited, this, [this] { events << QStringLiteral("processExited"); });
    }

    bool has(const QString &event) const { return events.contains(event); }
};
