#!/usr/bin/env bash
# Builds everything (once more with CMake's default generator, Unix Makefiles, from a clean build
# folder) and runs the whole test suite twice, in the normal build and in the build with
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer, then runs every fuzz target for a
# bounded time. As root the suites run inside a fresh network namespace with only loopback up, so
# no test can reach another machine. The gateway's fleet tests get a PostgreSQL server of the
# script's own (scripts/postgres.sh), on a Unix socket in a fresh temporary folder, for the whole
# run: stopped and removed at the end, also when a test fails or the script is interrupted.
# Exits non-zero when anything fails.
#
#   JOBS=N          parallel jobs of the builds, the tests and the fuzz runs (default: all cores)
#   FUZZ_SECONDS=N  how long each fuzz target runs (default 30; 0 leaves fuzzing out)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-30}
for value in "$jobs" "$fuzz_seconds"; do
  if ! [[ "$value" =~ ^[0-9]+$ ]]; then
    echo "test.sh: JOBS and FUZZ_SECONDS take a whole number, not '$value'" >&2
    exit 2
  fi
done
[ "$jobs" -ge 1 ] || jobs=1

scripts/bootstrap.sh --test

# The browser tests skip when Chromium, its driver or Selenium is missing; here they were just
# installed, so a skip would hide a fault: it fails instead.
export VK37_REQUIRE_BROWSER=1

presets=(default asan)
[ "$fuzz_seconds" -eq 0 ] || presets+=(fuzz)
for preset in "${presets[@]}"; do
  echo "== Building: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --parallel "$jobs"
done

# What a user who types `cmake -S . -B build && cmake --build build` gets: Make, unlike Ninja,
# makes no folder for a command's output, and no build type. Built from scratch every time, so
# that a folder left from an earlier run hides nothing; its output goes to build/make.log.
echo "== Building: Unix Makefiles, build/make"
rm -rf build/make
make_status=0
{
  cmake -S . -B build/make -G "Unix Makefiles" &&
    cmake --build build/make --parallel "$jobs"
} >build/make.log 2>&1 || make_status=$?
if [ "$make_status" -ne 0 ]; then
  echo "-- the Unix Makefiles build failed (exit $make_status); the end of build/make.log:"
  tail -n 40 build/make.log
fi

isolated=false
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  isolated=true
fi

# A command in a network namespace of its own with only loopback up, when that can be had.
in_isolation() {
  if $isolated; then
    unshare -n bash -c 'ip link set lo up && exec "$@"' bash "$@"
  else
    "$@"
  fi
}

results=()
passed=0
failed=0
record() { # record <passed: 0 or not> <what>
  if [ "$1" -eq 0 ]; then
    results+=("passed  $2")
    passed=$((passed + 1))
  else
    results+=("FAILED  $2")
    failed=$((failed + 1))
  fi
}
record "$make_status" "the build with Unix Makefiles, build/make"

# One PostgreSQL server for every suite: a Unix socket only (a path crosses network namespaces),
# named to the tests by VK37_TEST_PGDIR; VK37_REQUIRE_POSTGRES makes a test that cannot reach it
# fail rather than skip.
source scripts/temporary_postgres.sh
echo "== PostgreSQL: $pgdir"
export VK37_TEST_PGDIR=$pgdir VK37_REQUIRE_POSTGRES=1

if $isolated; then
  echo "Running the tests in an isolated network namespace (loopback only)."
else
  echo "Running the tests on this machine's network (not root: no isolated namespace)."
fi
for preset in default asan; do
  echo "== Tests: $preset"
  status=0
  in_isolation ctest --preset "$preset" --parallel "$jobs" || status=$?
  record "$status" "the test suite, build/$preset"
done

# Every target with a seed corpus, at most $jobs at a time. New inputs go to build/fuzz/corpus,
# anything found to build/fuzz/findings; a run fails on any finding.
if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== Fuzzing: ${fuzz_seconds} s a target, at most $jobs at a time"
  work=build/fuzz/run
  rm -rf "$work"
  mkdir -p "$work" build/fuzz/corpus build/fuzz/findings
  targets=()
  for seeds in fuzz/corpus/*/; do
    name=$(basename "$seeds")
    targets+=("$name")
    mkdir -p "build/fuzz/corpus/$name"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
      wait -n || true
    done
    (
      status=0
      "build/fuzz/fuzz/fuzz_$name" -max_total_time="$fuzz_seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="build/fuzz/findings/$name-" \
        "build/fuzz/corpus/$name" "$seeds" >"$work/$name.log" 2>&1 || status=$?
      echo "$status" >"$work/$name.status"
    ) &
  done
  wait
  for name in "${targets[@]}"; do
    status=$(cat "$work/$name.status" 2>/dev/null || echo 1)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -n 1)
    if [ "$status" -eq 0 ]; then
      record 0 "fuzz_$name, ${runs:-?} runs in ${fuzz_seconds} s"
    else
      echo "-- fuzz_$name failed (exit $status); the end of $work/$name.log:"
      tail -n 40 "$work/$name.log"
      record "$status" "fuzz_$name, exit $status after ${runs:-?} runs (build/fuzz/findings/)"
    fi
  done
fi

echo "== Summary"
printf '%s\n' "${results[@]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
