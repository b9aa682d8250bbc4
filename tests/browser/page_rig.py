"""The processes a test of the gateway's page drives, all on loopback: the real module emulator,
the real vk37-smsd, and headless Chromium under its driver. Each is ended by its own PID (the
browser with every process it started), also when a test fails or the run is cut short; nothing
is ever ended by name.

Paths come from the environment (CTest sets them): VK37_SMSD, VK37_EMULATOR, and optionally
VK37_CHROMIUM and VK37_CHROMEDRIVER.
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
import urllib.error
import urllib.request

# Every process started here and every folder made, so that an exit of any kind ends and
# removes them.
_started = []
_folders = []
_started_lock = threading.Lock()


def _remember(process):
    with _started_lock:
        _started.append(process)


def _made(folder):
    with _started_lock:
        _folders.append(folder)
    _reaper.tell("+", "folder", folder)
    return folder


def _removed(folder):
    shutil.rmtree(folder, ignore_errors=True)
    _reaper.tell("-", "folder", folder)


def _descendants(pid):
    """Every process below `pid`, read from /proc, children before their parent's siblings."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            continue
        for child in children:
            found.append(child)
            found.extend(_descendants(child))
    return found


def _start_time(pid):
    """When the process started (so that a PID used again is not taken for it), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def _kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def end_process(process, descendants=False):
    """Ends a process started here (and, when asked, every process it started) by PID."""
    if process is None or process.poll() is not None:
        return
    below = _descendants(process.pid) if descendants else []
    _kill(process.pid)
    for pid in below:
        _kill(pid)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass


def end_all():
    with _started_lock:
        processes = list(_started)
    for process in reversed(processes):
        end_process(process, descendants=True)
    with _started_lock:
        folders = list(_folders)
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)


def _ended_by_signal(number, _frame):
    end_all()
    os._exit(128 + number)


# CTest's timeout, or anyone else, stopping the run: the processes go with it.
signal.signal(signal.SIGTERM, _ended_by_signal)
signal.signal(signal.SIGHUP, _ended_by_signal)


def user_namespaces_allowed():
    """Whether this user may make a user namespace, which Chromium's sandbox needs."""
    unshare = shutil.which("unshare") or "/usr/bin/unshare"
    try:
        return subprocess.run([unshare, "--user", "true"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class _Reaper:
    """A small process of its own that cleans up should this process be killed outright
    (SIGKILL leaves no handler to run). It is told each process group and folder when it is
    made and when it is gone; at the end of its input it kills the groups and removes the
    folders still named. A group is the driver's, whose ID is the driver's PID: the browser runs
    in it."""

    Program = (
        "import os, shutil, sys, time\n"
        "named = {'group': set(), 'folder': set()}\n"
        "for line in sys.stdin:\n"
        "    change, kind, what = line.rstrip('\\n').split(' ', 2)\n"
        "    (named[kind].add if change == '+' else named[kind].discard)(what)\n"
        "for group in named['group']:\n"
        "    try:\n"
        "        os.killpg(int(group), 9)\n"
        "    except OSError:\n"
        "        pass\n"
        "for attempt in range(5):  # the processes killed may still be closing their files\n"
        "    time.sleep(0.2)\n"
        "    for folder in named['folder']:\n"
        "        shutil.rmtree(folder, ignore_errors=True)\n")

    def __init__(self):
        self._process = None
        self._lock = threading.Lock()

    def tell(self, change, kind, what):
        with self._lock:
            if self._process is None:
                self._process = subprocess.Popen(
                    [sys.executable, "-c", self.Program], stdin=subprocess.PIPE,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True,
                    start_new_session=True)
            self._process.stdin.write(f"{change} {kind} {what}\n")
            self._process.stdin.flush()


_reaper = _Reaper()


def free_port():
    """A TCP port nothing listens on now on 127.0.0.1 (picked by the system, let go again)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Lines:
    """The lines a process writes, read on a thread of their own, waited for by pattern."""

    def __init__(self, stream):
        self._lines = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._cond:
                self._lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def all(self):
        with self._cond:
            return list(self._lines)

    def matching(self, pattern):
        regex = re.compile(pattern)
        return [m for m in (regex.search(line) for line in self.all()) if m]

    def wait_for(self, pattern, count=1, timeout=10):
        """The first `count` matches of `pattern`, once there are that many; AssertionError
        after `timeout` seconds."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [m for m in (regex.search(line) for line in self._lines) if m]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"{count} lines matching {pattern!r} awaited; got:\n" +
                        "\n".join(self._lines[-20:]))
                self._cond.wait(left)


def _child_dies_with_parent():
    # The test's process killed outright: its children get SIGKILL too (Linux).
    try:
        import ctypes
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


class Emulator:
    """vk37-module-emulator on 127.0.0.1, on ports the system picks, printing frames in hex;
    commands go to its standard input."""

    def __init__(self, arguments=(), tcp_port=0):
        path = os.environ["VK37_EMULATOR"]
        self.process = subprocess.Popen(
            [path, "--listen", "127.0.0.1", "--tcp-port", str(tcp_port), "--udp-port", "0",
             "--hex", *arguments],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, encoding="utf-8", errors="replace", preexec_fn=_child_dies_with_parent)
        _remember(self.process)
        self.output = Lines(self.process.stdout)
        listening = self.output.wait_for(r"TCP port (\d+)")[0]
        self.port = int(listening.group(1))

    def type(self, command):
        """A command on the emulator's standard input, as an operator would type it."""
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def parts(self):
        """The bytes of every part received so far, in order."""
        return [bytes.fromhex(m.group(1)) for m in self.output.matching(r" part #\d+ .* bytes: ([0-9A-F ]+)$")]

    def wait_for_parts(self, count, timeout=10):
        self.output.wait_for(r" part #\d+ .* bytes: ", count, timeout)
        return self.parts()

    def stop(self):
        end_process(self.process)


def send_frame(number, part):
    """A send frame as the module receives it: "0", the number's length in two digits, the
    number and the part, every code unit as two bytes, low byte first."""
    return ("0" + f"{len(number):02d}" + number + part).encode("utf-16-le", "surrogatepass")


# No proxy for loopback, whatever the environment says.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Gateway:
    """vk37-smsd beside a module on 127.0.0.1, its store and token file in a folder of its own,
    listening on a free port of 127.0.0.1."""

    Token = "page-test-" + "5" * 54

    def __init__(self, module_port, arguments=(), tokens=None):
        self.folder = tempfile.TemporaryDirectory(prefix="vk37-page-")
        _made(self.folder.name)
        self.token_file = os.path.join(self.folder.name, "tokens")
        with open(os.open(self.token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(tokens if tokens is not None else f"{self.Token} send,read,admin,metrics\n")
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        # No module_port: a pool, its --module options among the arguments.
        module = [] if module_port is None else [
            "--module-host", "127.0.0.1", "--module-port", str(module_port)]
        self.process = subprocess.Popen(
            [os.environ["VK37_SMSD"], *module, "--listen", f"127.0.0.1:{self.port}",
             "--database", "sqlite:" + os.path.join(self.folder.name, "store.sqlite"),
             "--token-file", self.token_file, *arguments],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True, encoding="utf-8", errors="replace", preexec_fn=_child_dies_with_parent)
        _remember(self.process)
        self.log = Lines(self.process.stderr)
        deadline = time.monotonic() + 10
        while True:
            try:
                if self.request("GET", "/healthz", token=None)[0] == 200:
                    break
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("vk37-smsd did not start:\n" + "\n".join(self.log.all()))
            time.sleep(0.05)

    def request(self, method, path, body=None, token=Token, headers=None):
        """(status, decoded JSON or text) of one request."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method)
        if token:
            request.add_header("Authorization", "Bearer " + token)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        for name, value in (headers or {}).items():
            request.add_header(name, value)
        try:
            with _opener.open(request, timeout=70) as response:
                status, text = response.status, response.read().decode()
        except urllib.error.HTTPError as error:
            status, text = error.code, error.read().decode()
        try:
            return status, json.loads(text)
        except ValueError:
            return status, text

    def submit(self, to, text):
        status, message = self.request("POST", "/v1/messages", {"to": to, "text": text})
        assert status == 201, (status, message)
        return message

    def message(self, id, wait=0):
        return self.request("GET", f"/v1/messages/{id}?wait={wait}")[1]

    def wait_for_link(self, link, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            status = self.request("GET", "/v1/status")[1]
            if status["link"] == link:
                return status
            if time.monotonic() > deadline:
                raise AssertionError(f"the link is {status['link']}, not {link}")
            time.sleep(0.1)

    def stop(self):
        end_process(self.process)
        self.folder.cleanup()
        _removed(self.folder.name)


def _first_existing(*candidates):
    for candidate in candidates:
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def browser_missing():
    """Why the browser cannot run here, or None when it can."""
    if not _first_existing(os.environ.get("VK37_CHROMIUM"), "/usr/lib/chromium/chromium",
                           shutil.which("chromium")):
        return "chromium is not installed (scripts/bootstrap.sh --test installs it)"
    if not _first_existing(os.environ.get("VK37_CHROMEDRIVER"), shutil.which("chromedriver"),
                           "/usr/bin/chromedriver"):
        return "chromium-driver is not installed (scripts/bootstrap.sh --test installs it)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return ("python3-selenium is not installed, or this is not Debian's /usr/bin/python3 "
                "(scripts/bootstrap.sh --test installs it)")
    return None


class Browser:
    """Headless Chromium driven through chromedriver, with a temporary profile of its own, the
    console's every message kept, and a window of a fixed size."""

    def __init__(self, width=1400, height=1000):
        from selenium import webdriver

        chromium = _first_existing(os.environ.get("VK37_CHROMIUM"), "/usr/lib/chromium/chromium",
                                   shutil.which("chromium"))
        driver_path = _first_existing(os.environ.get("VK37_CHROMEDRIVER"),
                                      shutil.which("chromedriver"), "/usr/bin/chromedriver")
        self.profile = _made(tempfile.mkdtemp(prefix="vk37-chromium-"))
        port = free_port()
        self.driver_process = subprocess.Popen(
            [driver_path, f"--port={port}", "--allowed-ips=127.0.0.1",
             "--log-path=" + os.path.join(self.profile, "chromedriver.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, preexec_fn=_child_dies_with_parent)
        _remember(self.driver_process)
        _reaper.tell("+", "group", self.driver_process.pid)
        deadline = time.monotonic() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                if self.driver_process.poll() is not None or time.monotonic() > deadline:
                    self.close()
                    raise AssertionError("chromedriver did not start")
                time.sleep(0.05)

        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for argument in [
                "--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                # No crash handler: it would leave the browser's process group.
                "--disable-crash-reporter",
                f"--user-data-dir={os.path.join(self.profile, 'profile')}",
                f"--window-size={width},{height}", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-extensions", "--disable-default-apps",
                "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication",
                "--lang=zh-CN", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]:
            options.add_argument(argument)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        elif not user_namespaces_allowed():
            # Chromium's sandbox is built on user namespaces; where they are refused (some
            # containers and chroots) the browser cannot start with it. These tests only ever
            # show the gateway's own page from loopback.
            print("page_rig: user namespaces are refused here, so Chromium runs without its "
                  "sandbox (--no-sandbox)", file=sys.stderr)
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        try:
            self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}",
                                           options=options)
        except Exception:
            self.close()
            raise
        self.driver.set_script_timeout(10)

    def console(self):
        """The console's messages since the last call (CSP violations among them)."""
        return self.driver.get_log("browser")

    def close(self):
        driver = getattr(self, "driver", None)
        if driver is not None:
            # The browser's processes are the driver's children: found before anything ends,
            # and after a clean quit only those still the same processes are killed.
            below = [(pid, _start_time(pid)) for pid in _descendants(self.driver_process.pid)]
            try:
                driver.quit()
            except Exception:
                pass
            self.driver = None
            for pid, started in below:
                if started is not None and _start_time(pid) == started:
                    _kill(pid)
        end_process(self.driver_process, descendants=True)
        try:
            os.killpg(self.driver_process.pid, signal.SIGKILL)  # anything left in its group
        except OSError:
            pass
        _reaper.tell("-", "group", self.driver_process.pid)
        _removed(self.profile)
