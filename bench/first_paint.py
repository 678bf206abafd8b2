"""Starts the installer and WebKitGTK's MiniBrowser showing the same built page, in turns, on the
current X display and measures, for each run, the time from exec to the first screen capture
that shows the page painted (the first slide of its carousel), and the resident memory of the
program and all its processes (UI, web, network) a moment later. One warm-up run of each side,
then RUNS rounds in which the sides take turns in a rotating order. Prints one JSON line per run.

The installer's processes are told apart: its tracer shows the tracking pages in a web process
of its own, which starts with the first tracking address; the page's own processes are the
rest (UI, network, and the web process started first, the main page's). A side given
TRACE_URL is measured once that second web process has started and its memory holds still;
the run's "resident" then holds "own_mib" and "tracker_mib" beside the total, and every
process's share.

    python3 first_paint.py RUNS SIDE=COMMAND [SIDE=COMMAND ...]

With BENCH_SMOKE=1 in the environment (bench/smoke) there is no warm-up round, and memory is
read after half a second instead of a second and a half: the figures are not judged then.

COMMAND is split on blanks; a leading NAME=VALUE word is put into that side's environment.
A side whose name starts with "installer" is looked for in the installer's centred 586 x 380
window; any other side in MiniBrowser's window (1024 x 768 at the top left, its page below a
38-pixel tool bar, its slide 586 pixels wide at the left).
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

runs = int(sys.argv[1])
smoke = os.environ.get("BENCH_SMOKE") == "1"
sides = []
for argument in sys.argv[2:]:
    name, command = argument.split("=", 1)
    words = command.split()
    extra = {}
    while words and "=" in words[0] and not words[0].startswith("/"):
        key, value = words.pop(0).split("=", 1)
        extra[key] = value
    sides.append((name, words, extra))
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


def page_area(side):
    if side.startswith("installer"):
        return (screen_width - WIDTH) // 2, (screen_height - HEIGHT) // 2, WIDTH
    return 0, 38, WIDTH  # the page lays its slide out 586 pixels wide at the left


def painted(side):
    left, top, width = page_area(side)
    # Two points of the page's header, where the first slide's picture shows its pale blue:
    # neither the empty view's white nor the screen's black.
    for x, y in ((left + 40, top + 30), (left + width - 80, top + 200)):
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


def process_name_and_start(pid):
    """The process's name (as the kernel keeps it, 15 characters at most) and start time."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            text = stat.read()
    except OSError:
        return None, None
    name = text[text.index("(") + 1 : text.rindex(")")]
    return name, int(text[text.rindex(")") + 2 :].split()[19])


def web_processes(pids):
    """The WebKit web processes among pids, the first started first."""
    found = []
    for pid in pids:
        name, started = process_name_and_start(pid)
        if name is not None and name.startswith("WebKitWebProces"):
            found.append((started, pid))
    return [pid for _, pid in sorted(found)]


def resident(pids):
    detail = []
    for pid in pids:
        name, _ = process_name_and_start(pid)
        detail.append({"pid": pid, "name": name, "mib": round(resident_kib([pid]) / 1024, 1)})
    tracker = set(web_processes(pids)[1:])
    return {
        "total_mib": round(resident_kib(pids) / 1024, 1),
        "processes": len(pids),
        "own_mib": round(resident_kib([pid for pid in pids if pid not in tracker]) / 1024, 1),
        "tracker_mib": round(resident_kib(list(tracker)) / 1024, 1) if tracker else None,
        "detail": detail,
    }


def measure(side, command, extra):
    with tempfile.TemporaryDirectory(prefix="loftwise-bench-") as home:
        runtime = os.path.join(home, "runtime")
        os.mkdir(runtime, 0o700)
        environment = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1", GDK_BACKEND="x11")
        for name in ("XDG_STATE_HOME", "XDG_DATA_HOME", "TRACE_URL", "WAYLAND_DISPLAY"):
            environment.pop(name, None)
        environment.update(extra)
        if painted("installer") or painted("minibrowser"):
            sys.exit("the screen shows a page before the program starts")
        started = time.monotonic()
        process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        first_paint = None
        while time.monotonic() - started < 20:
            if painted(side):
                first_paint = time.monotonic() - started
                break
            if process.poll() is not None:
                break
            time.sleep(0.004)
        memory = None
        if first_paint is not None:
            time.sleep(0.5 if smoke else 1.5)
            if "TRACE_URL" in extra:
                # The tracer's process starts with the page's first tracking address, then
                # loads trace.html and the tracking page: measured once it holds still (its
                # resident memory moved less than 1 MiB in each of two half seconds).
                deadline = time.monotonic() + 15
                steps = []
                while time.monotonic() < deadline:
                    tracker = web_processes(family(process.pid))[1:]
                    steps.append(resident_kib(tracker) if tracker else None)
                    recent = steps[-3:]
                    if len(recent) == 3 and None not in recent and max(recent) - min(recent) < 1024:
                        break
                    time.sleep(0.5)
            memory = resident(family(process.pid))
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        # The web and network processes end on their own once the program has gone.
        deadline = time.monotonic() + 5
        while (painted("installer") or painted("minibrowser")) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        return first_paint, memory


for round_number in range(1 if smoke else 0, runs + 1):
    for position in range(len(sides)):
        side, command, extra = sides[(position + round_number) % len(sides)]
        first_paint, memory = measure(side, command, extra)
        print(json.dumps({"side": side, "round": round_number, "warm_up": round_number == 0,
                          "first_paint_s": None if first_paint is None else round(first_paint, 3),
                          "resident": memory}), flush=True)
