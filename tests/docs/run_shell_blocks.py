#!/usr/bin/python3
"""Runs the shell blocks of the README and of docs/ as a reader would, in order, against the real
programs of a build tree, on loopback only.

A block is a fenced block whose info string is `sh`. Its first line
`# not run by the documentation test: WHY` leaves it out (it opens a window, builds, installs,
needs a real module or a database server elsewhere, or runs until Ctrl-C). The HTML comment
`<!-- documentation test: start the gateway -->` before a block starts what
`scripts/run.sh gateway` starts (the module emulator on 127.0.0.1:1234, vk37-smsd on
127.0.0.1:8037, its store and token file in build/default/run-gateway), for the rest of the file.

Each file's blocks run one after another in one bash (`set -eo pipefail`, so a command that fails
fails the test) in a fresh folder that looks like the top of the repository: build/default holds
the build tree's programs, scripts/, docs/ and packaging/ are the sources'. Nothing of the build
tree or the sources is written. Usage: run_shell_blocks.py SOURCE_DIR BUILD_DIR WORK_DIR FILE...
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

NOT_RUN = "# not run by the documentation test:"
START_GATEWAY = "<!-- documentation test: start the gateway -->"
FILE_SECONDS = 90


def blocks(path):
    """The file's runnable blocks and directives in order: ("block", line, text) or
    ("gateway", line, None); and the count of blocks left out."""
    out, skipped = [], 0
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.strip() == START_GATEWAY:
            out.append(("gateway", i + 1, None))
        fence = re.match(r"^(```+)\s*(\S*)", line)
        if fence:
            ticks, info = fence.group(1), fence.group(2)
            body, start = [], i + 1
            i += 1
            while i < len(lines) and not lines[i].startswith(ticks):
                body.append(lines[i])
                i += 1
            if info == "sh":
                if body and body[0].startswith(NOT_RUN):
                    if not body[0][len(NOT_RUN):].strip():
                        raise SystemExit(f"{path}:{start + 1}: a block left out says not why")
                    skipped += 1
                else:
                    out.append(("block", start + 1, "\n".join(body)))
        i += 1
    return out, skipped


PRELUDE = r'''
set -eo pipefail
vk37_doc_gateway() {
  local state=$PWD/build/default/run-gateway
  mkdir -p "$state" && chmod 700 "$state"
  build/default/tools/module-emulator/vk37-module-emulator --listen 127.0.0.1 --port 1234 \
    </dev/null >"$VK37_DOC_LOGS/emulator.log" 2>&1 &
  echo $! >>"$VK37_DOC_LOGS/pids"
  STATE_DIRECTORY=$state build/default/src/gateway/vk37-smsd --module-host 127.0.0.1 \
    --module-port 1234 --listen 127.0.0.1:8037 </dev/null >"$VK37_DOC_LOGS/gateway.log" 2>&1 &
  echo $! >>"$VK37_DOC_LOGS/pids"
  for _ in $(seq 100); do
    curl -fsS http://127.0.0.1:8037/healthz >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the gateway did not start:" >&2
  cat "$VK37_DOC_LOGS/gateway.log" >&2
  return 1
}
'''


def make_tree(source, build, work):
    """A folder that looks like the top of the repository, for the blocks' relative paths."""
    default = os.path.join(work, "build", "default")
    os.makedirs(default)
    for name in os.listdir(build):
        if name in ("run-gateway", "Testing"):
            continue
        os.symlink(os.path.join(build, name), os.path.join(default, name))
    for name in ("scripts", "docs", "packaging", "tools", "src", "README.md"):
        os.symlink(os.path.join(source, name), os.path.join(work, name))


def run_file(source, build, path, work):
    items, skipped = blocks(path)
    relative = os.path.relpath(path, source)
    runnable = [item for item in items if item[0] == "block"]
    if not runnable:
        print(f"{relative}: no block to run ({skipped} left out)")
        return True
    folder = tempfile.mkdtemp(prefix="doc-", dir=work)
    make_tree(source, build, folder)
    logs = os.path.join(folder, "logs")
    os.makedirs(logs)
    script = [PRELUDE]
    for kind, line, text in items:
        if kind == "gateway":
            script.append(f"vk37_doc_gateway")
            continue
        script.append(f"echo '== {relative}:{line}'")
        script.append(text)
    script.append(f"echo '== {relative}: done'")
    environment = dict(os.environ, VK37_DOC_LOGS=logs, LC_ALL="C.UTF-8")
    process = subprocess.Popen(["bash", "-c", "\n".join(script)], cwd=folder, env=environment,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    try:
        output, _ = process.communicate(timeout=FILE_SECONDS)
        status = process.returncode
    except subprocess.TimeoutExpired:
        status = None
    finally:
        # The blocks' own background programs, and the gateway and emulator started for them:
        # only this run's session, by its process group.
        pids = os.path.join(logs, "pids")
        if os.path.exists(pids):
            for pid in open(pids).read().split():
                try:
                    os.kill(int(pid), signal.SIGTERM)
                except ProcessLookupError:
                    pass
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    if status is None:
        output, _ = process.communicate()
    text = output.decode("utf-8", "replace")
    sys.stdout.write(text)
    if status != 0:
        where = re.findall(r"^== (\S+:\d+)$", text, re.M)
        failed = where[-1] if where else relative
        reason = "did not end within %d s" % FILE_SECONDS if status is None else f"status {status}"
        print(f"FAILED: {relative}: the block at {failed} ({reason})")
        for name in ("gateway.log", "emulator.log"):
            log = os.path.join(logs, name)
            if os.path.exists(log):
                print(f"--- {name}:")
                sys.stdout.write(open(log, encoding="utf-8", errors="replace").read()[-4000:])
        return False
    print(f"{relative}: {len(runnable)} blocks ran, {skipped} left out")
    shutil.rmtree(folder, ignore_errors=True)
    return True


def main():
    source, build, work = (os.path.abspath(a) for a in sys.argv[1:4])
    files = sys.argv[4:]
    for tool in ("curl", "jq", "promtool"):
        if shutil.which(tool) is None:
            print(f"SKIP: no {tool} (scripts/bootstrap.sh --test installs it)")
            return 77
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    ok = True
    for name in files:
        ok = run_file(source, build, os.path.join(source, name), work) and ok
    if ok:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
