#!/usr/bin/env bash
# Two routers booted without the daemon: processes, files, addresses, the
# mesh interface, `up` twice, stop/start without a daemon.
. "$(dirname "$0")/lib.sh"
require_sim

# Boot time is measured by bench/sim/boot_bench.sh, not asserted here.
up cap --no-daemon
up re --no-daemon --netmode whc_re --ifname-down --mac 02:AA:BB:CC:DD:01

CAP=$("$RS" root cap)
RE=$("$RS" root re)
check_eq "root prints the host path" "$ROUTERSIM_DIR/cap/root" "$CAP"

ps=$("$RS" exec cap -- ps)
check_match "syslogd runs in cap" 'syslogd' "$ps"
check_match "ubusd runs in cap" '/usr/sbin/ubusd' "$ps"
check_match "cloud-sync stand-in runs in cap" 'korvex-cloudsync-sim' "$ps"
check_match "cap's init is PID 1 of its own PID namespace" '^ +1 ' "$ps"
check_eq "hostname is the router name" re "$("$RS" exec re -- hostname)"
check_eq "sh is busybox ash" /bin/busybox "$("$RS" exec cap -- readlink /bin/sh)"

objs=$("$RS" exec cap -- ubus list)
check_match "the bus lists qv_info_sync_mqtt" '^qv_info_sync_mqtt$' "$objs"

capmac=$(cat "$CAP/etc/sim/wifi/mac")
check_match "cap's MAC is locally administered, lower case" '^02(:[0-9a-f]{2}){5}$' "$capmac"
check_eq "--mac sets the MAC, lower case" 02:aa:bb:cc:dd:01 "$(cat "$RE/etc/sim/wifi/mac")"
check "the air has a folder per router" [ -d "$ROUTERSIM_DIR/air/$capmac" ] && [ -d "$ROUTERSIM_DIR/air/02:aa:bb:cc:dd:01" ]
check "the air is mounted at /sim/air" "$RS" exec re -- test -d "/sim/air/$capmac"
check_eq "tolvik answers the router's MAC" 02:aa:bb:cc:dd:01 "$("$RS" exec re -- tolvik wl0)"

check_match "cap has 192.168.77.1" 'inet 192\.168\.77\.1/24' "$("$RS" exec cap -- ip addr show eth0)"
check_match "re has 192.168.77.2" 'inet 192\.168\.77\.2/24' "$("$RS" exec re -- ip addr show eth0)"
check_eq "network.lan.ipaddr is the LAN address" 192.168.77.2 "$("$RS" exec re -- uci get network.lan.ipaddr)"
check_match "cap's wl0 is up" '<[^>]*\bUP\b' "$("$RS" exec cap -- ip link show wl0)"
check_match "cap's wl0 carries the router's MAC" "$capmac" "$("$RS" exec cap -- ip link show wl0)"
if grep -q '[<,]UP[,>]' <<<"$("$RS" exec re -- ip link show wl0)"; then bad "--ifname-down leaves wl0 down"; else ok "--ifname-down leaves wl0 down"; fi
"$RS" link re up
check_match "link up brings wl0 up" '[<,]UP[,>]' "$("$RS" exec re -- ip link show wl0)"
"$RS" link re down
if grep -q '[<,]UP[,>]' <<<"$("$RS" exec re -- ip link show wl0)"; then bad "link down"; else ok "link down brings wl0 down"; fi

up other --no-daemon --no-mqtt --ifname wlan5 --lan-ip 192.168.77.50
check_match "--ifname names the mesh interface" 'wlan5' "$("$RS" exec other -- ip link show wlan5)"
check_match "--lan-ip sets the address" 'inet 192\.168\.77\.50/24' "$("$RS" exec other -- ip addr show eth0)"
if grep -q korvex-cloudsync-sim <<<"$("$RS" exec other -- ps)"; then bad "--no-mqtt"; else ok "--no-mqtt leaves the cloud-sync stand-in out"; fi

# up twice
out=$("$RS" up cap --no-daemon 2>&1)
st=$?
check "up of a router already up fails" [ "$st" -ne 0 ]
check_match "and says why in one line" '^routersim: router cap is already up$' "$out"
check "and leaves the router working" "$RS" exec cap -- true

# exec passes status and input
"$RS" exec cap -- sh -c 'exit 7'
check_eq "exec passes the exit status" 7 "$?"
check_eq "exec passes standard input" hello "$(echo hello | "$RS" exec cap -- cat)"

# stop without a daemon
out=$("$RS" stop cap)
st=$?
check_eq "stop without a daemon prints not running" "not running" "$out"
check_eq "and exits 1" 1 "$st"

# wifi hands events to the router's daemon; without one the injector says so.
out=$("$RS" wifi cap bh-assoc sim-text 2>&1)
check_eq "wifi without a subscriber exits 1" 1 "$?"
check_match "and says the event was dropped" 'event stabh_assoc dropped: no subscriber' "$out"

if [ -x "$KORVEX_BUILD_DIR/src/korvex-discovery" ]; then
	"$RS" start cap --timeout 20
	check_eq "start boots the daemon of a --no-daemon router" 0 "$?"
	check_match "its bus object is registered" '^korvex-discovery$' "$("$RS" exec cap -- ubus list)"
	check_match "with the options given at up" 'korvex-discovery -m whc_cap -v 4 -i wl0' "$("$RS" exec cap -- ps)"
	out=$("$RS" start cap 2>&1)
	check_match "start of a running daemon fails" 'already running' "$out"
	out=$("$RS" stop cap)
	check_match "stop prints the daemon's exit status" '^[0-9]+$' "$out"
	check_eq "and the daemon is gone" "not running" "$("$RS" stop cap)"
	out=$("$RS" up broken --daemon-args "-Z" --timeout 10 2>&1)
	check_eq "up of a daemon that exits returns 1" 1 "$?"
	check_match "and says so" 'daemon of broken exited with status' "$out"
	check_match "with the log tail" 'daemon.out \(tail\)' "$out"
else
	out=$("$RS" start cap 2>&1)
	check "start without a built daemon fails" [ $? -ne 0 ]
	check_match "and says the daemon is not built" 'missing .* \(the daemon\)' "$out"
	out=$("$RS" up nodaemon 2>&1)
	check "up without a built daemon fails" [ $? -ne 0 ]
	check_match "and says how to build it" 'the daemon\); build it with: cmake --build .* --target korvex-router$' "$out"
fi

finish
