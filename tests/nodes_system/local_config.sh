#!/usr/bin/env bash
# ip_changed and bh_change through the ubus tool: their {"ret": N} replies,
# the LAN address kept while the local configuration is valid, the backhaul
# interface that every later driver operation uses, and the edge cases.
. "$(dirname "$0")/lib.sh"

up cap --mac 02:00:00:00:0c:01
ROOT=$("$RS" root cap)
MSG=$ROOT/var/log/messages
RET1=$'{\n\t"ret": 1\n}'
RET0=$'{\n\t"ret": 0\n}'
RETM1=$'{\n\t"ret": -1\n}'
AGENTS=0
# new_candidate: a newly discovered node-type-1 agent; the CAP reads its
# local configuration for it when that is not valid (every read asks UCI
# whether the router is initialised, which counts the reads).
new_candidate() {
	AGENTS=$((AGENTS + 1))
	call cap update_agent "$(agent "02:11:22:33:66:$(printf %02x $AGENTS)" 60 1 4)"
}
reads() { count cap /var/log/platform-calls '^\["uci","-q","get","quorvane\.common\.INITTED"\]$'; }
# ip_logged: whether ip_changed logged since the last truncation of syslog.
ip_logged() { mark cap; grep -qE "${D}korvex_ip_changed: " "$MSG"; }
set_ip() { "$RS" exec cap -- sh -c "uci set network.lan.ipaddr=$1 && uci commit network"; }

# --- not valid yet (nothing read so far): nothing changes, ret 1.
empty_logs cap messages
expect_call "ip_changed before any read" 0 "$RET1" cap ip_changed
check_not "nothing logged while not valid" ip_logged

# --- valid: the address is read again and stored, also when unchanged.
r0=$(reads)
new_candidate
check_eq "a candidate makes the CAP read its configuration" $((r0 + 1)) "$(reads)"
log_for cap "daemon\.info ${D}netmode whc_cap$" "netmode read"
new_candidate
check_eq "a valid configuration is not read again" $((r0 + 1)) "$(reads)"
expect_call "ip_changed, same address" 0 "$RET1" cap ip_changed
log_for cap "daemon\.info ${D}korvex_ip_changed: old_ip=192\.168\.77\.1, new_ip=192\.168\.77\.1$" "same address logged"
set_ip 192.168.77.9
expect_call "ip_changed, new address" 0 "$RET1" cap ip_changed
log_for cap "daemon\.info ${D}korvex_ip_changed: old_ip=192\.168\.77\.1, new_ip=192\.168\.77\.9$" "new address logged"
expect_call "ip_changed again" 0 "$RET1" cap ip_changed
log_for cap "old_ip=192\.168\.77\.9, new_ip=192\.168\.77\.9$" "the new address was stored"
check_eq "ip_changed reads nothing but the address" $((r0 + 1)) "$(reads)"

# --- an address that is no IPv4 address: logged, ret 1, no longer valid.
set_ip bogus
empty_logs cap messages
expect_call "ip_changed, bad address" 0 "$RET1" cap ip_changed
log_for cap "daemon\.err ${D}inet_aton failed for bogus$" "bad address logged"
log_for cap "daemon\.err ${D}korvex_get_localip failed!$" "failed read logged"
set_ip 192.168.77.1
empty_logs cap messages
expect_call "ip_changed after the failure" 0 "$RET1" cap ip_changed
check_not "... changes nothing: the configuration is not valid" ip_logged
new_candidate
check_eq "the next candidate reads the configuration again" $((r0 + 2)) "$(reads)"

# --- bh_change with the current name or an empty one: ret 0, nothing
# changes, the configuration stays valid.
empty_logs cap messages
expect_call "bh_change to the current name" 0 "$RET0" cap bh_change '{"ifname":"wl0"}'
expect_call "bh_change to an empty name" 0 "$RET0" cap bh_change '{"ifname":""}'
expect_call "ip_changed after them" 0 "$RET1" cap ip_changed
check "configuration still valid" ip_logged
check_not "no interface change logged" grep -q korvex_bh_changed "$MSG"

# --- missing or mistyped ifname: status 2 (exit 254), no reply.
expect_call "bh_change without ifname" 254 "" cap bh_change
log_for cap "daemon\.err ${D}Cannot find bh_ifname in message$" "missing ifname logged"
empty_logs cap messages
expect_call "bh_change with a numeric ifname" 254 "" cap bh_change '{"ifname":5}'
log_for cap "daemon\.err ${D}Cannot find bh_ifname in message$" "numeric ifname is missing"

# --- a new name: logged, used by every later driver operation, and the
# configuration is read again. wl2 while the name is wl10: whole names count.
expect_call "bh_change to wl10" 0 "$RET0" cap bh_change '{"ifname":"wl10"}'
log_for cap "daemon\.info ${D}korvex_bh_changed: wl0 --> wl10$" "wl0 --> wl10 logged"
empty_logs cap messages
expect_call "ip_changed after the change" 0 "$RET1" cap ip_changed
check_not "... changes nothing: the configuration is no longer valid" ip_logged
expect_call "bh_change to wl2" 0 "$RET0" cap bh_change '{"ifname":"wl2"}'
log_for cap "daemon\.info ${D}korvex_bh_changed: wl10 --> wl2$" "wl10 --> wl2 logged"
expect_call "add_node" 0 "" cap add_node '{"mac":"02:11:22:33:66:99","locate":"x"}'
check_eq "the driver gets wl2" "$(IFNAME=wl2 suitmacs 2 02:11:22:33:66:99)" "$(last_suitmacs cap)"
r1=$(reads)
new_candidate
check_eq "a candidate after the change reads the configuration again" $((r1 + 1)) "$(reads)"
wait_for cap /var/log/wifi-ops '"op":"get_pubkey","ifname":"wl2"' "the candidate's key is asked on wl2"

# --- 31 characters fit, 32 do not: ret -1, logged, the name stays.
N31=abcdefghijklmnopqrstuvwxyz01234
N32=${N31}5
expect_call "bh_change to 32 characters" 0 "$RETM1" cap bh_change "{\"ifname\":\"$N32\"}"
log_for cap "daemon\.err ${D}korvex_bh_changed: new ifname $N32 is too long, max 32, cur 32$" "too long logged"
expect_call "add_node after the refusal" 0 "" cap add_node '{"mac":"02:11:22:33:66:98","locate":"x"}'
check_eq "the driver still gets wl2" "$(IFNAME=wl2 suitmacs 2 02:11:22:33:66:98)" "$(last_suitmacs cap)"
expect_call "bh_change to 31 characters" 0 "$RET0" cap bh_change "{\"ifname\":\"$N31\"}"
log_for cap "daemon\.info ${D}korvex_bh_changed: wl2 --> $N31$" "31 characters taken"
expect_call "add_node on the long name" 0 "" cap add_node '{"mac":"02:11:22:33:66:97","locate":"x"}'
check_eq "the driver gets the 31-character name" "$(IFNAME=$N31 suitmacs 2 02:11:22:33:66:97)" "$(last_suitmacs cap)"

check_eq "daemon ends with status 0" 0 "$("$RS" stop cap)"
no_sanitizer cap # leaks are reported at exit
finish
