#!/usr/bin/env bash
# A node-type-1 candidate served: the CAP fetches the candidate's key from
# the driver and hands it an offer that decrypts, with the candidate's own
# private key, to the CAP's UCI settings. A location label only for a node
# on the node list; the channel from chanvoy at each offer; no key, no
# offer; an uninitialised CAP serves nobody.
. "$(dirname "$0")/lib.sh"
require_sim

CAP_MAC=02:00:00:00:0c:01
RE1=02:00:00:00:0e:01
RE2=02:00:00:00:0e:02
RE3=02:00:00:00:0e:03
RE4=02:00:00:00:0e:04
RE5=02:00:00:00:0e:05

up cap --mac $CAP_MAC
CAP=$("$RS" root cap)
SECTION=$("$RS" exec cap -- sh -c "uci show wireless | grep -w \"ifname='wl0.1'\" | cut -d . -f1-2")
BH_SSID=$("$RS" exec cap -- uci -q get "$SECTION.ssid")
BH_KEY=$("$RS" exec cap -- uci -q get "$SECTION.key")
check "the backhaul section was found" [ -n "$SECTION" ] && [ -n "$BH_SSID" ] && [ -n "$BH_KEY" ]

probe() { "$RS" wifi cap probe --mac "$1" --rssi 60 --node-type 1 --ssid re-ssid --model KX-RE --mesh-ver 4 >/dev/null; }
# opened NAME MAC: the offer for MAC, decrypted with NAME's key.
opened() {
	"$OFFER_TOOL" open "$ROUTERSIM_DIR/keys/$1" "$AIR/$2/offers/$CAP_MAC" --expect-key "$BH_KEY"
}
field() { printf '%s\n' "$1" | sed -n "s/^$2=//p"; }

# --- a candidate that is not on the node list -----------------------
newkey re1 $RE1
probe $RE1
wait_for cap /var/log/wifi-ops "^\\{\"op\":\"get_pubkey\",\"ifname\":\"wl0\",\"peer\":\"$RE1\",\"ok\":true\\}\$" 10 \
	"get_pubkey for the candidate, ok"
wait_for cap /var/log/wifi-ops "^\\{\"op\":\"set_configs\",\"ifname\":\"wl0\",\"peer\":\"$RE1\",\"data\":\"[0-9a-f]{256}\"\\}\$" 10 \
	"set_configs for the candidate, 128 bytes"
wait_for cap /var/log/messages "$(dlog daemon.info "korvex_prepare_configs_for_candidate $RE1 succeed!\$")" 5 \
	"the hand-over is logged at daemon.info"
OFFER=$AIR/$RE1/offers/$CAP_MAC
check_eq "the offer on the air is 128 bytes" 128 "$(stat -c %s "$OFFER" 2>/dev/null)"
check_eq "the offer is what set_configs carried" \
	"$(sed -n "s/.*\"peer\":\"$RE1\",\"data\":\"\\([0-9a-f]*\\)\".*/\\1/p" "$CAP/var/log/wifi-ops")" \
	"$(od -An -tx1 -v "$OFFER" | tr -d ' \n')"
o=$(opened re1 $RE1)
check_eq "it decrypts and decodes with the candidate's key" "ok ok" "$(field "$o" decrypt) $(field "$o" decode)"
check_eq "LAN address" 192.168.77.1 "$(field "$o" ipaddr)"
check_eq "backhaul SSID of the wl0.1 section" "$BH_SSID" "$(field "$o" ssid)"
check_eq "backhaul key of that section (compared, not shown)" yes "$(field "$o" key_match)"
check_eq "key management" psk2 "$(field "$o" mgmt)"
check_eq "channel from chanvoy's default" 36 "$(field "$o" channel)"
check_eq "no location element for a node not on the list" 1,2,3,4,6 "$(field "$o" types)"
absent cap /var/log/platform-calls '"lumask","meshing"|init_cap|mesh_status|cac_ctrl' "no pairing LED, CAP init, CAC or status for a node-type-1 candidate"
check "no mesh lock taken" [ ! -e "$CAP/var/run/brisd.lock" ]
absent cap /var/log/mqtt-calls . "no status report"
check_not "the key never reaches the log" grep -rqF -- "$BH_KEY" "$CAP/var/log"

# --- a node on the list gets its location label -----------------------
newkey re2 $RE2
quiet "$RS" exec cap -- ubus call korvex-discovery add_node "{\"mac\":\"$RE2\",\"locate\":\"Kitchen\"}"
probe $RE2
wait_for cap /var/log/wifi-ops "\"op\":\"set_configs\",\"ifname\":\"wl0\",\"peer\":\"$RE2\"" 10 "set_configs for the listed node"
o=$(opened re2 $RE2)
check_eq "six elements, the label included" 1,2,3,4,5,6 "$(field "$o" types)"
check_eq "the node's location label" Kitchen "$(field "$o" locate)"
check_eq "the same backhaul settings" "192.168.77.1 $BH_SSID psk2 yes" \
	"$(field "$o" ipaddr) $(field "$o" ssid) $(field "$o" mgmt) $(field "$o" key_match)"

# --- the channel is asked for at every offer --------------------------
newkey re3 $RE3
set_answer cap chanvoy/get_chan_5g $'149\n'
probe $RE3
wait_for cap /var/log/wifi-ops "\"op\":\"set_configs\",\"ifname\":\"wl0\",\"peer\":\"$RE3\"" 10 "set_configs for a third candidate"
check_eq "channel 149 as chanvoy now answers" 149 "$(field "$(opened re3 $RE3)" channel)"
rm -f "$CAP/etc/sim/chanvoy/get_chan_5g"

# --- no key on the air: no offer ----------------------------------------
probe $RE4
wait_for cap /var/log/messages "$(dlog daemon.err "get pubkey for $RE4 from kernel failed!\$")" 10 \
	"a candidate without a key: the key failure at daemon.err"
wait_for cap /var/log/messages "$(dlog daemon.err "korvex_prepare_configs_for_candidate $RE4 failed!\$")" 5 \
	"then the hand-over failure"
check_line "get_pubkey reported not ok" "$CAP/var/log/wifi-ops" \
	"{\"op\":\"get_pubkey\",\"ifname\":\"wl0\",\"peer\":\"$RE4\",\"ok\":false}"
absent cap /var/log/wifi-ops "\"op\":\"set_configs\".*\"peer\":\"$RE4\"" "no set_configs for it"
check "no offer on the air for it" [ ! -e "$AIR/$RE4/offers/$CAP_MAC" ]

# --- a CAP that is not initialised serves nobody ----------------------
rs_stop cap >/dev/null
uci_set cap quorvane.common.INITTED=NO
fresh_logs cap
check "the cap restarts uninitialised" quiet rs_start cap
newkey re5 $RE5
probe $RE5
wait_for cap /var/log/messages "$(dlog daemon.err 'current node not initted yet, need init$')" 10 \
	"the configuration read stops at INITTED"
settle cap
absent cap /var/log/wifi-ops '"op":"(get_pubkey|set_configs)"' "nothing reaches the driver"
absent cap /var/log/messages 'korvex_prepare_configs_for_candidate' "and no hand-over line, not even a failure"
check "no offer on the air" [ ! -e "$AIR/$RE5/offers/$CAP_MAC" ]

finish
