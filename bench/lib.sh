# shellcheck shell=bash
# Shared by the benchmark scripts: the skip rule, a simulation directory of
# the script's own, the README lines and order statistics.
#
# Every benchmark prints the figures the README quotes as lines
#   README: <what> | <figure>
# (bench/run-all.sh collects exactly those); the rest of its output is free.
set -uo pipefail

BENCH_NAME=$(basename "$0" .sh)
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RS=$CHECKOUT/sim/routersim
KORVEX_BUILD_DIR=$(readlink -m "${KORVEX_BUILD_DIR:-$CHECKOUT/build}")
export KORVEX_BUILD_DIR
BENCH_TOOLS=$KORVEX_BUILD_DIR/bench/tools

readme() { printf 'README: %s | %s\n' "$1" "$2"; }

# bench_need_routers: simulated routers need root and namespaces; without
# them the benchmark is skipped (77).
bench_need_routers() {
	if [ "$(id -u)" != 0 ] || ! unshare --mount --net --pid --uts --fork true 2>/dev/null; then
		echo "SKIP $BENCH_NAME: simulated routers need root and Linux namespaces"
		exit 77
	fi
}

# bench_need FILE...: build outputs the benchmark runs.
bench_need() {
	local f
	for f in "$@"; do
		[ -x "$f" ] || {
			echo "$BENCH_NAME: $f is not built (cmake --build $KORVEX_BUILD_DIR)" >&2
			exit 1
		}
	done
}

# bench_need_latency: LAT, the tool that times status calls on a router's bus.
bench_need_latency() {
	LAT=$KORVEX_BUILD_DIR/bench/discovery/status_latency
	bench_need "$LAT"
}

# bench_sim: a fresh simulation directory made with mktemp inside
# ROUTERSIM_DIR when that is set, else in TMPDIR or /tmp. Everything in it
# is this script's: at exit its routers go down and it is removed (with the
# base directory when this made it); nothing else is touched.
bench_sim() {
	BENCH_BASE=${ROUTERSIM_DIR:-${TMPDIR:-/tmp}}
	BENCH_MADE_BASE=0
	[ -e "$BENCH_BASE" ] || BENCH_MADE_BASE=1
	if ! mkdir -p "$BENCH_BASE" || ! ROUTERSIM_DIR=$(mktemp -d "$BENCH_BASE/korvex-bench-$BENCH_NAME.XXXXXX"); then
		echo "$BENCH_NAME: cannot make a simulation directory in $BENCH_BASE" >&2
		exit 1
	fi
	export ROUTERSIM_DIR
	echo "simulation directory: $ROUTERSIM_DIR"
	trap bench_cleanup EXIT
	trap "exit 143" TERM INT
}

bench_cleanup() {
	local st=$? p
	# The script's own background jobs still running (never a reaped PID).
	for p in $(jobs -pr); do
		kill "$p" 2>/dev/null
		wait "$p" 2>/dev/null
	done
	if [ -n "${ROUTERSIM_DIR:-}" ] && [ -d "$ROUTERSIM_DIR" ]; then
		"$RS" down --all >/dev/null 2>&1
		rm -rf "$ROUTERSIM_DIR"
		[ "$BENCH_MADE_BASE" = 1 ] && rmdir "$BENCH_BASE" 2>/dev/null
	fi
	return "$st"
}

die() {
	echo "$BENCH_NAME: $*" >&2
	exit 1
}

# stats: numbers on standard input -> "MEDIAN MIN MAX N" (the median is the
# lower middle value for an even count); fails without numbers.
stats() {
	sort -g | awk '{ a[NR] = $1 } END { if (!NR) exit 1; print a[int((NR + 1) / 2)], a[1], a[NR], NR }'
}

# pctl P: the P-th percentile (nearest rank) of the numbers on standard input.
pctl() {
	sort -g | awk -v p="$1" '{ a[NR] = $1 } END {
		if (!NR) exit 1
		i = int(p / 100 * NR); if (i < p / 100 * NR) i++; if (i < 1) i = 1
		print a[i] }'
}

# set_answer ROUTER FILE TEXT: an answer file under /etc/sim of the router.
set_answer() {
	local p
	p=$("$RS" root "$1")/etc/sim/$2
	mkdir -p "$(dirname "$p")"
	printf '%s' "$3" >"$p"
}

# count ROUTER FILE ERE: matching lines of a router file.
count() {
	local n
	n=$(grep -cE -- "$3" "$("$RS" root "$1")$2" 2>/dev/null)
	echo "${n:-0}"
}

# held ROUTER FILE LABEL: what the daemon's log limit held back of one kind
# of line, from its count lines ("N more lines like \"LABEL\" suppressed").
held() {
	awk -v l="more lines like \"$3\" suppressed" 'index($0, l) { sub(/^.*: /, ""); n += $1 } END { print n + 0 }' \
		"$("$RS" root "$1")$2"
}

# daemon_pid ROUTER: the daemon's PID inside the router.
daemon_pid() { cat "$("$RS" root "$1")/var/run/sim/daemon.pid"; }

# startup ROUTER RUNS ARGS...: RUNS starts of the daemon with ARGS inside
# the router (its broker up, no daemon running), each timed in-process from
# just before exec to its object on the bus (bench/tools/startup.cpp).
# Prints the tool's lines; its summary line is the last. The daemons'
# output (all starts, in /var/log/daemon.out) must hold no sanitizer report.
startup() {
	local r=$1 n=$2 out st
	shift 2
	out=$("$RS" root "$r")/var/log/daemon.out
	: >"$out"
	"$RS" exec "$r" -- "$BENCH_TOOLS/korvex-bench-startup" --runs "$n" \
		--out /var/log/daemon.out -- /usr/sbin/korvex-discovery "$@"
	st=$?
	if grep -Eq 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: [A-Za-z]+Sanitizer' "$out"; then
		grep -E -A3 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: [A-Za-z]+Sanitizer' "$out" | head -n 20 >&2
		echo "$BENCH_NAME: a sanitizer report in the daemon's output" >&2
		return 1
	fi
	return "$st"
}

# field LINE KEY: the value of KEY=VALUE in LINE.
field() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

# us_ms US: microseconds as milliseconds with one decimal.
us_ms() { awk -v u="$1" 'BEGIN { printf "%.1f", u / 1000 }'; }

# startup_figure SUMMARY: the tool's startup_us line as README text, with
# its resolution (a figure is late by at most one poll period plus one
# lookup).
startup_figure() {
	local s=$1 res
	res=$(us_ms $(($(field "$s" poll_us) + $(field "$s" lookup_us))))
	echo "median $(us_ms "$(field "$s" median)") ms, min $(us_ms "$(field "$s" min)") ms, max $(us_ms "$(field "$s" max)") ms (n=$(field "$s" n); resolution $res ms: polled every $(field "$s" poll_us) µs, a lookup $(field "$s" lookup_us) µs)"
}
