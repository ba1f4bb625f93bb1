#!/usr/bin/env python3
"""Measures the built ZEL_Client's tunnel end to end, side by side with socat relaying the same
bytes in the same run.

The broker is a fast TLS sender (bench_forwarder broker) that answers the client's connect request
with "101" and then streams the bytes, or echoes for the round-trip rounds. The display program is
bench_forwarder's "display" role, found by the client as "nxproxy" in its own directory: the
client is copied into a scratch directory beside a small nxproxy script, so nothing outside that
directory changes. The display program reads everything (fast, or slow at a fixed rate) and reports
the client's CPU time while the bytes flowed and its peak resident memory, read from /proc. socat
relays from the same sender to the same reader, which watches socat the same way.

Rounds alternate client and socat so that the load of the machine hits both alike; each line is
one round, and the medians follow. Then `--ping` beside `curl -sk` (benchmarks/startup).

    benchmarks/endtoend/run.py [--build build] [--bytes 1G] [--slow-bytes 256M] [--slow-rate 32M]
                               [--pings 2000] [--rounds 5] [--ping-rounds 9]
                               [--client NAME=PATH[:LIBDIR]]...
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchlib import loadavg, read_port, size, start_socat  # noqa: E402


def stop(process):
    if process.poll() is None:
        process.kill()
    process.wait()


class Bench:
    def __init__(self, args, tmp):
        self.args = args
        self.tmp = tmp
        self.bench = os.path.join(args.build, "bin", "bench_forwarder")
        self.cert, self.key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out",
                        self.cert, "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True)
        # Each client looks for its display program in its own directory first.
        self.clients = {}
        for name, (program, libdir) in args.clients.items():
            appdir = os.path.join(tmp, "app-" + str(len(self.clients)))
            os.makedirs(appdir)
            client = os.path.join(appdir, "ZEL_Client")
            shutil.copy2(program, client)
            nxproxy = os.path.join(appdir, "nxproxy")
            with open(nxproxy, "w") as f:
                f.write(f'#!/bin/sh\nexec "{os.path.abspath(self.bench)}" display "$@"\n')
            os.chmod(nxproxy, 0o755)
            self.clients[name] = (client, libdir)
        home = os.path.join(tmp, "home")
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
                        XDG_CACHE_HOME=home + "/cache", XDG_RUNTIME_DIR=home + "/run",
                        QT_QPA_PLATFORM="offscreen", QT_LOGGING_RULES="zel.*.info=false")
        os.makedirs(home + "/run", mode=0o700)
        self.env = {k: v for k, v in self.env.items() if not k.startswith("ZEL_")}
        # The client checks that its X server answers before it starts the display program.
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.env["DISPLAY"] = ":" + self.xvfb.stdout.readline().strip()

    def close(self):
        stop(self.xvfb)

    def client_round(self, name, total, rate=0, pings=0):
        program, libdir = self.clients[name]
        broker = subprocess.Popen([self.bench, "broker", self.cert, self.key, "echo" if pings else str(total)],
                                  stdout=subprocess.PIPE, text=True)
        port = read_port(broker)
        result = os.path.join(self.tmp, "result")
        if os.path.exists(result):
            os.remove(result)
        env = dict(self.env, ZEL_BENCH_MODE=f"ping:{pings}" if pings else f"read:{rate}", ZEL_BENCH_RESULT=result)
        if libdir:
            env["LD_LIBRARY_PATH"] = libdir
        client = subprocess.Popen([program, "--connect-to-vm", "--host", "127.0.0.1", "--port", str(port),
                                   "--username", "demo", "--password", "demo", "--vm-id", "1", "--vm-protocol", "nx",
                                   "--ssl-no-cert-check"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(self.tmp, "client.err"), "w"))
        deadline = time.monotonic() + 600
        while not os.path.exists(result) or not open(result).read().endswith("\n"):
            if client.poll() is not None and not os.path.exists(result):
                stop(broker)
                with open(os.path.join(self.tmp, "client.err")) as f:
                    said = f.read()[-3000:]
                raise RuntimeError(f"ZEL_Client ended ({client.returncode}) without a display program result:\n{said}")
            if time.monotonic() > deadline:
                raise RuntimeError("no result from the display program")
            time.sleep(0.05)
        fields = open(result).read().split()
        stop(client)
        stop(broker)
        return self.parse(fields, total, pings)

    def socat_round(self, total, rate=0, pings=0):
        sender = subprocess.Popen([self.bench, "sender", self.cert, self.key, "echo" if pings else str(total)],
                                  stdout=subprocess.PIPE, text=True)
        tls_port = read_port(sender)
        socat, port = start_socat(tls_port)
        if pings:
            role = [self.bench, "pinger", str(port), str(pings)]
        else:
            role = [self.bench, "reader", str(port), str(rate), str(socat.pid)]
        reader = subprocess.Popen(role, stdout=subprocess.PIPE, text=True)
        fields = reader.stdout.readline().split()
        reader.wait()
        # Reaped here rather than by Popen, for its resource usage; a zombie takes the signal harmlessly.
        os.kill(socat.pid, signal.SIGKILL)
        _, _, usage = os.wait4(socat.pid, 0)
        socat.returncode = 0
        stop(sender)
        if not pings:
            # socat may end before the reader looks at it; its own peak then comes from the kernel.
            fields[3] = str(max(int(fields[3]), usage.ru_maxrss))
        return self.parse(fields, total, pings)

    @staticmethod
    def parse(fields, total, pings):
        if pings:
            return {"median_us": int(fields[0]), "p99_us": int(fields[1])}
        received, seconds, cpu, peak = int(fields[0]), float(fields[1]), float(fields[2]), int(fields[3])
        return {"ok": received == total, "mbps": received / seconds / 1e6 if seconds > 0 else 0.0,
                "cpu_per_gb": cpu / (received / 1e9) if received else 0.0, "peak_mb": peak / 1024.0}


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--client", action="append", default=[], metavar="NAME=PATH[:LIBDIR]",
                        help="another ZEL_Client to measure in the same run, e.g. one built from an older commit, "
                             "with the directory of its libzelclient (repeatable)")
    parser.add_argument("--bytes", default="1G", help="bytes per round with the fast reader")
    parser.add_argument("--slow-bytes", default="256M", help="bytes per round with the slow reader (0: none)")
    parser.add_argument("--slow-rate", default="32M", help="slow reader's rate in bytes per second")
    parser.add_argument("--pings", type=int, default=2000, help="64-byte round trips per round")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--ping-rounds", type=int, default=9, help="rounds of --ping beside curl (0: none)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.clients = {"ZEL_Client": (os.path.join(args.build, "bin", "ZEL_Client"), None)}
    for spec in args.client:
        name, _, rest = spec.partition("=")
        program, _, libdir = rest.partition(":")
        if not name or not os.access(program, os.X_OK):
            sys.exit(f"--client {spec}: expected NAME=PATH[:LIBDIR] with an executable PATH")
        args.clients[name] = (os.path.abspath(program), os.path.abspath(libdir) if libdir else None)
    for name in ("ZEL_Client", "bench_forwarder"):
        if not os.access(os.path.join(args.build, "bin", name), os.X_OK):
            sys.exit(f"{args.build}/bin/{name} not found: build the project first")
    for tool in ("socat", "Xvfb", "openssl", "ss"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not installed")

    print(f"load average at start: {loadavg()}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        bench = Bench(args, tmp)
        try:
            relays = [(name, lambda *a, n=name: bench.client_round(n, *a)) for name in args.clients]
            relays.append(("socat", bench.socat_round))
            cases = [("fast reader", size(args.bytes), 0)]
            if size(args.slow_bytes):
                cases.append(("slow reader", size(args.slow_bytes), size(args.slow_rate)))
            print(f"{'reader':<12} {'relay':<11} {'MB/s':>8} {'CPU s/GB':>9} {'peak MB':>8}  complete")
            for reader, total, rate in cases:
                results = {name: [] for name, _ in relays}
                for _ in range(args.rounds):
                    for name, run in relays:
                        r = run(total, rate)
                        results[name].append(r)
                        print(f"{reader:<12} {name:<11} {r['mbps']:>8.1f} {r['cpu_per_gb']:>9.2f} "
                              f"{r['peak_mb']:>8.1f}  {'yes' if r['ok'] else 'NO'}", flush=True)
                for name, _ in relays:
                    rs = results[name]
                    print(f"{reader:<12} {name + ' med':<11} {statistics.median(r['mbps'] for r in rs):>8.1f} "
                          f"{statistics.median(r['cpu_per_gb'] for r in rs):>9.2f} "
                          f"{max(r['peak_mb'] for r in rs):>8.1f}  (peak: max)", flush=True)
                s = results["socat"]
                for name in args.clients:
                    c = results[name]
                    print(f"{reader:<12} {name}/socat: throughput "
                          f"{statistics.median(r['mbps'] for r in c) / statistics.median(r['mbps'] for r in s):.2f}, "
                          f"CPU per GB "
                          f"{statistics.median(r['cpu_per_gb'] for r in c) / statistics.median(r['cpu_per_gb'] for r in s):.2f}",
                          flush=True)
            print()
            print(f"{'round trip':<12} {'relay':<11} {'median us':>9} {'p99 us':>8}")
            rtt = {name: [] for name, _ in relays}
            for _ in range(args.rounds):
                for name, run in relays:
                    r = run(0, 0, args.pings)
                    rtt[name].append(r)
                    print(f"{'64 bytes':<12} {name:<11} {r['median_us']:>9} {r['p99_us']:>8}", flush=True)
            for name, _ in relays:
                print(f"{'64 bytes':<12} {name + ' med':<11} {statistics.median(r['median_us'] for r in rtt[name]):>9} "
                      f"{statistics.median(r['p99_us'] for r in rtt[name]):>8}", flush=True)
        finally:
            bench.close()
    print(f"load average after the tunnel rounds: {loadavg()}", flush=True)
    if args.ping_rounds:
        print()
        subprocess.run([os.path.join(root, "benchmarks", "startup", "ping_vs_curl.sh"), args.build,
                        str(args.ping_rounds)], check=False)
        print(f"load average at the end: {loadavg()}")


if __name__ == "__main__":
    main()
