#!/usr/bin/env bash
# Harness failures and teardown: a missing build binary, and `down --all`
# leaving no process, namespace, mount or interface behind, also when a
# test left routers and host clients running.
. "$(dirname "$0")/lib.sh"
require_sim

# An empty build tree: one line, how to build, nothing left.
empty=$(mktemp -d)
out=$(KORVEX_BUILD_DIR=$empty "$RS" up cap --no-daemon 2>&1)
st=$?
rmdir "$empty"
check "up with a missing build binary fails" [ "$st" -ne 0 ]
check_match "and names the missing list and the build command" "^routersim: $empty has no korvex-router.list .*: cmake -S .* -B $empty -G Ninja && cmake --build $empty --target korvex-router\$" "$out"
check_eq "in one line" 1 "$(printf '%s\n' "$out" | wc -l)"
check "and starts nothing" [ ! -e "$ROUTERSIM_DIR/hub.pid" ] && [ ! -e "$ROUTERSIM_DIR/cap/init.pid" ]

# Without root: one line, nothing done.
if command -v setpriv >/dev/null; then
	out=$(setpriv --reuid 65534 --regid 65534 --clear-groups "$RS" up cap --no-daemon 2>&1)
	check "up without root fails" [ $? -ne 0 ]
	check_eq "with one line" "routersim: needs root (namespaces, mounts and interfaces)" "$out"
fi

up cap --no-daemon
up re --no-daemon --netmode whc_re
p_cap=$(cat "$ROUTERSIM_DIR/cap/init.pid")
p_re=$(cat "$ROUTERSIM_DIR/re/init.pid")
p_hub=$(cat "$ROUTERSIM_DIR/hub.pid")
# Every process of the simulation, found by namespace while they all run.
ns=("$(stat -L -c %i /proc/$p_hub/ns/net)")
for p in "$p_cap" "$p_re"; do
	ns+=("$(stat -L -c %i /proc/$p/ns/net)" "$(stat -L -c %i /proc/$p/ns/mnt)")
done
# A host client left in a router's network namespace, as a failed test would.
"$RS" netns re -- sleep 300 &
client=$!
disown "$client"
re_net=$(stat -L -c %i /proc/$p_re/ns/net)
for _ in $(seq 200); do
	[ "$(stat -L -c %i /proc/$client/ns/net 2>/dev/null)" = "$re_net" ] && break
	sleep 0.01
done
procs=$(stat -L -c '%i %n' /proc/[0-9]*/ns/net /proc/[0-9]*/ns/mnt 2>/dev/null |
	awk -v l=" ${ns[*]} " 'index(l, " " $1 " ") { split($2, p, "/"); print p[3] }' | sort -u)
check "the routers' processes are found" [ "$(echo "$procs" | wc -w)" -ge 8 ]

# down NAME keeps the other router and the LAN.
"$RS" down cap
check "down NAME stops that router" gone "$p_cap"
check "and keeps the others" "$RS" exec re -- true
check "and the LAN" [ -d "/proc/$p_hub" ]
check "the root stays for inspection" [ -f "$ROUTERSIM_DIR/cap/root/etc/config/quorvane" ]
out=$("$RS" exec cap -- true 2>&1)
check_match "a router that is down says so" 'router cap is not up' "$out"

"$RS" down --all
check_eq "down --all exits 0" 0 "$?"
for p in "$p_re" "$p_hub" "$client"; do
	check "process $p is gone" gone "$p"
done
for p in $procs; do
	check "process $p of the simulation is gone" gone "$p"
done
check_not "no mount under ROUTERSIM_DIR anywhere" grep -qsF "$ROUTERSIM_DIR" /proc/[0-9]*/mountinfo
check_not "no host interface of the simulation" sh -c "ip -o link | grep -Eq ' (r[0-9]+|br0)(@|:)'"
check "no pid files left" [ -z "$(ls "$ROUTERSIM_DIR"/*.pid "$ROUTERSIM_DIR"/*/*.pid 2>/dev/null)" ]
check_eq "down --all again is harmless" 0 "$("$RS" down --all; echo $?)"

# Up again after teardown, with the same names.
up cap --no-daemon
check "a router boots again with fresh logs" [ ! -s "$("$RS" root cap)/var/log/platform-calls" ]
check_eq "and its old address" 192.168.77.1 "$("$RS" exec cap -- uci get network.lan.ipaddr)"
hub=$(cat "$ROUTERSIM_DIR/hub.pid")
"$RS" down cap
check "down of the last router by name ends the LAN hub too" gone "$hub"

finish
