#pragma once

// Small pieces of the machine's side that the demo machine and the tests standing in for a
// machine both use. Header-only and Qt-only, so that tests need not link the demo broker.

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <QtEndian>

/*
 * A display number nobody uses: the system picks a free TCP port and the display is the one that
 * port belongs to (6000 + N), so that brokers and tests side by side never draw the same number
 * from a fixed range. No socket or lock file may exist for it either. The port is free again when
 * this returns; a server that loses it to someone else ends, and the next attempt takes another
 * number. -1 when no number was found.
 */
inline int freeDisplayNumber()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::Any, 0))
            return -1;
        const int n = int(probe.serverPort()) - 6000;
        if (n <= 0 || QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))
            || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            continue;
        return n;
    }
    return -1;
}

// A WAV file around 16-bit little-endian mono PCM samples at `rate` per second.
inline QByteArray monoWav(const QByteArray &samples, int rate)
{
    QByteArray wav("RIFF");
    auto u32 = [&wav](quint32 v) {
        const quint32 le = qToLittleEndian(v);
        wav.append(reinterpret_cast<const char *>(&le), 4);
    };
    auto u16 = [&wav](quint16 v) {
        const quint16 le = qToLittleEndian(v);
        wav.append(reinterpret_cast<const char *>(&le), 2);
    };
    u32(quint32(36 + samples.size()));
    wav += "WAVEfmt ";
    u32(16);
    u16(1); // PCM
    u16(1); // mono
    u32(quint32(rate));
    u32(quint32(rate * 2));
    u16(2);
    u16(16);
    wav += "data";
    u32(quint32(samples.size()));
    return wav + samples;
}
