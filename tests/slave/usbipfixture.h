#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <unistd.h>

/*
 * A small sysfs tree as the USB/IP export sees it: one device (bus id given) bound to the
 * "usb" driver, the usbip-host driver's directory with its files, and the per-device files the
 * driver offers (status "1", bus 3, device 7, high speed). Files start empty unless said.
 */
class UsbipFixture
{
public:
    explicit UsbipFixture(const QString &busId = QStringLiteral("3-6.1.3.1"))
        : m_busId(busId)
    {
        const QString r = root();
        QDir().mkpath(r + QStringLiteral("/bus/usb/devices/") + busId);
        QDir().mkpath(r + QStringLiteral("/bus/usb/drivers/usb"));
        QDir().mkpath(host() + QLatin1Char('/') + busId);
        for (const QString &f :
             {QStringLiteral("/bus/usb/drivers/usb/bind"), QStringLiteral("/bus/usb/drivers/usb/unbind")})
            write(r + f, "");
        for (const char *f : {"bind", "unbind", "match_busid"})
            write(host() + QLatin1Char('/') + QLatin1String(f), "");
        write(hostDevice(QStringLiteral("usbip_status")), "1\n");
        write(hostDevice(QStringLiteral("usbip_sockfd")), "");
        write(hostDevice(QStringLiteral("usbip_release")), "");
        write(hostDevice(QStringLiteral("busnum")), "3\n");
        write(hostDevice(QStringLiteral("devnum")), "7\n");
        write(hostDevice(QStringLiteral("speed")), "480\n");
        bindTo(QStringLiteral("usb"));
    }

    QString root() const { return m_dir.path(); }
    QString busId() const { return m_busId; }
    QString host() const { return root() + QStringLiteral("/bus/usb/drivers/usbip-host"); }
    QString hostDevice(const QString &file) const
    {
        return host() + QLatin1Char('/') + m_busId + QLatin1Char('/') + file;
    }
    QString driverLink() const
    {
        return root() + QStringLiteral("/bus/usb/devices/") + m_busId + QStringLiteral("/driver");
    }

    // What the kernel does on bind: the device's driver link points at the driver.
    void bindTo(const QString &driver)
    {
        QFile::remove(driverLink());
        if (!driver.isEmpty())
            QFile::link(QStringLiteral("../../drivers/") + driver, driverLink());
    }

    static bool write(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
    }
    static QByteArray read(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

private:
    QTemporaryDir m_dir;
    QString m_busId;
};
