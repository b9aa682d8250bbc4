#!/usr/bin/env bash
# Prometheus' own tool on the gateway: the example alerting rules pass `promtool check rules` and
# their tests (`promtool test rules`), and `promtool check metrics` passes on the real gateway's
# /metrics in every state: link up with failures by sub-code present, link down, store down (the
# gateway on a PostgreSQL server of the test's own, which it stops). On loopback only.
# Usage: check_prometheus.sh SOURCE_DIR SMSD EMULATOR. Skips (77) without promtool.
set -euo pipefail
source_dir=$1 smsd=$2 emulator=$3

command -v promtool >/dev/null ||
  { echo "SKIP: no promtool (Debian's prometheus; scripts/bootstrap.sh --test)"; exit 77; }
fail() { echo "check_prometheus: $*" >&2; exit 1; }

rules=$source_dir/docs/prometheus
promtool check rules "$rules/vk37-smsd.rules.yml"
(cd "$rules" && promtool test rules vk37-smsd.rules.test.yml)

work=$(mktemp -d /tmp/vk37-promtool.XXXXXX)
chmod 755 "$work"
pg=$work/pg
emulator_pid= gateway_pid=
cleanup() {
  for pid in $gateway_pid $emulator_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  "$source_dir/scripts/postgres.sh" stop "$pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

store=sqlite:$work/store.sqlite
if ls /usr/lib/postgresql/*/bin/pg_ctl >/dev/null 2>&1; then
  "$source_dir/scripts/postgres.sh" start "$pg" >/dev/null
  store="postgresql://postgres@/postgres?host=$pg"
else
  echo "check_prometheus: no PostgreSQL server installed: the store-down state is left out"
fi

module_port=18134 http_port=18137
gw=http://127.0.0.1:$http_port
# Every second part fails with sub-code 1.
"$emulator" --port "$module_port" --fail-every 2 --fail-code 1 </dev/null >"$work/emulator.log" 2>&1 &
emulator_pid=$!
mkdir -p "$work/state"
STATE_DIRECTORY=$work/state "$smsd" --module-host 127.0.0.1 --module-port "$module_port" \
  --listen "127.0.0.1:$http_port" --database "$store" --name promtool --max-attempts 1 \
  </dev/null 2>"$work/gateway.log" &
gateway_pid=$!
for _ in $(seq 100); do
  curl -fs -o /dev/null "$gw/healthz" && break
  sleep 0.1
done
curl -fs -o /dev/null "$gw/healthz" || { cat "$work/gateway.log" >&2; fail "the gateway did not start"; }
token=$(grep -v '^#' "$work/state/vk37-smsd.tokens" | head -1 | cut -d' ' -f1)

metrics() { curl -fsS -H "Authorization: Bearer $token" "$gw/metrics"; }
# Waits until /metrics holds a line matching the pattern, then checks the whole text.
check_when() { # DESCRIPTION PATTERN
  for _ in $(seq 150); do
    metrics >"$work/metrics" 2>/dev/null && grep -qE "$2" "$work/metrics" && break
    sleep 0.1
  done
  grep -qE "$2" "$work/metrics" || { cat "$work/metrics" >&2; fail "$1: no line matching $2"; }
  if ! promtool check metrics <"$work/metrics" >"$work/promtool.out" 2>&1; then
    cat "$work/promtool.out" >&2
    fail "$1: promtool check metrics refuses /metrics"
  fi
  echo "check_prometheus: $1: promtool check metrics passes ($(grep -vc '^#' "$work/metrics") samples)"
}

for i in 1 2 3 4; do
  curl -fsS -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"to\": \"1380013800$i\", \"text\": \"part $i\"}" "$gw/v1/messages"
done
check_when "link up, failures by sub-code" '^vk37_smsd_failures_total\{code="1"\} [1-9]'
kill "$emulator_pid"; wait "$emulator_pid" 2>/dev/null || true; emulator_pid=
check_when "link down" '^vk37_smsd_link_up 0$'
if [ "${store#postgresql:}" != "$store" ]; then
  "$source_dir/scripts/postgres.sh" stop "$pg" >/dev/null
  check_when "store down" '^vk37_smsd_store_up 0$'
fi
