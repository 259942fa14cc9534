#!/usr/bin/env bash
# The one command that installs what is missing, builds and runs every test:
#   1. the normal build: unit, process, system tests, the installed-library check;
#   2. the real-library path: our stand-ins installed into a prefix, the daemon
#      built against that prefix alone (KORVEX_SYSTEM_LIBS=ON, the vendor-library
#      setting of a firmware build, libubox headers without C++ guards as on a
#      router) and its usage text as a smoke check;
#   3. the same tests under AddressSanitizer+UndefinedBehaviorSanitizer;
#   4. the thread-sanitized tests (only their targets are built);
#   5. a short run of every fuzz target.
# Every stage runs even when an earlier one failed, unless it needs that
# stage's build. The last line is always "total: N passed, M failed", counting
# CTest tests and this script's own checks; the exit status is 0 only when
# nothing failed. JOBS sets the parallelism (default: all cores).
#
# The terminal gets each stage's name as it starts and its time and counts
# when it ends, one line per failed test or check, and before the last line
# the failed tests with the file holding each one's output. Everything else
# goes to logs in the build trees: DIR/configure.log, DIR/build.log (the
# compiler's output), DIR/ctest.log (CTest's full output) and
# DIR/test-logs/NAME.log (the output of each failed test).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
STAGES=5

total_pass=0
total_fail=0
status=0
failed_list=() # "NAME (TREE): LOG" of every failed test and check

finish() {
  if [ ${#failed_list[@]} -gt 0 ]; then
    echo
    echo "failed:"
    printf '  %s\n' "${failed_list[@]}"
  fi
  echo "total: $total_pass passed, $total_fail failed"
  exit $status
}

# stage N TITLE: starts a stage; stage_end prints its time and counts.
stage() {
  STAGE_TITLE="stage $1/$STAGES: $2"
  STAGE_T0=$SECONDS
  STAGE_PASS0=$total_pass
  STAGE_FAIL0=$total_fail
  echo "== $STAGE_TITLE"
}
stage_end() {
  echo "== $STAGE_TITLE ... $((SECONDS - STAGE_T0)) s: $((total_pass - STAGE_PASS0)) passed, $((total_fail - STAGE_FAIL0)) failed"
}

# check NAME CMD...: one counted check of this script; the command's own
# output (in a subshell) goes to the terminal only when it fails, with the
# log that holds the rest.
check() {
  local name=$1; shift
  local out log
  out=$("$@" 2>&1)
  local rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "  check passed: $name"
    total_pass=$((total_pass + 1))
  else
    echo "  check FAILED: $name"
    [ -n "$out" ] && printf '%s\n' "$out" | tail -n 40 | sed 's/^/    | /'
    total_fail=$((total_fail + 1))
    log=$(grep -o 'all of it in [^)]*' <<<"$out" | tail -n 1)
    failed_list+=("check: $name${log:+: ${log#all of it in }}")
    status=1
    return 1
  fi
}

# configure DIR [cmake options...]
configure() {
  local dir=$1; shift
  mkdir -p "$dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_WERROR=ON "$@" \
    >"$dir/configure.log" 2>&1 || { tail -n 40 "$dir/configure.log"; echo "(all of it in $dir/configure.log)"; return 1; }
}

# build_tree DIR [cmake options...] [-- targets...]
build_tree() {
  local dir=$1; shift
  local opts=() targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
  [ $# -gt 0 ] && shift && targets=(--target "$@")
  configure "$dir" "${opts[@]}" || return 1
  cmake --build "$dir" -j "$JOBS" "${targets[@]}" >"$dir/build.log" 2>&1 ||
    { grep -E -A 12 'error|FAILED' "$dir/build.log" | head -n 40; echo "(all of it in $dir/build.log)"; return 1; }
}

# build DIR [cmake options...] [-- targets...]: one tree, a counted check.
build() {
  check "configure and build $1" build_tree "$@"
}

# test_output LOG NAME: the output CTest printed for failed test NAME (from
# its result line to the next result line or the summary).
test_output() {
  awk -v name="$2" '
    $0 ~ /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      if (on) exit
      split($0, a, /: /); split(a[2], b, / /)
      if (b[1] == name) on = 1
    }
    on && /^[0-9]+% tests passed/ { exit }
    on && !/^ +Start +[0-9]+: / { print }' "$1"
}

# run DIR [ctest options...]: run tests, add their counts to the totals; the
# terminal gets one line per failed test and CTest's summary line.
run() {
  local dir=$1; shift
  local log="$dir/ctest.log"
  KORVEX_BUILD_DIR="$ROOT/$dir" ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@" >"$log" 2>&1
  local rc=$?
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    local failed all
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    all=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    total_pass=$((total_pass + all - failed))
    total_fail=$((total_fail + failed))
  elif [ "$rc" -ne 0 ]; then
    total_fail=$((total_fail + 1)) # ctest itself failed or found no tests
    failed_list+=("ctest in $dir: $log")
    echo "  ctest in $dir failed without a summary:"
    tail -n 20 "$log" | sed 's/^/    | /'
  fi
  # "The following tests FAILED:" lists "  NUM - NAME (WHY)".
  local tlogs="$dir/test-logs" name why
  rm -rf "$tlogs"
  while read -r name why; do
    mkdir -p "$tlogs"
    test_output "$log" "$name" >"$tlogs/$name.log"
    why=${why#(}
    why=${why%)}
    echo "  FAILED $name ($why)"
    failed_list+=("$name ($why, in $dir): $tlogs/$name.log")
  done < <(sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]\+ - \([^ ]*\) \(.*\)$/\1 \2/p' "$log")
  [ -n "$line" ] && echo "  $line (all output: $log)"
  [ "$rc" -eq 0 ] || status=1
}

# The number of tests carrying a label in a configured tree.
count_label() {
  ctest --test-dir "$1" -N -L "$2" | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p'
}

echo "== preparing: install missing packages"
check "install missing packages" bash scripts/install-deps.sh || true
[ "$status" -eq 0 ] || finish

# 1. The normal build.
stage 1 "normal build and tests"
if build build; then
  run build
  normal_ok=1
else
  normal_ok=0
fi
stage_end

# 2. The real-library path, as in a router SDK: the daemon sees only installed
# headers and libraries. A firmware build links a prebuilt vendor Wi-Fi
# library; the simulated one of the normal build stands in for it. Without
# the stand-ins' build targets the tests are off.
SYS=build-syslibs
PREFIX=$ROOT/$SYS/prefix
syslibs_build() {
  rm -rf "$PREFIX"
  cmake --install build/platform/ubox --prefix "$PREFIX" >/dev/null &&
    cmake --install build/platform/ubus --prefix "$PREFIX" >/dev/null &&
    configure "$SYS" -DKORVEX_SYSTEM_LIBS=ON -DCMAKE_PREFIX_PATH="$PREFIX" \
      -DKORVEX_SIMULATION=OFF -DKORVEX_WIFI_LIBRARY="$ROOT/build/platform/wifi/libkorvex.so" \
      -DKORVEX_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS=-DKORVEX_UBOX_NO_EXTERN_C &&
    cmake --build "$SYS" -j "$JOBS" --target korvex-discovery >"$SYS/build.log" 2>&1 ||
    { grep -E -A 12 'error|FAILED' "$SYS/build.log" | head -n 40; echo "(all of it in $SYS/build.log)"; return 1; }
  # Nothing of the source tree's stand-ins may have been used.
  if grep -q "$ROOT/platform/" "$SYS/compile_commands.json"; then
    echo "$SYS compiles with stand-in headers of the source tree"
    return 1
  fi
}
syslibs_usage() {
  local out rc=0
  out=$("$SYS/src/korvex-discovery" -h 2>&1) || rc=$?
  [ "$rc" -eq 255 ] && grep -q -- '-h: print this message' <<<"$out" ||
    { echo "exit $rc, output: $out"; return 1; }
}
stage 2 "real-library path (daemon against the installed stand-ins)"
if [ "$normal_ok" = 1 ]; then
  if check "daemon builds against the installed stand-ins ($SYS)" syslibs_build; then
    check "daemon against the installed stand-ins prints its usage (-h, exit 255)" syslibs_usage
  fi
else
  echo "  skipped: needs the normal build"
fi
stage_end

# 3. AddressSanitizer + UndefinedBehaviorSanitizer.
stage 3 "sanitized build and tests (asan+ubsan)"
if build build-asan -DKORVEX_SANITIZE=address,undefined; then
  run build-asan -LE 'install|bench'
fi
stage_end

# 4. ThreadSanitizer: only what the tsan label runs. A tsan test whose target
# is missing here would silently not run, so the count must match the
# normal tree's.
TSAN_TARGETS=(rejoin_tsan_tests)
stage 4 "thread-sanitized tests (tsan)"
if build build-tsan -DKORVEX_SANITIZE=thread -- "${TSAN_TARGETS[@]}"; then
  run build-tsan -L tsan
  if [ "$normal_ok" = 1 ]; then
    want=$(count_label build tsan) got=$(count_label build-tsan tsan)
    check "build-tsan has every tsan test ($got of $want; else extend TSAN_TARGETS)" [ "$got" = "$want" ]
  fi
fi
stage_end

# 5. Fuzz targets, a short run each.
stage 5 "fuzz targets, a short run each"
if build build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKORVEX_FUZZ=ON -DKORVEX_BUILD_TESTS=OFF; then
  run build-fuzz -L fuzz
fi
stage_end

finish
