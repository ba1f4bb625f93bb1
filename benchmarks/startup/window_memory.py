#!/usr/bin/env python3
"""Times the window from exec to mapped and reads the memory of the idle window, beside
remote-viewer and remmina on the same X server; then the peak memory of a headless desktop
connection beside socat relaying the same bytes.

Window rounds: one private Xvfb with -noreset for the whole run, as a desktop's X server behaves
(a server that resets makes GTK reload OpenGL each time). In every round each program starts in
turn (ZEL_Client without arguments opens its window; remote-viewer and remmina open theirs without
a connection); the time from exec until its first top-level window is mapped is taken from the X
server's MapNotify event, and the resident memory (VmRSS) is read once the window has been idle for
--settle seconds. Then the program is ended. All share a private session bus, as on a desktop. The
first round of each program is a warm-up that is not counted.

Headless rounds: `ZEL_Client --connect-to-vm` through the end-to-end benchmark's TLS sender to its
display program (see benchmarks/endtoend), with DISPLAY set and nothing else, as a user would start
it; the display program reports the client's peak resident memory (VmHWM). socat relays the same
bytes in the same rounds.

Prints one line per round, the medians and the ratios to the goals, and the load average seen.
Runs in a scratch HOME; never a test.

    benchmarks/startup/window_memory.py [--build build] [--rounds 7] [--settle 2] [--bytes 64M]
                                        [--client NAME=PATH[:LIBDIR]]...

remote-viewer (Debian package virt-viewer) and remmina are needed only here; programs that are
missing are left out with a note (`apt-get install virt-viewer remmina`).
"""
import argparse
import ctypes
import importlib.util
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchlib import loadavg, size  # noqa: E402

MAP_NOTIFY = 19
CW_EVENT_MASK = 1 << 11
SUBSTRUCTURE_NOTIFY = 1 << 19


class _ScreenIterator(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("rem", ctypes.c_int), ("index", ctypes.c_int)]


class _MapNotify(ctypes.Structure):
    _fields_ = [("response_type", ctypes.c_uint8), ("pad0", ctypes.c_uint8), ("sequence", ctypes.c_uint16),
                ("event", ctypes.c_uint32), ("window", ctypes.c_uint32), ("override_redirect", ctypes.c_uint8)]


class MapWatch:
    """Listens on the root window of DISPLAY for top-level windows being mapped (libxcb via ctypes)."""

    def __init__(self, display):
        self.xcb = xcb = ctypes.CDLL("libxcb.so.1")
        self.libc = ctypes.CDLL(None)
        xcb.xcb_connect.restype = ctypes.c_void_p
        xcb.xcb_connect.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
        for name in ("xcb_connection_has_error", "xcb_flush", "xcb_get_file_descriptor"):
            getattr(xcb, name).argtypes = [ctypes.c_void_p]
        xcb.xcb_get_setup.restype = ctypes.c_void_p
        xcb.xcb_get_setup.argtypes = [ctypes.c_void_p]
        xcb.xcb_setup_roots_iterator.restype = _ScreenIterator
        xcb.xcb_setup_roots_iterator.argtypes = [ctypes.c_void_p]
        xcb.xcb_change_window_attributes.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32,
                                                     ctypes.POINTER(ctypes.c_uint32)]
        xcb.xcb_poll_for_event.restype = ctypes.c_void_p
        xcb.xcb_poll_for_event.argtypes = [ctypes.c_void_p]
        self.libc.free.argtypes = [ctypes.c_void_p]
        self.connection = xcb.xcb_connect(display.encode(), None)
        if xcb.xcb_connection_has_error(self.connection):
            raise RuntimeError(f"cannot connect to {display}")
        root = ctypes.c_uint32.from_address(xcb.xcb_setup_roots_iterator(xcb.xcb_get_setup(self.connection)).data)
        mask = (ctypes.c_uint32 * 1)(SUBSTRUCTURE_NOTIFY)
        xcb.xcb_change_window_attributes(self.connection, root.value, CW_EVENT_MASK, mask)
        xcb.xcb_flush(self.connection)
        self.fd = xcb.xcb_get_file_descriptor(self.connection)

    def _maps(self):
        """Windows mapped since the last call (not override-redirect ones such as menus)."""
        found = []
        while True:
            event = self.xcb.xcb_poll_for_event(self.connection)
            if not event:
                return found
            notify = _MapNotify.from_address(event)
            if notify.response_type & 0x7F == MAP_NOTIFY and not notify.override_redirect:
                found.append(notify.window)
            self.libc.free(event)

    def drain(self):
        self._maps()

    def wait_for_map(self, process, timeout):
        """Seconds of monotonic time at which a top-level window was mapped; None when the process
        ended or the time ran out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._maps():
                return time.monotonic()
            if process.poll() is not None:
                return None
            select.select([self.fd], [], [], 0.05)
        return None


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def end(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def window_round(watch, command, env, settle):
    """(mapped seconds, idle RSS MiB) of one start, or (None, None)."""
    watch.drain()
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        mapped = watch.wait_for_map(process, 60)
        if mapped is None:
            return None, None
        time.sleep(settle)
        return mapped - start, rss_mib(process.pid)
    finally:
        end(process)


def load_endtoend():
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "endtoend", "run.py")
    spec = importlib.util.spec_from_file_location("endtoend_run", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--client", action="append", default=[], metavar="NAME=PATH[:LIBDIR]",
                        help="another ZEL_Client to measure in the same rounds, e.g. one built from an older "
                             "commit, with the directory of its libraries (repeatable)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--settle", type=float, default=2.0, help="seconds between mapped and the memory reading")
    parser.add_argument("--bytes", default="64M", help="bytes through each headless connection (0: no headless rounds)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    clients = {"ZEL_Client": (os.path.join(args.build, "bin", "ZEL_Client"), None)}
    for spec in args.client:
        name, _, rest = spec.partition("=")
        program, _, libdir = rest.partition(":")
        if not name or not os.access(program, os.X_OK):
            sys.exit(f"--client {spec}: expected NAME=PATH[:LIBDIR] with an executable PATH")
        clients[name] = (os.path.abspath(program), os.path.abspath(libdir) if libdir else None)
    if not os.access(clients["ZEL_Client"][0], os.X_OK):
        sys.exit(f"{clients['ZEL_Client'][0]} not built")
    for tool in ("Xvfb", "dbus-daemon"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not installed")
    references = {}
    for name, command in (("remote-viewer", ["remote-viewer"]), ("remmina", ["remmina"])):
        if shutil.which(command[0]):
            references[name] = command
        else:
            print(f"{name} not installed, left out (apt-get install {'virt-viewer' if name == 'remote-viewer' else name})")

    print("load average at start:", loadavg(), flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        xvfb = subprocess.Popen(["Xvfb", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset", "-displayfd",
                                 "1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        display = ":" + xvfb.stdout.readline().strip()
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"], stdout=subprocess.PIPE,
                               text=True)
        try:
            bus_address = bus.stdout.readline().strip()
            programs = {}
            for name, (program, libdir) in clients.items():
                programs[name] = ([program], libdir)
            for name, command in references.items():
                programs[name] = (command, None)
            envs = {}
            for n, (name, (_command, libdir)) in enumerate(programs.items()):
                home = os.path.join(tmp, f"home-{n}")
                os.makedirs(home + "/run", mode=0o700)
                env = {k: v for k, v in os.environ.items()
                       if not k.startswith(("ZEL_", "QT_", "GDK_", "GTK_")) and k not in ("DISPLAY", "LD_LIBRARY_PATH")}
                env.update(HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
                           XDG_CACHE_HOME=home + "/.cache", XDG_RUNTIME_DIR=home + "/run", DISPLAY=display,
                           DBUS_SESSION_BUS_ADDRESS=bus_address, NO_AT_BRIDGE="1")
                if libdir:
                    env["LD_LIBRARY_PATH"] = libdir
                envs[name] = env
            watch = MapWatch(display)

            width = max(len(n) for n in programs) + 1
            print(f"{'window':<{width}} {'round':>5} {'mapped ms':>10} {'idle RSS MiB':>13}", flush=True)
            results = {name: [] for name in programs}
            for n in range(args.rounds + 1):
                for name, (command, _libdir) in programs.items():
                    mapped, rss = window_round(watch, command, envs[name], args.settle)
                    label = "warm" if n == 0 else str(n)
                    shown = f"{mapped * 1000:10.0f} {rss:13.1f}" if mapped is not None else f"{'-':>10} {'-':>13}"
                    print(f"{name:<{width}} {label:>5} {shown}", flush=True)
                    if n > 0:
                        results[name].append((mapped, rss))
            medians = {}
            for name, rs in results.items():
                m, r = median(x[0] for x in rs), median(x[1] for x in rs)
                medians[name] = (m, r)
                if m is not None:
                    print(f"{name:<{width}} {'med':>5} {m * 1000:10.0f} {r:13.1f}   "
                          f"({sum(1 for x in rs if x[0] is not None)}/{len(rs)} mapped)", flush=True)
            for name in clients:
                m, r = medians[name]
                if m is None:
                    continue
                if "remote-viewer" in medians and medians["remote-viewer"][0]:
                    print(f"{name}: mapped {m / medians['remote-viewer'][0]:.2f}x remote-viewer (goal <= 0.6)")
                print(f"{name}: idle window {r:.1f} MiB (goal <= 40)")
        finally:
            end(bus)
            end(xvfb)

        if size(args.bytes):
            print(f"\nload average before the headless rounds: {loadavg()}", flush=True)
            endtoend = load_endtoend()
            args.clients = clients
            os.makedirs(os.path.join(tmp, "headless"))
            bench = endtoend.Bench(args, os.path.join(tmp, "headless"))
            # As a user starts it: a display, and no platform chosen.
            bench.env.pop("QT_QPA_PLATFORM", None)
            try:
                print(f"{'headless':<{width}} {'round':>5} {'peak MiB':>10}", flush=True)
                peaks = {name: [] for name in list(clients) + ["socat"]}
                for n in range(args.rounds):
                    for name in peaks:
                        r = (bench.socat_round(size(args.bytes)) if name == "socat"
                             else bench.client_round(name, size(args.bytes)))
                        peaks[name].append(r["peak_mb"])
                        print(f"{name:<{width}} {n + 1:>5} {r['peak_mb']:10.1f}"
                              f"{'' if r['ok'] else '  (incomplete)'}", flush=True)
                for name, ps in peaks.items():
                    print(f"{name:<{width}} {'med':>5} {statistics.median(ps):10.1f}", flush=True)
                for name in clients:
                    print(f"{name}: headless desktop connection {statistics.median(peaks[name]):.1f} MiB (goal <= 20), "
                          f"{statistics.median(peaks[name]) / statistics.median(peaks['socat']):.1f}x socat")
            finally:
                bench.close()
    print("load average at the end:", loadavg())


if __name__ == "__main__":
    main()
