#pragma once

#include "slave/zelslavecommand.h"
#include "zelclient_export.h"

#include <QByteArray>
#include <QString>

class QSocketNotifier;
class USBDevice;
class UsbipHelper;

/*
 * Offers one local USB device to the machine over USB/IP. The device is released from whatever
 * holds it, bound to the kernel's usbip-host driver, and the slave connection is upgraded to the
 * USB/IP stream; then the machine is sent the device line ("<devid> <speed>\n") and the
 * connection is handed to the kernel driver. The command goes through these steps as explicit
 * states, one step at a time, and ends once: commandSuccessful() when the kernel took the
 * connection, commandFailed() at the first step that failed. stop() undoes it all and gives the
 * device back to the driver it had before, also after a failure; later outcomes of a stopped
 * command are dropped. Every privileged step (the kernel module and every sysfs write) goes
 * through the setuid helper "zelusbiphelper" (UsbipHelper), run without blocking, and nothing
 * waits on the event loop's thread. The sysfs root ("/sys") can be moved for tests.
 */
class ZELCLIENT_EXPORT ShareUSBDevice : public ZELSlaveCommand
{
    Q_OBJECT
public:
    // The steps, in the order they are taken; Succeeded, Failed and Stopped are the ends.
    enum State {
        Idle,
        LoadingModule, // the helper loads usbip-host
        Releasing, // phase 0: an exported device is released
        Unbinding, // phase 0: the device leaves its driver
        UnbindingForBind, // phase 1: the device leaves a driver it got meanwhile
        AddingMatch, // phase 1: usbip-host's match entry for the bus id
        BindingHost, // phase 1: the device is bound to usbip-host
        Upgrading, // phase 2: the slave connection asks for the USB/IP stream
        SendingDeviceLine, // phase 3: the machine gets the device line
        HandingOver, // phase 3: the connection goes to the kernel driver
        Succeeded,
        Failed,
        Stopped
    };
    Q_ENUM(State)

    explicit ShareUSBDevice(const USBDevice &device);
    explicit ShareUSBDevice(const QString &busId);
    ~ShareUSBDevice() override;

    QString busId() const;
    void setBusId(const QString &busId);
    State state() const;
    void run() override;
    void stop() override;
    void describe(QDebug &dbg) const override;

    // Test seam: where sysfs is mounted ("/sys" unless changed).
    static void setSysfsRoot(const QString &root);
    static QString sysfsRoot();
    static int speed_to_int(const QString &speed);

    // Phase 3. Checks that the device waits on usbip-host and asks the helper to hand it the
    // connection "fd"; false when a check failed. The helper's answer is the step's outcome.
    bool export_usbip_device_to_socket(const QString &busId, int fd);
    // Phase 3. Prepares the device line for "fd"; false when the device's numbers cannot be read.
    // The line is then written as the connection takes it, without waiting for it.
    bool sendDeviceInfo(int fd);

private:
    // How a step began: under way (its outcome arrives later), or already over.
    enum class Begun { Pending, Done, Failed };

    // The one transition function: the current step ended with "ok"; takes the next steps until
    // one is under way or the command has ended.
    void advance(bool ok);
    Begun begin(State step);
    // Reports the end of the current step; false when the command fails with it.
    bool stepEnded(bool ok);
    // The command's single end.
    void finish(bool success);
    // A callback for the helper that advances only if the command is still at this step.
    std::function<void(bool)> outcomeOf(State step);
    void upgradeAnswered(bool upgraded, int status);
    // Writes what the connection takes of the device line: Done when all of it is written.
    Begun writeDeviceLine();
    void closeConnection();

    QString m_busId;
    QString m_originalDriver;
    State m_state = Idle;
    // What stop() has to undo: the device's binding was changed; the kernel took the connection.
    bool m_touched = false;
    bool m_exported = false;
    // The connection handed to the kernel (a duplicate of the slave socket), and what of the
    // device line is still to be written on it.
    int m_fd = -1;
    QByteArray m_deviceLine;
    QString m_deviceLineLog;
    QSocketNotifier *m_writable = nullptr;
    UsbipHelper *m_helper;
};
