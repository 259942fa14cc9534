#!/usr/bin/env bash
# The one command that installs what is missing, builds and runs every test:
#   1. the normal build: unit, process, system tests, the installed-library check,
#      the style check (scripts/check-style.sh: clang-format, clang-tidy on src/);
#   2. the real-library path: our stand-ins installed into a prefix; the whole
#      tree with its tests built against that prefix alone (KORVEX_SYSTEM_LIBS=ON,
#      Release, -Werror, libubox and libubus headers without C++ guards as on
#      older routers) and its tests run; the OpenWrt package's build as its
#      Makefile does it (its source files and CMake options, the vendor
#      library by name), its usage text, and its DEPENDS against the binary;
#   3. the tree against mbedtls 3.6 (Debian 13's libmbedtls-dev, fetched into
#      the build tree, linked statically; a MinSizeRel -Werror build): the
#      crypto and pairing unit tests and one pairing in simulated routers;
#   4. the same tests under AddressSanitizer+UndefinedBehaviorSanitizer;
#   5. the thread-sanitized tests (only their targets are built);
#   6. a short run of every fuzz target.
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
STAGES=6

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
  # A selection that matches no test is a failure, never an empty success.
  KORVEX_BUILD_DIR="$ROOT/$dir" ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$JOBS" "$@" >"$log" 2>&1
  local rc=$?
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    local failed all skipped=
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    all=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    # Skipped tests (exit 77, or placeholders for what this tree cannot run)
    # count as neither.
    skipped=$(grep -cE '^[[:space:]]*[0-9]+ - [^ ]+ \(Skipped\)$' "$log")
    total_pass=$((total_pass + all - failed - skipped))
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
  local skip_note=
  [ "${skipped:-0}" -gt 0 ] && skip_note=", $skipped skipped"
  [ -n "$line" ] && echo "  $line$skip_note (all output: $log)"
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

# 2. The real-library path, as in a router SDK: the code sees only installed
# headers and libraries. The whole tree with its tests builds against them;
# tests that need this tree's own broker are listed as skipped. Then the
# OpenWrt package's own build: the files and CMake options its Makefile
# names, the vendor library linked by name from a library directory (the
# SDK's staging directory; the simulated libkorvex stands in for it).
SYS=build-syslibs
PKG=build-package
PREFIX=$ROOT/$SYS/prefix
NO_GUARDS="-DKORVEX_UBOX_NO_EXTERN_C -DKORVEX_UBUS_NO_EXTERN_C"
# The tree must not have compiled with the stand-ins' headers of the source tree.
no_standin_headers() {
  if grep -qE "$ROOT/platform/(ubox|ubus)/" "$1/compile_commands.json"; then
    echo "$1 compiles with stand-in headers of the source tree"
    return 1
  fi
}
syslibs_build() {
  rm -rf "$PREFIX"
  cmake --install build/platform/ubox --prefix "$PREFIX" >/dev/null &&
    cmake --install build/platform/ubus --prefix "$PREFIX" >/dev/null &&
    build_tree "$SYS" -DCMAKE_BUILD_TYPE=Release -DKORVEX_SYSTEM_LIBS=ON \
      -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_CXX_FLAGS="$NO_GUARDS" &&
    no_standin_headers "$SYS"
}
# The value of a Makefile variable (one line) and the -D options of CMAKE_OPTIONS.
makefile_var() { sed -n "s/^$1:=//p" openwrt/Makefile; }
makefile_cmake_options() {
  sed -n '/^CMAKE_OPTIONS += \\$/,/[^\\]$/p' openwrt/Makefile | grep -o -- '-D[^ \\]*'
}
package_build() {
  local files opts
  files=$(makefile_var KORVEX_SOURCE_FILES)
  mapfile -t opts < <(makefile_cmake_options)
  [ -n "$files" ] && [ ${#opts[@]} -gt 0 ] || { echo "openwrt/Makefile: no KORVEX_SOURCE_FILES or CMAKE_OPTIONS"; return 1; }
  rm -rf "$PKG" && mkdir -p "$PKG/src-copy" || return 1
  # shellcheck disable=SC2086 # a list of names
  (cd "$ROOT" && cp -R $files "$ROOT/$PKG/src-copy/") || return 1
  cmake -S "$PKG/src-copy" -B "$PKG/build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel "${opts[@]}" \
    -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_EXE_LINKER_FLAGS="-L$ROOT/build/platform/wifi" \
    -DCMAKE_CXX_FLAGS="$NO_GUARDS" >"$PKG/configure.log" 2>&1 ||
    { tail -n 40 "$PKG/configure.log"; echo "(all of it in $PKG/configure.log)"; return 1; }
  cmake --build "$PKG/build" -j "$JOBS" >"$PKG/build.log" 2>&1 ||
    { grep -E -A 12 'error|FAILED' "$PKG/build.log" | head -n 40; echo "(all of it in $PKG/build.log)"; return 1; }
}
package_usage() {
  local out rc=0
  out=$(LD_LIBRARY_PATH="$ROOT/build/platform/wifi" "$PKG/build/src/korvex-discovery" -h 2>&1) || rc=$?
  [ "$rc" -eq 255 ] && grep -q -- '-h: print this message' <<<"$out" ||
    { echo "exit $rc, output: $out"; return 1; }
}
stage 2 "real-library path (against the installed stand-ins; the OpenWrt package's build)"
if [ "$normal_ok" = 1 ]; then
  if check "tree with tests builds against the installed stand-ins, Release -Werror ($SYS)" syslibs_build; then
    run "$SYS" -LE 'bench|style'
  fi
  if check "package build as openwrt/Makefile does it, MinSizeRel ($PKG)" package_build; then
    check "package build prints its usage (-h, exit 255)" package_usage
    check "openwrt/Makefile DEPENDS match the package build's NEEDED libraries" \
      bash tests/package/check_depends.sh openwrt/Makefile "$PKG/build/src/korvex-discovery"
  fi
else
  echo "  skipped: needs the normal build"
fi
stage_end

# 3. mbedtls 3.6, as current OpenWrt ships it: Debian 13's libmbedtls-dev
# (headers and static libraries; its C library needs are met by Debian 12),
# downloaded with this machine's apt from the archive its own sources name,
# unpacked into the build tree, never installed. Static linking needs none of
# the runtime packages.
M3=build-mbedtls3
M3_PREFIX=$ROOT/$M3/prefix
# The Debian archive of the machine's own apt sources (not -security/-updates).
debian_archive() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      { u = ""; s = ""
        for (i = 1; i <= NF; i++) { if ($i ~ /^URIs:/) u = $i; if ($i ~ /^Suites:/) s = $i }
        sub(/^URIs:[ \t]*/, "", u); split(u, uu, /[ \t]+/)
        if (uu[1] ~ /^https?:/ && s !~ /security/ && s ~ /^Suites:[ \t]*[a-z]+( |$)/) { print uu[1]; exit } }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) {
        if ($(i + 1) !~ /-/) print $i; break } }' "$f"
  done
}
# Prints the reason and fails when the package cannot be had.
mbedtls3_is_36() {
  grep -q '^#define MBEDTLS_VERSION_STRING *"3\.6' "$M3_PREFIX/usr/include/mbedtls/build_info.h" 2>/dev/null
}
mbedtls3_fetch() {
  mbedtls3_is_36 && return 0 # unpacked by an earlier run
  local uri apt=$ROOT/$M3/apt
  uri=$(debian_archive | grep -m1 .) || { echo "no Debian archive in this machine's apt sources"; return 1; }
  rm -rf "$apt" "$M3_PREFIX" && mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts" "$apt/debs" || return 1
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main" >"$apt/sources.list"
  : >"$apt/status"
  local opts=(-o Dir::Etc::sourcelist="$apt/sources.list" -o Dir::Etc::sourceparts="$apt/parts"
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Dir::State::status="$apt/status"
    -o Acquire::Languages=none -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" -qq update >"$apt/apt.log" 2>&1 &&
    (cd "$apt/debs" && apt-get "${opts[@]}" -qq download libmbedtls-dev) >>"$apt/apt.log" 2>&1 ||
    { echo "libmbedtls-dev of Debian 13 could not be downloaded from $uri ($(tail -n 1 "$apt/apt.log"))"; return 1; }
  # Only a package that cannot be had skips the stage; a bad one fails it.
  dpkg -x "$apt"/debs/libmbedtls-dev_*.deb "$M3_PREFIX" && mbedtls3_is_36 ||
    { echo "the downloaded libmbedtls-dev could not be unpacked or is not mbedtls 3.6"; return 2; }
}
mbedtls3_build() {
  local inc=$M3_PREFIX/usr/include lib
  lib=$(find "$M3_PREFIX/usr/lib" -name libmbedcrypto.a | head -n 1)
  [ -n "$lib" ] || { echo "no libmbedcrypto.a in $M3_PREFIX"; return 1; }
  build_tree "$M3" -DCMAKE_BUILD_TYPE=MinSizeRel -DMBEDTLS_INCLUDE_DIR="$inc" \
    -DMBEDCRYPTO_LIBRARY="$lib" || return 1
  # Its headers, its static library: no mbedcrypto of the system at run time.
  grep -qE -- "(-I|-isystem )$inc " "$M3/compile_commands.json" ||
    { echo "$M3 does not compile with $inc"; return 1; }
  if LC_ALL=C readelf -d "$M3/src/korvex-discovery" | grep -q 'NEEDED.*libmbed'; then
    echo "$M3/src/korvex-discovery links a shared mbedtls"
    return 1
  fi
}
stage 3 "mbedtls 3.6 (daemon, crypto tests, one pairing)"
reason=$(mbedtls3_fetch 2>&1)
fetched=$?
if [ "$fetched" = 2 ]; then
  check "mbedtls 3.6 unpacked ($reason)" false
elif [ "$fetched" = 0 ]; then
  if check "the whole tree builds against mbedtls 3.6, MinSizeRel -Werror ($M3)" mbedtls3_build; then
    run "$M3" -R '^(mesh|pairing)\.|^discovery\.ButtonTest\.|^e2e\.pair$'
  fi
else
  echo "  skipped (not counted): ${reason:-mbedtls 3.6 could not be had}"
fi
stage_end

# 4. AddressSanitizer + UndefinedBehaviorSanitizer.
stage 4 "sanitized build and tests (asan+ubsan)"
if build build-asan -DKORVEX_SANITIZE=address,undefined; then
  run build-asan -LE 'install|bench|style'
fi
stage_end

# 5. ThreadSanitizer: only what the tsan label runs. A tsan test whose target
# is missing here would silently not run, so the count must match the
# normal tree's.
TSAN_TARGETS=(rejoin_tsan_tests)
stage 5 "thread-sanitized tests (tsan)"
if build build-tsan -DKORVEX_SANITIZE=thread -- "${TSAN_TARGETS[@]}"; then
  run build-tsan -L tsan
  if [ "$normal_ok" = 1 ]; then
    want=$(count_label build tsan) got=$(count_label build-tsan tsan)
    check "build-tsan has every tsan test ($got of $want; else extend TSAN_TARGETS)" \
      [ -n "$want" -a "$got" = "$want" ]
  fi
fi
stage_end

# 6. Fuzz targets, a short run each.
stage 6 "fuzz targets, a short run each"
if build build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKORVEX_FUZZ=ON -DKORVEX_BUILD_TESTS=OFF; then
  run build-fuzz -L fuzz
fi
stage_end

finish
