#!/usr/bin/env bash
# shellcheck disable=SC2119 # answer_json and seal_offer take optional args
# How the RE takes a CAP's offer: a second offer while a join runs is
# ignored, texts with apostrophes reach re_connect literally, update_cap with
# and without a band, and a mesh lock held by another process.
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/re_lib.sh"
require_sim
re_setup
answer_json >"$TC/tmp/answer.json"

get_configs() { count_lines "$RE/var/log/wifi-ops" '"op":"get_configs"'; }

# --- a second offer while a join runs --------------------------------------
fresh_re
rm -f "$TC/tmp/release"
testcap_start --hold /tmp/release
seal_offer
offer
wait_for re /var/log/messages 'starting init_sync' 10 "second offer: the first join is in its exchange"
check_eq "second offer: one get_configs so far" 1 "$(get_configs)"
offer
re_synced
check_eq "second offer: ignored while the join runs (no second get_configs)" 1 "$(get_configs)"
check_eq "second offer: one re_connect" 1 "$(count_lines "$RE/var/log/platform-calls" '"re_connect",')"
touch "$TC/tmp/release"
joined "second offer: the first join ends initialised"
check_eq "second offer: still one get_configs" 1 "$(get_configs)"

# --- apostrophes in the backhaul SSID and key ------------------------------
fresh_re
testcap_start
seal_offer "it's o'k" "fake'key''x"
offer
wait_for re /var/log/platform-calls '"re_connect",' 10 "apostrophes: re_connect runs"
check_has "apostrophes: SSID and key reach re_connect literally" "$RE/var/log/platform-calls" \
	"[\"/usr/sbin/vorlink.sh\",\"re_connect\",\"it's o'k\",\"fake'key''x\",\"psk2\",\"$TC_IP\",\"5180\",\"\"]"
wait_for re /var/log/messages "Connectted to it's o'k\\[$TC_MAC\\] succeed!" 10 "apostrophes: the join ends initialised"

# --- update_cap with band 5g -----------------------------------------------
fresh_re
testcap_start
seal_offer
out=$("$RS" exec re -- ubus call korvex-discovery update_cap "{\"mac\":\"$TC_MAC\",\"band\":\"5g\"}" 2>&1)
check_eq "update_cap 5g: status 0, no reply data" "0 " "$? $out"
check_line "update_cap 5g: the interface is looked up for 5G" "$RE/var/log/platform-calls" \
	'["uci","-q","get","misc.wireless.ifname_5G"]'
wait_for re /var/log/platform-calls '"re_connect",' 10 "update_cap 5g: re_connect runs"
check_has "update_cap 5g: 5g is re_connect's last argument" "$RE/var/log/platform-calls" \
	"[\"/usr/sbin/vorlink.sh\",\"re_connect\",\"$BH_SSID\",\"$BH_KEY\",\"psk2\",\"$TC_IP\",\"5180\",\"5g\"]"
joined "update_cap 5g: the join ends initialised"

# --- update_cap without band ------------------------------------------------
fresh_re
testcap_start
seal_offer
"$RS" exec re -- ubus call korvex-discovery update_cap "{\"mac\":\"$TC_MAC\"}" >/dev/null 2>&1
check_eq "update_cap without band: exit 254 (status 2)" 254 "$?"
check_line_re "update_cap without band: logged" "$RE/var/log/messages" \
	'daemon.err korvex-discovery\[[0-9]+\]: Cannot find cap mac or band in message$'
check_eq "update_cap without band: no get_configs" 0 "$(get_configs)"

# --- the mesh lock held by another process ---------------------------------
# A stamp a few seconds old, in the lock's own layout (32 bytes, NUL-padded).
stamp=$(($(cut -d. -f1 /proc/uptime) - 5))
{
	printf '%s' "$stamp"
	head -c $((32 - ${#stamp})) /dev/zero
} >"$RE/var/run/brisd.lock"
cp "$RE/var/run/brisd.lock" "$ROUTERSIM_DIR/lock.before"
before=$(stat -c %Y.%s "$RE/var/run/brisd.lock")
offer
re_synced
check_line_re "foreign lock: logged" "$RE/var/log/messages" \
	'daemon.err korvex-discovery\[[0-9]+\]: get mesh lock failed, retry!$'
check "foreign lock: lock file untouched" cmp -s "$ROUTERSIM_DIR/lock.before" "$RE/var/run/brisd.lock"
check_eq "foreign lock: lock file not rewritten" "$before" "$(stat -c %Y.%s "$RE/var/run/brisd.lock")"
check_eq "foreign lock: no get_configs, no join" "0 0" \
	"$(get_configs) $(count_lines "$RE/var/log/platform-calls" '"re_connect",')"
rm -f "$RE/var/run/brisd.lock"
offer
joined "foreign lock: once it is gone the next offer joins"

testcap_stop
sanitizer_clean re
finish
