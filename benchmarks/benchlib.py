"""Helpers the benchmark scripts share. Each script puts this folder on its import path."""
import socket
import subprocess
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
