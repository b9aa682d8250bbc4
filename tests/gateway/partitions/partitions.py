#!/usr/bin/env python3
"""A fleet under real network partitions.

PostgreSQL, two gateways and their two modules, each in a network namespace of the test's own,
joined by veth pairs to a bridge in the test's namespace (itself a new one), with addresses in
127.2.0.0/24 (route_localnet). Links are cut on the bridge with nftables while a client submits
with idempotency keys to both gateways (another gateway when one does not answer):

1. gateway 0 <-> the database, both ways, for longer than the lease, while gateway 0's module
   (which answers slowly) has a part in flight; then healed;
2. the database -> gateway 1 only, for longer than the lease; then healed;
3. gateway 0 <-> the database flapping, half a second cut, half a second open.

Every submission, every frame the modules printed and the store's messages once healed are
recorded (the history, with the gateways' logs beside it) and checked by history_check.py.

    partitions.py --smsd PATH --emulator PATH --postgres-script PATH [--keep DIR]

Both gateways are given one token (a client of a fleet uses the same token at each gateway:
idempotency keys are each token's own).

The whole run has a deadline of its own (DEADLINE): past it the test says what it was doing,
stops every process it started, each by its PID, and fails.

Exit status 0: the history holds; 1: it does not, the deadline passed, or the fleet could not be
set up where it should have been; 77: skipped (not root, or no namespaces here) unless
VK37_REQUIRE_POSTGRES=1.
"""

import argparse
import ctypes
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import history_check  # noqa: E402

CLONE_NEWNET = 0x40000000
NET = "127.2.0"
DATABASE = f"{NET}.2"
GATEWAYS = [f"{NET}.10", f"{NET}.11"]
MODULES = [f"{NET}.20", f"{NET}.21"]
HTTP_PORT = 8080
# Straight to the gateways, whatever proxy the environment names.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
ACK_TIMEOUT = 3  # seconds: the lease is 3 + 3 x 0.75 = 5.25 s
LEASE = 5.25
# Seconds for the whole run, about 35 s when all is well; what it started is then stopped within
# 25 s more (gateways 5 s each, the database 15 s), well before CTest's 150.
DEADLINE = 100
PAGE = 1000  # messages a page asked for


class Skip(Exception):
    pass


class Watch:
    """The run's deadline and every process the test started, with what stops each (in the
    reverse order of their start). Past the deadline it says where the test was, stops them
    all, each by its PID, and ends the test: it never waits for CTest to kill it."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.started = time.monotonic()
        self.where = "starting"
        self.report = None  # what else to print when the deadline passed
        self._lock = threading.RLock()
        self._stops = []  # [name, callable], in the order of their start
        self._stopped = False
        self._timer = threading.Timer(seconds, self._expired)
        self._timer.daemon = True
        self._timer.start()

    def at(self, where):
        self.where = where
        if os.environ.get("VK37_PARTITIONS_DEBUG"):
            print(f"{time.monotonic() - self.started:6.1f} s: {where}", flush=True)

    def left(self):
        return max(0.0, self.started + self.seconds - time.monotonic())

    def start(self, name, command, stop=None, **options):
        """A process started and registered; stop(process) ends it (terminate, then kill)."""
        with self._lock:
            if self._stopped:
                raise RuntimeError(f"{name}: not started, the test is ending")
            process = subprocess.Popen(command, **options)
            self._stops.append([f"{name} (pid {process.pid})", process,
                                lambda: (stop or end_process)(process)])
            return process

    def on_stop(self, name, action):
        with self._lock:
            self._stops.append([name, None, action])

    def _left_to_stop(self):
        return [[name, process, action] for name, process, action in reversed(self._stops)
                if process is None or process.poll() is None]

    @staticmethod
    def say(text):
        # Straight to the output, past what other threads may be printing meanwhile.
        sys.stdout.flush()
        os.write(sys.stdout.fileno(), (text + "\n").encode())

    def stop_all(self):
        with self._lock:
            if self._stopped:
                return
            self._stopped = True
            self._timer.cancel()
            for name, _, action in self._left_to_stop():
                try:
                    began = time.monotonic()
                    action()
                    if os.environ.get("VK37_PARTITIONS_DEBUG"):
                        print(f"stopped {name} in {time.monotonic() - began:.1f} s", flush=True)
                except Exception as error:  # every other one is still stopped
                    print(f"stopping {name}: {error}", flush=True)

    def _expired(self):
        with self._lock:
            if self._stopped:
                return
            failure = f"FAIL: the test's deadline of {self.seconds} s passed while {self.where}"
            self.say(failure)
            if self.report:
                try:
                    self.say(self.report())
                except Exception as error:
                    self.say(f"(its report failed: {error})")
            self.say("stopping: " + ", ".join(name for name, _, _ in self._left_to_stop()))
            self.stop_all()
            self.say(failure)
        os._exit(1)


def end_process(process, grace=5):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def run(*command, check=True, env=None, timeout=30):
    process = WATCH.start(command[0], command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, env=env,
                          stop=lambda p: end_process(p, 0))
    try:
        output, _ = process.communicate(timeout=min(timeout, max(WATCH.left(), 0.1)))
    except subprocess.TimeoutExpired:
        end_process(process, 0)
        raise RuntimeError(f"{' '.join(command)} did not end within {timeout} s")
    if check and process.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {output.strip()}")
    return output


class Namespace:
    """A network namespace held by a process of its own, its veth end on the test's bridge."""

    def __init__(self, name, address):
        self.name = name
        self.address = address
        self.holder = WATCH.start(f"namespace {name}", ["unshare", "-n", "sleep", "600"],
                                  stop=lambda p: (p.kill(), p.wait()))
        deadline = time.monotonic() + 5
        mine = os.readlink("/proc/self/ns/net")
        while os.readlink(f"/proc/{self.holder.pid}/ns/net") == mine:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{name}: no namespace of its own")
            time.sleep(0.01)
        outside, inside = f"v{name}", f"i{name}"
        run("ip", "link", "add", outside, "type", "veth", "peer", "name", inside)
        run("ip", "link", "set", outside, "master", "vk37br", "up")
        run("ip", "link", "set", inside, "netns", str(self.holder.pid))
        self.sh(f"ip link set lo up; ip addr del 127.0.0.1/8 dev lo; ip addr add 127.0.0.1/32 dev lo;"
                f" sysctl -qw net.ipv4.conf.all.route_localnet=1"
                f" net.ipv4.conf.{inside}.route_localnet=1;"
                f" ip addr add {address}/24 dev {inside}; ip link set {inside} up")

    def enter(self):
        return ["nsenter", "-t", str(self.holder.pid), "-n", "--"]

    def sh(self, script):
        return run(*self.enter(), "sh", "-ec", script)


class Lines:
    """A process's output lines as they come, each with the moment it came."""

    def __init__(self, stream, name):
        self.lines = []
        self.name = name
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def snapshot(self):
        with self._lock:
            return list(self.lines)


def unquote(quoted):
    # The emulator's quoting: C-style escapes inside double quotes.
    return json.loads(quoted) if quoted.startswith('"') else quoted


def frames_of(module, lines):
    frames = []
    for line in lines:
        # "hh:mm:ss.mmm tcp ADDR:PORT part #N to "TO", L code units: "TEXT""
        stamp, _, rest = line.partition(" ")
        if " part #" not in rest or " to " not in rest:
            continue
        after_to = rest.split(" to ", 1)[1]
        to_quoted, _, tail = after_to.partition(", ")
        text_quoted = tail.split(" code units: ", 1)[1]
        frames.append({"module": module, "seq": len(frames), "time": stamp,
                       "to": unquote(to_quoted), "text": unquote(text_quoted)})
    return frames


class Gateway:
    def __init__(self, i, namespace, module_address, database_url, state, token):
        self.name = f"gateway-{i}"
        self.address = GATEWAYS[i]
        self.state = os.path.join(state, self.name)
        os.makedirs(self.state)
        tokens = os.open(os.path.join(self.state, "vk37-smsd.tokens"),
                         os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(tokens, "w", encoding="utf-8") as f:
            f.write(f"{token} send,read,admin,metrics\n")
        self.token = token
        env = dict(os.environ, STATE_DIRECTORY=self.state)
        for word in ("NOTIFY_SOCKET", "JOURNAL_STREAM", "WATCHDOG_USEC"):
            env.pop(word, None)
        self.process = WATCH.start(
            self.name, namespace.enter() + [ARGS.smsd, "--name", self.name, "--database", database_url,
                                 "--module-host", module_address, "--module-port", "1234",
                                 "--listen", f"{self.address}:{HTTP_PORT}",
                                 "--ack-timeout", str(ACK_TIMEOUT)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True, env=env, cwd=self.state, stop=lambda p: end_process(p, 5))
        self.log = Lines(self.process.stderr, self.name)

    def wait_ready(self, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name} ended: " + "\n".join(self.log.snapshot()))
            if self.request("GET", "/healthz", timeout=1)[0] == 200:
                return
            time.sleep(0.1)
        raise RuntimeError(f"{self.name} did not come up: " + "\n".join(self.log.snapshot()))

    def request(self, method, target, body=None, headers=None, timeout=3):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://{self.address}:{HTTP_PORT}{target}", data=data,
                                         method=method)
        request.add_header("Authorization", f"Bearer {self.token}")
        if data is not None:
            request.add_header("Content-Type", "application/json")
        for key, value in (headers or {}).items():
            request.add_header(key, value)
        try:
            with OPENER.open(request, timeout=timeout) as answer:
                body = answer.read()
                if answer.headers.get_content_type() == "application/json":
                    return answer.status, json.loads(body)
                return answer.status, body
        except urllib.error.HTTPError as error:
            return error.code, None
        except (OSError, ValueError) as error:
            if os.environ.get("VK37_PARTITIONS_DEBUG"):
                print(f"{self.name} {method} {target}: {error}", flush=True)
            return None, None


class Cuts:
    """Rules on the bridge (nftables, the bridge family): packets between two addresses dropped."""

    def __init__(self):
        run("nft", "add", "table", "bridge", "vk37cut")
        run("nft", "add", "chain", "bridge", "vk37cut", "forward",
            "{ type filter hook forward priority 0; policy accept; }")

    def cut(self, source, destination):
        run("nft", "add", "rule", "bridge", "vk37cut", "forward", "ip", "saddr", source, "ip",
            "daddr", destination, "drop")

    def heal(self):
        run("nft", "flush", "chain", "bridge", "vk37cut", "forward")


class Client(threading.Thread):
    """Submissions with idempotency keys, each tried at one gateway and then at the other until
    one stores it (or a few tries failed), recorded as they are answered."""

    def __init__(self, gateways, count, interval):
        super().__init__(daemon=True)
        self.gateways = gateways
        self.count = count
        self.interval = interval
        self.submissions = []

    def run(self):
        for n in range(self.count):
            to = f"1390000{n % 20:04d}"
            text = f"partition message {n}"
            key = f"partition-{n}"
            record = {"key": key, "to": to, "text": text, "id": None, "status": None,
                      "tries": []}
            for attempt in range(6):
                gateway = self.gateways[(n + attempt) % len(self.gateways)]
                status, body = gateway.request("POST", "/v1/messages", {"to": to, "text": text},
                                               {"Idempotency-Key": key}, timeout=3)
                record["tries"].append([gateway.name, status])
                if status in (200, 201) and body:
                    record["status"] = status
                    record["id"] = body["id"]
                    break
                if status == 409:  # the same key under way at the other gateway
                    time.sleep(0.2)
            self.submissions.append(record)
            time.sleep(self.interval)


def all_messages(gateway):
    # Every page carries `next`, the last one too: the last page is the one not full.
    messages, after = [], 0
    while True:
        WATCH.at(f"reading the store's messages at {gateway.name} after {after}")
        status, page = gateway.request("GET", f"/v1/messages?limit={PAGE}&after={after}",
                                       timeout=5)
        if status != 200:
            return None
        messages += page["messages"]
        if len(page["messages"]) < PAGE:
            return messages
        if page["next"] <= after:
            raise RuntimeError(f"{gateway.name}: a full page after {after} gave next "
                               f"{page['next']}")
        after = page["next"]


def set_up_own_namespace():
    if os.geteuid() != 0:
        raise Skip("not root: no network namespaces of the test's own")
    for tool in ("ip", "nft", "nsenter", "unshare"):
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is missing (scripts/bootstrap.sh --test)")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise Skip(f"cannot make a network namespace: {os.strerror(ctypes.get_errno())}")
    run("ip", "link", "set", "lo", "up")
    run("ip", "addr", "del", "127.0.0.1/8", "dev", "lo")
    run("ip", "addr", "add", "127.0.0.1/32", "dev", "lo")
    run("sysctl", "-qw", "net.ipv4.conf.all.route_localnet=1")
    run("ip", "link", "add", "vk37br", "type", "bridge")
    run("ip", "addr", "add", f"{NET}.1/24", "dev", "vk37br")
    run("sysctl", "-qw", "net.ipv4.conf.vk37br.route_localnet=1")
    run("ip", "link", "set", "vk37br", "up")


def wait_for(condition, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def main():
    try:
        WATCH.at("setting up the test's own network namespace")
        set_up_own_namespace()
    except Skip as why:
        if os.environ.get("VK37_REQUIRE_POSTGRES") == "1":
            print(f"FAIL: {why} (VK37_REQUIRE_POSTGRES=1)")
            return 1
        print(f"SKIP: {why}")
        return 77

    work = tempfile.mkdtemp(prefix="vk37part-", dir="/tmp")
    os.chmod(work, 0o755)  # the database server runs as postgres
    pgdir = os.path.join(work, "pg")
    if not ARGS.keep:
        WATCH.on_stop(f"removing {work}", lambda: shutil.rmtree(work, ignore_errors=True))
    gateways, outputs = [], {}
    started = WATCH.started

    WATCH.report = lambda: "\n".join(f"--- {g.name}'s log, its last lines\n" +
                                      "\n".join(g.log.snapshot()[-30:]) for g in gateways)

    try:
        WATCH.at("starting the database server")
        database = Namespace("db", DATABASE)
        env = dict(os.environ, VK37_PG_LISTEN=DATABASE, VK37_PG_CLIENTS=f"{NET}.0/24")
        WATCH.on_stop("the database server", lambda: stop_postgres(pgdir))
        run(*database.enter(), ARGS.postgres_script, "start", pgdir, env=env, timeout=70)
        run("psql", "-h", pgdir, "-U", "postgres", "-d", "postgres", "-X", "-q", "-c",
            "CREATE DATABASE fleet")
        url = f"postgresql://postgres@{DATABASE}:5432/fleet?connect_timeout=2"

        WATCH.at("starting the modules and the gateways")
        for i, (delay, address) in enumerate([(1500, MODULES[0]), (50, MODULES[1])]):
            ns = Namespace(f"m{i}", address)
            process = WATCH.start(
                f"module-{i}", ns.enter() + [ARGS.emulator, "--listen", address, "--port", "1234",
                                             "--delay", str(delay)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                text=True, stop=lambda p: (p.kill(), p.wait()))
            outputs[f"module-{i}"] = Lines(process.stdout, f"module-{i}")
        token = secrets.token_hex(32)  # one client, one token at both gateways
        for i in range(2):
            ns = Namespace(f"g{i}", GATEWAYS[i])
            gateways.append(Gateway(i, ns, MODULES[i], url, work, token))
        for g in gateways:
            WATCH.at(f"waiting for {g.name} to come up")
            g.wait_ready()

        cuts = Cuts()
        client = Client(gateways, count=150, interval=0.15)
        client.start()
        phases = []

        def phase(name, seconds, setup):
            WATCH.at(f"phase {name}")
            phases.append([name, round(time.monotonic() - started, 2)])
            setup()
            time.sleep(seconds)
            cuts.heal()
            phases.append(["healed", round(time.monotonic() - started, 2)])
            time.sleep(2)

        time.sleep(2)
        # 1. Gateway 0 and the database apart, longer than the lease.
        phase("gateway-0 <-> database cut", LEASE + 3,
              lambda: (cuts.cut(GATEWAYS[0], DATABASE), cuts.cut(DATABASE, GATEWAYS[0])))
        # 2. The database's packets to gateway 1 dropped, the other way open.
        phase("database -> gateway-1 cut", LEASE + 2, lambda: cuts.cut(DATABASE, GATEWAYS[1]))
        # 3. Gateway 0's link to the database flapping.
        WATCH.at("phase gateway-0 <-> database flapping")
        phases.append(["gateway-0 <-> database flapping", round(time.monotonic() - started, 2)])
        for _ in range(6):
            cuts.cut(GATEWAYS[0], DATABASE)
            cuts.cut(DATABASE, GATEWAYS[0])
            time.sleep(0.5)
            cuts.heal()
            time.sleep(0.5)
        phases.append(["healed", round(time.monotonic() - started, 2)])
        WATCH.at("waiting for the client's last submissions")
        client.join(max(WATCH.left() - 45, 1))
        if client.is_alive():
            raise RuntimeError(f"the client was still submitting after "
                               f"{time.monotonic() - started:.1f} s "
                               f"({len(client.submissions)} of {client.count} done)")

        # Healed: nothing may be left sending once the leases and the answers had their time.
        final = None

        def settled():
            nonlocal final
            final = all_messages(gateways[1])
            return final is not None and all(m["state"] != "sending" for m in final)

        WATCH.at("waiting for the fleet to settle")
        settled_in_time = wait_for(settled, 40, 0.5)
        WATCH.at("checking the history")
        history = {
            "phases": phases,
            "submissions": client.submissions,
            "frames": [f for name, lines in outputs.items()
                       for f in frames_of(name, lines.snapshot())],
            "final": [{"id": m["id"], "state": m["state"], "to": m["to"], "text": m["text"]}
                      for m in (final or [])],
            "gateway_logs": {g.name: g.log.snapshot() for g in gateways},
        }
        record = os.path.join(ARGS.keep or work, "history.json")
        os.makedirs(os.path.dirname(record), exist_ok=True)
        with open(record, "w", encoding="utf-8") as f:
            json.dump(history, f, indent=1)

        problems = history_check.check(history)
        if not settled_in_time:
            problems.insert(0, "the fleet did not settle within 40 s after the last heal")
        accepted = sum(1 for s in client.submissions if s["status"] in (200, 201))
        states = {}
        for m in history["final"]:
            states[m["state"]] = states.get(m["state"], 0) + 1
        print(f"{accepted} of {len(client.submissions)} submissions accepted, "
              f"{len(history['frames'])} frames on the modules, final states {states}, "
              f"{time.monotonic() - started:.1f} s; phases {phases}")
        if accepted < len(client.submissions) // 2:
            problems.append(f"only {accepted} submissions were accepted")
        for p in problems:
            print("FAIL:", p)
        if problems:
            if ARGS.keep:
                print(f"the history: {record}")
            for g in gateways:
                print(f"--- {g.name}'s log")
                print("\n".join(g.log.snapshot()[-60:]))
        return 1 if problems else 0
    finally:
        WATCH.at("stopping what the test started")
        WATCH.stop_all()


def stop_postgres(pgdir):
    try:
        subprocess.run([ARGS.postgres_script, "stop", pgdir], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=15)
        return
    except subprocess.TimeoutExpired:
        pass
    # The server this test started, by the PID in its own pid file.
    try:
        with open(os.path.join(pgdir, "data", "postmaster.pid"), encoding="utf-8") as f:
            os.kill(int(f.readline()), 9)
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--smsd", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--postgres-script", required=True)
    parser.add_argument("--keep")
    ARGS = parser.parse_args()
    WATCH = Watch(DEADLINE)
    # Stopped from outside (CTest, a terminal): what it started is stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    ARGS.smsd, ARGS.emulator, ARGS.postgres_script = (
        os.path.abspath(p) for p in (ARGS.smsd, ARGS.emulator, ARGS.postgres_script))
    try:
        sys.exit(main())
    except RuntimeError as error:
        print(f"FAIL: {error}", flush=True)
        sys.exit(1)
