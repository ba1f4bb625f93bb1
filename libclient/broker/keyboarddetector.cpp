/*
 * Answers with a fixed placeholder layout and logs that detection is missing.
 */
#include "broker/keyboarddetector.h"

#include "zellogging.h"

QString KeyboardDetector::getKeyboardLayout()
{
    qCInfo(lcBroker) << "No keyboard detection code built in, falling back to empty answer";
    return QStringLiteral("empty/empty");
}
