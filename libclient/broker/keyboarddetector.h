#pragma once

#include "zelclient_export.h"

#include <QString>

/*
 * Tells the keyboard layout that the virtual machine should use, in the broker's "model/layout"
 * form. No platform detection is built in, so the answer is always "empty/empty", which lets
 * the machine keep its own default.
 */
class ZELCLIENT_EXPORT KeyboardDetector
{
public:
    static QString getKeyboardLayout();
};
