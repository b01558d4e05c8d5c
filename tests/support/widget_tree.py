#!/usr/bin/env python3
"""Prints, as JSON, the accessible tree of a running program's windows, read
over the accessibility bus the way a screen reader reads it.

    widget_tree.py PID [TIMEOUT_SECONDS]

Each node: role, name, whether it shows, its children; a table also gives its
cells row by row, a progress bar its value. Subtrees of widgets that do not
show are left out (the window's other pages stay hidden behind its stack).
Exits 1 with the reason on stderr when the program never appears on the bus.
"""
import json
import sys
import time

import pyatspi


def cells(table_iface, node):
    rows = []
    for r in range(table_iface.nRows):
        row = []
        for c in range(table_iface.nColumns):
            cell = table_iface.getAccessibleAt(r, c)
            row.append(cell.name if cell is not None else "")
        rows.append(row)
    return rows


def dump(node, depth=0):
    states = node.getState()
    out = {
        "role": node.getRoleName(),
        "name": node.name or "",
        "showing": states.contains(pyatspi.STATE_SHOWING),
        "children": [],
    }
    if node.getRole() == pyatspi.ROLE_TABLE:
        try:
            out["rows"] = cells(node.queryTable(), node)
        except NotImplementedError:
            pass
        return out
    if node.getRole() == pyatspi.ROLE_PROGRESS_BAR:
        try:
            out["value"] = node.queryValue().currentValue
        except NotImplementedError:
            pass
    if not out["showing"] or depth > 40:
        return out
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            out["children"].append(dump(child, depth + 1))
    return out


def find_app(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def main():
    pid = int(sys.argv[1])
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    deadline = time.monotonic() + timeout
    app = find_app(pid)
    while app is None and time.monotonic() < deadline:
        time.sleep(0.2)
        app = find_app(pid)
    if app is None:
        desktop = pyatspi.Registry.getDesktop(0)
        seen = []
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None:
                seen.append("%s (%d)" % (app.name, app.get_process_id()))
        sys.stderr.write("process %d is not on the accessibility bus; on it: %s\n" % (pid, ", ".join(seen) or "nothing"))
        return 1
    windows = [dump(app.getChildAtIndex(i)) for i in range(app.childCount) if app.getChildAtIndex(i) is not None]
    json.dump({"pid": pid, "windows": windows}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
