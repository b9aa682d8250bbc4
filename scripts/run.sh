#!/usr/bin/env bash
# Builds the client and the module emulator, starts the emulator on 127.0.0.1 port 1234 (TCP and
# UDP) in the background, and runs the client beside it. Type 127.0.0.1 into the client's address
# box to talk to the emulator; type emulator commands (help, sms 10086 Hello, ...) here, in this
# terminal. The emulator is stopped when the client's window closes.
#
#   JOBS=N   parallel jobs of the build (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display: neither DISPLAY nor WAYLAND_DISPLAY is set, so the client's window" >&2
  echo "        cannot open. Run this from a desktop session (with sudo, keep DISPLAY and" >&2
  echo "        XAUTHORITY), or use scripts/test.sh for the headless tests." >&2
  exit 1
fi

scripts/bootstrap.sh
cmake --preset default
cmake --build --preset default --parallel "${JOBS:-$(nproc)}" --target vk37-embed module-emulator

client=build/default/src/vk37-embed
emulator=build/default/tools/module-emulator/vk37-module-emulator
address=127.0.0.1
port=1234

listening() {
  ss -Hltn "sport = :$port" 2>/dev/null | grep -q "$address:$port"
}

if listening; then
  echo "run.sh: something already listens on $address:$port; stop it first." >&2
  exit 1
fi

# The emulator reads its commands from this terminal: a background job would get none otherwise.
exec 3<&0
"$emulator" --listen "$address" --port "$port" <&3 &
emulator_pid=$!
exec 3<&-

stop_emulator() {
  if kill -0 "$emulator_pid" 2>/dev/null; then
    kill "$emulator_pid" 2>/dev/null || true
  fi
  wait "$emulator_pid" 2>/dev/null || true
}
trap stop_emulator EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for _ in $(seq 50); do
  listening && break
  if ! kill -0 "$emulator_pid" 2>/dev/null; then
    echo "run.sh: the module emulator did not start (see its message above)." >&2
    exit 1
  fi
  sleep 0.1
done
if ! listening; then
  echo "run.sh: the module emulator is not listening on $address:$port after 5 seconds." >&2
  exit 1
fi

echo "run.sh: the module emulator listens on $address:$port (TCP and UDP); starting the client."
echo "run.sh: type $address into the client's address box (IP地址) to use it."
status=0
"$client" || status=$?
exit "$status"
