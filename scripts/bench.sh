#!/usr/bin/env bash
# Builds the flood benchmark in Release (build/release) and runs it: datagrams from 127.0.0.1 into
# the visible window beside a plain Qt receiver, then the window's memory under a soak, a stream
# of long SMS and one read of many line breaks; figures and goals printed, nothing asserted.
# Without DISPLAY the benchmark starts an Xvfb of its own on a free display and stops it at the
# end. Exits as the benchmark does: 0 when every trial ran, 1 when one could not, 2 without an X
# server.
#
#   scripts/bench.sh            the whole run, about three and a half minutes: floods, then
#                               memory trials
#   scripts/bench.sh --quick    a short run, about two minutes
#   scripts/bench.sh --only flood|memory            the floods or the memory trials alone
#   scripts/bench.sh --soak-seconds N --stream-seconds N   the memory trials' lengths (60 each)
#   scripts/bench.sh --clusters the long-cluster benchmark instead (its own Xvfb, about two
#                               minutes): frames of a letter and combining marks by the million;
#                               --display :N shows them on that X server instead
#   scripts/bench.sh --gateway  the gateway's benchmark instead (no X server, about a minute
#                               and a half): the real vk37-smsd beside the real emulator and a module
#                               peer of its own on loopback, every figure beside its goal and
#                               reference; its options follow (--seconds S, --round-seconds S,
#                               --queued N, --dir DIR, --only 1,2,...)
#   scripts/bench.sh --fleet    the gateway's fleet figures instead (under a minute): a PostgreSQL
#                               server of its own (scripts/postgres.sh) in a temporary folder,
#                               messages/s through 1, 2 and 4 gateway/module pairs on it and
#                               submit -> first frame on an idle fleet of three, parts/s of a
#                               backlog on 500,000 rows of history against an empty store, and
#                               each module's share of messages arriving one at a time; the
#                               server is stopped and removed at the end (--fleet-seconds S: each
#                               rate's length, 5 by default)
#
#   scripts/bench.sh --webhooks the webhooks' figures instead (under a minute): an inbox entry
#                               committed -> its webhook request received, idle, and 10,000
#                               events to one endpoint (events/s, extra commits per event), each
#                               beside plain POSTs (--samples N, --events N)
#
#   scripts/bench.sh --pool     a pool of 1, 4 and 16 emulated modules behind one gateway
#                               (about half a minute): messages/s beside one module's, and how
#                               evenly the modules share them (--per-module N)
#
#   JOBS=N  parallel jobs of the build (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[0-9]+$ ]] || [ "$jobs" -lt 1 ]; then
  echo "bench.sh: JOBS takes a whole number from 1, not '$jobs'" >&2
  exit 2
fi

if [ "${1:-}" = --fleet ]; then
  shift
  scripts/bootstrap.sh --postgres
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK37_BUILD_TESTS=OFF \
    -DVK37_BUILD_TOOLS=ON >/dev/null
  cmake --build build/release --target vk37-gateway-bench --parallel "$jobs"
  source scripts/temporary_postgres.sh
  status=0
  build/release/bench/vk37-gateway-bench --only 7,8,9,10 --pgdir "$pgdir" "$@" || status=$?
  exit "$status"
fi

if [ "${1:-}" = --pool ]; then
  shift
  scripts/bootstrap.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK37_BUILD_TESTS=OFF \
    -DVK37_BUILD_TOOLS=ON >/dev/null
  cmake --build build/release --target vk37-pool-bench --parallel "$jobs"
  exec build/release/bench/vk37-pool-bench "$@"
fi

if [ "${1:-}" = --webhooks ]; then
  shift
  scripts/bootstrap.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK37_BUILD_TESTS=OFF >/dev/null
  cmake --build build/release --target vk37-webhook-bench --parallel "$jobs"
  exec build/release/bench/vk37-webhook-bench "$@"
fi

if [ "${1:-}" = --gateway ]; then
  shift
  scripts/bootstrap.sh --perf # the gateway's libraries, and perf for the system calls a part
  # The emulator is built here too: the benchmark starts it beside the gateway.
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK37_BUILD_TESTS=OFF \
    -DVK37_BUILD_TOOLS=ON >/dev/null
  cmake --build build/release --target vk37-gateway-bench --parallel "$jobs"
  exec build/release/bench/vk37-gateway-bench "$@"
fi

scripts/bootstrap.sh --bench

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK37_BUILD_TESTS=OFF \
  -DVK37_BUILD_TOOLS=OFF >/dev/null
if [ "${1:-}" = --clusters ]; then
  shift
  cmake --build build/release --target vk37-cluster-bench --parallel "$jobs"
  exec build/release/bench/vk37-cluster-bench "$@"
fi
cmake --build build/release --target vk37-flood-bench --parallel "$jobs"

exec build/release/bench/vk37-flood-bench "$@"
