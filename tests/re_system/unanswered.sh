#!/usr/bin/env bash
# shellcheck disable=SC2119 # answer_json and seal_offer take optional args
# An unanswered request: the RE waits its 5 s receive time-out, logs the
# failed receive, pauses 3 s and asks again; the answer to the second request
# is applied. Slow by nature: about 8 s of the protocol's own waits.
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/re_lib.sh"
require_sim
re_setup
answer_json >"$TC/tmp/answer.json"

testcap_start --ignore 1
seal_offer
t0=$(date +%s%N)
offer
wait_for re /var/log/messages "recvfrom $TC_IP:5999 failed, retry!!!\$" 10 "the unanswered request is logged"
wait_for re /var/log/messages "Connectted to .*\\[$TC_MAC\\] succeed!" 15 "the second request's answer is applied"
ms=$((($(date +%s%N) - t0) / 1000000))
check_eq "two requests: one ignored, one answered" "1 1" "$(tc_count ignored) $(tc_count answered)"
check "the retry came after the 5 s wait and the 3 s pause (${ms} ms)" [ "$ms" -ge 7900 ]
check_has "the answer's values reached re_init" "$RE/var/log/platform-calls" "$RE_INIT_CALL"
wait_for testcap /tmp/testcap.rec.fins '^5$' 5 "the FIN's five copies"
check_line "the pairing LED showed joining" "$RE/var/log/platform-calls" '["lumask","mesh_join"]'

testcap_stop
sanitizer_clean re
finish
