#!/usr/bin/env bash
# Runs every benchmark of this tree and prints the README's table of
# figures: a header (date, machine, build) and
#   | what | figure | source |
# with one row per line `README: <what> | <figure>` a benchmark printed, in
# order. A benchmark that cannot run here (not root, not built) or fails
# gets a row saying so; the others still run. Exit 0 when none failed
# (skipped ones do not count), 1 otherwise, after the table.
#
# usage: bench/run-all.sh [--all] [--no-build] [-o FILE]
#   --all       also the slow ones (mesh16: sixteen REs, about 3 minutes)
#   --no-build  use the build tree as it is
#   -o FILE     also write the table to FILE
# The build tree is KORVEX_BUILD_DIR (default build/ of the checkout); it is
# configured (RelWithDebInfo) when it does not exist and brought up to date
# otherwise. Each benchmark's whole output goes to a log in a directory of
# this run's own, removed at exit unless KEEP_LOGS=1; progress goes to
# standard error, the table to standard output.
set -uo pipefail
CHECKOUT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(readlink -m "${KORVEX_BUILD_DIR:-$CHECKOUT/build}")
export KORVEX_BUILD_DIR=$BUILD
ALL=0 BUILD_IT=1 OUT=""
while [ $# -gt 0 ]; do
	case "$1" in
	--all) ALL=1 ;;
	--no-build) BUILD_IT=0 ;;
	-o)
		[ -n "${2:-}" ] || { echo "run-all: -o needs a file" >&2; exit 2; }
		OUT=$2
		shift
		;;
	-h | --help)
		sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
		exit 0
		;;
	*) echo "run-all: unknown option $1 (--all, --no-build, -o FILE)" >&2; exit 2 ;;
	esac
	shift
done
# Per-benchmark bound, so one stuck benchmark cannot hold up the rest.
BENCH_TIMEOUT=${BENCH_TIMEOUT:-900}

LOGS=$(mktemp -d "${TMPDIR:-/tmp}/korvex-run-all.XXXXXX") || exit 1
cleanup() {
	if [ "${KEEP_LOGS:-0}" = 1 ]; then
		echo "run-all: logs kept in $LOGS" >&2
	else
		rm -rf "$LOGS"
	fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

note() { echo "run-all: $*" >&2; }

# --- the build
load=$(cut -d' ' -f1-3 /proc/loadavg)
if [ "$BUILD_IT" = 1 ]; then
	if [ ! -f "$BUILD/CMakeCache.txt" ]; then
		note "configuring $BUILD (RelWithDebInfo)"
		cmake -S "$CHECKOUT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$LOGS/configure.log" 2>&1 || {
			tail -n 20 "$LOGS/configure.log" >&2
			note "configure failed"
			exit 1
		}
	fi
	note "building $BUILD"
	cmake --build "$BUILD" -j "$(nproc)" >"$LOGS/build.log" 2>&1 || {
		tail -n 20 "$LOGS/build.log" >&2
		note "build failed"
		exit 1
	}
fi
cache() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt" 2>/dev/null; }
build_type=$(cache CMAKE_BUILD_TYPE)
sanitize=$(cache KORVEX_SANITIZE)
build_text=${build_type:-unknown}
[ -n "$sanitize" ] && build_text="$build_text, sanitizers $sanitize"
case "$build_type" in
Release | RelWithDebInfo) [ -z "$sanitize" ] || note "warning: a sanitized build: its figures are not the daemon's" ;;
*) note "warning: build type '${build_type:-unknown}': figures of an unoptimised build" ;;
esac

# --- the benchmarks: SOURCE and the command, in the README's order
B=$BUILD/bench
LIST=(
	"bench/discovery/bench_discovery.cpp|$B/discovery/bench_discovery"
	"bench/mesh/bench_mesh.cpp|$B/mesh/bench_mesh --benchmark_counters_tabular=true"
	"bench/seal/bench_seal.cpp|$B/seal/bench_seal --benchmark_counters_tabular=true"
	"bench/ubus/bench_ubus.cpp|$B/ubus/bench_ubus 2000"
	"bench/discovery/status_bench.sh (status_latency)|bash $CHECKOUT/bench/discovery/status_bench.sh"
	"bench/discovery/process_bench.sh|bash $CHECKOUT/bench/discovery/process_bench.sh"
	"bench/cap/startup.sh|bash $CHECKOUT/bench/cap/startup.sh"
	"bench/cap/req_latency.sh|bash $CHECKOUT/bench/cap/req_latency.sh"
	"bench/cap/udp_flood.sh|bash $CHECKOUT/bench/cap/udp_flood.sh"
	"bench/cap/req_burst.sh|bash $CHECKOUT/bench/cap/req_burst.sh"
	"bench/discovery/flood_bench.sh|bash $CHECKOUT/bench/discovery/flood_bench.sh"
	"bench/discovery/led_flood.sh|bash $CHECKOUT/bench/discovery/led_flood.sh"
	"bench/candidates/spoofed_flood.sh|bash $CHECKOUT/bench/candidates/spoofed_flood.sh"
	"bench/button/press_bench.sh|bash $CHECKOUT/bench/button/press_bench.sh"
	"bench/pairing/pairing.sh|bash $CHECKOUT/bench/pairing/pairing.sh"
	"bench/rejoin/paced.sh|bash $CHECKOUT/bench/rejoin/paced.sh"
	"bench/link/lossy_pairing.cpp|$B/link/bench_link --pairings 1000"
	"bench/sim/boot_bench.sh|bash $CHECKOUT/bench/sim/boot_bench.sh"
)
[ "$ALL" = 1 ] && LIST+=("bench/mesh16/mesh16.sh|bash $CHECKOUT/bench/mesh16/mesh16.sh")

cell() { printf '%s' "$1" | sed 's/|/\\|/g'; }
ROWS=()
FAILED=0
row() { ROWS+=("| $(cell "$1") | $(cell "$2") | $(cell "$3") |"); }

i=0
for entry in "${LIST[@]}"; do
	src=${entry%%|*}
	cmd=${entry#*|}
	i=$((i + 1))
	log=$LOGS/$i.log
	read -r exe _ <<<"$cmd"
	[ "$exe" = bash ] && exe=$(awk '{ print $2 }' <<<"$cmd")
	if [ ! -e "$exe" ]; then
		note "$src: skipped, $exe is not built"
		row "$src" "skipped: not built in this tree" "$src"
		continue
	fi
	note "$src: running"
	t0=${EPOCHREALTIME/./}
	# Its own routers' directories: never one of the caller's.
	# shellcheck disable=SC2086 # the command is words
	env -u ROUTERSIM_DIR timeout -k 20 "$BENCH_TIMEOUT" $cmd </dev/null >"$log" 2>&1
	st=$?
	t1=${EPOCHREALTIME/./}
	secs=$(awk -v us=$((t1 - t0)) 'BEGIN { printf "%.0f", us / 1e6 }')
	found=0
	while IFS= read -r line; do
		line=${line#README: }
		what=${line%% | *}
		fig=${line#* | }
		[ "$fig" = "$line" ] && fig=""
		row "$what" "$fig" "$src"
		found=$((found + 1))
	done < <(grep '^README: ' "$log")
	case $st in
	0)
		note "$src: $found figure(s) in $secs s"
		[ "$found" -gt 0 ] || row "$src" "no figures printed" "$src"
		;;
	77)
		why=$(grep -m 1 -iE 'skip|needs' "$log" | sed 's/^SKIP[^:]*: //')
		note "$src: skipped (${why:-exit 77})"
		row "$src" "skipped: ${why:-exit 77}" "$src"
		;;
	124 | 137)
		note "$src: stopped after $BENCH_TIMEOUT s"
		row "$src" "failed: still running after $BENCH_TIMEOUT s" "$src"
		FAILED=$((FAILED + 1))
		;;
	*)
		last=$(grep -v '^README: ' "$log" | grep -v '^[[:space:]]*$' | tail -n 1)
		note "$src: failed (exit $st) after $secs s; its last lines:"
		tail -n 5 "$log" | sed 's/^/    /' >&2
		row "$src" "failed (exit $st): $last" "$src"
		FAILED=$((FAILED + 1))
		;;
	esac
done

rev=$(git -C "$CHECKOUT" rev-parse --short HEAD 2>/dev/null) || rev="this tree"
[ "$rev" != "this tree" ] && [ -n "$(git -C "$CHECKOUT" status --porcelain -- . 2>/dev/null)" ] &&
	rev="$rev with local changes"
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
{
	echo "Benchmarks of $rev, $(date -u '+%Y-%m-%d %H:%M UTC')"
	echo
	echo "- machine: ${cpu:-unknown CPU}, $(nproc) cores, kernel $(uname -r), load average at start $load"
	echo "- build: $build_text ($BUILD)"
	echo
	echo "| what | figure | source |"
	echo "|---|---|---|"
	printf '%s\n' "${ROWS[@]}"
} >"$LOGS/table.md"
cat "$LOGS/table.md"
if [ -n "$OUT" ]; then
	cp "$LOGS/table.md" "$OUT" || { note "cannot write $OUT"; exit 1; }
fi
# Skipped benchmarks are rows like any other; a failed one fails the run.
[ "$FAILED" = 0 ] || { note "$FAILED benchmark(s) failed"; exit 1; }
