# shellcheck shell=bash
# Shared by the CAP-side system tests: the routersim helpers of tests/sim
# plus the test tools and a few waits and assertions on router files.
. "$(dirname "${BASH_SOURCE[0]}")/../sim/lib.sh"

TOOLS=$KORVEX_BUILD_DIR/tests/tools
OFFER_TOOL=$TOOLS/korvex-offer-tool
CLIENT=$TOOLS/korvex-initsync-client
AIR=$ROUTERSIM_DIR/air
for t in "$OFFER_TOOL" "$CLIENT"; do
	[ -x "$t" ] || {
		echo "FAIL - $t is not built (cmake --build $KORVEX_BUILD_DIR)"
		exit 1
	}
done

# A syslog line of the daemon: FACILITY.PRIORITY, ident with its pid, text.
dlog() { printf '%s korvex-discovery\\[[0-9]+\\]: %s' "$1" "$2"; }

# fresh_logs ROUTER: later waits see only what happens from now on.
fresh_logs() {
	local r f
	r=$("$RS" root "$1")
	for f in messages platform-calls wifi-ops mqtt-calls; do : >"$r/var/log/$f"; done
}

# count ROUTER FILE ERE: matching lines of a router file.
count() {
	local n
	n=$(grep -cE -- "$3" "$("$RS" root "$1")$2" 2>/dev/null)
	echo "${n:-0}"
}

# absent ROUTER FILE ERE DESCRIPTION: no line matches (checked after an
# event that comes after the one that must not happen, so no wait is needed).
absent() {
	check_eq "$4" 0 "$(count "$1" "$2" "$3")"
}

# in_order ROUTER FILE ERE... : each pattern matches a line after the line
# the previous pattern matched.
in_order() {
	local f from=0 re n
	f=$("$RS" root "$1")$2
	shift 2
	for re in "$@"; do
		n=$(awk -v from="$from" -v re="$re" 'NR > from && $0 ~ re { print NR; exit }' "$f")
		[ -n "$n" ] || {
			echo "   not found after line $from: $re"
			return 1
		}
		from=$n
	done
}

# settle ROUTER: returns once the daemon has handled everything sent before
# (a bus call is answered on the same event loop).
settle() {
	"$RS" exec "$1" -- ubus call korvex-discovery status >/dev/null
}

# newkey NAME MAC: a fresh RE key pair in $ROUTERSIM_DIR/keys/NAME, its
# public half published on the air as the driver of MAC would.
newkey() {
	mkdir -p "$ROUTERSIM_DIR/keys/$1" "$AIR/$2"
	"$OFFER_TOOL" genkey "$ROUTERSIM_DIR/keys/$1" || {
		echo "FAIL - genkey $1"
		exit 1
	}
	cp "$ROUTERSIM_DIR/keys/$1/pubkey" "$AIR/$2/pubkey"
}

# held ROUTER FILE LABEL: what the daemon's log limit held back of one kind
# of line, from its count lines ("N more lines like \"LABEL\" suppressed").
held() {
	awk -v l="more lines like \"$3\" suppressed" 'index($0, l) { sub(/^.*: /, ""); n += $1 } END { print n + 0 }' \
		"$("$RS" root "$1")$2"
}

# uptime of the routers (they share the kernel's clock)
now() { cut -d. -f1 /proc/uptime; }

# set_answer ROUTER FILE TEXT: an answer file under /etc/sim of the router.
set_answer() {
	local p
	p=$("$RS" root "$1")/etc/sim/$2
	mkdir -p "$(dirname "$p")"
	printf '%s' "$3" >"$p"
}

# uci_set ROUTER P.S.O=V: changes a UCI option and commits its package.
uci_set() {
	"$RS" exec "$1" -- uci set "$2" && "$RS" exec "$1" -- uci commit "${2%%.*}"
}

# quiet CMD...: runs CMD without its output (for check/check_not).
quiet() { "$@" >/dev/null 2>&1; }

# A sanitizer build's daemon reports on its standard output (daemon.out,
# written afresh at each start): each output is scanned before it is lost.
SANITIZER_RE='ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: [A-Za-z]+Sanitizer'
scan_daemon_out() {
	local f
	f=$("$RS" root "$1")/var/log/daemon.out
	[ -f "$f" ] || return 0
	if grep -Eq "$SANITIZER_RE" "$f"; then
		bad "no sanitizer report in $1's daemon.out"
		grep -E -A3 "$SANITIZER_RE" "$f" | head -n 20 | sed 's/^/     /'
	fi
}

# rs_stop NAME: routersim stop, then the ended daemon's output is scanned.
rs_stop() {
	local out st
	out=$("$RS" stop "$1")
	st=$?
	scan_daemon_out "$1"
	printf '%s\n' "$out"
	return "$st"
}

# rs_start NAME [ARGS]: scans the previous run's output first.
rs_start() {
	scan_daemon_out "$1"
	"$RS" start "$@"
}

# Every daemon still running is stopped (so that exit-time reports are
# written) and every output scanned, then the counts decide.
finish() {
	local d name
	for d in "$ROUTERSIM_DIR"/*/root; do
		[ -d "$d" ] || continue
		name=$(basename "$(dirname "$d")")
		if [ -f "$d/var/run/sim/daemon.pid" ] && [ ! -f "$d/var/run/sim/daemon.status" ]; then
			"$RS" stop "$name" >/dev/null 2>&1
		fi
		scan_daemon_out "$name"
	done
	echo "$TEST_NAME: $CHECKS checks, $FAILS failed"
	[ "$FAILS" -eq 0 ]
	exit $?
}

# prober ROUTER PERIOD ARGS...: a device that keeps probing, as a waiting RE
# does: `routersim wifi ROUTER probe ARGS` every PERIOD seconds, each one
# numbered in the router's /tmp/probes ("probe N") for waits. Runs in the
# background until killed (its pid in PROBER).
prober() {
	local r=$1 period=$2
	shift 2
	(
		n=0
		while :; do
			"$RS" wifi "$r" probe "$@" >/dev/null || exit 1
			n=$((n + 1))
			echo "probe $n" >>"$("$RS" root "$r")/tmp/probes"
			sleep "$period" # the device's own period, not a wait for the daemon
		done
	) &
	# shellcheck disable=SC2034 # read by the caller
	PROBER=$!
}
