#!/usr/bin/env bash
# scripts/postgres.sh started, restarted and stopped from a folder the postgres user may not
# enter (a home of mode 0700, as root's): it says nothing on standard error, and the server it
# started takes a connection. Skips (77) where it cannot run: not root, or no server installed.
set -euo pipefail
source_dir=$1

[ "$(id -u)" -eq 0 ] || { echo "SKIP: only root runs the server as the postgres user"; exit 77; }
ls /usr/lib/postgresql/*/bin/pg_ctl >/dev/null 2>&1 ||
  { echo "SKIP: no PostgreSQL server installed (scripts/bootstrap.sh --test)"; exit 77; }
id postgres >/dev/null 2>&1 || { echo "SKIP: no postgres user"; exit 77; }

work=$(mktemp -d /tmp/vk37-pgscript.XXXXXX)
pgdir=$work/pg
closed=$work/closed
cleanup() {
  (cd / && "$source_dir/scripts/postgres.sh" stop "$pgdir" >/dev/null 2>&1) || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"   # mktemp makes it 0700: the server must reach pg/ inside
mkdir -p "$closed"
chmod 0700 "$closed"

fail() { echo "check_postgres_script: $*" >&2; exit 1; }
for action in start restart stop; do
  (cd "$closed" && "$source_dir/scripts/postgres.sh" "$action" "$pgdir") 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; fail "postgres.sh $action failed"; }
  [ ! -s "$work/stderr" ] || { cat "$work/stderr" >&2; fail "postgres.sh $action wrote to standard error"; }
  if [ "$action" != stop ]; then
    psql=$(ls -d /usr/lib/postgresql/*/bin | sort -t/ -k5,5n | tail -n 1)/psql
    answer=$(cd / && runuser -u postgres -- "$psql" -h "$pgdir" -U postgres -XAtc 'SELECT 1') ||
      fail "no connection after postgres.sh $action"
    [ "$answer" = 1 ] || fail "the server answered '$answer' to SELECT 1"
  fi
done
echo "check_postgres_script: start, restart and stop from a 0700 folder, nothing on standard error"
