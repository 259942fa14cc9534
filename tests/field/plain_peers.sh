#!/usr/bin/env bash
# ctest: slow
# Each of our routers against a peer that speaks only the plain init-sync
# exchange (14-byte REQ and FIN, the configuration in clear), scripted in
# tests/support/plain_peer.py, with the default setting and with
# korvex-discovery.main.clear_sync 0:
#   - our CAP, which offers to a router whose daemon has no part in the
#     exchange, and the scripted RE in that router's network namespace;
#   - our RE, which takes our CAP's offer through the air, and the scripted
#     CAP, listening on the CAP's address, that answers in clear and never
#     seals.
# With the default both pair (and the capture shows the configuration did go
# in clear, so its check is not blind); with 0 our side neither sends nor
# takes a clear configuration, and says why. Slow: our RE waits out its
# answer window for a sealed answer before it takes a clear one.
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/pair_lib.sh"
. "$(dirname "$0")/seal_lib.sh"
require_sim
trap 'st=$?; seal_cleanup; (exit $st); cleanup' EXIT
OFFER_TOOL=$KORVEX_BUILD_DIR/tests/tools/korvex-offer-tool
[ -x "$OFFER_TOOL" ] || { echo "FAIL - $OFFER_TOOL is not built"; exit 1; }
CLEAR_OFF=korvex-discovery.main.clear_sync=0
Q=/var/log/mqtt-calls
# The lines our side writes about the form of an answer.
ANSWER_CLEAR_CAP="daemon.info korvex-discovery\\[[0-9]+\\]: init sync configuration sent to $RE_MAC, in clear\$"
CLEAR_REFUSED_CAP="daemon.notice korvex-discovery\\[[0-9]+\\]: clear INIT_SYNC_MSG_REQ for $RE_MAC from $RE_IP:[0-9]+ not answered: clear_sync is 0, no configuration goes in clear\$"
ANSWER_CLEAR_RE="daemon.notice korvex-discovery\\[[0-9]+\\]: init sync with $CAP_IP: the configuration came in clear\$"
CLEAR_REFUSED_RE="daemon.err korvex-discovery\\[[0-9]+\\]: init sync answer in clear from $CAP_IP refused: clear_sync is 0\$"
status_count() {
	local n
	n=$(grep -c "^{\"mac\":\"$RE_MAC\",\"status\":$1}\$" "$CAP$Q" 2>/dev/null)
	echo "${n:-0}"
}

# cap_case SETTING: our CAP (clear_sync SETTING), the scripted plain RE.
cap_case() {
	local set=$1 args=() out
	echo "# our CAP with clear_sync ${set:-default}, the scripted plain RE"
	[ "$set" = 0 ] && args=(--uci "$CLEAR_OFF")
	"$RS" down --all >/dev/null 2>&1
	up cap --mac $CAP_MAC "${args[@]}"
	# The RE's router lends its namespace and its key on the air; no daemon.
	up re --netmode whc_re --mac $RE_MAC --no-daemon
	CAP=$("$RS" root cap)
	mkdir -p "$ROUTERSIM_DIR/re-key"
	"$OFFER_TOOL" genkey "$ROUTERSIM_DIR/re-key" >/dev/null &&
		cp "$ROUTERSIM_DIR/re-key/pubkey" "$ROUTERSIM_DIR/air/$RE_MAC/pubkey" ||
		{ echo "FAIL - a key for the scripted RE"; exit 1; }
	# Large enough to cross the LAN in two IP fragments.
	seal_config "$CAP/etc/sim/ostrel/init_sync" 1500
	capture_start "cap-$set"
	probe_re
	wait_for cap /var/log/wifi-ops "\"op\":\"set_configs\".*\"peer\":\"$RE_MAC\"" 10 \
		"the cap offered to the re through the air"
	press_button
	if [ "$set" = 0 ]; then
		rm -f "$ROUTERSIM_DIR/re.stop"
		plain_re --stop "$ROUTERSIM_DIR/re.stop" >"$ROUTERSIM_DIR/re.out" 2>&1 &
		local pid=$!
		wait_for cap /var/log/messages "$CLEAR_REFUSED_CAP" 10 \
			"the cap says why it does not answer a clear REQ"
		settle_cap
		: >"$ROUTERSIM_DIR/re.stop"
		wait "$pid"
		check_eq "the scripted re took no answer" 1 $?
		check_not "nor was any datagram sent to it" grep -q 'datagram type' "$ROUTERSIM_DIR/re.out"
		capture_stop
		check_eq "no answer on the LAN" "" "$(captured ' type=(17|65) ')"
		check_eq "the cap did not report the re syncd" 0 "$(status_count 3)"
		check_eq "nor successful" 0 "$(status_count 4)"
		return
	fi
	out=$(plain_re --out "$ROUTERSIM_DIR/re.answer")
	check_match "the scripted re took the answer in clear and sent its FIN" \
		'RESP type 17 len [0-9]+ taken in clear.*sent FIN' "$(tr '\n' ' ' <<<"$out")"
	check "with the cap's configuration" same_members "$ROUTERSIM_DIR/re.answer" "$CAP/etc/sim/ostrel/init_sync"
	wait_for cap $Q "^\\{\"mac\":\"$RE_MAC\",\"status\":4\\}\$" 10 "the cap reported the re successful"
	wait_for cap /var/log/messages "$ANSWER_CLEAR_CAP" 5 "the cap says the answer went in clear"
	settle_cap
	local st
	for st in 2 3 4; do
		check_eq "status $st reported once" 1 "$(status_count $st)"
	done
	capture_stop
	check_match "the capture holds the REQ, the clear answer (two fragments, reassembled) and the FIN" \
		"type=16 len=14 .*type=17 len=18[0-9]{2} frags=2 .*type=18 len=14" "$(captured | tr '\n' ' ')"
	check_not "and the clear answer's passwords are seen in it (the check is not blind)" \
		python3 "$LANCAP" check "$CAPTURE" --config "$CAP/etc/sim/ostrel/init_sync"
}

# re_case SETTING: our RE (clear_sync SETTING), the scripted plain CAP.
re_case() {
	local set=$1 args=() cfg=$ROUTERSIM_DIR/plain-cap.json
	echo "# our RE with clear_sync ${set:-default}, the scripted plain CAP"
	[ "$set" = 0 ] && args=(--uci "$CLEAR_OFF")
	"$RS" down --all >/dev/null 2>&1
	up cap --mac $CAP_MAC
	up re --netmode whc_re --mac $RE_MAC "${args[@]}"
	CAP=$("$RS" root cap)
	RE=$("$RS" root re)
	seal_config "$cfg"
	# The scripted CAP listens on the CAP's own address before the offer (a
	# bound address takes the datagrams before the daemon's wildcard), and
	# our CAP's daemon goes once it has offered.
	plain_cap_start "$cfg"
	probe_re
	wait_for re /var/log/wifi-ops "\"op\":\"get_configs\".*\"cap\":\"$CAP_MAC\".*\"ok\":true" 10 \
		"the re took our cap's offer through the air"
	check_eq "our cap's daemon stops" 0 "$("$RS" stop cap)"
	if [ "$set" = 0 ]; then
		wait_until 30 test "$(grep -c 'type=16 .*action=answered' "$PLAIN_REC")" -ge 2
		check "the re asked again after the clear answer" test "$(grep -c 'type=16 .*action=answered' "$PLAIN_REC")" -ge 2
		wait_for re /var/log/messages "$CLEAR_REFUSED_RE" 5 "the re says why it does not take a clear answer"
		check_eq "it applied nothing" 0 "$(grep -c '"re_init' "$RE/var/log/platform-calls")"
		check_eq "and sent no FIN" 0 "$(grep -c 'action=fin' "$PLAIN_REC")"
		check_eq "its REQs all announce the extension (47 bytes)" "" "$(grep 'type=16' "$PLAIN_REC" | grep -v '^n=47 ')"
		plain_cap_stop
		return
	fi
	wait_for re /var/log/platform-calls '"/usr/sbin/vorlink.sh","re_init"' 30 "the re applied the clear answer"
	check "with the plain CAP's configuration" applied "$cfg" "$RE/var/log/platform-calls"
	wait_for re /var/log/messages "Connectted to .* succeed!" 10 "the re's join ended initialised"
	wait_for re /var/log/messages "$ANSWER_CLEAR_RE" 5 "the re says the answer came in clear"
	wait_until 10 grep -q 'action=fin' "$PLAIN_REC"
	check_match "the plain CAP got a REQ it read (47 bytes, MAC at 8-13) and the FIN" \
		"^n=47 type=16 len=47 mac=$RE_MAC .*action=answered" "$(grep -m1 'type=16' "$PLAIN_REC")"
	check "and the FIN" grep -q "type=18 .*mac=$RE_MAC .*action=fin" "$PLAIN_REC"
	check_eq "the re is initialised" YES "$("$RS" exec re -- uci -q get quorvane.common.INITTED)"
	plain_cap_stop
}

settle_cap() { "$RS" exec cap -- ubus call korvex-discovery status >/dev/null; }

for side in ${SIDES:-re cap}; do
	for set in "" 0; do
		"${side}_case" "$set"
	done
done

finish_with_logs
