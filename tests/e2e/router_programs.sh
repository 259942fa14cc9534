#!/usr/bin/env bash
# What a router runs is one list, the build tree's korvex-router.list: on a
# built tree `routersim check` says so; where the list names a program that
# is not built (the procd stand-in, say, after the list grew), `up`,
# `check` and the demo name every missing program and the one command that
# builds them, and nothing is started; a tree that has no list or builds no
# router says why.
set -uo pipefail
RS=$(cd "$(dirname "$0")/../.." && pwd)/sim/routersim
BUILD=$(readlink -m "${KORVEX_BUILD_DIR:-$(dirname "$RS")/../build}")
OWN_DIR=""
if [ -z "${ROUTERSIM_DIR:-}" ]; then
	ROUTERSIM_DIR=$(mktemp -d /tmp/routersim-programs.XXXXXX) || exit 1
	OWN_DIR=$ROUTERSIM_DIR
fi
export ROUTERSIM_DIR
if [ "$(id -u)" != 0 ] || ! unshare --mount --net --pid --uts --fork true 2>/dev/null; then
	echo "skipped: simulated routers need root and namespaces"
	exit 77
fi
FAKE=$(mktemp -d "${TMPDIR:-/tmp}/router-programs.XXXXXX") || exit 1
trap 'rm -rf "$FAKE" $OWN_DIR' EXIT
fails=0
check() {
	if [ "$2" = "$3" ]; then echo "ok - $1"; else
		echo "FAIL - $1: expected '$2', got '$3'"
		fails=1
	fi
}
check_match() {
	if [[ $3 =~ $2 ]]; then echo "ok - $1"; else
		echo "FAIL - $1: '$3' does not match '$2'"
		fails=1
	fi
}

# The real tree, fully built: the verdict, on standard output.
list=$BUILD/korvex-router.list
n=$(grep -cv '^#' "$list")
out=$("$RS" check 2>/dev/null)
check "check on the built tree exits 0" 0 "$?"
check "and prints its verdict" "routersim: this machine can run routers; the $n programs they run are built in $BUILD" "$out"

# A configured tree whose list names the real programs but the procd
# stand-in and the injector, which are not built.
: >"$FAKE/CMakeCache.txt"
awk -F '\t' -v OFS='\t' -v fake="$FAKE" \
	'$1 == "procd" || $1 == "inject" { n = split($2, p, "/"); $2 = fake "/" p[n] } { print }' "$list" >"$FAKE/korvex-router.list"
hint="cmake --build $FAKE --target korvex-router"
want="missing $FAKE/korvex-wifi-inject \\(the Wi-Fi event injector\\), $FAKE/korvex-procd-sim \\(the procd stand-in\\); build them with: $hint"
out=$(KORVEX_BUILD_DIR=$FAKE "$RS" up cap 2>&1)
check "up with programs not built exits 2" 2 "$?"
check_match "and names each, and the one target, in one line" "^routersim: $want\$" "$out"
check "and starts nothing" 0 "$(ls -d "$ROUTERSIM_DIR"/cap "$ROUTERSIM_DIR"/hub.pid 2>/dev/null | wc -l)"
out=$(KORVEX_BUILD_DIR=$FAKE "$RS" check 2>&1)
check "check with programs not built exits 1" 1 "$?"
check_match "and names them" "^routersim: this machine can run routers, but not from $FAKE yet: $want\$" "$out"
# The options that leave out the daemon and the cloud-sync stand-in leave
# them out of the check, and nothing else.
awk -F '\t' -v OFS='\t' -v fake="$FAKE" \
	'$1 == "procd" || $1 == "daemon" || $1 == "cloudsync" { n = split($2, p, "/"); $2 = fake "/" p[n] } { print }' \
	"$list" >"$FAKE/korvex-router.list"
out=$(KORVEX_BUILD_DIR=$FAKE "$RS" up cap --no-daemon --no-mqtt 2>&1)
check_match "up --no-daemon --no-mqtt needs the rest" "^routersim: missing $FAKE/korvex-procd-sim \\(the procd stand-in\\); build it with: $hint\$" "$out"

# The demo's hint is routersim's: what is missing and the one command.
out=$(KORVEX_BUILD_DIR=$FAKE "$RS" demo 2>&1)
check "the demo on that tree exits 1" 1 "$?"
check_match "and its last line names what is missing and the command" \
	"Demo FAILED at step 1 \\(Boot the CAP and the RE\\): the CAP did not boot: routersim: missing .*\\(the procd stand-in\\); build (it|them) with: $hint " \
	"$(tail -n 1 <<<"$out")"
rm -rf "${ROUTERSIM_DIR:?}"/routersim-demo.*

# A tree that builds no router, and one not configured at all.
printf '# header\nnone\tneeds this tree'"'"'s ubusd\n' >"$FAKE/korvex-router.list"
out=$(KORVEX_BUILD_DIR=$FAKE "$RS" up cap 2>&1)
check "up on a tree that builds no router" "routersim: $FAKE builds no simulated router: needs this tree's ubusd" "$out"
out=$(KORVEX_BUILD_DIR=$FAKE "$(dirname "$RS")/../scripts/demo.sh" --build-only 2>&1)
check "scripts/demo.sh there exits 1" 1 "$?"
check "and says why, not CMake's unknown target" \
	"demo: $FAKE builds no simulated router (needs this tree's ubusd); use another KORVEX_BUILD_DIR" "$(tail -n 1 <<<"$out")"
rm -f "$FAKE/korvex-router.list" "$FAKE/CMakeCache.txt"
out=$(KORVEX_BUILD_DIR=$FAKE "$RS" check 2>&1)
check "check on an empty tree exits 1" 1 "$?"
check_match "and gives the commands that configure and build it" \
	"has no korvex-router.list .*: cmake -S .* -B $FAKE -G Ninja && cmake --build $FAKE --target korvex-router\$" "$out"
out=$(KORVEX_BUILD_DIR=$FAKE "$RS" demo 2>&1)
check_match "and so does the demo" "Demo FAILED at step 1 .*has no korvex-router.list .*cmake --build $FAKE --target korvex-router " \
	"$(tail -n 1 <<<"$out")"
rm -rf "${ROUTERSIM_DIR:?}"/routersim-demo.*
exit "$fails"
