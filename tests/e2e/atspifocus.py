#!/usr/bin/python3
# Prints what a screen reader announces first of the focused object in the running application
# whose name contains the argument: the label it is labelled by, else its own name; a tab; its
# role; one line. Exit status 1 when nothing of that application has the focus.
import sys

import pyatspi


def collect(accessible, out, depth=0):
    if accessible is None or depth > 30:
        return
    try:
        if accessible.getState().contains(pyatspi.STATE_FOCUSED):
            out.append(accessible)
        for i in range(accessible.childCount):
            collect(accessible.getChildAtIndex(i), out, depth + 1)
    except Exception:
        pass


def focused(app):
    candidates = []
    collect(app, candidates)
    for accessible in candidates:
        role = accessible.getRoleName()
        # Qt marks the current tab of every tab bar focused, and the containers around the
        # focus: neither is where the keyboard is.
        if role in ("page tab", "filler"):
            continue
        if role == "page tab list":
            for i in range(accessible.childCount):
                tab = accessible.getChildAtIndex(i)
                if tab is not None and tab.getState().contains(pyatspi.STATE_FOCUSED):
                    return tab
        return accessible
    return None


def label(accessible):
    for relation in accessible.getRelationSet():
        if relation.getRelationType() != pyatspi.RELATION_LABELLED_BY:
            continue
        for i in range(relation.getNTargets()):
            target = relation.getTarget(i)
            if target is not None and target.name:
                return target.name.replace("&", "")
    return accessible.name


def main():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or sys.argv[1] not in (app.name or ""):
            continue
        found = focused(app)
        if found is not None:
            print("%s\t%s" % (label(found), found.getRoleName()))
            return 0
    return 1


sys.exit(main())
