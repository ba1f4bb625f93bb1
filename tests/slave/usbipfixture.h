#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

/*
 * A small sysfs tree as the USB/IP export sees it: one device (bus id given) bound to the
 * "usb" driver, the usbip-host driver's directory with its files, and the per-device files the
 * driver offers (status "1", bus 3, device 7, high speed). Files start empty unless said.
 * Beside it, under devRoot(), the device's node bus/usb/003/007: a character device with the
 * numbers of /dev/null (which the device's "dev" file names), so writing to it does no harm.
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
        write(device(QStringLiteral("busnum")), "3\n");
        write(device(QStringLiteral("devnum")), "7\n");
        write(device(QStringLiteral("dev")),
              QByteArray::number(major(nullNumbers())) + ':' + QByteArray::number(minor(nullNumbers())) + '\n');
        bindTo(QStringLiteral("usb"));
        QDir().mkpath(QFileInfo(nodePath()).path());
        m_nodeMade = makeNode(nodePath(), 0600);
    }

    QString root() const { return m_dir.path(); }
    QString busId() const { return m_busId; }
    QString host() const { return root() + QStringLiteral("/bus/usb/drivers/usbip-host"); }
    QString hostDevice(const QString &file) const
    {
        return host() + QLatin1Char('/') + m_busId + QLatin1Char('/') + file;
    }
    // The device's own sysfs directory.
    QString device(const QString &file) const
    {
        return root() + QStringLiteral("/bus/usb/devices/") + m_busId + QLatin1Char('/') + file;
    }
    QString devRoot() const { return root() + QStringLiteral("/dev"); }
    QString nodePath() const { return devRoot() + QStringLiteral("/bus/usb/003/007"); }
    // Whether the device node could be made (it needs the right to make device nodes).
    bool nodeMade() const { return m_nodeMade; }

    static dev_t nullNumbers()
    {
        struct stat info;
        return ::stat("/dev/null", &info) == 0 ? info.st_rdev : makedev(1, 3);
    }
    // A character device node with /dev/null's numbers, or with other numbers when given.
    static bool makeNode(const QString &path, mode_t mode, dev_t numbers = nullNumbers())
    {
        const QByteArray name = QFile::encodeName(path);
        return ::mknod(name.constData(), S_IFCHR | mode, numbers) == 0 && ::chmod(name.constData(), mode) == 0;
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
    bool m_nodeMade = false;
};
