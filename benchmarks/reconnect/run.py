#!/usr/bin/env python3
"""Times the way back after a silent network outage: from the moment the network returns to the
first changed pixel of the remote desktop, for ZEL_Client over NX and RDP against the demo broker,
beside xfreerdp connected straight to the same RDP machine.

Everything runs in private network and mount namespaces with only the loopback device (the script
starts itself again under `unshare -nm`, or `unshare -rnm` for other users than root) and a folder
of X sockets of its own: abstract X sockets belong to the network namespace, so an X server there
would otherwise take a display number in use outside and replace its socket file. An outage is an
nftables rule that drops every packet to and from one TCP port on its way in, without a reset (a packet
dropped on its way out would be reported to the socket that sent it): the broker's port
for ZEL_Client, the machine's RDP port for xfreerdp on its own. Each case gets a fresh demo broker
(its reconnect grace longer than the outage) and a private Xvfb; once the desktop's colour covers
5 % of the screen and its clock has ticked a few times, the link goes silent for the outage, the
screen as it stands is kept, the rule goes, and the screen is read with xwd every 20 ms until it
differs from the kept one while the desktop's colour is on it. The machine's clock changes every
second, so a picture that is back changes within a second.

xfreerdp on its own uses the arguments that ZEL_Client gave its own xfreerdp in the RDP case just
before (with +auto-reconnect), the password as an argument and the machine's port instead of the
client's listener, on the machine that the demo broker keeps for the client that was stopped.

Per case: the time the picture took after the network's return, when the client said it lost the
connection (counted from the outage's start), its reconnect attempts and when it was through again
(from its log), and whether the machine's X server or RDP server was still the same process. Then
the medians and the goal: the picture back within 3 s of the network's return and at most 1.2x
xfreerdp's own time for the same outage. Prints the load average seen; never a test.

    benchmarks/reconnect/run.py [--build build] [--outages 10,45,150] [--rounds 1]
                                [--protocols nx,rdp] [--reconnect-window 200] [--logs DIR]
"""
import argparse
import datetime
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchlib import cmdline, descendants, enter_namespace, grab_screen, loadavg, share_of_colour  # noqa: E402

COLOURS = {"nx": (0x2A, 0x6F, 0xB0), "rdp": (0xB0, 0x50, 0x2A)}
VM_IDS = {"nx": 1, "rdp": 2}
PROGRAMS = {"nx": "nxproxy", "rdp": "xfreerdp"}
# The machine's own processes, which live through a reconnect of the same session.
SERVERS = {"nx": "nxagent", "rdp": "freerdp-shadow"}
GOAL_S = 3.0
GOAL_RATIO = 1.2


class Outage:
    """Drops every TCP packet to and from a port, silently, while it is open. On the way in: a packet
    dropped on its way out is reported to the socket that sent it, which then waits otherwise than for
    a packet lost in the network."""

    def __init__(self, port):
        subprocess.run(["nft", "-f", "-"], check=True, text=True, input=(
            "table inet zelbench {\n"
            "  chain input {\n"
            "    type filter hook input priority 0; policy accept;\n"
            f"    tcp dport {port} drop\n"
            f"    tcp sport {port} drop\n"
            "  }\n"
            "}\n"))

    @staticmethod
    def end():
        subprocess.run(["nft", "delete", "table", "inet", "zelbench"], check=True)


def stop(process, sig=signal.SIGTERM, timeout=20):
    if process is None or process.poll() is not None:
        return
    process.send_signal(sig)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def kill_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def log_events(path):
    """(wall time, text) of the client log's lines about the broker link."""
    events = []
    if not os.path.exists(path):
        return events
    with open(path, errors="replace") as f:
        for line in f:
            stamp, _, text = line.partition(" ")
            if "Connection to the broker lost" not in text and "Reconnect" not in text:
                continue
            try:
                when = datetime.datetime.fromisoformat(stamp).timestamp()
            except ValueError:
                continue
            events.append((when, text.strip()))
    return events


class Case:
    """One desktop on a private Xvfb, its outage and the way back."""

    def __init__(self, tmp, name):
        self.dir = os.path.join(tmp, name)
        os.makedirs(self.dir)
        self.xvfb = None
        self.new_screen()

    def new_screen(self):
        stop(self.xvfb)
        self.xvfb = subprocess.Popen(["Xvfb", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
                                      "-displayfd", "1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.display = ":" + self.xvfb.stdout.readline().strip()

    def close(self):
        stop(self.xvfb)

    def wait_desktop(self, colour, alive, limit=120):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if share_of_colour(grab_screen(self.display), colour) > 0.05:
                return True
            if not alive():
                return False
            time.sleep(0.1)
        return False

    def outage(self, port, seconds, colour, alive, wait_limit):
        """Cuts the port for the outage: (outage start, network's return) as wall times, and the seconds
        from the return to the first changed picture (None when none came)."""
        time.sleep(3)  # the clock has ticked: a desktop that draws
        Outage(port)
        dropped = time.time()
        time.sleep(seconds)
        frozen = grab_screen(self.display)
        Outage.end()
        returned_at, returned = time.time(), time.monotonic()
        while time.monotonic() - returned < wait_limit:
            taken = time.monotonic()
            screen = grab_screen(self.display)
            if screen is not None and (frozen is None or screen[5] != frozen[5]) \
                    and share_of_colour(screen, colour) > 0.05:
                return dropped, returned_at, taken - returned
            if not alive():
                break
            time.sleep(0.02)
        return dropped, returned_at, None


class Bench:
    def __init__(self, args, tmp):
        self.args = args
        self.tmp = tmp
        self.client = os.path.join(args.build, "bin", "ZEL_Client")
        self.broker_bin = os.path.join(args.build, "bin", "zel-demo-broker")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("ZEL_") and k != "DISPLAY"}
        self.cases = 0

    def keep_logs(self, label, files):
        if not self.args.logs:
            return
        os.makedirs(self.args.logs, exist_ok=True)
        for name, path in files.items():
            if os.path.exists(path):
                shutil.copy(path, os.path.join(self.args.logs, f"{label}-{name}"))

    def start_broker(self, case):
        home = os.path.join(case.dir, "home")
        os.makedirs(home + "/.config/Telmor")
        env = dict(self.env, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
                   XDG_CACHE_HOME=home + "/.cache", QT_QPA_PLATFORM="offscreen")
        config = os.path.join(case.dir, "broker.json")
        with open(config, "w") as f:
            f.write(f'{{"reconnect_grace_s": {self.args.reconnect_window + 60}}}\n')
        broker = subprocess.Popen([self.broker_bin, "--port", "0", "--state-dir", os.path.join(case.dir, "broker"),
                                   "--config", config], stdout=subprocess.PIPE,
                                  stderr=open(os.path.join(case.dir, "broker.log"), "w"), text=True, env=env)
        port = sha1 = None
        while port is None or sha1 is None:
            line = broker.stdout.readline()
            if not line:
                raise RuntimeError("the demo broker did not start")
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
        return broker, port, dict(env, DISPLAY=case.display)

    def zel_case(self, protocol, seconds):
        """ZEL_Client's outage; for RDP followed by xfreerdp's own on the same machine."""
        self.cases += 1
        case = Case(self.tmp, f"case-{self.cases}")
        broker = client = direct = None
        rows = []
        try:
            broker, port, env = self.start_broker(case)
            log = os.path.join(env["HOME"], ".local/share/zel-client-qt/logs/zel.log")
            client = subprocess.Popen([self.client, "--connect-to-vm", "--host", "127.0.0.1", "--port", str(port),
                                       "--username", "demo", "--password", "demo", "--vm-id", str(VM_IDS[protocol]),
                                       "--vm-protocol", protocol, "--reconnect-window",
                                       str(self.args.reconnect_window)],
                                      env=env, stdout=open(os.path.join(case.dir, "client.out"), "w"),
                                      stderr=open(os.path.join(case.dir, "client.err"), "w"))
            alive = lambda: client.poll() is None  # noqa: E731
            if not case.wait_desktop(COLOURS[protocol], alive):
                rows.append(self.failed(f"ZEL {protocol}", seconds, "no desktop", case))
                return rows
            servers = descendants(broker.pid, SERVERS[protocol])
            dropped, returned, back = case.outage(port, seconds, COLOURS[protocol], alive,
                                                  self.args.reconnect_window + 30)
            row = {"case": f"ZEL {protocol}", "outage": seconds, "back": back,
                   "same": servers == descendants(broker.pid, SERVERS[protocol]) and bool(servers)}
            events = log_events(log)
            lost = [t for t, text in events if "Connection to the broker lost; reconnecting" in text and t >= dropped]
            row["noticed"] = lost[0] - dropped if lost else None
            row["attempts"] = sum(1 for t, text in events
                                  if "Reconnect attempt" in text and "failed" not in text and t >= dropped)
            done = [t for t, text in events if "Reconnected after" in text and t >= dropped]
            row["reconnected"] = done[0] - returned if done else None
            if back is None:
                row["note"] = "client ended" if client.poll() is not None else "no change"
            rows.append(row)
            self.keep_logs(f"{protocol}-{seconds}s-{self.cases}", {"zel.log": log, "client.err":
                                                                   os.path.join(case.dir, "client.err"),
                                                                   "broker.log": os.path.join(case.dir, "broker.log")})
            if protocol != "rdp" or not self.args.direct:
                return rows
            # xfreerdp on its own, on the machine the broker keeps for the client that goes now.
            programs = descendants(client.pid, "xfreerdp")
            if not programs:
                rows.append(self.failed("xfreerdp", seconds, "no xfreerdp under the client", case))
                return rows
            arguments = [a for a in cmdline(programs[0])[1:]
                         if not a.startswith(("/v:", "/from-stdin", "/auto-reconnect-max-retries"))]
            kill_pids(programs)
            client.kill()
            client.wait()
            shadows = []
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not shadows:
                shadows = descendants(broker.pid, "freerdp-shadow")
                time.sleep(0.1)
            if len(shadows) != 1:
                rows.append(self.failed("xfreerdp", seconds, f"{len(shadows)} RDP servers on the broker", case))
                return rows
            rdp_port = int(next(a for a in cmdline(shadows[0]) if a.startswith("/port:"))[6:])
            case.new_screen()
            direct_err = os.path.join(case.dir, "xfreerdp.err")
            direct = subprocess.Popen(["xfreerdp", f"/v:127.0.0.1:{rdp_port}", "/p:demo", "+auto-reconnect",
                                       f"/auto-reconnect-max-retries:{self.args.reconnect_window}"] + arguments,
                                      env=dict(env, DISPLAY=case.display), stdout=subprocess.DEVNULL,
                                      stderr=open(direct_err, "w"))
            alive = lambda: direct.poll() is None  # noqa: E731
            if not case.wait_desktop(COLOURS["rdp"], alive):
                rows.append(self.failed("xfreerdp", seconds, "no desktop", case))
                return rows
            servers = descendants(broker.pid, SERVERS["rdp"])
            _dropped, _returned, back = case.outage(rdp_port, seconds, COLOURS["rdp"], alive,
                                                    self.args.reconnect_window + 30)
            rows.append({"case": "xfreerdp", "outage": seconds, "back": back, "noticed": None, "attempts": None,
                         "reconnected": None, "same": servers == descendants(broker.pid, SERVERS["rdp"]),
                         "note": "" if back is not None else "no change"})
            self.keep_logs(f"xfreerdp-{seconds}s-{self.cases}", {"xfreerdp.err": direct_err})
            return rows
        finally:
            for process, name in ((client, PROGRAMS[protocol]), (direct, None)):
                if process is None:
                    continue
                if name and process.poll() is None:
                    kill_pids(descendants(process.pid, name))
                stop(process)
            stop(broker)
            case.close()

    @staticmethod
    def failed(name, seconds, why, case):
        err = os.path.join(case.dir, "client.err")
        said = open(err).read()[-400:].strip() if os.path.exists(err) else ""
        return {"case": name, "outage": seconds, "back": None, "noticed": None, "attempts": None,
                "reconnected": None, "same": False, "note": why + (f" ({said})" if said else "")}


def show(value, width=8):
    return f"{value:>{width}.2f}" if value is not None else f"{'-':>{width}}"


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--outages", default="10,45,150", help="outages in seconds")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--protocols", default="nx,rdp")
    parser.add_argument("--reconnect-window", type=int, default=200,
                        help="ZEL_Client's reconnect window and xfreerdp's retries (the broker keeps a machine a "
                             "minute longer)")
    parser.add_argument("--no-direct", dest="direct", action="store_false",
                        help="leave out xfreerdp on its own")
    parser.add_argument("--logs", help="keep the client's, broker's and xfreerdp's logs of each case here")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.logs:
        args.logs = os.path.abspath(args.logs)
    for name in ("ZEL_Client", "zel-demo-broker"):
        if not os.access(os.path.join(args.build, "bin", name), os.X_OK):
            sys.exit(f"{args.build}/bin/{name} not built")
    for tool in ("Xvfb", "xwd", "xfreerdp", "nxproxy"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not installed")
    outages = [int(s) for s in args.outages.split(",")]
    protocols = args.protocols.split(",")
    enter_namespace(__file__)

    print(f"load average at start: {loadavg()}", flush=True)
    print(f"{'outage s':>8}  {'case':<9} {'back s':>8} {'noticed':>8} {'attempts':>8} {'through':>8}  same machine",
          flush=True)
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        bench = Bench(args, tmp)
        for _ in range(args.rounds):
            for seconds in outages:
                for protocol in protocols:
                    for row in bench.zel_case(protocol, seconds):
                        results.append(row)
                        print(f"{seconds:>8}  {row['case']:<9} {show(row['back'])} {show(row['noticed'])} "
                              f"{row['attempts'] if row['attempts'] is not None else '-':>8} "
                              f"{show(row['reconnected'])}  {'yes' if row['same'] else 'no'}"
                              f"{'  ' + row['note'] if row.get('note') else ''}", flush=True)
                print(f"load average: {loadavg()}", flush=True)
    print()
    print("Medians; goal: back within 3 s of the network's return and at most 1.2x xfreerdp's own time")
    for seconds in outages:
        own = [r["back"] for r in results if r["outage"] == seconds and r["case"] == "xfreerdp"]
        own_med = statistics.median(own) if own and None not in own else None
        for protocol in protocols:
            backs = [r["back"] for r in results if r["outage"] == seconds and r["case"] == f"ZEL {protocol}"]
            if not backs:
                continue
            if None in backs:
                print(f"{seconds:>8}  ZEL {protocol:<5} picture not back in {backs.count(None)} of {len(backs)} "
                      f"rounds: goal missed")
                continue
            med = statistics.median(backs)
            ratio = med / own_med if own_med else None
            met = med <= GOAL_S and (ratio is None or ratio <= GOAL_RATIO)
            print(f"{seconds:>8}  ZEL {protocol:<5} {med:6.2f} s, xfreerdp {show(own_med, 6)} s, ratio "
                  f"{show(ratio, 5)}: {'goal met' if met else 'goal missed'}", flush=True)
    print(f"load average at the end: {loadavg()}", flush=True)


if __name__ == "__main__":
    main()
