#!/usr/bin/env python3
"""Times a desktop connection from the connect command to the first remote pixel, for NX and RDP,
against the demo broker, on a private Xvfb per round.

Each round starts ZEL_Client with --connect-to-vm and notes, counted from the start of the
process: when it prints "VM connection established." and when the demo machine's desktop colour
first covers 5 % of the screen (the root window is read with xwd every 20 ms). The session is then
ended as a user would (the display program is told to stop). Prints one line per round and the
medians, and the load average seen. Runs in a scratch HOME; never a test.

    benchmarks/startup/first_pixel.py [--build build] [--rounds 5] [--protocols nx,rdp]
                                      [--broker NAME=PATH]... [--client [NAME=]PATH]...
                                      [--boot-ms MS]

With --boot-ms, each round first stops the machine through the broker, which then starts it
again for the connection, answering "102" for that long: the broker's answer takes as long as a
machine that is being started.

With --broker, other demo broker builds (e.g. an older one) take part in the same run, round by
round beside the build's own. With several --client, each client takes its turn in every round
(e.g. a build of the main branch beside a branch's), against every broker.
"""
import argparse
import base64
import http.client
import json
import os
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchlib import grab_screen, loadavg, processes, share_of_colour  # noqa: E402

COLOURS = {"nx": (0x2A, 0x6F, 0xB0), "rdp": (0xB0, 0x50, 0x2A)}
VM_IDS = {"nx": 1, "rdp": 2}
PROGRAMS = {"nx": "nxproxy", "rdp": "xfreerdp"}


def children_named(pid, name):
    return [child for child, parent, comm in processes() if parent == pid and comm == name]


def boot_config(boot_ms):
    """The demo broker's user and machines, stopped, each started anew for every connection."""
    machine = lambda vm, protocol, colour: {"id": vm, "name": protocol.upper(), "protocol": protocol,
                                           "colour": "#%02x%02x%02x" % colour, "state": "stopped",
                                           "boot_ms": boot_ms}
    return {"users": [{"login": "demo", "password": "demo", "tokens": []}],
            "machines": [machine(VM_IDS[p], p, COLOURS[p]) for p in ("nx", "rdp")],
            "processing_interval_ms": 300, "reconnect_grace_s": 0}


def stop_machine(port, vm_id):
    """Asks the broker to stop the machine, so that the next connection waits for its start."""
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=ssl._create_unverified_context(),
                                             timeout=10)
    credentials = base64.b64encode(b"demo:demo").decode()
    connection.request("GET", f"/zel/stop_vm?id={vm_id}", headers={"Authorization": "Basic " + credentials})
    connection.getresponse().read()
    connection.close()


def start_xvfb():
    xvfb = subprocess.Popen(["Xvfb", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset", "-displayfd", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return xvfb, ":" + xvfb.stdout.readline().strip()


def one_round(client, protocol, port, env, until_established=False):
    xvfb, display = start_xvfb()
    round_env = dict(env, DISPLAY=display)
    out_path = os.path.join(env["HOME"], "client.out")
    start = time.monotonic()
    process = subprocess.Popen([client, "--connect-to-vm", "--host", "127.0.0.1", "--port", str(port), "--username",
                                "demo", "--password", "demo", "--vm-id", str(VM_IDS[protocol]), "--vm-protocol",
                                protocol], env=round_env, stdout=open(out_path, "w"), stderr=subprocess.DEVNULL)
    established = first_pixel = None
    try:
        while time.monotonic() - start < 120:
            now = time.monotonic() - start
            if established is None and "VM connection established." in open(out_path).read():
                established = now
                if until_established:
                    break
            if share_of_colour(grab_screen(display), COLOURS[protocol]) > 0.05:
                first_pixel = time.monotonic() - start
                if established is None and "VM connection established." in open(out_path).read():
                    established = first_pixel
                break
            if process.poll() is not None:
                break
            time.sleep(0.02)
    finally:
        for pid in children_named(process.pid, PROGRAMS[protocol]):
            os.kill(pid, signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        xvfb.terminate()
        xvfb.wait()
    return established, first_pixel


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--client", action="append", default=[], metavar="[NAME=]PATH",
                        help="ZEL_Client to measure instead of the build's (repeatable, then named)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--protocols", default="nx,rdp")
    parser.add_argument("--until-established", action="store_true",
                        help="end each round at \"VM connection established.\" (no pixel is waited for)")
    parser.add_argument("--boot-ms", type=int, default=0,
                        help="the machine is started for each connection and takes this long (0: running)")
    parser.add_argument("--broker", action="append", default=[], metavar="NAME=PATH",
                        help="another zel-demo-broker to measure in the same run (repeatable)")
    args = parser.parse_args()
    clients = {}
    for spec in args.client or [os.path.join(args.build, "bin", "ZEL_Client")]:
        name, _, path = spec.rpartition("=")
        clients[name or "client"] = path
    if len(clients) < max(1, len(args.client)):
        sys.exit("--client: give each client its own NAME=")
    broker_bin = os.path.join(args.build, "bin", "zel-demo-broker")
    for f in list(clients.values()) + [broker_bin]:
        if not os.access(f, os.X_OK):
            sys.exit(f"{f} not built")
    for tool in ("Xvfb", "xwd"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not installed")

    brokers = {"demo broker": broker_bin}
    for spec in args.broker:
        name, _, path = spec.partition("=")
        if not name or not os.access(path, os.X_OK):
            sys.exit(f"--broker {spec}: expected NAME=PATH with an executable PATH")
        brokers[name] = os.path.abspath(path)

    with tempfile.TemporaryDirectory() as tmp:
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZEL_") and k != "DISPLAY"}
        running = []
        endpoints = {}
        try:
            for name, path in brokers.items():
                n = len(endpoints)
                home = os.path.join(tmp, f"home-{n}")
                os.makedirs(home + "/.config/Telmor")
                broker_env = dict(env, HOME=home, XDG_CONFIG_HOME=home + "/.config",
                                  XDG_DATA_HOME=home + "/.local/share", XDG_CACHE_HOME=home + "/.cache",
                                  QT_QPA_PLATFORM="offscreen")
                config = []
                if args.boot_ms > 0:
                    config_path = os.path.join(tmp, f"broker-{n}.json")
                    with open(config_path, "w") as f:
                        json.dump(boot_config(args.boot_ms), f)
                    config = ["--config", config_path]
                broker = subprocess.Popen([path, "--port", "0", "--state-dir", os.path.join(tmp, f"broker-{n}")] + config,
                                          stdout=subprocess.PIPE, stderr=open(os.path.join(tmp, f"broker-{n}.log"), "w"),
                                          text=True, env=broker_env)
                running.append(broker)
                port = sha1 = None
                while port is None or sha1 is None:
                    line = broker.stdout.readline()
                    if not line:
                        sys.exit(f"{name} did not start")
                    if line.startswith("listening on"):
                        port = int(line.split()[-1])
                    elif line.startswith("certificate"):
                        sha1 = line.split()[-1]
                # The broker's self-signed certificate counts as accepted before, for its address.
                old = os.umask(0o077)
                with open(home + "/.config/Telmor/ZEL_Client.ini", "w") as f:
                    f.write(f"[SSL]\nAcceptedCertificates\\1\\hash={sha1}\nAcceptedCertificates\\1\\host=127.0.0.1\n"
                            f"AcceptedCertificates\\1\\port={port}\nAcceptedCertificates\\size=1\n")
                os.umask(old)
                for client_name, client in clients.items():
                    label = name if len(clients) == 1 else f"{client_name} / {name}"
                    endpoints[label] = (client, port, broker_env)

            print("load average at start:", loadavg())
            width = max(len(n) for n in endpoints) + 1
            print(f"{'protocol':<9} {'broker':<{width}} {'round':>5} {'established s':>14} {'first pixel s':>14}",
                  flush=True)
            show = lambda v: f"{v:14.2f}" if v is not None else f"{'-':>14}"
            for protocol in args.protocols.split(","):
                results = {name: [] for name in endpoints}
                for n in range(args.rounds):
                    for name, (client, port, broker_env) in endpoints.items():
                        if args.boot_ms > 0:
                            stop_machine(port, VM_IDS[protocol])
                        established, first = one_round(client, protocol, port, broker_env, args.until_established)
                        results[name].append((established, first))
                        print(f"{protocol:<9} {name:<{width}} {n + 1:>5} {show(established)} {show(first)}", flush=True)
                for name, rs in results.items():
                    done = [r for r in rs if r[1] is not None]
                    if args.until_established:
                        done = [(r[0], r[0]) for r in rs if r[0] is not None]
                    if done:
                        print(f"{protocol:<9} {name:<{width}} {'med':>5} "
                              f"{statistics.median(r[0] or r[1] for r in done):14.2f} "
                              f"{statistics.median(r[1] for r in done):14.2f}   ({len(done)}/{len(rs)} reached)",
                              flush=True)
            print("load average at the end:", loadavg())
        finally:
            for broker in running:
                broker.terminate()
                broker.wait()


if __name__ == "__main__":
    main()
