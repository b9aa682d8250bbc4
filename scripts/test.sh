#!/usr/bin/env bash
# Builds everything and runs the whole test suite headless. As root it runs the suite inside a
# fresh network namespace with only loopback up, so no test can reach another machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
cmake --preset default
cmake --build --preset default --parallel "$(nproc)"

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  echo "Running the tests in an isolated network namespace (loopback only)."
  exec unshare -n bash -c "ip link set lo up && exec ctest --preset default --parallel $jobs"
else
  echo "Running the tests on this machine's network (not root: no isolated namespace)."
  exec ctest --preset default --parallel "$jobs"
fi
