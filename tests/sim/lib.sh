# shellcheck shell=bash
# Shared by the routersim system tests: environment, skip rule, cleanup and
# a few assertions. Source it first; it sets RS (the routersim command).
set -uo pipefail

TEST_NAME=$(basename "$0" .sh)
RS=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/sim/routersim
# The simulation directory is the test's own when this file made it (a fresh
# one without ROUTERSIM_DIR, or the given path when it did not exist yet, as
# under CTest) or when it carries the marker of an earlier test run. A
# directory someone else made stays: its routers up now are left alone and
# nothing in it is deleted.
SIM_MARK=.routersim-test-dir
if [ -z "${ROUTERSIM_DIR:-}" ]; then
	ROUTERSIM_DIR=$(mktemp -d "/tmp/routersim-test-$TEST_NAME.XXXXXX") || exit 1
	: >"$ROUTERSIM_DIR/$SIM_MARK"
elif [ ! -e "$ROUTERSIM_DIR" ]; then
	mkdir -p "$ROUTERSIM_DIR" && : >"$ROUTERSIM_DIR/$SIM_MARK" || exit 1
fi
export ROUTERSIM_DIR
SIM_OWN=0
[ -f "$ROUTERSIM_DIR/$SIM_MARK" ] && SIM_OWN=1
export KORVEX_BUILD_DIR=${KORVEX_BUILD_DIR:-$(cd "$(dirname "$RS")/.." && pwd)/build}
FAILS=0
CHECKS=0

# ether_ntoa MAC: MAC as the daemon's C library spells it (musl and glibc
# differ), from a tool of the same build.
ether_ntoa() { "$KORVEX_BUILD_DIR/tests/support/korvex-ether-ntoa" "$1"; }

skip() {
	echo "SKIP $TEST_NAME: $*"
	exit 77
}

# Routers need root and namespaces; without them the test is skipped.
require_sim() {
	[ "$(id -u)" = 0 ] || skip "needs root for network, mount and PID namespaces"
	unshare --mount --net --pid --uts --fork true 2>/dev/null ||
		skip "cannot create namespaces on this machine"
}

# sim_routers_up: the names of the routers of ROUTERSIM_DIR whose init runs
# (the PID with the start time routersim recorded, so a reused PID is not it).
sim_routers_up() {
	local f pid start stat fields
	for f in "$ROUTERSIM_DIR"/*/init.pid; do
		pid=$(cat "$f" 2>/dev/null) && start=$(cat "$f.start" 2>/dev/null) || continue
		{ stat=$(<"/proc/$pid/stat"); } 2>/dev/null || continue
		read -ra fields <<<"${stat##*) }"
		[ "${fields[19]:-}" = "$start" ] && basename "$(dirname "$f")"
	done
}
SIM_UP_BEFORE=" "
[ "$SIM_OWN" = 1 ] || SIM_UP_BEFORE=" $(sim_routers_up | tr '\n' ' ')"

# Always takes the test's routers down; the routers' files stay after a
# failure, with a sequence chart of them (trace_chart). In its own directory that is every router there, and the
# directory goes after a success; in another's, the routers that were not up
# when the test began, and nothing is deleted.
cleanup() {
	local st=$? n
	if [ "$SIM_OWN" = 1 ]; then
		"$RS" down --all >/dev/null 2>&1
		[ "$st" -eq 0 ] && rm -rf "$ROUTERSIM_DIR"
	else
		for n in $(sim_routers_up); do
			[[ $SIM_UP_BEFORE == *" $n "* ]] || "$RS" down "$n" >/dev/null 2>&1
		done
	fi
	[ "$st" -ne 0 ] && [ "$st" -ne 77 ] && trace_chart
	return "$st"
}

# trace_chart: after a failure, the routers' logs as one sequence chart
# beside them ($ROUTERSIM_DIR/trace-TEST.html), and its path.
trace_chart() {
	local out
	compgen -G "$ROUTERSIM_DIR/*/root/var/log" >/dev/null || return 0
	if out=$("$RS" trace -o "$ROUTERSIM_DIR/trace-$TEST_NAME.html" --title "$TEST_NAME (failed)" 2>&1); then
		echo "sequence chart of the failed test: $out"
	else
		echo "no sequence chart: $out"
	fi
}
trap cleanup EXIT

ok() {
	CHECKS=$((CHECKS + 1))
	echo "ok - $*"
}

bad() {
	CHECKS=$((CHECKS + 1))
	FAILS=$((FAILS + 1))
	echo "FAIL - $*"
}

# check DESCRIPTION CMD...: passes when CMD succeeds.
check() {
	local what=$1
	shift
	if "$@"; then ok "$what"; else bad "$what"; fi
}

# check_not DESCRIPTION CMD...: passes when CMD fails.
check_not() {
	local what=$1
	shift
	if "$@"; then bad "$what"; else ok "$what"; fi
}

# check_eq DESCRIPTION EXPECTED ACTUAL
check_eq() {
	if [ "$2" = "$3" ]; then
		ok "$1"
	else
		bad "$1"
		printf '   expected: %q\n   actual:   %q\n' "$2" "$3"
	fi
}

# check_match DESCRIPTION ERE TEXT. No pipe: grep -q may end before a writer
# has written everything, and pipefail would then fail a match.
check_match() {
	if grep -Eq -- "$2" <<<"$3"; then
		ok "$1"
	else
		bad "$1"
		printf '   pattern: %s\n   text:    %s\n' "$2" "$3"
	fi
}

# check_line DESCRIPTION FILE LINE: FILE holds LINE exactly.
check_line() {
	if [ -f "$2" ] && grep -Fqx -- "$3" "$2"; then
		ok "$1"
	else
		bad "$1"
		printf '   missing line: %s\n   in %s:\n' "$3" "$2"
		tail -n 5 "$2" 2>/dev/null | sed 's/^/     /'
	fi
}

# gone PID: the process has ended (a zombie counts: the host's PID 1 may
# reap late).
gone() {
	local st
	st=$(awk '{ sub(/.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null) || return 0
	[ -z "$st" ] || [ "$st" = Z ] || [ "$st" = X ]
}

# up NAME ARGS...: boots a router or ends the test (a broken harness makes
# every later check meaningless).
up() {
	"$RS" up "$@" || {
		echo "FAIL - routersim up $*"
		exit 1
	}
}

finish() {
	echo "$TEST_NAME: $CHECKS checks, $FAILS failed"
	[ "$FAILS" -eq 0 ]
	exit $?
}

# ---- for the daemon's bus, logs and platform calls ----

# require_routersim: require_sim, and routersim's own check: a machine that
# cannot run routers skips, a build tree that lacks what they run fails.
require_routersim() {
	require_sim
	local out st
	out=$("$RS" check 2>&1)
	st=$?
	[ $st -eq 1 ] && { echo "FAIL - $out"; exit 1; }
	[ $st -eq 0 ] || skip "$out"
}

# bus_call NAME METHOD [JSON]: `ubus call korvex-discovery` in the router;
# the reply in $REPLY, the tool's exit status in $RC.
bus_call() {
	local name=$1
	shift
	REPLY=$("$RS" exec "$name" -- ubus call korvex-discovery "$@" 2>&1)
	# shellcheck disable=SC2034 # read by the caller
	RC=$?
}

# reply_json EXPR: a Python expression over the reply in $REPLY (as `r`).
# A table whose members are tables without names (the status reply) is not
# JSON as ubus prints it; those members come as the list r["agents"].
reply_json() {
	# The reply goes through standard input: a full list's reply is longer
	# than one command-line argument may be.
	printf '%s' "$REPLY" | python3 -c '
import json, re, sys
s = sys.stdin.read().strip()
try:
    r = json.loads(s)
except ValueError:
    inner = s[1:-1]
    agents = [json.loads(m) for m in re.findall(r"\{[^{}]*\}", inner)]
    rest = re.sub(r"\{[^{}]*\}\s*,?", "", inner)
    r = json.loads("{" + rest + "}")
    r["agents"] = agents
print(eval(sys.argv[1]))
' "$1" 2>&1
}

# wait_until S CMD...: true once CMD succeeds, polled for at most S seconds:
# it waits for what CMD observes, not for the time itself.
wait_until() {
	local end=$((SECONDS + $1))
	shift
	until "$@"; do
		[ "$SECONDS" -lt "$end" ] || return 1
		sleep 0.05
	done
}

# wait_log NAME ERE [S]: waits for a syslog line of the router.
wait_log() {
	"$RS" wait "$1" /var/log/messages "$2" --timeout "${3:-10}" >/dev/null
}

# wait_for NAME FILE ERE TIMEOUT DESCRIPTION: passes when a line of the
# router's FILE matches in time.
wait_for() {
	if "$RS" wait "$1" "$2" "$3" --timeout "$4" >/dev/null; then ok "$5"; else bad "$5"; fi
}

# check_log NAME ERE [S]: passes when the router logs a matching line in time.
check_log() {
	if wait_log "$1" "$2" "${3:-10}"; then ok "log /$2/"; else bad "no log line /$2/"; fi
}

# check_platform_call NAME ERE [S]: passes when a matching platform-call line
# (a JSON array of the command's words) comes in time.
check_platform_call() {
	if "$RS" wait "$1" /var/log/platform-calls "$2" --timeout "${3:-10}" >/dev/null; then
		ok "platform call /$2/"
	else
		bad "no platform call /$2/"
	fi
}

# count_platform_calls NAME ERE: how many platform-call lines match.
count_platform_calls() {
	grep -cE "$2" "$("$RS" root "$1")/var/log/platform-calls" 2>/dev/null
}

# finish_with_logs: finish, showing the routers' log tails after a failure.
finish_with_logs() {
	if [ "$FAILS" -ne 0 ]; then
		local r
		for r in "$ROUTERSIM_DIR"/*/root; do
			[ -d "$r" ] || continue
			echo "--- $r/var/log/messages (tail)"
			tail -n 30 "$r/var/log/messages" 2>/dev/null
			echo "--- $r/var/log/daemon.out (tail)"
			tail -n 10 "$r/var/log/daemon.out" 2>/dev/null
		done
	fi
	finish
}
