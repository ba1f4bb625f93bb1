// Fuzz entry for the list forms of the settings file: the input is the text of an INI file, read
// by the same INI reader as the program's settings file, and its [Connection] lists are converted
// as ConfigLoader converts them (shared_folders, shared_usb_devices, shared_usb_busids,
// environment_variables). No crash; kept bus ids are valid and unique; kept devices are valid;
// a converted list, stored and read back, stays the same.
#include "parameters/parameterconverter.h"
#include "parameters/usbdevice.h"
#include "parameters/zelconnectionparameters.h"

#include <QCoreApplication>
#include <QFile>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

using Origin = ParameterConverter::Origin;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzzsettingslists";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *application = [] {
        qInstallMessageHandler(quiet);
        return new QCoreApplication(argc, argv);
    }();
    Q_UNUSED(application)
    static QTemporaryDir directory;
    static int count = 0;
    if (!directory.isValid())
        abort();

    // A new file each time: the INI reader keeps files it has read in a cache.
    const QString path = directory.filePath(QStringLiteral("ZEL_Client-%1.ini").arg(++count));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            abort();
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }

    {
        QSettings settings(path, QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Connection"));
        ZELConnectionParameters parameters;
        for (const char *key : {"shared_folders", "shared_usb_devices", "shared_usb_busids", "environment_variables"}) {
            const QString name = QString::fromLatin1(key);
            if (!settings.contains(name))
                continue;
            const ParameterConverter::Result result =
                ParameterConverter::convert(name, settings.value(name), Origin::SettingsFile);
            if (!result.value.isValid())
                continue;
            parameters.fromVariantMap({{name, result.value}});
            // What the parameter set then reads is what was converted.
            const QVariant stored = ParameterConverter::convert(name, result.value, Origin::Stored).value;
            if (name == QLatin1String("shared_usb_devices")) {
                const QList<USBDevice> devices = result.value.value<QList<USBDevice>>();
                for (const USBDevice &device : devices) {
                    if (!device.isValid())
                        abort();
                }
                if (parameters.sharedUsbDevices() != devices || stored.value<QList<USBDevice>>() != devices)
                    abort();
            } else if (name == QLatin1String("shared_usb_busids")) {
                const QStringList ids = result.value.toStringList();
                if (QSet<QString>(ids.cbegin(), ids.cend()).size() != ids.size())
                    abort();
                for (const QString &id : ids) {
                    if (!ParameterConverter::isBusId(id))
                        abort();
                }
                if (parameters.sharedUsbBusids() != ids || stored.toStringList() != ids)
                    abort();
            } else if (stored.toStringList() != result.value.toStringList()) {
                abort();
            }
        }
        settings.endGroup();
    }
    QFile::remove(path);
    return 0;
}
