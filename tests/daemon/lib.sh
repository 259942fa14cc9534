# Shared by the daemon's system tests: a private simulation per script,
# cleaned up on exit; skipped (77) where routers cannot run.
set -uo pipefail

ROUTERSIM=${ROUTERSIM:?ROUTERSIM must name sim/routersim}
export KORVEX_BUILD_DIR=${KORVEX_BUILD_DIR:?KORVEX_BUILD_DIR must name the build tree}

if [ "$(id -u)" != 0 ]; then
	echo "SKIP: system tests need root (namespaces, mounts)"
	exit 77
fi
if ! out=$("$ROUTERSIM" check 2>&1); then
	echo "SKIP: $out"
	exit 77
fi

ROUTERSIM_DIR=$(mktemp -d /tmp/korvex-systest.XXXXXX)
export ROUTERSIM_DIR
cleanup() {
	"$ROUTERSIM" down --all >/dev/null 2>&1
	rm -rf "$ROUTERSIM_DIR"
}
trap cleanup EXIT

FAILS=0
rs() { "$ROUTERSIM" "$@"; }
fail() {
	echo "FAIL: $*"
	FAILS=$((FAILS + 1))
}
pass() { echo "ok: $*"; }
# expect_eq WHAT GOT WANT
expect_eq() {
	if [ "$2" == "$3" ]; then pass "$1"; else fail "$1: got [$2], want [$3]"; fi
}
# finish: the script's exit status.
finish() {
	if [ "$FAILS" -ne 0 ]; then
		echo "$FAILS check(s) failed"
		for r in "$ROUTERSIM_DIR"/*/root; do
			[ -d "$r" ] || continue
			echo "--- $r/var/log/messages (tail)"
			tail -n 30 "$r/var/log/messages" 2>/dev/null
			echo "--- $r/var/log/daemon.out (tail)"
			tail -n 10 "$r/var/log/daemon.out" 2>/dev/null
		done
		exit 1
	fi
	exit 0
}

# up NAME [options]: boots a router or ends the script.
up() {
	if ! rs up "$@"; then
		fail "routersim up $*"
		finish
	fi
}

# call NAME METHOD [JSON]: runs `ubus call` in the router; the reply in
# $REPLY, the tool's exit status in $RC.
call() {
	local name=$1
	shift
	REPLY=$(rs exec "$name" -- ubus call korvex-discovery "$@" 2>&1)
	RC=$?
}

# logwait NAME REGEX [S]: waits for a syslog line of the router.
logwait() {
	rs wait "$1" /var/log/messages "$2" --timeout "${3:-10}" >/dev/null
}
expect_log() {
	if logwait "$1" "$2" "${3:-10}"; then pass "log /$2/"; else fail "no log line /$2/"; fi
}
# expect_call NAME JSON-ARRAY-REGEX: waits for a platform-call line.
expect_call() {
	if rs wait "$1" /var/log/platform-calls "$2" --timeout "${3:-10}" >/dev/null; then
		pass "platform call /$2/"
	else
		fail "no platform call /$2/"
	fi
}
calls_count() {
	grep -cE "$2" "$(rs root "$1")/var/log/platform-calls" 2>/dev/null
}

# json EXPR: evaluates a Python expression over the reply in $REPLY (as
# `r`). A table whose members are tables without names (the status reply)
# is not JSON as ubus prints it; those members come as the list r["agents"].
json() {
	python3 - "$REPLY" "$1" <<'PY' 2>&1
import json, re, sys
s = sys.argv[1].strip()
try:
    r = json.loads(s)
except ValueError:
    inner = s[1:-1]
    agents = [json.loads(m) for m in re.findall(r"\{[^{}]*\}", inner)]
    rest = re.sub(r"\{[^{}]*\}\s*,?", "", inner)
    r = json.loads("{" + rest + "}")
    r["agents"] = agents
print(eval(sys.argv[2]))
PY
}
