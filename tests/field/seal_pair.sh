#!/usr/bin/env bash
# ctest: slow
# Our CAP with our RE: the configuration goes sealed, and a host of the LAN
# (a third router's namespace) cannot get it, forge it or end the pairing.
# A capture of every frame on the LAN bridge, from the first offer to the
# end, holds no SSID or password of the configuration nor the backhaul key.
#   - while the RE waits (no button yet), a sealed answer made with its
#     public key and a guessed backhaul key, sent from the CAP's address:
#     refused with a line, nothing applied;
#   - the pairing: sealed REQ, answer and FIN; connected, syncd and success
#     reported once each; the RE recorded as upgraded;
#   - from the LAN host: a clear REQ and a clear FIN for the upgraded node,
#     REQ tails of wrong lengths, a REQ for a suite node never offered: no
#     answer, a line each; a FIN with a forged tag; a flood of malformed REQs
#     limited and named; no report, no script moved by any of them;
#   - both daemons restarted: the old sealed answer replayed to the RE's new
#     join is refused; the RE pairs sealed again; a clear REQ for it is
#     still refused.
# Slow: the RE's REQs before the button wait out the protocol's receive
# time-out and pause.
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/pair_lib.sh"
. "$(dirname "$0")/seal_lib.sh"
require_sim
trap 'st=$?; seal_cleanup; (exit $st); cleanup' EXIT
FORGE=$KORVEX_BUILD_DIR/tests/support/korvex-seal-forge
[ -x "$FORGE" ] || { echo "FAIL - $FORGE is not built"; exit 1; }
SUITE_MAC=02:00:00:00:0e:09
LAN_IP=192.168.77.3
ATTACKER=lan
M=/var/log/messages
Q=/var/log/mqtt-calls
W=$ROUTERSIM_DIR/work
mkdir -p "$W"
dl() { printf 'daemon.%s korvex-discovery\\[[0-9]+\\]: %s' "$1" "$2"; }
# The RE's lines about the sealed answers it opens.
SEALED_RE="$(dl info "init sync with $CAP_IP: the configuration came sealed\$")"
REFUSED_RE="$(dl err "sealed init sync answer from $CAP_IP refused\$")"
status_count() {
	local n
	n=$(grep -c "^{\"mac\":\"$RE_MAC\",\"status\":$1}\$" "$CAP$Q" 2>/dev/null)
	echo "${n:-0}"
}
# last_req: "PORT NONCE" of the RE's latest sealed REQ in the capture.
last_req() {
	local n port
	n=$(captured "src=$RE_IP:[0-9]+ dst=$CAP_IP:5999 type=16 len=47 " | tail -1)
	[ -n "$n" ] || return 1
	port=$(sed 's/.* src=[0-9.]*:\([0-9]*\) .*/\1/' <<<"$n")
	python3 "$LANCAP" payload "$CAPTURE" "$(sed 's/^n=\([0-9]*\) .*/\1/' <<<"$n")" --out "$W/req" || return 1
	echo "$port $(od -An -tx1 -j15 -N16 "$W/req" | tr -d ' \n')"
}
req_count() { captured "src=$RE_IP:[0-9]+ dst=$CAP_IP:5999 type=16 len=47 " | wc -l; }
more_reqs() { [ "$(req_count)" -gt "$1" ]; }
# fresh ROUTER: later waits see only what happens from now on.
fresh() {
	local f
	for f in messages platform-calls wifi-ops mqtt-calls; do : >"$("$RS" root "$1")/var/log/$f"; done
}
hexmac() { tr -d : <<<"$1"; }
# msg TYPE LEN_FIELD HEX_PAYLOAD: one init-sync datagram as hex.
msg() { printf '%02x000000%08x%s' "$1" "$2" "$3"; }

# --- routers: the CAP knows a suite node that never probes --------------------
up cap --mac $CAP_MAC --no-daemon
CAP=$("$RS" root cap)
# A sealed answer of about 2,050 bytes: two IP fragments on the LAN.
seal_config "$CAP/etc/sim/ostrel/init_sync" 1500
cp "$CAP/etc/sim/ostrel/init_sync" "$W/config"
mkdir -p "$CAP/etc/sim/tolvik"
echo 1 >"$CAP/etc/sim/ostrel/mesh_suites"
echo $SUITE_MAC >"$CAP/etc/sim/tolvik/peer1.wl0"
check "the cap starts" quiet "$RS" start cap
"$RS" exec cap -- ubus call korvex-discovery debug >/dev/null
up re --netmode whc_re --mac $RE_MAC
RE=$("$RS" root re)
up $ATTACKER --netmode whc_re --no-daemon --lan-ip $LAN_IP
cap_backhaul_key "$W/bk"
capture_start all

# --- while the RE waits: an answer sealed with its public key ----------------
probe_re
join_waits
wait_until 10 last_req >/dev/null
read -r port nonce < <(last_req)
check_match "the RE's REQ announces the sealed exchange" '^[0-9]+ [0-9a-f]{32}$' "$port $nonce"
seal_config "$W/forged"
"$FORGE" answer --pubkey "$ROUTERSIM_DIR/air/$RE_MAC/pubkey" --mac $RE_MAC --nonce "$nonce" \
	--bh-key guessed-backhaul-key --text "$W/forged" --out "$W/forged.msg" >/dev/null
check "a sealed answer made without the backhaul key" test -s "$W/forged.msg"
lan_send --from $CAP_IP:5999 --to $RE_IP:"$port" --file "$W/forged.msg"
wait_for re $M "$REFUSED_RE" 20 "the RE refuses it, with a line"

# --- the pairing --------------------------------------------------------------
press_button
pairing_completes
check "the RE applied the CAP's configuration" applied "$W/config" "$RE/var/log/platform-calls"
check_not "and nothing of the forged one" applied "$W/forged" "$RE/var/log/platform-calls"
wait_for cap $M "$(dl info "init sync configuration sent to $RE_MAC, sealed\$")" 5 "the CAP says the answer went sealed"
wait_for re $M "$SEALED_RE" 5 "the RE says it took a sealed answer"
wait_for cap $M "$(dl info "init sync: $RE_MAC paired sealed, it is never answered in clear again\$")" 5 \
	"the CAP records the RE as upgraded"
check_line "in its file" "$CAP/etc/korvex-discovery.upgraded" "$(tr a-f A-F <<<$RE_MAC)"
for st in 2 3 4; do
	check_eq "status $st reported once" 1 "$(status_count $st)"
done
for st in connected syncd success; do
	check_eq "the mesh script told $st once" 1 "$(grep -c "^\[\"/usr/sbin/vorlink.sh\",\"mesh_status\",\"$(hexmac $RE_MAC | tr a-f A-F)\",\"$st\"\]\$" "$CAP/var/log/platform-calls")"
done
check_match "the sealed answer crossed the LAN in two fragments, reassembled whole" \
	"type=65 len=20[0-9]{2} frags=2" "$(captured "src=$CAP_IP:5999 dst=$RE_IP:" | tail -1)"
check_match "on the LAN: sealed REQs, one sealed answer, a sealed FIN; no clear answer" \
	"^(16:47 )+(65 )(16:47 |65 )*(18:47 )+$" \
	"$(captured "(src|dst)=$RE_IP:" | sed -n 's/.* type=\([0-9]*\) len=\([0-9]*\) .*/\1:\2/p' |
		sed 's/^65:.*/65/' | tr '\n' ' ')"

# --- a host of the LAN against the CAP ---------------------------------------
read -r _ nonce < <(last_req)
tag=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
mac=$(hexmac $RE_MAC)
src="$LAN_IP:[0-9]+"
# name | datagram (hex) | the CAP's line
while IFS='|' read -r name hex line; do
	[ -n "$name" ] || continue
	: >"$CAP$M"
	lan_send --to $CAP_IP:5999 --hex "$hex"
	wait_for cap $M "$line" 5 "$name: a line"
done <<EOF
clear REQ for the upgraded RE|$(msg 16 14 "$mac")|$(dl warn "clear INIT_SYNC_MSG_REQ for $RE_MAC from $src ignored: the node paired sealed before\$")
clear FIN for the upgraded RE|$(msg 18 14 "$mac")|$(dl debug "INIT_SYNC_MSG_FIN from $RE_MAC for a node already at success, ignored\$")
REQ with a tail of 1 byte|$(msg 16 15 "${mac}01")|$(dl warn "INIT_SYNC_MSG_REQ of 15 bytes for $RE_MAC from $src not answered: neither the clear form nor a sealed one with a valid tag\$")
REQ with a tail of 32 bytes|$(msg 16 46 "${mac}01$nonce${tag:0:30}")|$(dl warn "INIT_SYNC_MSG_REQ of 46 bytes for $RE_MAC from $src not answered: neither the clear form nor a sealed one with a valid tag\$")
REQ with a forged tag|$(msg 16 47 "${mac}01$nonce$tag")|$(dl warn "INIT_SYNC_MSG_REQ of 47 bytes for $RE_MAC from $src not answered: neither the clear form nor a sealed one with a valid tag\$")
REQ with a tail of 34 bytes|$(msg 16 48 "${mac}01$nonce${tag}00")|$(dl warn "INIT_SYNC_MSG_REQ of 48 bytes for $RE_MAC from $src not answered: neither the clear form nor a sealed one with a valid tag\$")
REQ with a tail of 242 bytes|$(msg 16 256 "$mac$(printf '%0484d' 0)")|$(dl warn "INIT_SYNC_MSG_REQ of 256 bytes for $RE_MAC from $src not answered: neither the clear form nor a sealed one with a valid tag\$")
clear REQ for a suite node never offered|$(msg 16 14 "$(hexmac $SUITE_MAC)")|$(dl warn "INIT_SYNC_MSG_REQ for $SUITE_MAC from $src not answered: no offer was handed to it in the last 300 s\$")
EOF
# A FIN in the sealed form with a forged tag: for a node at success it is
# one more ignored copy, whose lines the RE's own copies have used up.
lan_send --to $CAP_IP:5999 --hex "$(msg 18 47 "${mac}01$nonce$tag")"
# More malformed REQs: written no more, a notice names the flood's source.
: >"$CAP$M"
lan_send --to $CAP_IP:5999 --hex "$(msg 16 26 "${mac}0102030405060708090a0b0c")" --count 200
wait_for cap $M "$(dl notice "init sync: limiting a flood on UDP 5999: REQs of a wrong form, from $src\$")" 5 \
	"200 REQs of a wrong form: a notice of the flood with its source"
check "the bus still answers" quiet "$RS" exec cap -- ubus call korvex-discovery status
check "no line for each" test "$(grep -c 'INIT_SYNC_MSG_REQ of 26 bytes' "$CAP$M")" -le 5
for st in 2 3 4; do
	check_eq "still status $st once: the LAN host moved nothing" 1 "$(status_count $st)"
done
for st in connected syncd success; do
	check_eq "nor the mesh script" 1 "$(grep -c "^\[\"/usr/sbin/vorlink.sh\",\"mesh_status\",\"$(hexmac $RE_MAC | tr a-f A-F)\",\"$st\"\]\$" "$CAP/var/log/platform-calls")"
done

# --- both restarted: a replayed answer, a second sealed pairing ---------------
old=$(captured "src=$CAP_IP:5999 dst=$RE_IP:[0-9]+ type=65 " | tail -1 | sed 's/^n=\([0-9]*\) .*/\1/')
python3 "$LANCAP" payload "$CAPTURE" "$old" --out "$W/old.msg" >/dev/null
check_eq "the CAP's daemon stops" 0 "$("$RS" stop cap)"
check "and starts again" quiet "$RS" start cap
check_line "the upgraded record stayed" "$CAP/etc/korvex-discovery.upgraded" "$(tr a-f A-F <<<$RE_MAC)"
"$RS" stop re >/dev/null
"$RS" exec re -- sh -c 'uci set quorvane.common.INITTED=NO && uci commit'
check "the RE starts again, not initialised" quiet "$RS" start re
fresh cap
fresh re
reqs=$(req_count)
probe_re
join_waits
wait_until 10 more_reqs "$reqs"
read -r port nonce2 < <(last_req)
check "the new join has a nonce of its own" test "$nonce2" != "$nonce"
lan_send --from $CAP_IP:5999 --to $RE_IP:"$port" --file "$W/old.msg"
wait_for re $M "$REFUSED_RE" 20 "the RE refuses the replayed answer, with a line"
press_button
pairing_completes
wait_for cap $M "$(dl info "init sync configuration sent to $RE_MAC, sealed\$")" 5 "the second pairing went sealed"
lan_send --to $CAP_IP:5999 --hex "$(msg 16 14 "$mac")"
wait_for cap $M "$(dl warn "clear INIT_SYNC_MSG_REQ for $RE_MAC from $src ignored: the node paired sealed before\$")" 5 \
	"after the restart a clear REQ for the upgraded RE is still refused"

# --- what the LAN carried ----------------------------------------------------
"$RS" exec cap -- ubus call korvex-discovery status >/dev/null
capture_stop
check_eq "no answer of any form went to the LAN host" "" "$(captured "src=$CAP_IP:5999 dst=$LAN_IP:")"
check_eq "no clear answer went anywhere" "" "$(captured " type=17 ")"
no_secret_on_lan "no SSID, password or backhaul key on the LAN" "$W/config" "the backhaul key=$W/bk"

finish_with_logs
