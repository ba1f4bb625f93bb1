#!/usr/bin/python3
# Prints what a screen reader announces as focused in the running application whose name
# contains the argument: the focused object's name, a tab, its role, one line. Exit status 1
# when nothing of that application has the focus.
import sys

import pyatspi


def focused(accessible, depth=0):
    if accessible is None or depth > 30:
        return None
    try:
        if accessible.getState().contains(pyatspi.STATE_FOCUSED):
            return accessible
        count = accessible.childCount
    except Exception:
        return None
    for i in range(count):
        try:
            found = focused(accessible.getChildAtIndex(i), depth + 1)
        except Exception:
            found = None
        if found is not None:
            return found
    return None


def main():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or sys.argv[1] not in (app.name or ""):
            continue
        found = focused(app)
        if found is not None:
            print("%s\t%s" % (found.name, found.getRoleName()))
            return 0
    return 1


sys.exit(main())
