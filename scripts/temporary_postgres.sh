# Sourced by test.sh and bench.sh: a PostgreSQL server of this run's own (scripts/postgres.sh) in
# a fresh temporary folder, $pgdir, stopped and removed when the script ends, also on INT and TERM.
pgdir=$(mktemp -d /tmp/vk37-pg.XXXXXX)
stop_postgres() {
  scripts/postgres.sh stop "$pgdir" || true
  rm -rf "$pgdir"
}
trap stop_postgres EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
scripts/postgres.sh start "$pgdir"
