"""Reads the installer page's accessibility tree through AT-SPI, as a screen reader does
(test_gui_page_atspi.sh). Run with Debian's python3, which has pyatspi.

  atspi_page.py watch PID SECONDS    until the page shows success (or the time is up): prints
                                     "progress VALUE" for each new value of the progress bar
                                     and "live POLITENESS TEXT" for each new text of a live
                                     region, then "done"
  atspi_page.py focused PID          the role and name of the focused object: "ROLE|NAME"
  atspi_page.py dialog PID           each dialog: "dialog NAME", and the focused object inside
  atspi_page.py live PID             each live region: "live POLITENESS TEXT"
"""
import os
import sys
import time

import pyatspi


def application(pid, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                continue
        time.sleep(0.2)
    sys.exit(f"no accessible application of process {pid}")


def nodes(root):
    stack = [root]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        yield node
        try:
            stack.extend(node.getChildAtIndex(index) for index in range(node.childCount - 1, -1, -1))
        except Exception:
            continue


def attributes(node):
    try:
        return dict(pair.split(":", 1) for pair in node.getAttributes())
    except Exception:
        return {}


def text_of(node):
    try:
        return node.queryText().getText(0, -1).strip()
    except Exception:
        return node.name or ""


def role_of(node):
    try:
        return node.getRole()
    except Exception:
        return None


def focused(node):
    try:
        return node.getState().contains(pyatspi.STATE_FOCUSED)
    except Exception:
        return False


def snapshot(app):
    """(progress values, live regions as (politeness, text), focused (role, name), dialogs)."""
    progress, live, focus, dialogs = [], [], None, []
    for node in nodes(app):
        role = role_of(node)
        if role == pyatspi.ROLE_PROGRESS_BAR:
            try:
                progress.append(node.queryValue().currentValue)
            except Exception:
                pass
        politeness = attributes(node).get("live")
        if politeness in ("polite", "assertive"):
            live.append((politeness, text_of(node)))
        if role == pyatspi.ROLE_DIALOG:
            dialogs.append(node)
        if focused(node) and role not in (pyatspi.ROLE_FRAME, pyatspi.ROLE_DOCUMENT_WEB):
            focus = (node.getRoleName(), node.name)
    return progress, live, focus, dialogs


def watch(pid, seconds):
    app = application(pid)
    deadline = time.monotonic() + seconds
    seen_progress, seen_live = None, set()
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except OSError:
            break  # the installer quit by itself after success
        try:
            progress, live, _, _ = snapshot(app)
        except Exception:
            break
        for value in progress:
            if value != seen_progress:
                print(f"progress {value}", flush=True)
                seen_progress = value
        for politeness, text in live:
            if text and (politeness, text) not in seen_live:
                seen_live.add((politeness, text))
                print(f"live {politeness} {text}", flush=True)
        time.sleep(0.05)
    print("done", flush=True)


def main():
    command, pid = sys.argv[1], int(sys.argv[2])
    if command == "watch":
        watch(pid, float(sys.argv[3]))
        return
    progress, live, focus, dialogs = snapshot(application(pid))
    if command == "focused":
        print(f"{focus[0]}|{focus[1]}" if focus else "none")
    elif command == "live":
        for politeness, text in live:
            print(f"live {politeness} {text}")
    elif command == "dialog":
        for dialog in dialogs:
            print(f"dialog {dialog.name}")
            for node in nodes(dialog):
                if focused(node) and node is not dialog:
                    print(f"focused {node.getRoleName()}|{node.name}")


main()
