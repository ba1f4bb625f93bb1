"""Helpers the benchmark scripts share. Each script puts this folder on its import path."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import time


def size(text):
    """A byte count written as 1G, 256M, 64K or plain bytes."""
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper()
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def free_port():
    """A loopback TCP port that is free now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_port(process):
    """The port a helper process prints as its first line."""
    line = process.stdout.readline()
    if not line:
        raise RuntimeError("process ended before printing its port")
    return int(line)


def loadavg():
    """The 1, 5 and 15 minute load averages, as printed by the scripts."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def start_socat(tls_port):
    """socat relaying a loopback port of its own to the TLS sender on tls_port: (process, port)."""
    port = free_port()
    process = subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr",
                                f"OPENSSL:127.0.0.1:{tls_port},verify=0"], stdout=subprocess.DEVNULL)
    # socat has nothing to print; wait until it listens without taking its only connection.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        out = subprocess.run(["ss", "-ltn", f"sport = :{port}"], capture_output=True, text=True).stdout
        if f":{port}" in out:
            break
        time.sleep(0.05)
    return process, port


def grab_screen(display):
    """The root window's pixels as (width, height, bytes_per_line, bytes per pixel, byte order, data), read
    with xwd; None when unreadable or not true colour. Depending on the windows' visuals, xwd writes the
    pixels of a depth 24 screen 24 or 32 bits wide."""
    try:
        dump = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True,
                              timeout=5).stdout
    except subprocess.TimeoutExpired:
        return None
    if len(dump) < 100:
        return None
    (header_size, _version, _format, _depth, width, height, _xoff, byte_order, _unit, _bit_order, _pad,
     bits_per_pixel, bytes_per_line, _visual, _red_mask, _green_mask, _blue_mask, _bits_rgb, _entries,
     ncolors) = struct.unpack(">20I", dump[:80])
    if bits_per_pixel not in (24, 32):
        return None
    stride = bits_per_pixel // 8
    return width, height, bytes_per_line, stride, "<" if byte_order == 0 else ">", dump[header_size + 12 * ncolors:]


def share_of_colour(screen, colour, tolerance=24):
    """Share of sampled pixels of a grab_screen() picture within the tolerance of the colour (0 for None)."""
    if screen is None:
        return 0.0
    width, height, bytes_per_line, stride, order, data = screen
    hits = samples = 0
    for y in range(0, height, 8):
        row = y * bytes_per_line
        for x in range(0, width, 8):
            offset = row + stride * x
            if offset + stride > len(data):
                break
            p = int.from_bytes(data[offset:offset + stride], "little" if order == "<" else "big")
            r, g, b = (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF
            samples += 1
            if abs(r - colour[0]) <= tolerance and abs(g - colour[1]) <= tolerance and abs(b - colour[2]) <= tolerance:
                hits += 1
    return hits / samples if samples else 0.0


def processes():
    """(pid, parent pid, command name) of every process."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        found.append((int(entry), int(stat[stat.rindex(")") + 2:].split()[1]), comm))
    return found


def descendants(pid, name):
    """Pids of the processes below pid whose command name starts with name."""
    table = processes()
    below, found = {pid}, []
    grew = True
    while grew:
        grew = False
        for child, parent, _comm in table:
            if parent in below and child not in below:
                below.add(child)
                grew = True
    for child, _parent, comm in table:
        if child in below and child != pid and comm.startswith(name):
            found.append(child)
    return sorted(found)


def cmdline(pid):
    """The arguments a process was started with, its program first."""
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0") if a]


def listens(port):
    """True when something listens on the loopback TCP port."""
    out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True).stdout
    return f":{port}" in out


NETNS_MARK = "ZEL_BENCH_NETNS"


def enter_namespace(script, hint=""):
    """Starts `script` again in private network and mount namespaces (the loopback device, a private
    X socket folder, nftables of its own), unless it already runs in them. `hint` follows the reason
    when they cannot be had."""
    if os.environ.get(NETNS_MARK):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp/.X11-unix"], check=True)
        return
    for tool in ("unshare", "ip", "nft"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not installed (util-linux, iproute2, nftables)")
    netns = ["unshare", "-nm"] if os.geteuid() == 0 else ["unshare", "-rnm"]
    os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
    probe = subprocess.run(netns + ["sh", "-c", "ip link set lo up && nft list ruleset && mount -t tmpfs tmpfs "
                                    "/tmp/.X11-unix"], capture_output=True, text=True)
    if probe.returncode != 0:
        sys.exit(f"no private network and mount namespaces with nftables here ({' '.join(netns)}): "
                 f"{probe.stderr.strip()}{hint}")
    os.environ[NETNS_MARK] = "1"
    os.execvp(netns[0], netns + [sys.executable, os.path.abspath(script)] + sys.argv[1:])
