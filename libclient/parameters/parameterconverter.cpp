/*
 * Converts a raw parameter value from one of its sources into the Qt type that the parameter's
 * meta row declares. convert() by key finds the row in ZELConnectionParameters::parameterMeta()
 * and passes unknown keys through unchanged; convert() by meta dispatches on the declared type to
 * one helper per type. When several texts are given for one value, the last one decides; a value
 * that cannot be converted becomes an invalid QVariant, and the list converters collect items they
 * refuse in Result::rejected. Stored values keep empty lists, while other origins turn them into
 * invalid values.
 */
#include "parameters/parameterconverter.h"

#include <QRegularExpression>

namespace {

const QString kConnectionSpeed = QStringLiteral("connection_speed");
const QString kSharedUsbBusids = QStringLiteral("shared_usb_busids");
// A string equal to this marker is treated exactly like an empty one.
const QString kInvalidMarker = QStringLiteral("@Invalid()");

using Origin = ParameterConverter::Origin;
using Result = ParameterConverter::Result;

bool isText(const QVariant &value)
{
    // A QByteArray counts as text too; toString() converts it.
    return value.userType() == QMetaType::QString || value.userType() == QMetaType::QByteArray;
}

// The texts a value holds: one text, a list of texts, or a list of variants that are all texts.
bool textsOf(const QVariant &value, QStringList *texts)
{
    if (isText(value)) {
        *texts = QStringList{value.toString()};
        return true;
    }
    if (value.userType() == QMetaType::QStringList) {
        *texts = value.toStringList();
        return true;
    }
    if (value.userType() == QMetaType::QVariantList) {
        QStringList items;
        const QVariantList list = value.toList();
        for (const QVariant &item : list) {
            // One item that is not text fails the whole list and leaves the output untouched.
            if (!isText(item))
                return false;
            items.append(item.toString());
        }
        *texts = items;
        return true;
    }
    return false;
}

Result single(const QVariant &value)
{
    return Result{value, {}};
}

Result toBool(const QVariant &value)
{
    QStringList texts;
    // An empty list of texts gives an invalid value; otherwise the last text decides, so ["0",
    // "true"] gives true. Values that are not text go through QVariant::toBool(), and an invalid
    // value stays invalid.
    if (textsOf(value, &texts))
        return single(texts.isEmpty() ? QVariant() : QVariant(ParameterConverter::boolFromText(texts.constLast())));
    return single(value.isValid() ? QVariant(value.toBool()) : QVariant());
}

Result toNumber(const ParameterConverter::ParameterMeta &meta, const QVariant &value)
{
    QStringList texts;
    bool ok = false;
    // Values that are not text convert directly, as unsigned when the parameter is declared UInt.
    if (!textsOf(value, &texts)) {
        if (meta.type == QVariant::UInt) {
            const uint number = value.toUInt(&ok);
            return single(ok ? QVariant(number) : QVariant());
        }
        const int number = value.toInt(&ok);
        return single(ok ? QVariant(number) : QVariant());
    }
    if (texts.isEmpty())
        return single(QVariant());
    const QString &text = texts.constLast();
    // The connection speed also accepts names, which speedFromText() maps before trying a plain
    // number.
    if (meta.name == kConnectionSpeed)
        return single(ParameterConverter::speedFromText(text));
    if (meta.type == QVariant::UInt) {
        // Text that is not a number, such as "-5" for an unsigned parameter or "abc", gives an
        // invalid value.
        const uint number = text.toUInt(&ok);
        return single(ok ? QVariant(number) : QVariant());
    }
    const int number = text.toInt(&ok);
    return single(ok ? QVariant(number) : QVariant());
}

Result toString(const QVariant &value)
{
    QStringList texts;
    QString text;
    if (textsOf(value, &texts))
        text = texts.isEmpty() ? QString() : texts.constLast();
    else
        text = value.toString();
    if (text.isEmpty() || text == kInvalidMarker)
        return single(QVariant());
    return single(text);
}

Result toSize(const QVariant &value)
{
    // A QSize passes through unchanged; anything else must be text of the form "WxH".
    if (value.userType() == QMetaType::QSize)
        return single(value);
    QStringList texts;
    if (!textsOf(value, &texts) || texts.isEmpty())
        return single(QVariant());
    // "800" splits into a single part, so sizeFromText() returns an invalid size and the result is
    // an invalid value.
    const QSize size = ParameterConverter::sizeFromText(texts.constLast());
    return single(size.isValid() ? QVariant(size) : QVariant());
}

// Bus IDs from a source: split, checked and de-duplicated. A stored list is read back as it was
// stored; only a stored text is split (without the check: the sources checked before storing).
Result toBusIds(const QVariant &value, Origin origin)
{
    if (origin == Origin::Stored) {
        // An unset stored value reads back as an empty list, not as an invalid value.
        if (!value.isValid())
            return single(QStringList());
        if (value.userType() == QMetaType::QStringList)
            return single(value);
        if (value.userType() == QMetaType::QVariantList) {
            QStringList ids;
            const QVariantList items = value.toList();
            for (const QVariant &item : items)
                ids.append(item.toString());
            return single(ids);
        }
        QStringList ids;
        const QStringList items = ParameterConverter::splitItems(value.toString());
        for (const QString &item : items) {
            if (!ids.contains(item))
                ids.append(item);
        }
        return single(ids);
    }

    QStringList texts;
    // Values that are neither text nor a list of texts fall back to QVariant::toStringList().
    if (!textsOf(value, &texts))
        texts = value.toStringList();
    Result result;
    QStringList ids;
    for (const QString &text : qAsConst(texts)) {
        const QStringList items = ParameterConverter::splitItems(text);
        for (const QString &item : items) {
            // Each item is either rejected or kept once, in first-seen order: "1-1, 1-1;x" splits
            // into "1-1", "1-1" and "x", keeps one "1-1" and rejects "x".
            if (!ParameterConverter::isBusId(item))
                result.rejected.append(item);
            else if (!ids.contains(item))
                ids.append(item);
        }
    }
    // When no item is a valid id the value stays invalid, and only the rejected items are
    // reported.
    if (!ids.isEmpty())
        result.value = ids;
    return result;
}

Result toStringList(const ParameterConverter::ParameterMeta &meta, const QVariant &value, Origin origin)
{
    if (meta.name == kSharedUsbBusids)
        return toBusIds(value, origin);

    QStringList items;
    if (origin == Origin::Environment) {
        // Environment lists are separated by ':' and empty parts are dropped, so "a::b" gives
        // ["a", "b"].
        items = value.toString().split(QLatin1Char(':'), Qt::SkipEmptyParts);
    } else if (!textsOf(value, &items)) {
        items = value.toStringList();
    } else if (items.size() == 1 && items.constFirst().isEmpty()) {
        items.clear();
    }
    if (origin == Origin::Stored)
        return single(items);
    return single(items.isEmpty() ? QVariant() : QVariant(items));
}

// Device specs in one text: the environment separates them like other lists there (blanks, ";"
// or ","), everywhere else only "," separates, so that a serial holding a blank survives.
void appendDevices(const QString &text, Origin origin, QList<USBDevice> *devices, QStringList *rejected)
{
    const QStringList parts = origin == Origin::Environment ? ParameterConverter::splitItems(text)
                                                            : text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &rawPart : parts) {
        const QString part = rawPart.trimmed();
        if (part.isEmpty())
            continue;
        // Each trimmed part is deserialized; a part that does not give a valid device is reported
        // as rejected in its trimmed form.
        const USBDevice device = USBDevice::deserialize(part);
        if (device.isValid())
            devices->append(device);
        else
            rejected->append(part);
    }
}

Result toDevices(const QVariant &value, Origin origin)
{
    Result result;
    QList<USBDevice> devices;
    const int type = value.userType();
    // Typed devices and typed device lists are taken as they are; inside a QVariantList, items
    // that are neither devices nor text are dropped without being reported.
    if (type == qMetaTypeId<QList<USBDevice>>()) {
        devices = value.value<QList<USBDevice>>();
    } else if (type == qMetaTypeId<USBDevice>()) {
        devices.append(value.value<USBDevice>());
    } else if (type == QMetaType::QVariantList) {
        const QVariantList items = value.toList();
        for (const QVariant &item : items) {
            if (item.userType() == qMetaTypeId<USBDevice>())
                devices.append(item.value<USBDevice>());
            else if (item.userType() == qMetaTypeId<QList<USBDevice>>())
                devices.append(item.value<QList<USBDevice>>());
            else if (isText(item))
                appendDevices(item.toString(), origin, &devices, &result.rejected);
        }
    } else {
        QStringList texts;
        if (textsOf(value, &texts)) {
            for (const QString &text : qAsConst(texts))
                appendDevices(text, origin, &devices, &result.rejected);
        }
    }
    // A stored value keeps even an empty device list; other origins set a value only when at least
    // one device was found.
    if (origin == Origin::Stored || !devices.isEmpty())
        result.value = QVariant::fromValue(devices);
    return result;
}

} // namespace

ParameterConverter::Result ParameterConverter::convert(const ParameterMeta &meta, const QVariant &value, Origin origin)
{
    // The declared type is switched on as an int; QVariant::List stands for the USB device list,
    // and every type not listed here is returned unchanged.
    switch (int(meta.type)) {
    case QVariant::Bool:
        return toBool(value);
    case QVariant::Int:
    case QVariant::UInt:
        return toNumber(meta, value);
    case QVariant::String:
        return toString(value);
    case QVariant::StringList:
        return toStringList(meta, value, origin);
    case QVariant::Size:
        return toSize(value);
    case QVariant::List:
        return toDevices(value, origin);
    default:
        return single(value);
    }
}

ParameterConverter::Result ParameterConverter::convert(const QString &key, const QVariant &value, Origin origin)
{
    const auto &table = ZELConnectionParameters::parameterMeta();
    const auto row = table.constFind(key);
    if (row == table.cend())
        return single(value);
    return convert(*row, value, origin);
}

bool ParameterConverter::boolFromText(const QString &text)
{
    // Only the exact text "1" or "true" in any letter case is true; anything else, "yes" included,
    // is false.
    return text == QLatin1String("1") || text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

QVariant ParameterConverter::speedFromText(const QString &text)
{
    ZELConnectionParameters::ConnectionSpeed speed = ZELConnectionParameters::ADSL;
    // The name is tried first, then a plain number: "lan" is found at index 4, "3" gives 3, and
    // "fast" gives an invalid value.
    if (speedFromName(text, &speed))
        return int(speed);
    bool ok = false;
    const int number = text.trimmed().toInt(&ok);
    return ok ? QVariant(number) : QVariant();
}

bool ParameterConverter::speedFromName(const QString &text, ZELConnectionParameters::ConnectionSpeed *speed)
{
    static const QStringList names = {QStringLiteral("modem"), QStringLiteral("isdn"), QStringLiteral("adsl"),
                                      QStringLiteral("wan"), QStringLiteral("lan")};
    const int index = names.indexOf(text.trimmed().toLower());
    if (index < 0)
        return false;
    *speed = ZELConnectionParameters::ConnectionSpeed(index);
    return true;
}

QSize ParameterConverter::sizeFromText(const QString &text)
{
    // The text is split on 'x' or 'X' with empty parts kept, so "1x2x3" gives three parts and an
    // invalid size.
    const QStringList parts = text.trimmed().split(QLatin1Char('x'), Qt::KeepEmptyParts, Qt::CaseInsensitive);
    if (parts.size() != 2)
        return QSize();
    // toInt() is called without a check, so a part that is not a number becomes 0.
    return QSize(parts.at(0).trimmed().toInt(), parts.at(1).trimmed().toInt());
}

QStringList ParameterConverter::splitItems(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[\\s;]+"));
    QString normalised = text.trimmed();
    // Runs of blanks and semicolons become commas, so "a b;;c,d" becomes "a,b,c,d" and splits into
    // four items.
    normalised.replace(separators, QStringLiteral(","));
    QStringList items;
    const QStringList parts = normalised.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QString item = part.trimmed();
        if (!item.isEmpty())
            items.append(item);
    }
    return items;
}

bool ParameterConverter::isBusId(const QString &text)
{
    // An id must start with a digit, followed only by digits, letters, ':', '.' or '-': "1-1.2"
    // passes and "usb1" fails.
    static const QRegularExpression busId(QStringLiteral("^[0-9][0-9A-Za-z:.-]*$"));
    return busId.match(text).hasMatch();
}
