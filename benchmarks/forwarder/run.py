#!/usr/bin/env python3
"""Measures the socket forwarder between a TLS tunnel and a loopback reader, side by side with a
naive read-all-write-all Qt pump and socat as the reference relay, in the same run.

For every relay and reader (fast, and slow at a fixed rate) it reports throughput as seen by the
reader, the relay's peak resident memory, its CPU time per gigabyte and its page faults per
megabyte (memory taken from the system afresh); then the round-trip time of small messages through
each relay to an echoing machine.

    benchmarks/forwarder/run.py [--bench build/bin/bench_forwarder] [--bytes 1G] [--slow-bytes 256M]
                                [--slow-rate 32M] [--repeat 1] [--no-naive]
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchlib import read_port, size, start_socat  # noqa: E402


def wait_for_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


def run_once(bench, relay, total, rate, cert, key, pings=0):
    amount = "echo" if pings else str(total)
    sender = subprocess.Popen([bench, "sender", cert, key, amount], stdout=subprocess.PIPE, text=True)
    tls_port = read_port(sender)
    if relay == "socat":
        relay_process, port = start_socat(tls_port)
    else:
        arguments = [bench, "relay", str(tls_port)] + (["naive"] if relay == "naive Qt pump" else [])
        relay_process = subprocess.Popen(arguments, stdout=subprocess.PIPE, text=True)
        port = read_port(relay_process)
    if pings:
        pinger = subprocess.Popen([bench, "pinger", str(port), str(pings)], stdout=subprocess.PIPE, text=True)
        median, p99 = pinger.stdout.readline().split()
        pinger.wait()
        # A half-closed TLS link may keep a relay waiting for the peer: end both explicitly.
        for process in (relay_process, sender):
            process.kill()
            process.wait()
        return {"median_us": int(median), "p99_us": int(p99)}
    reader = subprocess.Popen([bench, "reader", str(port)] + ([str(rate)] if rate else []),
                              stdout=subprocess.PIPE, text=True)
    received, seconds = reader.stdout.readline().split()[:2]
    reader.wait()
    _, status, usage = os.wait4(relay_process.pid, 0)
    relay_process.returncode = status
    sender.wait()
    received, seconds = int(received), float(seconds)
    cpu = usage.ru_utime + usage.ru_stime
    return {
        "ok": received == total,
        "mbps": received / seconds / 1e6 if seconds > 0 else 0.0,
        "peak_mb": usage.ru_maxrss / 1024.0,
        "cpu_per_gb": cpu / (received / 1e9) if received else 0.0,
        "faults_per_mb": usage.ru_minflt / (received / 1e6) if received else 0.0,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--bench", default=os.path.join(root, "build", "bin", "bench_forwarder"))
    parser.add_argument("--bytes", default="1G", help="bytes per run with the fast reader")
    parser.add_argument("--slow-bytes", default="256M", help="bytes per run with the slow reader")
    parser.add_argument("--slow-rate", default="32M", help="slow reader's rate in bytes per second")
    parser.add_argument("--pings", type=int, default=2000, help="round trips per latency run")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--no-naive", action="store_true", help="leave out the naive Qt pump")
    args = parser.parse_args()

    if not os.access(args.bench, os.X_OK):
        sys.exit(f"{args.bench} not found; build the target bench_forwarder first")
    relays = ["SocketForwarder"] + ([] if args.no_naive else ["naive Qt pump"])
    if shutil.which("socat"):
        relays.append("socat")
    else:
        print("socat not installed: no reference relay", file=sys.stderr)

    os.environ["QT_LOGGING_RULES"] = "zel.*.info=false"
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True)
        cases = [("fast reader", size(args.bytes), 0), ("slow reader", size(args.slow_bytes), size(args.slow_rate))]
        print(f"{'reader':<12} {'relay':<16} {'MB/s':>9} {'peak MB':>9} {'CPU s/GB':>9} {'faults/MB':>9}  complete")
        for reader_name, total, rate in cases:
            for relay in relays:
                for _ in range(args.repeat):
                    r = run_once(args.bench, relay, total, rate, cert, key)
                    print(f"{reader_name:<12} {relay:<16} {r['mbps']:>9.1f} {r['peak_mb']:>9.1f} "
                          f"{r['cpu_per_gb']:>9.2f} {r['faults_per_mb']:>9.1f}  {'yes' if r['ok'] else 'NO'}",
                          flush=True)
        print()
        print(f"{'round trip':<12} {'relay':<16} {'median us':>9} {'p99 us':>9}")
        for relay in relays:
            for _ in range(args.repeat):
                r = run_once(args.bench, relay, 0, 0, cert, key, pings=args.pings)
                print(f"{'64 bytes':<12} {relay:<16} {r['median_us']:>9} {r['p99_us']:>9}", flush=True)


if __name__ == "__main__":
    main()
