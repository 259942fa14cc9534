# shellcheck shell=bash
# Helpers of the node-list, button and local-configuration system tests, on
# top of the shared routersim test library.
. "$(dirname "${BASH_SOURCE[0]}")/../sim/lib.sh"
require_sim

D='korvex-discovery\[[0-9]+\]: ' # ident and pid of a daemon syslog line

# call NAME METHOD [JSON]: `ubus call` inside the router; the printed reply
# in $REPLY, the tool's exit status in $RC.
call() {
	local name=$1
	shift
	REPLY=$("$RS" exec "$name" -- ubus call korvex-discovery "$@" 2>/dev/null)
	RC=$?
}

# expect_call DESCRIPTION RC REPLY NAME METHOD [JSON]: one bus call, its
# exit status and its printed reply.
expect_call() {
	local what=$1 rc=$2 reply=$3
	shift 3
	call "$@"
	check_eq "$what: exit status" "$rc" "$RC"
	check_eq "$what: reply" "$reply" "$REPLY"
}

# wait_for NAME FILE ERE DESCRIPTION [TIMEOUT]
wait_for() {
	if "$RS" wait "$1" "$2" "$3" --timeout "${5:-10}" >/dev/null; then ok "$4"; else bad "$4"; fi
}

# log_for NAME ERE DESCRIPTION: waits for a syslog line.
log_for() { wait_for "$1" /var/log/messages "$2" "$3"; }

# count NAME FILE ERE: number of lines of a router file matching ERE.
count() {
	local n
	n=$(grep -cE -- "$3" "$("$RS" root "$1")$2" 2>/dev/null) || true
	echo "${n:-0}"
}

# occurrences NAME FILE TEXT: how often TEXT stands in the file (statistics
# lines on standard output carry no newline, so they share lines).
occurrences() {
	grep -oF -- "$3" "$("$RS" root "$1")$2" 2>/dev/null | wc -l
}

# mark NAME: a sync point in the router's syslog. A report with a malformed
# MAC is rejected with a log line naming the text, so a unique text tells
# that every line the daemon logged before it has reached the file.
MARKS=0
mark() {
	MARKS=$((MARKS + 1))
	"$RS" exec "$1" -- ubus call korvex-discovery update_agent \
		"{\"mac\":\"mark-$MARKS\",\"rssi\":1,\"node_type\":1,\"ssid\":\"s\",\"model\":\"m\",\"need_sync\":0}" \
		>/dev/null 2>&1
	"$RS" wait "$1" /var/log/messages "${D}MAC mark-$MARKS in wrong format" >/dev/null ||
		bad "sync mark $MARKS not logged"
}

# suitmacs ACTION MAC...: the driver-op line of a join-list update on wl0.
suitmacs() {
	local action=$1 macs="" m
	shift
	for m in "$@"; do macs="$macs${macs:+,}\"$m\""; done
	printf '{"op":"set_suitmacs","ifname":"%s","action":%s,"macs":[%s]}' "${IFNAME:-wl0}" "$action" "$macs"
}

# last_suitmacs NAME: the router's latest join-list update.
last_suitmacs() {
	grep -F '"op":"set_suitmacs"' "$("$RS" root "$1")/var/log/wifi-ops" | tail -n 1
}

# quiet CMD...: runs CMD without its output (an expected failure's report).
quiet() { "$@" >/dev/null 2>&1; }

# now: the kernel's uptime in whole seconds (routers share the host's clock).
now() { cut -d. -f1 /proc/uptime; }

# foreign_lock FILE [OWN]: another pairing process takes the mesh lock: a
# fresh stamp of the router's uptime and a newline, never the daemon's own
# last stamp OWN (a daemon that locked within the same second would take the
# file for its own).
foreign_lock() {
	local s
	s=$(($(now) - 1))
	[ "$s" != "${2:-}" ] || s=$((s - 1))
	printf '%s\n' "$s" >"$1"
}

# agent MAC RSSI NODE_TYPE MESH_VER [OBSSID]: an update_agent message.
agent() {
	echo "{\"mac\":\"$1\",\"rssi\":$2,\"node_type\":$3,\"ssid\":\"ssid-x\",\"model\":\"KX\",\"mesh_ver\":$4,\"need_sync\":1${5:+,\"obssid\":\"$5\"}}"
}

# empty_logs NAME FILE...: truncates router logs so later waits see new lines.
empty_logs() {
	local root f
	root=$("$RS" root "$1")
	shift
	for f in "$@"; do : >"$root/var/log/$f"; done
}

# no_sanitizer NAME: the daemon's output holds no sanitizer report.
no_sanitizer() {
	check_not "$1: no sanitizer report in daemon.out" \
		grep -qE 'Sanitizer|runtime error:' "$("$RS" root "$1")/var/log/daemon.out"
}
