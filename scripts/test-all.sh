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
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

total_pass=0
total_fail=0
status=0

finish() {
  echo "total: $total_pass passed, $total_fail failed"
  exit $status
}

# check NAME CMD...: one counted check of this script.
check() {
  local name=$1; shift
  if "$@"; then
    echo "check passed: $name"
    total_pass=$((total_pass + 1))
  else
    echo "check FAILED: $name"
    total_fail=$((total_fail + 1))
    status=1
    return 1
  fi
}

# configure DIR [cmake options...]
configure() {
  local dir=$1; shift
  mkdir -p "$dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_WERROR=ON "$@" \
    >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; return 1; }
}

# build_tree DIR [cmake options...] [-- targets...]
build_tree() {
  local dir=$1; shift
  local opts=() targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
  [ $# -gt 0 ] && shift && targets=(--target "$@")
  configure "$dir" "${opts[@]}" && cmake --build "$dir" -j "$JOBS" "${targets[@]}"
}

# build DIR [cmake options...] [-- targets...]: one tree, a counted check.
build() {
  check "configure and build $1" build_tree "$@"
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
  elif [ "$rc" -ne 0 ]; then
    total_fail=$((total_fail + 1)) # ctest itself failed or found no tests
  fi
  [ "$rc" -eq 0 ] || status=1
}

# The number of tests carrying a label in a configured tree.
count_label() {
  ctest --test-dir "$1" -N -L "$2" | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p'
}

check "install missing packages" bash scripts/install-deps.sh || true
[ "$status" -eq 0 ] || finish

# 1. The normal build.
if build build; then
  run build
  normal_ok=1
else
  normal_ok=0
fi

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
    cmake --build "$SYS" -j "$JOBS" --target korvex-discovery || return 1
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
if [ "$normal_ok" = 1 ]; then
  if check "daemon builds against the installed stand-ins ($SYS)" syslibs_build; then
    check "daemon against the installed stand-ins prints its usage (-h, exit 255)" syslibs_usage
  fi
fi

# 3. AddressSanitizer + UndefinedBehaviorSanitizer.
if build build-asan -DKORVEX_SANITIZE=address,undefined; then
  run build-asan -LE 'install|bench'
fi

# 4. ThreadSanitizer: only what the tsan label runs. A tsan test whose target
# is missing here would silently not run, so the count must match the
# normal tree's.
TSAN_TARGETS=(rejoin_tsan_tests)
if build build-tsan -DKORVEX_SANITIZE=thread -- "${TSAN_TARGETS[@]}"; then
  run build-tsan -L tsan
  if [ "$normal_ok" = 1 ]; then
    want=$(count_label build tsan) got=$(count_label build-tsan tsan)
    check "build-tsan has every tsan test ($got of $want; else extend TSAN_TARGETS)" [ "$got" = "$want" ]
  fi
fi

# 5. Fuzz targets, a short run each.
if build build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKORVEX_FUZZ=ON -DKORVEX_BUILD_TESTS=OFF; then
  run build-fuzz -L fuzz
fi

finish
