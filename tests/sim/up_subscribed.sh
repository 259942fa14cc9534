#!/usr/bin/env bash
# `up` and `start` return once the daemon's driver subscription holds, so an
# event sent right after them reaches the daemon; routers booted side by side
# get their own index, address and subscription.
. "$(dirname "$0")/lib.sh"
require_sim

up cap --mac 02:00:00:00:0c:01
CAP=$("$RS" root cap)
check_eq "after up the subscriber is the daemon" "$(cat "$CAP/var/run/sim/daemon.pid")" \
	"$(cat "$CAP/var/run/sim/wifi-subscriber" 2>/dev/null)"
# An offer-like event at once: taken, not dropped for want of a subscriber.
err=$("$RS" wifi cap probe --mac 02:00:00:00:0e:01 --rssi 50 --node-type 1 --ssid s --model m \
	--mesh-ver 4 2>&1 >/dev/null)
check_eq "a probe sent right after up reaches the daemon" "" "$err"
bus_call cap status
check_eq "the daemon lists the probing agent" "02:00:00:00:0E:01" \
	"$(reply_json '",".join(a["mac"] for a in r["agents"])')"

"$RS" stop cap >/dev/null
old=$(cat "$CAP/var/run/sim/daemon.pid")
"$RS" start cap || bad "routersim start cap"
new=$(cat "$CAP/var/run/sim/daemon.pid")
check "start ran a new daemon" [ "$new" != "$old" ]
check_eq "after start the subscriber is the new daemon" "$new" \
	"$(cat "$CAP/var/run/sim/wifi-subscriber" 2>/dev/null)"
err=$("$RS" wifi cap probe-rsp --cap 02:00:00:00:0c:09 2>&1 >/dev/null)
check_eq "an event sent right after start reaches the daemon" "" "$err"

# Side by side.
pids=()
for i in 1 2 3 4; do
	"$RS" up "p$i" --netmode whc_re >/dev/null &
	pids+=($!)
done
for i in 1 2 3 4; do
	wait "${pids[$((i - 1))]}" || bad "routersim up p$i in parallel"
done
ips="" subs=""
for i in 1 2 3 4; do
	r=$("$RS" root "p$i")
	ips+="$("$RS" exec "p$i" -- uci -q get network.lan.ipaddr) "
	[ "$(cat "$r/var/run/sim/daemon.pid")" = "$(cat "$r/var/run/sim/wifi-subscriber" 2>/dev/null)" ] || subs+=" p$i"
done
check_eq "routers booted side by side have distinct addresses" 4 "$(tr ' ' '\n' <<<"$ips" | sort -u | grep -c .)"
check_eq "each of them subscribed before its up returned" "" "$subs"
finish
