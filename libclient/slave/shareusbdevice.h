#pragma once

#include "slave/zelslavecommand.h"
#include "zelclient_export.h"

#include <QString>

#include <functional>

class QNetworkReply;
class USBDevice;
class UsbipHelper;

/*
 * Offers one local USB device to the machine over USB/IP. The device is released from whatever
 * holds it, bound to the kernel's usbip-host driver, and the slave connection is upgraded to the
 * USB/IP stream; then the machine is sent the device line ("<devid> <speed>\n") and the
 * connection is handed to the kernel driver. stop() undoes it all and gives the device back to
 * the driver it had before, also after a failure. Every privileged step (the kernel module and
 * every sysfs write) goes through the setuid helper "zelusbiphelper" (UsbipHelper), run without
 * blocking. The sysfs root ("/sys") can be moved for tests.
 */
class ZELCLIENT_EXPORT ShareUSBDevice : public ZELSlaveCommand
{
    Q_OBJECT
public:
    explicit ShareUSBDevice(const USBDevice &device);
    explicit ShareUSBDevice(const QString &busId);
    ~ShareUSBDevice() override;

    QString busId() const;
    void setBusId(const QString &busId);
    void run() override;
    void stop() override;
    void describe(QDebug &dbg) const override;

    // Test seam: where sysfs is mounted ("/sys" unless changed).
    static void setSysfsRoot(const QString &root);
    static QString sysfsRoot();
    static int speed_to_int(const QString &speed);

    // Phase 3. exportDone receives whether the kernel driver took the connection.
    void export_usbip_device_to_socket(const QString &busId, int fd, std::function<void(bool)> exportDone);
    bool sendDeviceInfo(int fd);

private:
    void upgradeAnswered(bool upgraded, int status);
    void fail();
    void phase0();
    void phase1();
    void phase2();
    void phase3();

    QString m_busId;
    QString m_originalDriver;
    bool m_exported = false;
    bool m_stopped = false;
    bool m_failed = false;
    bool m_answered = false;
    bool m_touched = false;
    UsbipHelper *m_helper;
};
