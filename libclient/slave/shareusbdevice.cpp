/*
 * Drives one USB device through the steps of a USB/IP export and undoes them when stopped. Small
 * helpers build every path from one sysfs root that tests can move, and each privileged change is
 * described as a SysfsWrite that writeSysfs() hands to UsbipHelper, whose callback reports the
 * outcome later. ShareUSBDevice walks its State enum: begin() starts a step and says whether it is
 * pending, done or failed; outcomeOf() wraps a helper answer so it advances only the step it was
 * made for; advance() loops through steps that end at once until one pends or finish() ends the
 * command. stop() closes the duplicated connection and, when the device's binding was changed,
 * starts a UsbipCleanup that reverses it on its own helper.
 */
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
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <unistd.h>

namespace {

// A function-local static, so setSysfsRoot() and every path builder share one mutable root,
// created on first use; a change affects only paths built after it.
QString &rootStorage()
{
    static QString root = QStringLiteral("/sys");
    return root;
}

// Built anew on each call rather than cached, so a root set by a test is picked up; with root
// "/tmp/fake" this gives "/tmp/fake/bus/usb/drivers/usbip-host".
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

// Reads at most 256 bytes of the first line and trims whitespace; a file that cannot be opened
// yields an empty string, which the callers treat as no value.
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

// One sysfs write through the helper, with the warning its failure gets (none when empty).
struct SysfsWrite
{
    QString path;
    QString value;
    QString failureWarning;
};

// Starts the write with "--write-to-sys" and returns at once; done runs later from the helper's
// callback with its success flag, after the failure warning (if any) is logged. The SysfsWrite is
// captured by value, so the callback does not depend on the caller's temporary.
void writeSysfs(UsbipHelper *helper, const SysfsWrite &write, std::function<void(bool)> done)
{
    helper->call({QStringLiteral("--write-to-sys"), write.path, write.value}, [write, done = std::move(done)](bool ok) {
        qCDebug(lcSlave).noquote() << "writeSysfs:" << write.path << " value:" << write.value << " result:" << ok;
        if (!ok && !write.failureWarning.isEmpty())
            qCWarning(lcSlave).noquote() << write.failureWarning;
        done(ok);
    });
}

// The device's "driver" entry, present only while a driver is bound; bus id "1-2" with the default
// root gives "/sys/bus/usb/devices/1-2/driver".
QString driverLink(const QString &busId)
{
    return QStringLiteral("%1/%2/driver").arg(SYSFS_USB_DEVICES(), busId);
}

bool isUsbDeviceBound(const QString &busId)
{
    return QFileInfo(driverLink(busId)).exists();
}

// Compares resolved targets, so a driver link and the driver directory it points to count as the
// same. A path that cannot be resolved gives an empty canonical path, and the result is then false
// even when both are empty.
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

// The steps below say what to write, or nothing when the device needs no write for them.

// A device the kernel is exporting (status 2) is released first.
std::optional<SysfsWrite> releaseUsbipDevice(const QString &busId)
{
    // Looks first in usbip-host's per-device directory and, when that gives no status, in the
    // device's own directory; the release path then follows whichever directory gave the status.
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
    // Any other status, including an empty one when neither file could be read, means there is
    // nothing to release.
    if (status != QLatin1String("2"))
        return std::nullopt;
    qCInfo(lcSlave).noquote() << "[ZEL USBIP] Attempting release of exported device" << busId << "via" << releasePath;
    return SysfsWrite{releasePath, QStringLiteral("1"),
                      QStringLiteral("[ZEL USBIP] Failed to write usbip_release for %1 at %2").arg(busId, releasePath)};
}

// Writes the bus id to the unbind file of whichever driver the link points to. The warning
// defaults to empty, so the cleanup's unbind is logged only through its report().
std::optional<SysfsWrite> unbindUsbDevice(const QString &busId, const QString &failureWarning = QString())
{
    if (!isUsbDeviceBound(busId))
        return std::nullopt;
    return SysfsWrite{driverLink(busId) + QStringLiteral("/unbind"), busId, failureWarning};
}

// usbip-host's match_busid takes a command word and the bus id, e.g. "add 1-2"; the removal below
// sends "del 1-2" to the same file.
SysfsWrite addMatchBusid(const QString &busId)
{
    return {SYSFS_USBIP_HOST() + QStringLiteral("/match_busid"), QStringLiteral("add ") + busId,
            QStringLiteral("Failed to add device to match_busid: ") + busId};
}

// Carries no warning of its own: its failure is logged by the cleanup's report().
SysfsWrite removeMatchBusid(const QString &busId)
{
    return {SYSFS_USBIP_HOST() + QStringLiteral("/match_busid"), QStringLiteral("del ") + busId, QString()};
}

SysfsWrite bindUsbipHost(const QString &busId)
{
    return {SYSFS_USBIP_HOST() + QStringLiteral("/bind"), busId,
            QStringLiteral("Failed to bind device to usbip-host: ") + busId};
}

// Nothing to do for no driver, usbip-host itself, or a driver that is gone.
std::optional<SysfsWrite> rebindToOriginalDriver(const QString &busId, const QString &driver)
{
    if (driver.isEmpty() || driver == QLatin1String("usbip-host"))
        return std::nullopt;
    const QString dir = QStringLiteral("%1/%2").arg(SYSFS_USB_DRIVERS(), driver);
    // Only a driver directory that still exists under the drivers root is written to; a driver
    // that vanished is logged and the step is skipped.
    if (!QFileInfo(dir).isDir()) {
        qCWarning(lcSlave).noquote() << "[ZEL USBIP] Original driver" << driver
                                     << "no longer present; skipping rebind for" << busId;
        return std::nullopt;
    }
    return SysfsWrite{dir + QStringLiteral("/bind"), busId,
                      QStringLiteral("[ZEL USBIP] Failed to rebind %1 to original driver %2").arg(busId, driver)};
}

/*
 * Gives a device back after the export: release (when it was exported), unbind, remove the match
 * entry, rebind the original driver, each step logged and the next one taken whatever its
 * outcome. It runs on a helper of its own and is that helper's child, so it outlives the command
 * and ends with the helper; at the end of the program the helper drains it without an event loop.
 */
class UsbipCleanup : public QObject
{
public:
    // The steps in the order take() walks them; Done ends the loop and never maps to a write.
    enum Step { Release, Unbind, RemoveMatch, Rebind, Done };

    // The helper is created without a parent and this object becomes its child, so deleting the
    // helper also deletes the cleanup.
    UsbipCleanup(const QString &busId, const QString &driver, bool exported)
        : m_busId(busId)
        , m_driver(driver)
        , m_exported(exported)
        , m_helper(new UsbipHelper)
    {
        setParent(m_helper);
    }

    // take() has already issued the first write, if there is one, before finishWhenIdle() is
    // called on the helper.
    void start()
    {
        qCInfo(lcSlave).noquote() << "[ZEL USBIP] stop(): Cleaning up USBIP export for" << m_busId;
        take(Release);
        m_helper->finishWhenIdle();
    }

private:
    // Takes the steps from "step" on until one waits for the helper.
    void take(Step step)
    {
        // Each callback carries its own step, and the m_step check drops an answer for a step the
        // loop has left. The callback resumes at step + 1, so a failed step is reported and passed
        // over, never retried. For a device never exported but bound: Release has no write and
        // logs nothing, Unbind writes and returns; its answer reports Unbind and resumes at
        // RemoveMatch.
        for (m_step = step; m_step != Done; m_step = Step(m_step + 1)) {
            std::optional<SysfsWrite> write = writeFor(m_step);
            if (write) {
                writeSysfs(m_helper, *write, [this, step = m_step](bool ok) {
                    if (step != m_step)
                        return;
                    report(step, ok);
                    take(Step(step + 1));
                });
                return;
            }
            // A step with nothing to write went well; only the release of a device that was never
            // exported and a rebind that is not needed say nothing.
            if ((m_step != Release || m_exported) && m_step != Rebind)
                report(m_step, true);
        }
        qCInfo(lcSlave).noquote() << "[ZEL USBIP] stop(): Completed cleanup for" << m_busId;
    }

    // RemoveMatch always writes; the other steps may yield nothing, and Release yields nothing for
    // a device not exported even if its status would read as exported.
    std::optional<SysfsWrite> writeFor(Step step) const
    {
        switch (step) {
        case Release:
            return m_exported ? releaseUsbipDevice(m_busId) : std::nullopt;
        case Unbind:
            return unbindUsbDevice(m_busId);
        case RemoveMatch:
            return removeMatchBusid(m_busId);
        case Rebind:
            return rebindToOriginalDriver(m_busId, m_driver);
        case Done:
            break;
        }
        return std::nullopt;
    }

    void report(Step step, bool ok) const
    {
        switch (step) {
        case Release:
            if (ok)
                qCInfo(lcSlave).noquote() << "[ZEL USBIP] stop(): Released device" << m_busId;
            else
                qCWarning(lcSlave).noquote() << "[ZEL USBIP] stop(): Failed to release exported device" << m_busId;
            break;
        case Unbind:
            if (ok)
                qCInfo(lcSlave).noquote() << "[ZEL USBIP] stop(): Unbound device from current driver";
            else
                qCWarning(lcSlave).noquote()
                    << "[ZEL USBIP] stop(): Unbind from usbip-host failed (device might already be unbound)";
            break;
        case RemoveMatch:
            if (ok)
                qCInfo(lcSlave).noquote() << "[ZEL USBIP] stop(): Removed match_busid entry for" << m_busId;
            else
                qCWarning(lcSlave).noquote() << "[ZEL USBIP] stop(): Failed to remove match_busid entry for" << m_busId;
            break;
        case Rebind:
            if (ok)
                qCInfo(lcSlave).noquote() << "[ZEL USBIP] Rebound" << m_busId << "to original driver" << m_driver;
            else
                qCWarning(lcSlave).noquote()
                    << "[ZEL USBIP] stop(): Rebind to original driver failed for" << m_busId << ", driver=" << m_driver;
            break;
        case Done:
            break;
        }
    }

    QString m_busId;
    QString m_driver;
    bool m_exported;
    UsbipHelper *m_helper;
    Step m_step = Release;
};

} // namespace

// Uses the device's fullDevPath() as the bus id; run() fails the command when it does not have the
// shape of one.
ShareUSBDevice::ShareUSBDevice(const USBDevice &device)
    : ShareUSBDevice(device.fullDevPath())
{ }

// This helper is a child of the command and is deleted with it; stop()'s cleanup does not use it
// but creates one of its own.
ShareUSBDevice::ShareUSBDevice(const QString &busId)
    : m_busId(busId)
    , m_helper(new UsbipHelper(this))
{ }

// Calling stop() here means a command destroyed part-way still starts the cleanup when the device
// was touched.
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

ShareUSBDevice::State ShareUSBDevice::state() const
{
    return m_state;
}

void ShareUSBDevice::describe(QDebug &dbg) const
{
    dbg << "ShareUSBDevice(" << m_busId << ")";
}

// Changes the root for every instance and for cleanups started later, since all paths are built
// from the one static.
void ShareUSBDevice::setSysfsRoot(const QString &root)
{
    rootStorage() = root;
}

QString ShareUSBDevice::sysfsRoot()
{
    return rootStorage();
}

// Maps the sysfs speed text to the number sent in the device line; only these five exact strings
// are known, e.g. "480" gives 3, and anything else, an empty read included, gives 0.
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

// Starts only from Idle: a second call, or a call after stop() or after the command ended, does
// nothing.
void ShareUSBDevice::run()
{
    if (m_state != Idle)
        return;
    // A bus id that is not one (for example a device record without its bus location) reaches
    // no sysfs path at all.
    static const QRegularExpression busIdPattern(QStringLiteral("^[0-9]{1,3}-[0-9]{1,3}(\\.[0-9]{1,3}){0,6}$"));
    if (!busIdPattern.match(m_busId).hasMatch()) {
        qCWarning(lcSlave).noquote() << "[ZEL USBIP] Not a USB bus id:" << m_busId;
        finish(false);
        return;
    }
    m_state = LoadingModule;
    if (begin(LoadingModule) != Begun::Pending)
        finish(false);
}

// The QPointer covers a command deleted before the helper answers: the answer is then dropped
// instead of reaching freed memory.
std::function<void(bool)> ShareUSBDevice::outcomeOf(State step)
{
    return [self = QPointer<ShareUSBDevice>(this), step](bool ok) {
        // A step's outcome counts only while the command still waits for it: not after stop().
        if (self && self->m_state == step)
            self->advance(ok);
    };
}

// A loop rather than recursion: a step that begins as Done feeds ok = true back into the next
// pass, Failed feeds ok = false so stepEnded() logs it and the command fails. With status other
// than "2" and no driver bound, Releasing, Unbinding and UnbindingForBind pass without a helper
// call, and the loop stops at AddingMatch, which always writes.
void ShareUSBDevice::advance(bool ok)
{
    while (true) {
        if (!stepEnded(ok)) {
            finish(false);
            return;
        }
        if (m_state == HandingOver) {
            finish(true);
            return;
        }
        // Relies on the enum listing the steps from LoadingModule to HandingOver in the order they
        // are taken.
        m_state = State(m_state + 1);
        const Begun begun = begin(m_state);
        if (begun == Begun::Pending)
            return;
        ok = begun == Begun::Done;
    }
}

ShareUSBDevice::Begun ShareUSBDevice::begin(State step)
{
    // Turns a step with nothing to write into Done; otherwise issues the write with this step's
    // outcome callback and reports it as pending.
    auto write = [this, step](const std::optional<SysfsWrite> &sysfsWrite) {
        if (!sysfsWrite)
            return Begun::Done;
        writeSysfs(m_helper, *sysfsWrite, outcomeOf(step));
        return Begun::Pending;
    };
    switch (step) {
    case LoadingModule:
        m_helper->call({QStringLiteral("--modprobe")}, outcomeOf(step));
        return Begun::Pending;
    case Releasing:
        // Set before the first change to the device, so stop() cleans up from here on, even if
        // this release or a later step fails.
        m_touched = true;
        qCInfo(lcSlave).noquote() << "[ZEL USBIP] Phase 0: Releasing and unbinding device if needed for" << m_busId;
        return write(releaseUsbipDevice(m_busId));
    case Unbinding:
        return write(unbindUsbDevice(m_busId));
    case UnbindingForBind:
        qCInfo(lcSlave).noquote() << "[ZEL USBIP] Phase 1: Device binding requested for" << m_busId;
        // Unlike the Unbinding step, this unbind carries its own warning, logged when the helper
        // reports failure.
        return write(unbindUsbDevice(m_busId, QStringLiteral("Failed to unbind device ") + m_busId));
    case AddingMatch:
        return write(addMatchBusid(m_busId));
    case BindingHost:
        return write(bindUsbipHost(m_busId));
    case Upgrading: {
        // socket() can be null once the slave connection is gone; the step then fails without
        // sending a request.
        if (!socket()) {
            qCWarning(lcSlave) << "[ZEL USBIP] Phase 2: the slave connection is gone";
            return Begun::Failed;
        }
        qCInfo(lcSlave) << "[ZEL USBIP] Phase 2: Initiating HTTP protocol upgrade (POST /usbip)";
        // The first callback carries the answer; the second runs if the connection closes first
        // and fails the command only while it still waits in Upgrading.
        QNetworkReply *reply = requestUpgrade(
            "POST", QStringLiteral("/usbip"), "zel:usbip/1.0",
            [this](bool upgraded, int status) { upgradeAnswered(upgraded, status); },
            [this] {
                if (m_state == Upgrading) {
                    qCWarning(lcSlave) << "[ZEL USBIP] Phase 2: slave connection closed before the upgrade answer";
                    finish(false);
                }
            });
        // Network errors are only logged here; the step's outcome comes through the callbacks
        // above.
        connect(reply, &QNetworkReply::errorOccurred, this, [](QNetworkReply::NetworkError error) {
            qCWarning(lcSlave) << "[ZEL USBIP] Phase 2: HTTP request error code:" << error;
        });
        return Begun::Pending;
    }
    case SendingDeviceLine: {
        // The kernel reads the connection from here on: the socket object lets go of it, and a
        // duplicate of its descriptor (not closed on exec) reaches the helper.
        socket()->flush();
        // The duplicate is made while the socket still holds the descriptor; a failed dup() fails
        // the step with the socket left in place.
        m_fd = ::dup(int(socket()->socketDescriptor()));
        if (m_fd < 0) {
            qCCritical(lcSlave) << "[ZEL USBIP] Phase 3: cannot duplicate the connection:" << strerror(errno);
            return Begun::Failed;
        }
        // Disconnected before abort() so the socket's own signals no longer reach this command;
        // abort() closes only the socket's descriptor, and the duplicate keeps the connection
        // open.
        disconnect(socket(), nullptr, this, nullptr);
        socket()->abort();
        // sendDeviceInfo() only prepares the line; writeDeviceLine() sends it and may pend on a
        // write notifier.
        if (!sendDeviceInfo(m_fd))
            return Begun::Failed;
        return writeDeviceLine();
    }
    case HandingOver:
        // Pending once the checks passed and the helper was asked to write the descriptor; the
        // helper's answer ends the step.
        return export_usbip_device_to_socket(m_busId, m_fd) ? Begun::Pending : Begun::Failed;
    case Idle:
    case Succeeded:
    case Failed:
    case Stopped:
        break;
    }
    return Begun::Failed;
}

// Runs for the step that has just ended, before m_state moves on; Upgrading and HandingOver only
// pass ok through.
bool ShareUSBDevice::stepEnded(bool ok)
{
    switch (m_state) {
    case LoadingModule:
        if (!ok) {
            qCWarning(lcSlave) << "Failed to load kernel module usbip-host via zelusbiphelper.";
            return false;
        }
        qCInfo(lcSlave) << "usbip-host kernel module loaded successfully via zelusbiphelper.";
        // Recorded at the first step, before anything changes the binding, so stop() can rebind
        // the driver the device had; a link resolving to ".../drivers/usb-storage" records
        // "usb-storage".
        if (QFileInfo::exists(driverLink(m_busId))) {
            m_originalDriver = QFileInfo(QFileInfo(driverLink(m_busId)).canonicalFilePath()).fileName();
            qCInfo(lcSlave).noquote() << "[ZEL USBIP] Captured original driver for" << m_busId << ":"
                                      << m_originalDriver;
        } else {
            qCInfo(lcSlave).noquote() << "[ZEL USBIP] No original driver bound for" << m_busId;
        }
        return true;
    case Releasing:
        if (!ok)
            qCWarning(lcSlave).noquote() << "[ZEL USBIP] Phase 0: Failed to release device (usbip_release):" << m_busId;
        return ok;
    case Unbinding:
        if (!ok)
            qCWarning(lcSlave).noquote() << "[ZEL USBIP] Phase 0: Failed to unbind device before binding:" << m_busId;
        return ok;
    case UnbindingForBind:
    case AddingMatch:
        if (!ok)
            qCWarning(lcSlave).noquote() << "[ZEL USBIP] Phase 1: Failed to bind device to usbip-host:" << m_busId;
        return ok;
    case BindingHost:
        if (!ok) {
            qCWarning(lcSlave).noquote() << "[ZEL USBIP] Phase 1: Failed to bind device to usbip-host:" << m_busId;
            return false;
        }
        qCInfo(lcSlave).noquote() << "[ZEL USBIP] Phase 1: Successfully bound device to usbip-host:" << m_busId;
        return true;
    case Upgrading:
    case HandingOver:
        return ok;
    case SendingDeviceLine:
        if (ok)
            qCInfo(lcSlave).noquote().nospace() << m_deviceLineLog;
        return ok;
    case Idle:
    case Succeeded:
    case Failed:
    case Stopped:
        break;
    }
    return false;
}

// Ignored unless the command still waits in Upgrading, so an answer after stop(), or after the
// close callback failed the command, changes nothing.
void ShareUSBDevice::upgradeAnswered(bool upgraded, int status)
{
    if (m_state != Upgrading)
        return;
    qCInfo(lcSlave) << "[ZEL USBIP] Phase 2: HTTP upgrade reply received. Ready to start USBIP protocol tunnel.";
    if (!upgraded)
        qCWarning(lcSlave) << "[ZEL USBIP] Phase 2: the machine refused the USB/IP upgrade with status" << status;
    advance(upgraded);
}

// Ends at most once: after Succeeded, Failed or Stopped a further call emits nothing.
void ShareUSBDevice::finish(bool success)
{
    if (m_state == Succeeded || m_state == Failed || m_state == Stopped)
        return;
    m_state = success ? Succeeded : Failed;
    // The kernel holds the connection now (or nobody needs it): our duplicate goes.
    closeConnection();
    if (success)
        emit commandSuccessful();
    else
        emit commandFailed();
}

// Deletes the notifier before closing the descriptor it watches; both are reset so a second call
// does nothing.
void ShareUSBDevice::closeConnection()
{
    delete m_writable;
    m_writable = nullptr;
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// Clears close-on-exec so the descriptor survives into the helper process; a descriptor already
// without the flag is left as it is.
bool ShareUSBDevice::export_usbip_device_to_socket(const QString &busId, int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) {
        qCCritical(lcSlave) << "fcntl F_GETFD failed";
        return false;
    }
    if ((flags & FD_CLOEXEC) && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) {
        qCCritical(lcSlave) << "fcntl F_SETFD failed";
        return false;
    }
    const QString link = driverLink(busId);
    qCInfo(lcSlave).noquote() << "[ZEL USBIP] Phase 3: Checking driver symlink: realpath=" << link
                              << ", expected=" << SYSFS_USBIP_HOST();
    // The driver link must resolve to the usbip-host directory itself, not merely exist.
    if (!sysfsPathsAreSame(link, SYSFS_USBIP_HOST())) {
        qCCritical(lcSlave).noquote() << "Device" << busId << "is not bound to usbip-host driver (" << link << ")";
        return false;
    }
    const QString statusPath = QStringLiteral("%1/%2/usbip_status").arg(SYSFS_USBIP_HOST(), busId);
    QFile statusFile(statusPath);
    if (!statusFile.open(QIODevice::ReadOnly)) {
        qCCritical(lcSlave).noquote() << "Cannot open" << statusPath;
        return false;
    }
    const QString status = QString::fromUtf8(statusFile.readAll()).trimmed();
    // Only status "1" is accepted; any other value, the exported status "2" and an empty read
    // included, fails the step.
    if (status != QLatin1String("1")) {
        qCCritical(lcSlave).noquote() << "Device" << busId << "is already in use (status:" << status << ")";
        return false;
    }
    const QString sockfdPath = QStringLiteral("%1/%2/usbip_sockfd").arg(SYSFS_USBIP_HOST(), busId);
    // The outcome is made before the write so it is bound to HandingOver. m_exported is set
    // through the QPointer only if the command still exists, and before the outcome may finish it.
    const std::function<void(bool)> outcome = outcomeOf(HandingOver);
    QPointer<ShareUSBDevice> self(this);
    // The descriptor goes to usbip_sockfd as decimal text, e.g. descriptor 17 is written as "17".
    writeSysfs(m_helper, {sockfdPath, QString::number(fd), QString()}, [self, busId, fd, sockfdPath, outcome](bool ok) {
        if (ok) {
            qCInfo(lcSlave).noquote() << "Device" << busId << "exported to socket fd" << fd;
            if (self)
                self->m_exported = true;
        } else {
            qCCritical(lcSlave).noquote() << "Failed to write socket fd to" << sockfdPath;
        }
        outcome(ok);
    });
    return true;
}

// Reads the numbers from usbip-host's per-device directory, so the device must be bound there;
// both must parse as decimal and fit in 16 bits, and the speed text is not checked.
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
    // busnum 3 and devnum 5 give devid 3 * 65536 + 5 = 196613; with speed "480" the line is
    // "196613 3\n".
    const quint32 devid = (busnum << 16) | devnum;
    const int speed = speed_to_int(speedText);
    qCInfo(lcSlave).noquote().nospace() << "[ZEL USBIP] Phase 3: Device busnum=" << busnum << ", devnum=" << devnum
                                        << ", speed_str=" << speedText << ", mapped_speed=" << speed
                                        << ", devid=" << devid << ", numeric_speed=" << speed;
    m_fd = fd;
    m_deviceLine = QByteArray::number(devid) + ' ' + QByteArray::number(speed) + '\n';
    m_deviceLineLog =
        QStringLiteral("[ZEL USBIP] Phase 3: Device info line sent (devid=%1, speed=%2)").arg(devid).arg(speed);
    return true;
}

// Removes the written bytes from the front of m_deviceLine, so a later call continues where this
// one stopped; EINTR retries at once.
ShareUSBDevice::Begun ShareUSBDevice::writeDeviceLine()
{
    while (!m_deviceLine.isEmpty()) {
        const ssize_t n = ::write(m_fd, m_deviceLine.constData(), size_t(m_deviceLine.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The rest goes when the connection takes it again.
            if (!m_writable) {
                // One notifier is created on first need and reused. Its handler works only in
                // SendingDeviceLine and passes a finished write, good or failed, into advance().
                m_writable = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
                connect(m_writable, &QSocketNotifier::activated, this, [this] {
                    if (m_state != SendingDeviceLine)
                        return;
                    const Begun written = writeDeviceLine();
                    if (written != Begun::Pending)
                        advance(written == Begun::Done);
                });
            }
            m_writable->setEnabled(true);
            return Begun::Pending;
        }
        // A write that returns 0, or any error other than the ones above, fails the step.
        if (n <= 0)
            return Begun::Failed;
        m_deviceLine.remove(0, int(n));
    }
    // Disabled so a writable connection does not keep waking the handler after the line is out.
    if (m_writable)
        m_writable->setEnabled(false);
    return Begun::Done;
}

// Setting Stopped first also makes outcomeOf(), upgradeAnswered() and the write notifier ignore
// later answers. Neither commandSuccessful() nor commandFailed() is emitted here.
void ShareUSBDevice::stop()
{
    if (m_state == Stopped)
        return;
    m_state = Stopped;
    closeConnection();
    // A command that never reached the device has nothing to undo.
    if (!m_touched)
        return;
    // The clean-up outlives the command: it runs on a helper of its own that ends when done.
    (new UsbipCleanup(m_busId, m_originalDriver, m_exported))->start();
}
