// Fuzz entry for the USB device string ("vvvv:pppp[@serial]") and the device lists built from it
// by every parameter source. Whatever the text: no crash; a device that parses has positive ids,
// and its spec string reads back as the same device; a converted list holds only valid devices,
// whose spec strings convert back to the same list.
#include "parameters/parameterconverter.h"
#include "parameters/usbdevice.h"

#include <QCoreApplication>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

void checkDevice(const USBDevice &device)
{
    if (!device.isValid())
        return;
    // Wider ids than four digits are kept on purpose (they keep all their digits); none is negative.
    if (device.vendorId() <= 0 || device.productId() <= 0)
        abort();
    const QString spec = device.serialize();
    if (spec.isEmpty() || USBDevice::deserialize(spec) != device || USBDevice::deserialize(spec).serialize() != spec)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzzusbdevice";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *application = [] {
        qInstallMessageHandler(quiet);
        return new QCoreApplication(argc, argv);
    }();
    Q_UNUSED(application)
    if (size < 1)
        return 0;

    // The first byte chooses the source whose list syntax is used.
    using Origin = ParameterConverter::Origin;
    const Origin origins[] = {Origin::CommandLine, Origin::Environment, Origin::SettingsFile, Origin::Stored};
    const Origin origin = origins[data[0] % 4];
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), int(size - 1));

    checkDevice(USBDevice::deserialize(text));

    const ParameterConverter::Result result =
        ParameterConverter::convert(QStringLiteral("shared_usb_devices"), text, origin);
    if (!result.value.isValid())
        return 0;
    const QList<USBDevice> devices = result.value.value<QList<USBDevice>>();
    QStringList specs;
    for (const USBDevice &device : devices) {
        if (!device.isValid())
            abort();
        checkDevice(device);
        specs << device.serialize();
    }
    // What the settings file stores is read back as the same list.
    const ParameterConverter::Result again =
        ParameterConverter::convert(QStringLiteral("shared_usb_devices"), specs, Origin::SettingsFile);
    if (!specs.isEmpty() && (again.value.value<QList<USBDevice>>() != devices || !again.rejected.isEmpty()))
        abort();
    return 0;
}
