# shellcheck shell=bash
# Shared by the routersim system tests: environment, skip rule, cleanup and
# a few assertions. Source it first; it sets RS (the routersim command).
set -uo pipefail

TEST_NAME=$(basename "$0" .sh)
RS=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/sim/routersim
export ROUTERSIM_DIR=${ROUTERSIM_DIR:-/tmp/routersim-test-$TEST_NAME-$$}
export KORVEX_BUILD_DIR=${KORVEX_BUILD_DIR:-$(cd "$(dirname "$RS")/.." && pwd)/build}
FAILS=0
CHECKS=0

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

# Always takes every router down; the routers' files stay after a failure.
cleanup() {
	local st=$?
	"$RS" down --all >/dev/null 2>&1
	[ "$st" -eq 0 ] && rm -rf "$ROUTERSIM_DIR"
	return "$st"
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

# check_match DESCRIPTION ERE TEXT
check_match() {
	if printf '%s\n' "$3" | grep -Eq -- "$2"; then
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
