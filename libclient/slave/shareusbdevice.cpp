#include "slave/shareusbdevice.h"

#include "broker/zelhttp.h"
#include "broker/zelnetworkreply.h"
#include "parameters/usbdevice.h"
#include "slave/usbiphelper.h"
#include "zellogging.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

QString &rootStorage()
{
    static QString root = QStringLiteral("/sys");
    return root;
}

QString SYSFS_USBIP_HOST()
{
    return rootStorage() + QStringLiteral("/bus/usb/drivers/usbip-host");
}

QString SYSFS_USB_DEVICES()
{
    return rootStorage() + QStringLiteral("/bus/usb/devices");
}

QString SYSFS_USB_DRIVERS()
{
    return rootStorage() + QStringLiteral("/bus/usb/drivers");
}

QString readSysfs(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qCWarning(lcSlave).noquote() << "Cannot open sysfs file for reading:" << path;
        return QString();
    }
    const QString value = QString::fromUtf8(file.readLine(256)).trimmed();
    qCDebug(lcSlave).noquote() << "readSysfs:" << path << " value:" << value;
    return value;
}

void writeSysfs(UsbipHelper *helper, const QString &path, const QString &value, std::function<void(bool)> done)
{
    helper->call({QStringLiteral("--write-to-sys"), path, value}, [path, value, done](bool ok) {
        qCDebug(lcSlave).noquote() << "writeSysfs:" << path << " value:" << value << " result:" << ok;
        done(ok);
    });
}

QString driverLink(const QString &busId)
{
    return QStringLiteral("%1/%2/driver").arg(SYSFS_USB_DEVICES(), busId);
}

bool isUsbDeviceBound(const QString &busId)
{
    return QFileInfo(driverLink(busId)).exists();
}

bool sysfsPathsAreSame(const QString &a, const QString &b)
{
    const QString ca = QFileInfo(a).canonicalFilePath();
    const QString cb = QFileInfo(b).canonicalFilePath();
    qCDebug(lcSlave).noquote() << "[sysfsPathsAreSame] path1:" << a << ", canonical:" << ca;
    qCDebug(lcSlave).noquote() << "[sysfsPathsAreSame] path2:" << b << ", canonical:" << cb;
    const bool same = !ca.isEmpty() && ca == cb;
    qCDebug(lcSlave).noquote() << "[sysfsPathsAreSame] compare:" << ca << "vs" << cb << ":"
                               << (same ? "SAME" : "DIFFERENT");
    return same;
}

void releaseUsbipDevice(UsbipHelper *helper, const QString &busId, std::function<void(bool)> done)
{
    QString statusPath = QStringLiteral("%1/%2/usbip_status").arg(SYSFS_USBIP_HOST(), busId);
    QString releasePath = QStringLiteral("%1/%2/usbip_release").arg(SYSFS_USBIP_HOST(), busId);
    QString status = QFileInfo::exists(statusPath) ? readSysfs(statusPath) : QString();
    if (status.isEmpty()) {
        const QString other = QStringLiteral("%1/%2/usbip_status").arg(SYSFS_USB_DEVICES(), busId);
        const QString otherStatus = QFileInfo::exists(other) ? readSysfs(other) : QString();
        if (!otherStatus.isEmpty()) {
            status = otherStatus;
            statusPath = other;
            releasePath = QStringLiteral("%1/%2/usbip_release").arg(SYSFS_USB_DEVICES(), busId);
        }
    }
    if (status != QLatin1String("2")) {
        done(true);
        return;
    }
    qCInfo(lcSlave).noquote() << "[ZEL USBIP] Attempting release of exported device" << busId << "via" << releasePath;
    writeSysfs(helper, releasePath, QStringLiteral("1"), [busId, releasePath, done](bool ok) {
        if (!ok)
            qCWarning(lcSlave).noquote() << "[ZEL USBIP] Failed to write usbip_release for" << busId << "at"
                                         << releasePath;
        done(ok);
    });
}

void unbindUsbDevice(UsbipHelper *helper, const QString &busId, std::function<void(bool)> done)
{
    if (!isUsbDeviceBound(busId)) {
        done(true);
        return;
    }
    writeSysfs(helper, driverLink(busId) + QStringLiteral("/unbind"), busId, done);
}

void addMatchBusid(UsbipHelper *helper, const QString &busId, std::function<void(bool)> done)
{
    writeSysfs(helper, SYSFS_USBIP_HOST() + QStringLiteral("/match_busid"), QStringLiteral("add ") + busId, done);
}

void removeMatchBusid(UsbipHelper *helper, const QString &busId, std::function<void(bool)> done)
{
    writeSysfs(helper, SYSFS_USBIP_HOST() + QStringLiteral("/match_busid"), QStringLiteral("del ") + busId, done);
}

void bindUsbipHost(UsbipHelper *helper, const QString &busId, std::function<void(bool)> done)
{
    writeSysfs(helper, SYSFS_USBIP_HOST() + QStringLiteral("/bind"), busId, done);
}

void bindUsbipHostFull(UsbipHelper *helper, const QString &busId, std::function<void(bool)> done)
{
    auto addAndBind = [helper, busId, done] {
        addMatchBusid(helper, busId, [helper, busId, done](bool added) {
            if (!added) {
                qCWarning(lcSlave).noquote() << "Failed to add device to match_busid:" << busId;
                done(false);
                return;
            }
            bindUsbipHost(helper, busId, [busId, done](bool bound) {
                if (!bound)
                    qCWarning(lcSlave).noquote() << "Failed to bind device to usbip-host:" << busId;
                done(bound);
            });
        });
    };
    if (!isUsbDeviceBound(busId)) {
        addAndBind();
        return;
    }
    writeSysfs(helper, driverLink(busId) + QStringLiteral("/unbind"), busId, [busId, done, addAndBind](bool ok) {
        if (!ok) {
            qCWarning(lcSlave).noquote() << "Failed to unbind device" << busId;
            done(false);
            return;
        }
        addAndBind();
    });
}

void rebindToOriginalDriver(UsbipHelper *helper, const QString &busId, const QString &driver,
                            std::function<void(bool)> done)
{
    if (driver.isEmpty() || driver == QLatin1String("usbip-host")) {
        done(true);
        return;
    }
    const QString dir = QStringLiteral("%1/%2").arg(SYSFS_USB_DRIVERS(), driver);
    if (!QFileInfo(dir).isDir()) {
        qCWarning(lcSlave).noquote() << "[ZEL USBIP] Original driver" << driver
                                     << "no longer present; skipping rebind for" << busId;
        done(true);
        return;
    }
    writeSysfs(helper, dir + QStringLiteral("/bind"), busId, [busId, driver, done](bool ok) {
        if (ok)
            qCInfo(lcSlave).noquote() << "[ZEL USBIP] Rebound" << busId << "to original driver" << driver;
        else
            qCWarning(lcSlave).noquote() << "[ZEL USBIP] Failed to rebind" << busId << "to original driver" << driver;
        done(ok);
    });
}

} // namespace

ShareUSBDevice::ShareUSBDevice(const USBDevice &device)
    : ShareUSBDevice(device.fullDevPath())
{ }

ShareUSBDevice::ShareUSBDevice(const QString &busId)
    : m_busId(busId)
    , m_helper(new UsbipHelper(this))
{ }

ShareUSBDevice::~ShareUSBDevice()
{
    stop();
}

QString ShareUSBDevice::busId() const
{
    return m_busId;
}

void ShareUSBDevice::setBusId(const QString &busId)
{
    m_busId = busId;
}

void ShareUSBDevice::describe(QDebug &dbg) const
{
    dbg << "ShareUSBDevice(" << m_busId << ")";
}

void ShareUSBDevice::setSysfsRoot(const QString &root)
{
    rootStorage() = root;
}

QString ShareUSBDevice::sysfsRoot()
{
    return rootStorage();
}

int ShareUSBDevice::speed_to_int(const QString &speed)
{
    if (speed == QLatin1String("1.5"))
        return 1;
    if (speed == QLatin1String("12"))
        return 2;
    if (speed == QLatin1String("480"))
        return 3;
    if (speed == QLatin1String("5000"))
        return 5;
    if (speed == QLatin1String("10000"))
        return 6;
    return 0;
}

void ShareUSBDevice::fail()
{
    if (m_failed)
        return;
    m_failed = true;
    emit commandFailed();
}

void ShareUSBDevice::run()
{
    // A bus id that is not one (for example a device record without its bus location) reaches
    // no sysfs path at all.
    static const QRegularExpression busIdPattern(QStringLiteral("^[0-9]{1,3}-[0-9]{1,3}(\\.[0-9]{1,3}){0,6}$"));
    if (!busIdPattern.match(m_busId).hasMatch()) {
        qCWarning(lcSlave).noquote() << "[ZEL USBIP] Not a USB bus id:" << m_busId;
        fail();
        return;
    }
    QPointer<ShareUSBDevice> self(this);
    m_helper->call({QStringLiteral("--modprobe")}, [self](bool ok) {
        if (!self)
            return;
        if (!ok) {
            qCWarning(lcSlave) << "Failed to load kernel module usbip-host via zelusbiphelper.";
            self->fail();
            return;
        }
        qCInfo(lcSlave) << "usbip-host kernel module loaded successfully via zelusbiphelper.";
        const QString link = driverLink(self->m_busId);
        if (QFileInfo::exists(link)) {
            self->m_originalDriver = QFileInfo(QFileInfo(link).canonicalFilePath()).fileName();
            qCInfo(lcSlave).noquote() << "[ZEL USBIP] Captured original driver for" << self->m_busId << ":"
                                      << self->m_originalDriver;
        } else {
            qCInfo(lcSlave).noquote() << "[ZEL USBIP] No original driver bound for" << self->m_busId;
        }
        self->phase0();
    });
}

void ShareUSBDevice::phase0()
{
    m_touched = true;
    qCInfo(lcSlave).noquote() << "[ZEL USBIP] Phase 0: Releasing and unbinding device if needed for" << m_busId;
    QPointer<ShareUSBDevice> self(this);
    releaseUsbipDevice(m_helper, m_busId, [self](bool released) {
        if (!self)
            return;
        if (!released) {
            qCWarning(lcSlave).noquote() << "[ZEL USBIP] Phase 0: Failed to release device (usbip_release):"
                                         << self->m_busId;
            self->fail();
            return;
        }
        unbindUsbDevice(self->m_helper, self->m_busId, [self](bool unbound) {
            if (!self)
                return;
            if (!unbound) {
                qCWarning(lcSlave).noquote()
                    << "[ZEL USBIP] Phase 0: Failed to unbind device before binding:" << self->m_busId;
                self->fail();
                return;
            }
            self->phase1();
        });
    });
}

void ShareUSBDevice::phase1()
{
    qCInfo(lcSlave).noquote() << "[ZEL USBIP] Phase 1: Device binding requested for" << m_busId;
    QPointer<ShareUSBDevice> self(this);
    bindUsbipHostFull(m_helper, m_busId, [self](bool ok) {
        if (!self)
            return;
        if (!ok) {
            qCWarning(lcSlave).noquote() << "[ZEL USBIP] Phase 1: Failed to bind device to usbip-host:"
                                         << self->m_busId;
            self->fail();
            return;
        }
        qCInfo(lcSlave).noquote() << "[ZEL USBIP] Phase 1: Successfully bound device to usbip-host:" << self->m_busId;
        self->phase2();
    });
}

void ShareUSBDevice::phase2()
{
    if (m_stopped || !socket())
        return;
    qCInfo(lcSlave) << "[ZEL USBIP] Phase 2: Initiating HTTP protocol upgrade (POST /usbip)";
    QNetworkReply *reply = requestUpgrade(
        "POST", QStringLiteral("/usbip"), "zel:usbip/1.0",
        [this](bool upgraded, int status) { upgradeAnswered(upgraded, status); },
        [this] {
            if (!m_answered) {
                qCWarning(lcSlave) << "[ZEL USBIP] Phase 2: slave connection closed before the upgrade answer";
                fail();
            }
        });
    connect(reply, &QNetworkReply::errorOccurred, this, [](QNetworkReply::NetworkError error) {
        qCWarning(lcSlave) << "[ZEL USBIP] Phase 2: HTTP request error code:" << error;
    });
}

void ShareUSBDevice::upgradeAnswered(bool upgraded, int status)
{
    m_answered = true;
    qCInfo(lcSlave) << "[ZEL USBIP] Phase 2: HTTP upgrade reply received. Ready to start USBIP protocol tunnel.";
    if (!upgraded) {
        qCWarning(lcSlave) << "[ZEL USBIP] Phase 2: the machine refused the USB/IP upgrade with status" << status;
        fail();
        return;
    }
    phase3();
}

void ShareUSBDevice::phase3()
{
    if (m_stopped)
        return;
    // The kernel reads the connection from here on: the socket object lets go of it, and a
    // duplicate of its descriptor (not closed on exec) reaches the helper.
    socket()->flush();
    const int fd = ::dup(int(socket()->socketDescriptor()));
    if (fd < 0) {
        qCCritical(lcSlave) << "[ZEL USBIP] Phase 3: cannot duplicate the connection:" << strerror(errno);
        fail();
        return;
    }
    disconnect(socket(), nullptr, this, nullptr);
    socket()->abort();
    if (!sendDeviceInfo(fd)) {
        ::close(fd);
        fail();
        return;
    }
    QPointer<ShareUSBDevice> self(this);
    export_usbip_device_to_socket(m_busId, fd, [self, fd](bool ok) {
        ::close(fd);
        if (!self)
            return;
        if (ok)
            emit self->commandSuccessful();
        else
            self->fail();
    });
}

void ShareUSBDevice::export_usbip_device_to_socket(const QString &busId, int fd, std::function<void(bool)> exportDone)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) {
        qCCritical(lcSlave) << "fcntl F_GETFD failed";
        exportDone(false);
        return;
    }
    if ((flags & FD_CLOEXEC) && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) {
        qCCritical(lcSlave) << "fcntl F_SETFD failed";
        exportDone(false);
        return;
    }
    const QString link = driverLink(busId);
    qCInfo(lcSlave).noquote() << "[ZEL USBIP] Phase 3: Checking driver symlink: realpath=" << link
                              << ", expected=" << SYSFS_USBIP_HOST();
    if (!sysfsPathsAreSame(link, SYSFS_USBIP_HOST())) {
        qCCritical(lcSlave).noquote() << "Device" << busId << "is not bound to usbip-host driver (" << link << ")";
        exportDone(false);
        return;
    }
    const QString statusPath = QStringLiteral("%1/%2/usbip_status").arg(SYSFS_USBIP_HOST(), busId);
    QFile statusFile(statusPath);
    if (!statusFile.open(QIODevice::ReadOnly)) {
        qCCritical(lcSlave).noquote() << "Cannot open" << statusPath;
        exportDone(false);
        return;
    }
    const QString status = QString::fromUtf8(statusFile.readAll()).trimmed();
    if (status != QLatin1String("1")) {
        qCCritical(lcSlave).noquote() << "Device" << busId << "is already in use (status:" << status << ")";
        exportDone(false);
        return;
    }
    const QString sockfdPath = QStringLiteral("%1/%2/usbip_sockfd").arg(SYSFS_USBIP_HOST(), busId);
    QPointer<ShareUSBDevice> self(this);
    writeSysfs(m_helper, sockfdPath, QString::number(fd), [self, busId, fd, sockfdPath, exportDone](bool ok) {
        if (ok) {
            qCInfo(lcSlave).noquote() << "Device" << busId << "exported to socket fd" << fd;
            if (self)
                self->m_exported = true;
        } else {
            qCCritical(lcSlave).noquote() << "Failed to write socket fd to" << sockfdPath;
        }
        exportDone(ok);
    });
}

bool ShareUSBDevice::sendDeviceInfo(int fd)
{
    const QString base = QStringLiteral("%1/%2/").arg(SYSFS_USBIP_HOST(), m_busId);
    const QString busText = readSysfs(base + QStringLiteral("busnum"));
    const QString devText = readSysfs(base + QStringLiteral("devnum"));
    const QString speedText = readSysfs(base + QStringLiteral("speed"));
    bool busOk = false;
    bool devOk = false;
    const uint busnum = busText.toUInt(&busOk, 10);
    const uint devnum = devText.toUInt(&devOk, 10);
    if (!busOk || !devOk || busnum > 0xffff || devnum > 0xffff) {
        qCWarning(lcSlave).noquote() << "[ZEL USBIP] Phase 3: Invalid busnum/devnum from sysfs:" << busText << devText;
        return false;
    }
    const quint32 devid = (busnum << 16) | devnum;
    const int speed = speed_to_int(speedText);
    qCInfo(lcSlave).noquote().nospace() << "[ZEL USBIP] Phase 3: Device busnum=" << busnum << ", devnum=" << devnum
                                        << ", speed_str=" << speedText << ", mapped_speed=" << speed
                                        << ", devid=" << devid << ", numeric_speed=" << speed;
    const QByteArray line = QByteArray::number(devid) + ' ' + QByteArray::number(speed) + '\n';
    qsizetype done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.constData() + done, size_t(line.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            QThread::msleep(1);
            continue;
        }
        if (n <= 0)
            return false;
        done += n;
    }
    qCInfo(lcSlave).noquote().nospace() << "[ZEL USBIP] Phase 3: Device info line sent (devid=" << devid
                                        << ", speed=" << speed << ")";
    return true;
}

void ShareUSBDevice::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    // A command that never reached the device has nothing to undo.
    if (!m_touched)
        return;
    const QString busId = m_busId;
    const QString driver = m_originalDriver;
    qCInfo(lcSlave).noquote() << "[ZEL USBIP] stop(): Cleaning up USBIP export for" << busId;
    // The clean-up outlives the command: it runs on a helper of its own that ends when done.
    auto *helper = new UsbipHelper;
    auto finish = [helper, busId, driver]() {
        unbindUsbDevice(helper, busId, [helper, busId, driver](bool unbound) {
            if (unbound)
                qCInfo(lcSlave).noquote() << "[ZEL USBIP] stop(): Unbound device from current driver";
            else
                qCWarning(lcSlave).noquote()
                    << "[ZEL USBIP] stop(): Unbind from usbip-host failed (device might already be unbound)";
            removeMatchBusid(helper, busId, [helper, busId, driver](bool removed) {
                if (removed)
                    qCInfo(lcSlave).noquote() << "[ZEL USBIP] stop(): Removed match_busid entry for" << busId;
                else
                    qCWarning(lcSlave).noquote()
                        << "[ZEL USBIP] stop(): Failed to remove match_busid entry for" << busId;
                rebindToOriginalDriver(helper, busId, driver, [helper, busId, driver](bool rebound) {
                    if (!rebound)
                        qCWarning(lcSlave).noquote() << "[ZEL USBIP] stop(): Rebind to original driver failed for"
                                                     << busId << ", driver=" << driver;
                    qCInfo(lcSlave).noquote() << "[ZEL USBIP] stop(): Completed cleanup for" << busId;
                });
            });
        });
    };
    if (m_exported) {
        releaseUsbipDevice(helper, busId, [busId, finish](bool released) {
            if (released)
                qCInfo(lcSlave).noquote() << "[ZEL USBIP] stop(): Released device" << busId;
            else
                qCWarning(lcSlave).noquote() << "[ZEL USBIP] stop(): Failed to release exported device" << busId;
            finish();
        });
    } else {
        finish();
    }
    helper->finishWhenIdle();
}
