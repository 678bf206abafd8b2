"""Starts the installer RUNS times on the current X display and measures, for each run, the
time from exec to the first screen capture that shows the page painted (the first slide of its
carousel inside the centred window), and the resident memory of the installer and all its processes
(UI, web, network) a moment later. Prints one JSON line per run.

    python3 first_paint.py PROGRAM RUNS
"""
import ctypes
import ctypes.util
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

program, runs = sys.argv[1], int(sys.argv[2])
WIDTH, HEIGHT = 586, 380  # the main window at creation, centred on the screen


x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
x11.XGetPixel.restype = ctypes.c_ulong
x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
root = x11.XDefaultRootWindow(display)
screen_width, screen_height = x11.XDisplayWidth(display, 0), x11.XDisplayHeight(display, 0)


def pixel(x, y):
    image = x11.XGetImage(display, root, x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
    value = x11.XGetPixel(image, 0, 0)  # 24-bit TrueColor: 0xRRGGBB (the 1x1 image is not freed)
    return (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF


def painted():
    left, top = (screen_width - WIDTH) // 2, (screen_height - HEIGHT) // 2
    # Two points of the page's header, where the first slide's picture shows its pale blue:
    # neither the empty view's white nor the screen's black.
    for x, y in ((left + 40, top + 30), (left + WIDTH - 80, top + 200)):
        red, green, blue = pixel(x, y)
        if not (blue >= 220 and blue - red >= 6):
            return False
    return True


def family(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
            parent = int(text[text.rindex(")") + 2 :].split()[1])
        except (OSError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def resident_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


for run in range(runs):
    with tempfile.TemporaryDirectory(prefix="loftwise-bench-") as home:
        runtime = os.path.join(home, "runtime")
        os.mkdir(runtime, 0o700)
        environment = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1", GDK_BACKEND="x11")
        for name in ("XDG_STATE_HOME", "XDG_DATA_HOME", "TRACE_URL", "WAYLAND_DISPLAY"):
            environment.pop(name, None)
        if painted():
            sys.exit("the screen shows a page before the installer starts")
        started = time.monotonic()
        process = subprocess.Popen([program], env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        first_paint = None
        while time.monotonic() - started < 20:
            if painted():
                first_paint = time.monotonic() - started
                break
            if process.poll() is not None:
                break
            time.sleep(0.004)
        memory = None
        if first_paint is not None:
            time.sleep(1.5)
            pids = family(process.pid)
            memory = {"total_mib": round(resident_kib(pids) / 1024, 1), "processes": len(pids)}
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        time.sleep(0.3)
        print(json.dumps({"run": run + 1, "first_paint_s": None if first_paint is None else round(first_paint, 3),
                          "resident": memory}), flush=True)
