#!/usr/bin/env bash
# Checks the gateway's systemd unit: systemd-analyze verify (the syntax, the directives, that
# the program it starts is there and executable, and, with a manual path, that the manual page
# it names exists) and systemd-analyze security --offline=yes, failing above an exposure of 2.0
# (the unit scores 1.4; the figure is printed).
#
#   check_unit.sh UNIT PROGRAM [MANPATH]
#
# UNIT: the vk37-smsd.service to check. PROGRAM: the file ExecStart is pointed at for the
# check (the unit names /usr/bin/vk37-smsd; the package's test gives the staged copy). MANPATH:
# where man finds vk37-smsd(8); without it the Documentation= line is not looked up.
#
# Exits 77 (skipped) when systemd-analyze is missing or cannot review a unit offline.
set -euo pipefail

unit=$1
program=$2
manpath=${3:-}
threshold=2.0

skip() {
  echo "SKIP: $*"
  exit 77
}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

command -v systemd-analyze >/dev/null 2>&1 || skip "systemd-analyze is not installed (package systemd)"
systemd-analyze security --help 2>/dev/null | grep -q -- '--offline' ||
  skip "this systemd-analyze cannot review a unit offline (systemd 252 or later can)"
[ -f "$unit" ] || { echo "FAIL: no unit $unit"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What the contract asks of the unit, line by line.
for line in Type=notify WatchdogSec=30 Restart=on-failure DynamicUser=yes \
  StateDirectory=vk37-smsd ConfigurationDirectory=vk37-smsd UMask=0077 \
  'ExecStart=/usr/bin/vk37-smsd --config /etc/vk37-smsd/vk37-smsd.conf' \
  'ExecReload=/bin/kill -HUP $MAINPID' CapabilityBoundingSet=CAP_NET_BIND_SERVICE; do
  grep -qxF -- "$line" "$unit" || fail "the unit has no line $line"
done
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\{0,1\}$/\1/p' "$unit")
[ -n "$stop" ] && [ "$stop" -gt 60 ] ||
  fail "TimeoutStopSec='$stop' is not beyond the default --ack-timeout of 60 s"

# The same unit under its own name, starting the given program.
checked=$work/vk37-smsd.service
sed "s|^ExecStart=/usr/bin/vk37-smsd |ExecStart=$program |" "$unit" >"$checked"
grep -q "^ExecStart=$program " "$checked" || fail "ExecStart does not start /usr/bin/vk37-smsd"

man_check=no
if [ -n "$manpath" ] && command -v man >/dev/null 2>&1; then
  man_check=yes
fi
if ! verify=$(MANPATH=$manpath systemd-analyze verify --man="$man_check" "$checked" 2>&1) ||
  [ -n "$verify" ]; then
  fail "systemd-analyze verify: $verify"
else
  echo "systemd-analyze verify: no complaint (manual page looked up: $man_check)"
fi

set +e
security=$(systemd-analyze security --offline=yes --no-pager "$checked" 2>&1)
status=$?
set -e
exposure=$(sed -n 's/.*Overall exposure level for vk37-smsd\.service: \([0-9.]*\) .*/\1/p' \
  <<<"$security")
if [ "$status" -ne 0 ] || [ -z "$exposure" ]; then
  echo "$security"
  fail "systemd-analyze security did not review the unit"
else
  echo "systemd-analyze security: exposure $exposure (threshold $threshold)"
  if awk -v e="$exposure" -v t="$threshold" 'BEGIN { exit !(e > t) }'; then
    grep '✗' <<<"$security" || true
    fail "the exposure $exposure is above $threshold"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of the unit failed"
  exit 1
fi
echo "the unit is sound"
