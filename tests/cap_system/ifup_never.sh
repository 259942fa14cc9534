#!/usr/bin/env bash
# A mesh interface that never comes up: after eleven checks 3 s apart (about
# 30 s) mesh init gives up with the interface log and the daemon exits 255,
# before anything reaches the driver. (Slow: the only test that waits out
# the whole 30 s.)
. "$(dirname "$0")/lib.sh"
require_sim

CAP_MAC=02:00:00:00:0c:01
up cap --mac $CAP_MAC --ifname-down --no-daemon
CAP=$("$RS" root cap)

t0=$(date +%s)
check_not "routersim start fails" quiet rs_start cap --timeout 50
el=$(($(date +%s) - t0))
check "it gave up after about 30 s (28..40 s, took $el s)" [ "$el" -ge 28 ] && [ "$el" -le 40 ]
check "the interface failure at daemon.err" grep -Eq \
	"$(dlog daemon.err 'get interface status error<[^>]*>, korvex_mesh init failed!$')" \
	"$CAP/var/log/messages"
check_eq "the supervisor's status is 255" 255 "$(cat "$CAP/var/run/sim/daemon.status" 2>/dev/null)"
check_eq "nothing reached the driver" 0 "$(count cap /var/log/wifi-ops .)"
check "no air key" [ ! -e "$AIR/$CAP_MAC/pubkey" ]
absent cap /var/log/messages 'korvex_mesh_init failed' "the wait's own line is the only failure line"
finish
