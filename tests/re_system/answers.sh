#!/usr/bin/env bash
# shellcheck disable=SC2119 # answer_json and seal_offer take optional args
# The RE's init-sync client against a scripted CAP: answers from the wrong
# address or port are ignored, a wrong type or length and an answer with a
# shell character are retried after a second, a good answer is applied
# (re_init with its values, /tmp/extra_wifi_param), a failing re_init is
# retried after two, and the join ends initialised with one FIN, ignoring
# every later offer.
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/re_lib.sh"
require_sim
re_setup

# join_with WHAT TESTCAP-ARGS...: one join of a fresh RE against korvex-testcap
# behaving as the arguments say; returns once the join ended initialised.
join_with() {
	local what=$1
	shift
	fresh_re
	testcap_start "$@"
	seal_offer
	offer
	joined "$what: the join ends initialised"
}

# No "recvfrom ... failed": every retry in these cases came after the short
# pause of a refused answer, without the 5 s receive wait.
no_wait() {
	check_eq "$1: no unanswered request" 0 "$(count_lines "$RE/var/log/messages" 'recvfrom .* failed, retry')"
}

answer_json >"$TC/tmp/answer.json"

# --- a good answer is applied --------------------------------------------
join_with "good answer"
check_eq "good answer: one request, one answer" "1 1" "$(tc_count answered) $(grep -c 'type=16' "$TC/tmp/testcap.rec")"
check_line "good answer: the offer's location label went to the mesh-info script" "$RE/var/log/platform-calls" \
	'["/usr/bin/lua","/usr/sbin/pelomar.lua","locale","ZmFrZS1yb29t"]'
check_has "good answer: re_init carries the answer's values" "$RE/var/log/platform-calls" "$RE_INIT_CALL"
check_eq "good answer: /tmp/extra_wifi_param holds initbuf and a newline" \
	"$(printf 'fake initbuf 1\n' | od -c)" "$(od -c <"$RE/tmp/extra_wifi_param")"
wait_for testcap /tmp/testcap.rec.fins '^5$' 5 "good answer: the CAP got the FIN's five copies"
check_match "good answer: the REQ carried the RE's MAC, 14 bytes" "n=14 type=16 len=14 mac=$RE_MAC from=$RE_IP:" \
	"$(grep type=16 "$TC/tmp/testcap.rec")"
check_eq "good answer: the router is initialised" YES "$("$RS" exec re -- uci -q get quorvane.common.INITTED)"
wait_for re /var/log/platform-calls '"lumask","mesh_finish"' 5 "good answer: pairing LED back to finished"
check_line "good answer: pairing LED showed joining" "$RE/var/log/platform-calls" '["lumask","mesh_join"]'
check "good answer: mesh lock released" [ ! -e "$RE/var/run/brisd.lock" ]
check_not "good answer: no clean-up of the backhaul" grep -q '"re_connect_clean"' "$RE/var/log/platform-calls"
n=$(count_lines "$RE/var/log/wifi-ops" '"op":"get_configs"')
offer
re_synced
check_eq "initialised: a further offer is ignored" "$n" "$(count_lines "$RE/var/log/wifi-ops" '"op":"get_configs"')"
sleep 0.2
check_eq "initialised: no further request" 1 "$(grep -c 'type=16' "$TC/tmp/testcap.rec")"

# --- answers from elsewhere are ignored ------------------------------------
# Each arrives ahead of the genuine answer to the same REQ: it is dropped
# without a new REQ, and the genuine one is taken within the same wait.
join_with "answer from port 6000" --mode port --then-good 1
check_eq "answer from port 6000: ignored, no further request" "1 1" "$(tc_count bad-port) $(grep -c 'type=16' "$TC/tmp/testcap.rec")"
check_eq "answer from port 6000: re_init ran once" 1 "$(count_lines "$RE/var/log/platform-calls" '"re_init"')"
no_wait "answer from port 6000"

join_with "answer from $TC_IP2" --mode addr:$TC_IP2 --then-good 1
check_eq "answer from $TC_IP2: ignored, no further request" "1 1" "$(tc_count bad-addr) $(grep -c 'type=16' "$TC/tmp/testcap.rec")"
check_eq "answer from $TC_IP2: re_init ran once" 1 "$(count_lines "$RE/var/log/platform-calls" '"re_init"')"
check_not "answer from $TC_IP2: discarded without a log" grep -Eq 'client not support|invalid msglen' "$RE/var/log/messages"
no_wait "answer from $TC_IP2"

# --- a wrong type or length is retried after a second ----------------------
join_with "wrong type" --mode type
check_line_re "wrong type: logged" "$RE/var/log/messages" 'daemon.err korvex-discovery\[[0-9]+\]: client not support msg type 19$'
check_eq "wrong type: then answered" "1 1" "$(tc_count bad-type) $(tc_count answered)"
no_wait "wrong type"

join_with "wrong length" --mode len
check_line_re "wrong length: logged" "$RE/var/log/messages" \
	'daemon.err korvex-discovery\[[0-9]+\]: invalid msglen, recvd len: ([0-9]+), msg->len: ([0-9]+)$'
rec=$(sed -nE 's/.*invalid msglen, recvd len: ([0-9]+), msg->len: ([0-9]+)$/\1 \2/p' "$RE/var/log/messages" | head -1)
check_eq "wrong length: the log shows the received and the claimed length" \
	"$(($(wc -c <"$TC/tmp/answer.json") + 8)) $(($(wc -c <"$TC/tmp/answer.json") + 9))" "$rec"
check_eq "wrong length: then answered" "1 1" "$(tc_count bad-len) $(tc_count answered)"
no_wait "wrong length"

# --- an answer with a shell character is refused, the requests go on ------
answer_json | sed 's/"pswd_2g":"fake-pass-2g"/"pswd_2g":"fake#pass"/' >"$TC/tmp/bad.json"
join_with "answer with #" --bad 3 --mode json:/tmp/bad.json
check_eq "answer with #: three refused, then one applied" "3 1" "$(tc_count bad-json) $(tc_count answered)"
check_eq "answer with #: the refusal logged three times" 3 \
	"$(count_lines "$RE/var/log/messages" 'init check params failed: func\[korvex_init_sync_response_handle\] line\[555\]')"
check_line_re "answer with #: the check names the character" "$RE/var/log/messages" "daemon.err korvex-discovery\\[[0-9]+\\]: check injection failed: forbidden character '#'\$"
check_eq "answer with #: re_init ran only for the good answer" 1 "$(count_lines "$RE/var/log/platform-calls" '"re_init"')"
check_not "answer with #: the password is not logged" grep -q 'fake#pass' "$RE/var/log/messages"
no_wait "answer with #"

# --- a failing re_init is retried -----------------------------------------
fresh_re
mkdir -p "$RE/etc/sim/vorlink" && echo 1 >"$RE/etc/sim/vorlink/re_init.exit"
testcap_start
seal_offer
offer
# The second run comes after a 2 s pause: up to 15 s allowed.
for _ in $(seq 1500); do
	[ "$(count_lines "$RE/var/log/platform-calls" '"re_init"')" -ge 2 ] && break
	sleep 0.01
done
check "failing re_init: run again" [ "$(count_lines "$RE/var/log/platform-calls" '"re_init"')" -ge 2 ]
check_eq "failing re_init: not initialised meanwhile, no FIN" "NO 0" \
	"$("$RS" exec re -- uci -q get quorvane.common.INITTED) $(cat "$TC/tmp/testcap.rec.fins")"
rm -f "$RE/etc/sim/vorlink/re_init.exit"
joined "failing re_init: once it succeeds the join ends initialised"
wait_for testcap /tmp/testcap.rec.fins '^5$' 5 "failing re_init: then the FIN's five copies"
no_wait "failing re_init"

testcap_stop
sanitizer_clean re
finish
