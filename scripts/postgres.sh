#!/usr/bin/env bash
# A PostgreSQL server of its own for the tests and the benchmarks, from Debian's postgresql
# package: its cluster in DIR/data (made fresh by initdb, trust for local connections, superuser
# postgres), its log in DIR/log, and its only way in the Unix socket DIR/.s.PGSQL.5432: no TCP
# port is opened. As root it runs as the postgres user, which then owns DIR.
#
#   scripts/postgres.sh start DIR     make the cluster when DIR has none, start it, wait until it
#                                     takes connections (nothing when it runs already)
#   scripts/postgres.sh stop DIR      stop it, ending its connections (nothing when it is down)
#   scripts/postgres.sh restart DIR   stop it and start it again: the same cluster, every client
#                                     connection broken
#
# Clients reach it with `psql -h DIR -U postgres` or postgresql://postgres@/DB?host=DIR. DIR is
# best short: a socket's path holds at most 107 bytes.
#
# VK37_PG_LISTEN=ADDRESS (a test's own network namespace only) also listens on TCP there, port
# 5432, trusting the clients of VK37_PG_CLIENTS (an address range, ADDRESS/32 unless given).
set -euo pipefail

usage() {
  echo "usage: postgres.sh start|stop|restart DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
action=$1
case "$action" in start | stop | restart) ;; *) usage ;; esac
dir=$2
[ -n "$dir" ] || usage

fail() {
  echo "postgres.sh: $*" >&2
  exit 1
}

# The newest server installed under Debian's layout, /usr/lib/postgresql/VERSION/bin.
bin=
for candidate in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k5,5n); do
  [ -x "$candidate/pg_ctl" ] && [ -x "$candidate/initdb" ] && bin=$candidate
done
[ -n "$bin" ] || fail "no PostgreSQL server under /usr/lib/postgresql (scripts/bootstrap.sh --test installs it)"

# As the postgres user when root (the server refuses to run as root), else as this user. The
# postgres user starts in /, a folder it may enter, not in root's working folder (a home of mode
# 0700 would have every command begin with a complaint that it cannot go there).
as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
[ ${#dir} -le 90 ] || fail "$dir is too long for a socket's path; take a shorter folder"
data=$dir/data
log=$dir/log

running() {
  forget_dead_server
  [ -f "$data/postmaster.pid" ] && as_server "$bin/pg_ctl" status -D "$data" >/dev/null 2>&1
}

# A server killed outright leaves its pid file and its socket's lock file, which pg_ctl and the
# next server read as stale by themselves, unless nothing has reaped the dead process (a
# container's first process may not): a zombie still looks alive to them, and its files are
# removed here.
forget_dead_server() {
  local pid state
  pid=$(head -n 1 "$data/postmaster.pid" 2>/dev/null) || return 0
  [[ "$pid" =~ ^[0-9]+$ ]] || return 0
  state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1) || true
  if [ "$state" = Z ]; then
    rm -f "$data/postmaster.pid" "$dir"/.s.PGSQL.*.lock
  fi
}

start() {
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || fail "there is no postgres user (the postgresql package makes it)"
    chown postgres: "$dir"
  fi
  if [ ! -f "$data/PG_VERSION" ]; then
    rm -rf "$data"
    if ! as_server "$bin/initdb" -D "$data" --auth=trust -U postgres -E UTF8 --locale=C \
      >"$dir/initdb.log" 2>&1; then
      tail -n 20 "$dir/initdb.log" >&2
      fail "initdb into $data failed (the whole output: $dir/initdb.log)"
    fi
  fi
  running && return 0
  local listen=${VK37_PG_LISTEN:-}
  if [ -n "$listen" ]; then
    local clients=${VK37_PG_CLIENTS:-$listen/32}
    grep -qxF "host all all $clients trust" "$data/pg_hba.conf" ||
      echo "host all all $clients trust" >>"$data/pg_hba.conf"
  fi
  # A server killed without its stop leaves its pid file; pg_ctl finds it stale by itself.
  if ! as_server "$bin/pg_ctl" start -w -t 60 -D "$data" -l "$log" -s \
    -o "-k '$dir' -c listen_addresses='$listen'" >/dev/null; then
    tail -n 20 "$log" >&2 || true
    fail "the server in $data did not start (its log: $log)"
  fi
}

stop() {
  running || return 0
  as_server "$bin/pg_ctl" stop -w -t 60 -D "$data" -m fast -s ||
    fail "the server in $data did not stop (its log: $log)"
}

case "$action" in
  start) start ;;
  stop) stop ;;
  restart)
    stop
    start
    ;;
esac
