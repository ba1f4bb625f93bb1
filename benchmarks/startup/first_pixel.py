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
                                      [--boot-ms MS] [--delay-ms 1] [--no-direct]

With --boot-ms, each round first stops the machine through the broker, which then starts it
again for the connection, answering "102" for that long: the broker's answer takes as long as a
machine that is being started.

In the same rounds, the display program alone (nxproxy -S, xfreerdp, with the arguments the client
gave it) connects straight to the machine the broker keeps running, and the medians are compared
with the goals. A first round, not counted, starts the machine. With --delay-ms (1 by default) the
script runs in private network and mount namespaces, where every connection to the machine passes
a relay that delays the data by that much each way.

With --broker, other demo broker builds (e.g. an older one) take part in the same run, round by
round beside the build's own. With several --client, each client takes its turn in every round
(e.g. a build of the main branch beside a branch's), against every broker.
"""
import argparse
import base64
import http.client
import queue
import json
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchlib import (cmdline, enter_namespace, descendants, free_port, grab_screen, listens, loadavg, processes,  # noqa: E402
                      share_of_colour)

COLOURS = {"nx": (0x2A, 0x6F, 0xB0), "rdp": (0xB0, 0x50, 0x2A)}
VM_IDS = {"nx": 1, "rdp": 2}
PROGRAMS = {"nx": "nxproxy", "rdp": "xfreerdp"}
SERVERS = {"nx": "nxagent", "rdp": "freerdp-shadow"}
# nxproxy names a port by its offset from 4000, as the client does.
NX_PORT_OFFSET = 4000
# First pixel through the client, at most this many times the display program's alone.
GOALS = {"nx": 1.15, "rdp": 1.05}


class DelayLink:
    """Every connection to the machine's port, from the broker or from the display program alone, passes
    a relay that holds each piece of data for the delay in either direction: the link to the machine.
    An nftables rule in the private namespace turns the connections to the relay; the relay's own,
    marked, go through. (The kernel's netem would do it on the loopback device, but not every kernel
    has it.)"""

    MARK = 0x2a

    def __init__(self, machine_port, delay_ms, table):
        self.machine_port, self.delay = machine_port, delay_ms / 1000.0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        port = self.listener.getsockname()[1]
        self.table = table
        rules = (f"table ip {table} {{\n chain out {{\n  type nat hook output priority -100;\n"
                 f"  ip daddr 127.0.0.1 tcp dport {machine_port} meta mark != {self.MARK} redirect to :{port}\n"
                 " }\n}\n")
        subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True)
        threading.Thread(target=self.accept, daemon=True).start()

    def close(self):
        subprocess.run(["nft", "delete", "table", "ip", self.table], check=False)
        self.listener.close()

    def accept(self):
        while True:
            try:
                inside, _ = self.listener.accept()
            except OSError:
                return
            outside = socket.socket()
            outside.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, self.MARK)
            try:
                outside.connect(("127.0.0.1", self.machine_port))
            except OSError:
                inside.close()
                continue
            for s in (inside, outside):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for source, sink in ((inside, outside), (outside, inside)):
                pieces = queue.Queue()
                threading.Thread(target=self.read, args=(source, sink, pieces), daemon=True).start()
                threading.Thread(target=self.write, args=(sink, source, pieces), daemon=True).start()

    @staticmethod
    def read(source, sink, pieces):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            pieces.put((time.monotonic(), data))
            if not data:
                return

    def write(self, sink, source, pieces):
        while True:
            at, data = pieces.get()
            wait = at + self.delay - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                if not data:
                    sink.shutdown(socket.SHUT_WR)
                    return
                sink.sendall(data)
            except OSError:
                source.close()
                return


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


def wait_pixel(process, display, colour, start, out_path=None, until_established=False, on_tick=None):
    """Polls the screen until the colour covers 5 % of it: (established, first pixel) in seconds from start."""
    established = first_pixel = None
    said = lambda: out_path is not None and "VM connection established." in open(out_path).read()  # noqa: E731
    while time.monotonic() - start < 120:
        now = time.monotonic() - start
        if on_tick:
            on_tick()
        if established is None and said():
            established = now
            if until_established:
                break
        if share_of_colour(grab_screen(display), colour) > 0.05:
            first_pixel = time.monotonic() - start
            if established is None and said():
                established = first_pixel
            break
        if process.poll() is not None:
            break
        time.sleep(0.02)
    return established, first_pixel


def end(process, timeout=20):
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def one_round(client, protocol, port, env, until_established=False):
    """A round through the client: (established, first pixel, the display program's arguments)."""
    xvfb, display = start_xvfb()
    round_env = dict(env, DISPLAY=display)
    out_path = os.path.join(env["HOME"], "client.out")
    seen = []

    def note_program():
        if not seen:
            programs = children_named(process.pid, PROGRAMS[protocol])
            if programs:
                try:
                    seen.append(cmdline(programs[0]))
                except OSError:
                    pass

    start = time.monotonic()
    process = subprocess.Popen([client, "--connect-to-vm", "--host", "127.0.0.1", "--port", str(port), "--username",
                                "demo", "--password", "demo", "--vm-id", str(VM_IDS[protocol]), "--vm-protocol",
                                protocol], env=round_env, stdout=open(out_path, "w"), stderr=subprocess.DEVNULL)
    try:
        established, first_pixel = wait_pixel(process, display, COLOURS[protocol], start, out_path,
                                              until_established, note_program)
        note_program()
    finally:
        for pid in children_named(process.pid, PROGRAMS[protocol]):
            os.kill(pid, signal.SIGTERM)
        end(process)
        xvfb.terminate()
        xvfb.wait()
    if first_pixel is None and not until_established:
        with open(out_path, errors="replace") as f:
            print("  no pixel; the client's last lines:\n    " + "\n    ".join(f.read().splitlines()[-6:]),
                  file=sys.stderr, flush=True)
    return established, first_pixel, seen[0] if seen else None


class DirectMachine:
    """The machine the broker keeps running between connections, reached without the broker: the display
    program alone, with the client's own arguments, connects straight to the machine's port."""

    def __init__(self, broker, log_path, protocol):
        self.broker, self.log_path, self.protocol = broker, log_path, protocol

    def suspensions(self):
        with open(self.log_path, errors="replace") as f:
            return f.read().count("suspended its NX session")

    def server(self):
        pids = descendants(self.broker.pid, SERVERS[self.protocol])
        if len(pids) != 1:
            raise RuntimeError(f"{len(pids)} {SERVERS[self.protocol]} processes below the broker")
        return pids[0]

    def nx_options(self, agent):
        """The agent's transport options (listen port, cookie), from the file its DISPLAY names."""
        with open(f"/proc/{agent}/environ", "rb") as f:
            env = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
        display = env[b"DISPLAY"].decode()
        options_file = display[display.index("options=") + len("options="):display.rindex(":")]
        with open(options_file) as f:
            line = f.read().strip()
        return dict(o.split("=", 1) for o in line[len("nx/nx,"):line.rindex(":")].split(",") if "=" in o)

    def port(self):
        server = self.server()
        if self.protocol == "rdp":
            return int(next(a for a in cmdline(server) if a.startswith("/port:"))[6:])
        return int(self.nx_options(server)["listen"])

    def ready(self, suspended_before):
        """Waits until the machine takes a connection of its own: (port, extra arguments). An NX agent
        listens again only once the last link is suspended and it has had a SIGHUP, as the broker does
        it for a reconnect."""
        if self.protocol == "rdp":
            return self.port(), []
        server = self.server()
        deadline = time.monotonic() + 30
        while self.suspensions() <= suspended_before:
            if time.monotonic() > deadline:
                raise RuntimeError("the NX agent did not suspend its session")
            time.sleep(0.02)
        options = self.nx_options(server)
        port = int(options["listen"])
        os.kill(server, signal.SIGHUP)
        while not listens(port):
            if time.monotonic() > deadline:
                raise RuntimeError("the NX agent does not listen again")
            time.sleep(0.02)
        return port, ["cookie=" + options["cookie"]] if options.get("cookie") else []


def direct_arguments(protocol, client_arguments, port, extra):
    """The display program's arguments as the client gave them, aimed at the machine's port."""
    if protocol == "nx":
        # The last argument is the client's listener; slave, media and cups ports are the client's own
        # listeners, which this program alone does not have: fresh free ports in their place.
        arguments = [a.split("=", 1)[0] + f"={free_port()}" if a.split("=", 1)[0] in ("slave", "media", "cups")
                     else a for a in client_arguments[1:-1]]
        return [PROGRAMS[protocol]] + arguments + extra + [f"127.0.0.1:{port - NX_PORT_OFFSET}"]
    return [PROGRAMS[protocol]] + [f"/v:127.0.0.1:{port}" if a.startswith("/v:") else a
                                   for a in client_arguments[1:]] + extra


def direct_round(protocol, arguments, env):
    """A round of the display program alone: (None, first pixel) from its start."""
    xvfb, display = start_xvfb()
    round_env = dict(env, DISPLAY=display)
    start = time.monotonic()
    process = subprocess.Popen(arguments, env=round_env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(env["HOME"], "direct.err"), "w"))
    try:
        if protocol == "rdp":
            # The client hands xfreerdp the password on its standard input (/from-stdin).
            process.stdin.write(b"demo\n")
            process.stdin.flush()
        _established, first_pixel = wait_pixel(process, display, COLOURS[protocol], start)
    finally:
        process.terminate()
        end(process)
        xvfb.terminate()
        xvfb.wait()
    return None, first_pixel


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
    parser.add_argument("--no-direct", dest="direct", action="store_false",
                        help="leave out the display program alone, straight to the machine")
    parser.add_argument("--delay-ms", type=float, default=1,
                        help="delay of the link to the machine, each way, in a private network namespace "
                             "(0: the host's own loopback, no namespace)")
    args = parser.parse_args()
    if args.delay_ms > 0:
        enter_namespace(__file__, " (--delay-ms 0 measures on the host's loopback without a delay)")
    # The reference needs the machine the broker keeps between connections.
    direct = args.direct and args.boot_ms == 0 and not args.until_established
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
        machines = {}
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
                machines[name] = (broker, os.path.join(tmp, f"broker-{n}.log"), broker_env)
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
                    endpoints[label] = (client, port, broker_env, name)

            print("load average at start:", loadavg())
            if args.delay_ms > 0:
                print(f"private network namespace; the link to the machine delayed by {args.delay_ms:g} ms each way "
                      "from the second round on (the first starts the machine and is not counted)")
            broker0 = next(iter(brokers))
            alone = {p: f"{PROGRAMS[p]} alone / {broker0}'s machine" for p in ("nx", "rdp")}
            width = max(len(n) for n in list(endpoints) + (list(alone.values()) if direct else [])) + 1
            print(f"{'protocol':<9} {'broker':<{width}} {'round':>5} {'established s':>14} {'first pixel s':>14}",
                  flush=True)
            show = lambda v: f"{v:14.2f}" if v is not None else f"{'-':>14}"
            for protocol in args.protocols.split(","):
                results = {name: [] for name in endpoints}
                if direct:
                    results[alone[protocol]] = []
                    broker, log_path, broker_env0 = machines[broker0]
                    machine = DirectMachine(broker, log_path, protocol)
                    program_arguments = None
                links = []
                # A round not counted: it starts each broker's machine, which is then kept between
                # connections, so that every counted round finds it running.
                warmed = set()
                for name, (client, port, broker_env, broker_name) in endpoints.items():
                    if broker_name in warmed:
                        continue
                    warmed.add(broker_name)
                    if args.boot_ms > 0:
                        stop_machine(port, VM_IDS[protocol])
                    established, first, _ = one_round(client, protocol, port, broker_env, args.until_established)
                    print(f"{protocol:<9} {name:<{width}} {'warm':>5} {show(established)} {show(first)}", flush=True)
                    if args.delay_ms > 0 and args.boot_ms == 0:
                        broker_process, log_path, _ = machines[broker_name]
                        links.append(DelayLink(DirectMachine(broker_process, log_path, protocol).port(), args.delay_ms,
                                               f"firstpixel{len(links)}"))
                for n in range(args.rounds):
                    for name, (client, port, broker_env, broker_name) in endpoints.items():
                        if args.boot_ms > 0:
                            stop_machine(port, VM_IDS[protocol])
                        if direct and broker_name == broker0:
                            suspended = machine.suspensions()
                        established, first, arguments = one_round(client, protocol, port, broker_env,
                                                                  args.until_established)
                        if direct and broker_name == broker0 and arguments:
                            program_arguments = program_arguments or arguments
                        results[name].append((established, first))
                        print(f"{protocol:<9} {name:<{width}} {n + 1:>5} {show(established)} {show(first)}", flush=True)
                    if direct:
                        if program_arguments is None:
                            sys.exit(f"the client never started {PROGRAMS[protocol]}: nothing to compare with")
                        machine_port, extra = machine.ready(suspended)
                        arguments = direct_arguments(protocol, program_arguments, machine_port, extra)
                        if n == 0:
                            shown = ["cookie=..." if a.startswith("cookie=") else a for a in arguments]
                            print(f"{'':<9} {PROGRAMS[protocol]} alone: {' '.join(shown)}", flush=True)
                        established, first = direct_round(protocol, arguments, broker_env0)
                        results[alone[protocol]].append((established, first))
                        print(f"{protocol:<9} {alone[protocol]:<{width}} {n + 1:>5} {show(established)} {show(first)}",
                              flush=True)
                for link in links:
                    link.close()
                medians = {}
                for name, rs in results.items():
                    done = [r for r in rs if r[1] is not None]
                    if args.until_established:
                        done = [(r[0], r[0]) for r in rs if r[0] is not None]
                    if done:
                        medians[name] = statistics.median(r[1] for r in done)
                        established = [r[0] for r in done if r[0] is not None]
                        shown = f"{statistics.median(established):14.2f}" if established else f"{'-':>14}"
                        print(f"{protocol:<9} {name:<{width}} {'med':>5} {shown} "
                              f"{medians[name]:14.2f}   ({len(done)}/{len(rs)} reached)", flush=True)
                if direct and alone[protocol] in medians:
                    for name in endpoints:
                        if name in medians:
                            print(f"{protocol:<9} {name}: first pixel {medians[name] / medians[alone[protocol]]:.2f}x "
                                  f"{PROGRAMS[protocol]} alone (goal <= {GOALS[protocol]:.2f}x)", flush=True)
            print("load average at the end:", loadavg())
        finally:
            for broker in running:
                broker.terminate()
                broker.wait()


if __name__ == "__main__":
    main()
