#!/usr/bin/env bash
# End-to-end pairing time in the simulation, from the pairing button to the
# CAP's `success` report, median of 5 runs (RUNS=N for another count), split
# into the protocol's own waits and everything else (the daemons' own work,
# the platform stand-ins, the bus and the simulated driver). Target:
# everything else under 300 ms (TARGET_MS).
#
# Run as root from the checkout, after building (not a CTest test: about
# 10 s per run):
#     cmake -S . -B build -G Ninja && cmake --build build
#     bench/pairing/pairing.sh            # KORVEX_BUILD_DIR as for routersim
# Its routers live in a fresh directory of its own (made with mktemp inside
# ROUTERSIM_DIR when that is set, else in TMPDIR or /tmp), removed on exit;
# it takes down only the two routers it boots there.
# Exit 0 when the median of everything else meets the target, 1 when it does
# not or a run fails, 77 when this machine cannot run routers.
#
# Each run boots a fresh CAP and RE. The CAP's probe report makes it send its
# offer at once, so the RE's join starts and its first init-sync request is
# refused ("invalid node": nobody pressed the button yet). The button is
# pressed BUTTON_DELAY seconds (default 1) after the host saw that refusal;
# the RE's next request comes after its 5 s receive time-out and 3 s pause
# and is answered. BUTTON_DELAY=0 also puts the RE's work between its
# request and the start of its wait (its LED command) into the interval.
#
# The split, from the routers' own logs of the run:
#   receive time-outs and pauses: each "recvfrom ... failed, retry" the RE
#     logs after the button stands for a 5 s receive time-out (ending at
#     that line; only its part after the button counts) and the 3 s pause
#     after it. The work between the RE's request and its wait (its LED
#     command) and the button's own work are not waits. Logs are followed
#     from the host without a process per look, within about a millisecond;
#   capture pauses: 5 ms for every command output captured on the path from
#     that request to the CAP's success (on the CAP from the "connected"
#     status to "success", on the RE from its last request to its FIN:
#     ostrel, tolvik, chanvoy.sh, uci get/show in platform-calls);
#   everything else: the rest of the path from that request to the CAP's
#     `success` report.
set -uo pipefail

CHECKOUT=$(cd "$(dirname "$0")/../.." && pwd)
RS=$CHECKOUT/sim/routersim
RUNS=${RUNS:-5}
TARGET_MS=${TARGET_MS:-300}
BUTTON_DELAY=${BUTTON_DELAY:-1} # seconds after the CAP refused the first request
CAP_MAC=02:00:00:00:0c:01
RE_MAC=02:00:00:00:0e:01
MESH_MAC=020000000E01 # the RE as the mesh-status script gets it

TMPD="" SIMDIR=""
cleanup() {
	if [ -n "$SIMDIR" ]; then
		"$RS" down cap >/dev/null 2>&1
		"$RS" down re >/dev/null 2>&1
		rm -rf "$SIMDIR"
		[ "$MADE_BASE" = 1 ] && rmdir "$base" 2>/dev/null
	fi
	rm -rf ${TMPD:+"$TMPD"}
}
trap cleanup EXIT

if [ "$(id -u)" != 0 ] || ! unshare --mount --net --pid --uts --fork true 2>/dev/null; then
	echo "SKIP: simulated routers need root and Linux namespaces"
	exit 77
fi
base=${ROUTERSIM_DIR:-${TMPDIR:-/tmp}}
MADE_BASE=0
[ -e "$base" ] || MADE_BASE=1
mkdir -p "$base" && SIMDIR=$(mktemp -d "$base/routersim-bench-pairing.XXXXXX") || {
	echo "pairing bench: cannot make a simulation directory in $base" >&2
	exit 1
}
export ROUTERSIM_DIR=$SIMDIR
echo "simulation directory: $SIMDIR"

die() {
	echo "pairing bench: $*" >&2
	exit 1
}

now_ns() { local t=${EPOCHREALTIME/./}; echo "${t}000"; }

# A descriptor that never becomes readable: `read -t` on it is a sleep
# without a process.
TMPD=$(mktemp -d)
mkfifo "$TMPD/never"
exec {NEVER}<>"$TMPD/never"

# follow FILE ERE TIMEOUT_S [SKIP]: host time (ns) at which a line of FILE
# after its first SKIP bytes matches ERE.
follow() {
	local end=$(($(now_ns) + $3 * 1000000000)) fd line part=""
	until [ -f "$1" ]; do
		[ "$(now_ns)" -lt "$end" ] || return 1
		read -r -t 0.001 -u "$NEVER" _
	done
	exec {fd}<"$1" || return 1
	[ "${4:-0}" -gt 0 ] && read -r -N "$4" -u "$fd" _
	while :; do
		while IFS= read -r -u "$fd" line; do
			line=$part$line
			part=""
			if [[ $line =~ $2 ]]; then
				now_ns
				exec {fd}<&-
				return 0
			fi
		done
		part=$part$line # a line still being written
		[ "$(now_ns)" -lt "$end" ] || break
		read -r -t 0.001 -u "$NEVER" _
	done
	exec {fd}<&-
	return 1
}

count() { grep -cE -- "$2" "$1" 2>/dev/null || true; }

# Captured commands of the daemons in platform-calls (an awk -v text, so
# its backslashes are doubled).
CAPTURE_ERE='^\\["(ostrel|tolvik|/sbin/chanvoy\\.sh)"|^\\["uci",("-q",)?"(get|show)"'

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# lines_between FILE FROM_ERE TO_ERE: captured commands after the last line
# matching FROM_ERE up to the first line matching TO_ERE after it.
captures_between() {
	awk -v from="$2" -v to="$3" -v cap="$CAPTURE_ERE" '
		$0 ~ from { n = 0; on = 1; next }
		on && $0 ~ to { on = 0; done = n }
		on && $0 ~ cap { n++ }
		END { print done + 0 }' "$1"
}

totals=() waits=() rests=()
for run in $(seq "$RUNS"); do
	"$RS" down cap >/dev/null 2>&1
	"$RS" down re >/dev/null 2>&1
	"$RS" up cap --mac $CAP_MAC >/dev/null || die "run $run: the CAP did not boot"
	"$RS" up re --netmode whc_re --mac $RE_MAC >/dev/null || die "run $run: the RE did not boot"
	CAP=$("$RS" root cap)
	RE=$("$RS" root re)

	"$RS" wifi cap probe --mac $RE_MAC --rssi 60 --node-type 1 --ssid re --model KX-RE --mesh-ver 4 >/dev/null ||
		die "run $run: probe report lost"
	follow "$CAP/var/log/messages" "invalid node $RE_MAC" 15 >/dev/null ||
		die "run $run: the RE's first request never reached the CAP"
	fails0=$(count "$RE/var/log/messages" 'recvfrom .* failed, retry')
	skip=$(stat -c %s "$CAP/var/log/messages")
	re_skip=$(stat -c %s "$RE/var/log/messages")

	# A person presses the button a moment after the RE began to wait.
	read -r -t "$BUTTON_DELAY" -u "$NEVER" _
	t_button=$(now_ns)
	"$RS" exec cap -- ubus call korvex-discovery start_mesh >/dev/null || die "run $run: start_mesh failed"
	t_fail=$(follow "$RE/var/log/messages" 'recvfrom .* failed, retry' 15 "$re_skip") ||
		die "run $run: the RE's unanswered request did not time out"
	t_req=$(follow "$CAP/var/log/messages" "recv INIT_SYNC_MSG_REQ from $RE_MAC" 15 "$skip") ||
		die "run $run: no answered request"
	t_success=$(follow "$CAP/var/log/mqtt-calls" "\"mac\":\"$RE_MAC\",\"status\":4" 30) ||
		die "run $run: no success report"
	"$RS" wait re /var/log/platform-calls '"lumask","mesh_finish"' --timeout 5 >/dev/null

	fails=$(($(count "$RE/var/log/messages" 'recvfrom .* failed, retry') - fails0))
	captures=$(($(captures_between "$CAP/var/log/platform-calls" "\"mesh_status\",\"$MESH_MAC\",\"connected\"" \
		"\"mesh_status\",\"$MESH_MAC\",\"success\"") +
		$(captures_between "$RE/var/log/platform-calls" '^\["lumask","mesh_join"\]$' '^\["lumask","mesh_finish"\]$')))
	total_ms=$(((t_success - t_button) / 1000000))
	# The receive wait began 5 s before its failure was logged, or at the
	# button if that was later; the 3 s pause follows the log line.
	recv_start=$((t_fail - 5000000000))
	[ "$recv_start" -lt "$t_button" ] && recv_start=$t_button
	timeout_ms=$(((t_fail - recv_start) / 1000000 + (fails - 1) * 8000))
	wait_ms=$((timeout_ms + fails * 3000 + captures * 5))
	rest_ms=$((total_ms - wait_ms))
	# Everything else, by where it lies: before the RE's receive wait began
	# (its request and LED command), from its pause to the CAP's log of the
	# next request, and from there to the success report.
	pre_ms=$(((recv_start - t_button) / 1000000))
	gap_ms=$(((t_req - t_fail) / 1000000 - 3000))
	path_ms=$(((t_success - t_req) / 1000000 - captures * 5))
	printf 'run %d: button to success %5d ms = waits %5d ms (%d unanswered: %d ms receive time-out after the button + %d x 3 s pause; %d capture(s) x 5 ms) + everything else %4d ms (%d before the wait, %d to the next request, %d request to success)\n' \
		"$run" "$total_ms" "$wait_ms" "$fails" "$timeout_ms" "$fails" "$captures" "$rest_ms" "$pre_ms" "$gap_ms" "$path_ms"
	totals+=("$total_ms") waits+=("$wait_ms") rests+=("$rest_ms")
done

m_total=$(median "${totals[@]}")
m_wait=$(median "${waits[@]}")
m_rest=$(median "${rests[@]}")
echo "median of $RUNS runs: button to success $m_total ms; protocol waits $m_wait ms; everything else $m_rest ms (target < $TARGET_MS ms)"
if [ "$m_rest" -lt "$TARGET_MS" ]; then
	echo "pairing bench: target met"
else
	echo "pairing bench: target missed"
	exit 1
fi
