#!/usr/bin/env bash
# Builds the client and the module emulator, starts the emulator on 127.0.0.1 port 1234 (TCP and
# UDP) in the background, and runs the client beside it. Type 127.0.0.1 into the client's address
# box to talk to the emulator; type emulator commands (help, sms 10086 Hello, ...) here, in this
# terminal. The emulator is stopped when the client's window closes.
#
#   scripts/run.sh gateway   the gateway, vk37-smsd, beside the emulator instead of the window
#                            (no display needed): both on loopback, the gateway's store and
#                            token file in build/default/run-gateway; it prints the token file's
#                            path and a curl line that sends an SMS; Ctrl-C stops both.
#
#   JOBS=N   parallel jobs of the build (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."

emulator=build/default/tools/module-emulator/vk37-module-emulator
address=127.0.0.1
port=1234

listening() { # PORT
  ss -Hltn "sport = :$1" 2>/dev/null | grep -q "$address:$1"
}

# Starts the emulator in the background on $address:$port, reading its commands from this
# terminal (a background job would get none otherwise); waits until it listens.
start_emulator() {
  if listening "$port"; then
    echo "run.sh: something already listens on $address:$port; stop it first." >&2
    exit 1
  fi
  exec 3<&0
  "$emulator" --listen "$address" --port "$port" <&3 &
  emulator_pid=$!
  exec 3<&-
  for _ in $(seq 50); do
    listening "$port" && return 0
    if ! kill -0 "$emulator_pid" 2>/dev/null; then
      echo "run.sh: the module emulator did not start (see its message above)." >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "run.sh: the module emulator is not listening on $address:$port after 5 seconds." >&2
  exit 1
}

stop_pid() { # PID: SIGTERM to that process alone, then wait for it
  if [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null || true
  fi
  [ -z "${1:-}" ] || wait "$1" 2>/dev/null || true
}

if [ $# -gt 1 ] || { [ $# -eq 1 ] && [ "$1" != gateway ]; }; then
  echo "usage: scripts/run.sh [gateway]" >&2
  exit 2
fi

if [ "${1:-}" = gateway ]; then
  scripts/bootstrap.sh --gateway
  cmake --preset default
  cmake --build --preset default --parallel "${JOBS:-$(nproc)}" --target vk37-smsd module-emulator

  gateway=build/default/src/gateway/vk37-smsd
  http_port=8037
  state=$PWD/build/default/run-gateway
  mkdir -p "$state"
  chmod 700 "$state"
  if listening "$http_port"; then
    echo "run.sh: something already listens on $address:$http_port; stop it first." >&2
    exit 1
  fi

  emulator_pid=
  gateway_pid=
  # The gateway first: on SIGTERM it waits for the answer to a part in flight, which only the
  # emulator can give.
  trap 'stop_pid "$gateway_pid"; stop_pid "$emulator_pid"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  start_emulator

  # In a session of its own: Ctrl-C here reaches this script alone, which then stops the gateway
  # with one SIGTERM (a second signal would make it stop at once, without waiting for an
  # answer in flight).
  STATE_DIRECTORY=$state setsid "$gateway" --module-host "$address" --module-port "$port" \
    --listen "$address:$http_port" </dev/null &
  gateway_pid=$!
  for _ in $(seq 100); do
    if curl -fsS "http://$address:$http_port/healthz" >/dev/null 2>&1; then
      break
    fi
    if ! kill -0 "$gateway_pid" 2>/dev/null; then
      echo "run.sh: the gateway did not start (see its message above)." >&2
      exit 1
    fi
    sleep 0.1
  done
  if ! curl -fsS "http://$address:$http_port/healthz" >/dev/null 2>&1; then
    echo "run.sh: the gateway does not answer on $address:$http_port after 10 seconds." >&2
    exit 1
  fi

  tokens=$state/vk37-smsd.tokens
  # The token file's lines are "TOKEN SCOPE,SCOPE...", after comment lines that begin with #.
  read_token="grep -v '^#' $tokens | head -1 | cut -d' ' -f1"
  cat <<EOT

run.sh: the module emulator listens on $address:$port; the gateway on http://$address:$http_port,
        its store and token file in $state.
run.sh: the token file: $tokens
run.sh: its token (the first word of its first line that is not a comment):

  $read_token

run.sh: send an SMS (the emulator prints its parts and acknowledges each):

  curl -sS -H "Authorization: Bearer \$($read_token)" -H 'Content-Type: application/json' -d '{"to": "13800138000", "text": "Hello from vk37-smsd"}' http://$address:$http_port/v1/messages

run.sh: or open http://$address:$http_port/ in a browser: the gateway's page, which asks for the
        token (the command above prints it).
run.sh: type emulator commands here (sms 10086 Hello: an SMS for the gateway's inbox);
        Ctrl-C stops the gateway and the emulator.

EOT
  # Until one of them ends, or Ctrl-C.
  wait -n "$gateway_pid" "$emulator_pid" || true
  exit 0
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display: neither DISPLAY nor WAYLAND_DISPLAY is set, so the client's window" >&2
  echo "        cannot open. Run this from a desktop session (with sudo, keep DISPLAY and" >&2
  echo "        XAUTHORITY), or use scripts/test.sh for the headless tests, or" >&2
  echo "        scripts/run.sh gateway for the gateway, which needs no display." >&2
  exit 1
fi

scripts/bootstrap.sh
cmake --preset default
cmake --build --preset default --parallel "${JOBS:-$(nproc)}" --target vk37-embed module-emulator

client=build/default/src/vk37-embed
emulator_pid=
trap 'stop_pid "$emulator_pid"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
start_emulator

echo "run.sh: the module emulator listens on $address:$port (TCP and UDP); starting the client."
echo "run.sh: type $address into the client's address box (IP地址) to use it."
status=0
"$client" || status=$?
exit "$status"
