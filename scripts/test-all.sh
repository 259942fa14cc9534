#!/usr/bin/env bash
# The one command that installs what is missing, builds and runs every test:
# the normal build (unit, process, system tests, the installed-library check),
# the same tests under AddressSanitizer+UndefinedBehaviorSanitizer, the
# thread-sanitized tests, and a short run of every fuzz target.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

bash scripts/install-deps.sh || exit 1

total_pass=0
total_fail=0
status=0

# build DIR [cmake options...]: configure and build one tree; failure is fatal.
build() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; echo "configure of $dir failed"; exit 1; }
  cmake --build "$dir" -j "$JOBS" || { echo "build of $dir failed"; exit 1; }
}

# run DIR [ctest options...]: run tests, add their counts to the totals.
run() {
  local dir=$1; shift
  local log="$dir/ctest-summary.log"
  KORVEX_BUILD_DIR="$ROOT/$dir" ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    local failed all
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    all=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    total_pass=$((total_pass + all - failed))
    total_fail=$((total_fail + failed))
  fi
  [ "$rc" -eq 0 ] || status=1
}


build build
run build

build build-asan -DKORVEX_SANITIZE=address,undefined
run build-asan -LE 'install|bench'

build build-tsan -DKORVEX_SANITIZE=thread
run build-tsan -L tsan

build build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKORVEX_FUZZ=ON -DKORVEX_BUILD_TESTS=OFF
run build-fuzz -L fuzz

echo "total: $total_pass passed, $total_fail failed"
exit $status
