#!/usr/bin/python3
"""A real Alertmanager (Debian's prometheus-alertmanager) in front of the real gateway and the
real module emulator, on loopback only. amtool fires an alert, then resolves it: the firing and
the resolved notification each reach both recipients once. The first answer of the gateway to
Alertmanager is lost on its way back (a proxy between them reads it and closes the connection
instead): Alertmanager sends the notification again, and still nothing goes out twice.

Usage: check_alertmanager.py SMSD EMULATOR. Skips (77) without prometheus-alertmanager or amtool.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from datetime import datetime, timedelta, timezone

MODULE_PORT, GATEWAY_PORT, PROXY_PORT, ALERTMANAGER_PORT = 18334, 18337, 18338, 18393
RECIPIENTS = ["13800138000", "+8613900139000"]
ADMIN_TOKEN = "a" * 64
ALERTMANAGER_TOKEN = "b" * 64


def fail(text):
    print(f"check_alertmanager: {text}", file=sys.stderr)
    raise SystemExit(1)


def wait_for(what, condition, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    fail(f"{what}: not within {seconds} s")


class LosingProxy(threading.Thread):
    """Passes HTTP connections from Alertmanager to the gateway; of the first request to
    /v1/alertmanager it forwards the request and reads the gateway's whole answer, then closes
    the connection to Alertmanager without a byte of it: an answer lost on the way back."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", PROXY_PORT))
        self.requests = []  # the request lines seen
        self.lost = 0

    def run(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    @staticmethod
    def read_message(sock, head_only=False):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        return head + b"\r\n\r\n" + rest

    def serve(self, client):
        with client:
            while True:
                request = self.read_message(client)
                if not request:
                    return
                line = request.split(b"\r\n", 1)[0].decode("latin-1")
                self.requests.append(line)
                with socket.create_connection(("127.0.0.1", GATEWAY_PORT)) as upstream:
                    upstream.sendall(request)
                    answer = self.read_message(upstream)
                if " /v1/alertmanager" in line and self.lost == 0:
                    self.lost += 1
                    return  # the answer read, and dropped with the connection
                client.sendall(answer)


def main():
    smsd, emulator = sys.argv[1:3]
    alertmanager = shutil.which("prometheus-alertmanager")
    amtool = shutil.which("amtool")
    if not alertmanager or not amtool:
        print("SKIP: no prometheus-alertmanager or amtool (scripts/bootstrap.sh --test)")
        return 77
    work = tempfile.mkdtemp(prefix="vk37-alertmanager-")
    processes = []

    def start(arguments, log, **kwargs):
        process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL,
                                   stdout=open(os.path.join(work, log), "wb"),
                                   stderr=subprocess.STDOUT, **kwargs)
        processes.append(process)
        return process

    try:
        start([emulator, "--port", str(MODULE_PORT)], "emulator.log")
        tokens = os.path.join(work, "tokens")
        with open(tokens, "w") as f:
            f.write(f"{ADMIN_TOKEN} send,read,admin,metrics\n{ALERTMANAGER_TOKEN} send\n")
        os.chmod(tokens, 0o600)
        start([smsd, "--module-host", "127.0.0.1", "--module-port", str(MODULE_PORT),
               "--listen", f"127.0.0.1:{GATEWAY_PORT}", "--token-file", tokens,
               "--database", "sqlite:" + os.path.join(work, "store.sqlite")], "gateway.log",
              env=dict(os.environ, STATE_DIRECTORY=work))

        def get(path):
            request = urllib.request.Request(f"http://127.0.0.1:{GATEWAY_PORT}{path}",
                                             headers={"Authorization": f"Bearer {ADMIN_TOKEN}"})
            with urllib.request.urlopen(request, timeout=5) as answer:
                return json.load(answer)

        def up():
            try:
                return get("/v1/status")["link"] == "up"
            except OSError:
                return False
        wait_for("the gateway's link up", up)

        proxy = LosingProxy()
        proxy.start()

        credentials = os.path.join(work, "alertmanager.token")
        with open(credentials, "w") as f:
            f.write(ALERTMANAGER_TOKEN + "\n")
        to = ",".join(r.replace("+", "%2B") for r in RECIPIENTS)
        config = os.path.join(work, "alertmanager.yml")
        with open(config, "w") as f:
            f.write(f"""route:
  receiver: sms-oncall
  group_by: [alertname]
  group_wait: 1s
  group_interval: 1s
  repeat_interval: 1h
receivers:
  - name: sms-oncall
    webhook_configs:
      - url: http://127.0.0.1:{PROXY_PORT}/v1/alertmanager?to={to}&parts=2
        send_resolved: true
        http_config:
          authorization:
            type: Bearer
            credentials_file: {credentials}
""")
        url = f"http://127.0.0.1:{ALERTMANAGER_PORT}"
        # No cluster: its default listens on every address.
        start([alertmanager, f"--config.file={config}", f"--storage.path={work}/am",
               f"--web.listen-address=127.0.0.1:{ALERTMANAGER_PORT}", "--cluster.listen-address=",
               "--log.level=debug"], "alertmanager.log")

        def alertmanager_ready():
            try:
                with urllib.request.urlopen(url + "/-/ready", timeout=2) as answer:
                    return answer.status == 200
            except OSError:
                return False
        wait_for("Alertmanager ready", alertmanager_ready)

        started = datetime.now(timezone.utc).replace(microsecond=0) - timedelta(seconds=5)
        alert = ["alertname=DiskFull", "instance=db1"]
        summary = "--annotation=summary=Disk full on db1"
        subprocess.run([amtool, "alert", "add", *alert, summary, "--start=" + started.isoformat(),
                        "--alertmanager.url=" + url], check=True, stdout=subprocess.DEVNULL)

        def parts():
            text = open(os.path.join(work, "emulator.log"), encoding="utf-8").read()
            return re.findall(r'part #\d+ to "([^"]+)", \d+ code units: "((?:[^"\\]|\\.)*)"', text)

        def messages():
            return get("/v1/messages?limit=1000")["messages"]

        firing = wait_for("the firing notification sent to both recipients", lambda: (
            len([p for p in parts() if p[1].startswith("[FIRING:1] ")]) >= 2 and parts()))
        # The lost answer was sent again: a barrier before counting.
        wait_for("Alertmanager sending the notification again after the lost answer",
                 lambda: len([r for r in proxy.requests if "/v1/alertmanager" in r]) >= 2)
        wait_for("every message sent", lambda: all(m["state"] == "sent" for m in messages()))
        subprocess.run([amtool, "alert", "add", *alert, summary, "--start=" + started.isoformat(),
                        "--end=" + datetime.now(timezone.utc).replace(microsecond=0).isoformat(),
                        "--alertmanager.url=" + url], check=True, stdout=subprocess.DEVNULL)
        wait_for("the resolved notification sent to both recipients", lambda: len(
            [p for p in parts() if p[1].startswith("[RESOLVED] ")]) >= 2)
        wait_for("every message sent", lambda: len(messages()) >= 4 and all(
            m["state"] == "sent" for m in messages()))

        problems = []
        all_parts = parts()
        for recipient in RECIPIENTS:
            texts = [t for r, t in all_parts if r == recipient]
            for kind in ("[FIRING:1] ", "[RESOLVED] "):
                count = len([t for t in texts if t.startswith(kind)])
                if count != 1:
                    problems.append(f"{recipient} got {count} {kind.strip()} notifications")
            if not any("Disk full on db1" in t for t in texts):
                problems.append(f"{recipient} never got the summary: {texts}")
        stored = messages()
        if len(stored) != 4:
            problems.append(f"{len(stored)} messages stored, not 4: {[m['text'] for m in stored]}")
        if proxy.lost != 1:
            problems.append(f"{proxy.lost} answers lost, not 1")
        if problems:
            fail("; ".join(problems) + f"; the proxy saw: {proxy.requests}")
        posts = len([r for r in proxy.requests if "/v1/alertmanager" in r])
        print(f"check_alertmanager: {posts} notifications posted (one answer lost and sent "
              f"again), {len(all_parts)} parts on the wire: each recipient got one FIRING and "
              f"one RESOLVED")
        for text in sorted({t for _, t in all_parts}):
            print(f"  {text}")
        return 0
    except SystemExit:
        for log in ("gateway.log", "alertmanager.log", "emulator.log"):
            path = os.path.join(work, log)
            if os.path.exists(path):
                print(f"--- {log}:\n" + open(path, errors="replace").read()[-3000:])
        raise
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
