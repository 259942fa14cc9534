#!/usr/bin/env bash
# ctest: slow
# shellcheck disable=SC2119 # answer_json and seal_offer take optional args
# A CAP that answers every REQ at once but wrongly, and a re-initialisation
# script that fails: the RE goes on asking inside its window, but paced (a
# second after a refused answer, two after a failing re_init), so that one
# bad peer costs a bounded rate of REQs, LED commands and log lines instead
# of hundreds a second. Slow by nature: the bounds are rates, about 25 s of
# real pauses in all.
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/re_lib.sh"
require_sim
re_setup
answer_json >"$TC/tmp/answer.json"
M=$RE/var/log/messages
CALLS=$RE/var/log/platform-calls

now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
# Counts of lines, 0 while the file is not there yet.
lines_of() {
	local n
	n=$(count_lines "$1" "$2")
	echo "${n:-0}"
}
tc_reqs() { lines_of "$TC/tmp/testcap.rec" 'type=16 '; }
re_inits() { lines_of "$CALLS" '"re_init"'; }

# reach N SECONDS CMD...: polls CMD, which prints a count, until it is N or
# more; prints the time (ms) it was seen there, or fails after SECONDS.
reach() {
	local n=$1 end=$(($(now_ms) + $2 * 1000))
	shift 2
	while [ "$("$@")" -lt "$n" ]; do
		[ "$(now_ms)" -lt "$end" ] || return 1
		sleep 0.02
	done
	now_ms
}

# paced WHAT N MIN_MS COUNTER: the first and the Nth of what COUNTER counts
# come at least MIN_MS apart, and the Nth comes (the RE goes on inside its
# window).
paced() {
	local t1 tn
	t1=$(reach 1 20 "$4") || { bad "$1: not even one"; return; }
	tn=$(reach "$2" 60 "$4") || { bad "$1: no longer retried inside the window"; return; }
	check "$1: $2 span $((tn - t1)) ms, at least $3" [ $((tn - t1)) -ge "$3" ]
}

# join_against TESTCAP-ARGS...: the RE's join with the test CAP starts.
join_against() {
	testcap_start "$@"
	seal_offer
	offer
}

# --- a CAP answering junk at once ------------------------------------------
# Spinning, the RE sent hundreds of REQs a second; paced, the eleventh comes
# ten pauses after the first.
fresh_re
join_against --bad 1000000 --mode type
paced "junk answers: REQs (about one a second)" 11 9500 tc_reqs
# Read in this order; the RE records its LED command after its REQ left, the
# test CAP its REQ as it arrives, so one REQ of slack.
errs=$(lines_of "$M" 'daemon\.err korvex-discovery\[[0-9]+\]: ')
leds=$(lines_of "$CALLS" '"lumask","mesh_join"')
reqs=$(tc_reqs)
check "junk answers: one pairing-LED command a REQ ($leds for $reqs)" [ "$leds" -le $((reqs + 1)) ]
check "junk answers: at most two error lines a REQ ($errs for $reqs)" [ "$errs" -le $((2 * (reqs + 1))) ]
check_line_re "junk answers: each refusal logged" "$M" 'daemon\.err korvex-discovery\[[0-9]+\]: client not support msg type 19$'
check_eq "junk answers: no re_init, not initialised" "0 NO" "$(re_inits) $("$RS" exec re -- uci -q get quorvane.common.INITTED)"
check_not "junk answers: no request unanswered" grep -q 'recvfrom .* failed, retry' "$M"
testcap_stop

# --- re_init exiting 1 -------------------------------------------------------
# Spinning, it ran hundreds of times in 6 s; paced, the seventh run comes six
# pauses of two seconds after the first: at most six in 10 s.
fresh_re
mkdir -p "$RE/etc/sim/vorlink" && echo 1 >"$RE/etc/sim/vorlink/re_init.exit"
join_against
paced "failing re_init: runs (at most 6 in 10 s)" 7 10001 re_inits
fails=$(lines_of "$M" 'daemon\.err korvex-discovery\[[0-9]+\]: handle INIT_SYNC_MSG_RESP from 192\.168\.77\.1 failed: the re-initialisation script exited non-zero, retry!!!$')
runs=$(re_inits)
if [ "$fails" -le "$runs" ] && [ "$fails" -ge $((runs - 1)) ]; then
	ok "failing re_init: its failure logged once a run ($fails for $runs)"
else
	bad "failing re_init: its failure logged once a run ($fails for $runs)"
fi
check_eq "failing re_init: not initialised meanwhile, no FIN" "NO 0" \
	"$("$RS" exec re -- uci -q get quorvane.common.INITTED) $(cat "$TC/tmp/testcap.rec.fins")"
rm -f "$RE/etc/sim/vorlink/re_init.exit"
joined "failing re_init: once it succeeds, within the window, the join ends initialised"
wait_for testcap /tmp/testcap.rec.fins '^5$' 5 "failing re_init: then the FIN's five copies"
check_not "failing re_init: no request unanswered" grep -q 'recvfrom .* failed, retry' "$M"

testcap_stop
sanitizer_clean re
finish
