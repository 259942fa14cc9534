#!/usr/bin/env bash
# Mesh init waits for the mesh interface: brought up about 10 s after the
# daemon started, init goes on at the next 3-second check. (Slow: the delay
# is the scenario itself.)
. "$(dirname "$0")/lib.sh"
require_sim

CAP_MAC=02:00:00:00:0c:01
up cap --mac $CAP_MAC --ifname-down --no-daemon
CAP=$("$RS" root cap)

t0=$(date +%s)
rs_start cap --timeout 45 >"$ROUTERSIM_DIR/start.out" 2>&1 &
starter=$!
wait_for cap /var/log/messages "$(dlog daemon.info 'support mesh_ver4, do korvex_mesh_init')" 10 \
	"the daemon began mesh init"
# The interface stays down for about 10 s: the stimulus, not a wait for an effect.
sleep 10
check_eq "nothing reached the driver while the interface was down" 0 "$(count cap /var/log/wifi-ops .)"
check "no air key while down" [ ! -e "$AIR/$CAP_MAC/pubkey" ]
"$RS" link cap up
t_up=$(date +%s)
wait_for cap /var/log/wifi-ops '"op":"set_pubkey"' 5 "the key reaches the driver within one check after the link came up"
wait "$starter"
check_eq "routersim start succeeds" 0 $?
t_end=$(date +%s)
check "start-up took the interface's delay (>= 10 s)" [ $((t_end - t0)) -ge 10 ]
check "and at most a check and key generation more (<= 6 s after link up)" [ $((t_end - t_up)) -le 6 ]
absent cap /var/log/messages 'get interface status error' "no interface error"
check "the init went on to the suites" grep -Eq "$(dlog daemon.info 'suitmacs is null!$')" \
	"$CAP/var/log/messages"
check "the bus object is there" quiet "$RS" exec cap -- ubus call korvex-discovery status
finish
