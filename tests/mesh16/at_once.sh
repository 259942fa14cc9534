#!/usr/bin/env bash
# Sixteen REs probe at once: each takes the CAP's offer and its join waits
# for an answer, refused while it is not on the node list. Then sixteen
# presses, each sent once the one before it reached the driver's join list:
# each takes the strongest RE not listed yet, and every RE pairs.
# ctest: slow
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/mesh16_lib.sh"
require_sim

mesh_up
for i in $(seq "$RE_COUNT"); do probe "$i"; done
wrong=""
for i in $(seq "$RE_COUNT"); do offered "$i" || wrong+=" $(re_name "$i")"; done
check_eq "every RE took the CAP's offer" "" "$wrong"
mwait cap /var/log/messages "invalid node " 20
check "the CAP refused requests of REs not on the node list yet" \
	grep -q "invalid node 02:00:00:00:0e:" "$CAP/var/log/messages"

# Each RE probed once, one after another. A press prefers the candidates
# still being heard, whatever their strength: while the first probes are
# older than that and the last ones not, it would rightly take a weaker
# RE. So the presses begin once none is heard, and all are alike.
wait_until 60 all_silent || bad "the CAP's candidates went silent"
wrong=""
for i in $(seq "$RE_COUNT"); do
	press
	added "$i" || wrong+=" $(re_name "$i")"
done
check_eq "the presses added the REs strongest first, each once" "" "$wrong"
check_eq "one ADD per press" "$RE_COUNT" \
	"$(grep -c '"op":"set_suitmacs","ifname":"wl0","action":2' "$CAP/var/log/wifi-ops")"
want=$(for i in $(seq "$RE_COUNT"); do printf '"%s",' "$(re_mac "$i")"; done)
check_eq "the driver's join list holds the sixteen REs" "[${want%,}]" \
	"$(grep '"op":"join_list"' "$CAP/var/log/wifi-ops" | tail -1 | sed 's/.*"macs"://; s/}$//')"

wrong=""
for i in $(seq "$RE_COUNT"); do succeeded "$i" 40 || wrong+=" $(re_name "$i")"; done
check_eq "the CAP reported success for every RE" "" "$wrong"
mesh_all_paired "at once"
no_sanitizer_reports
finish
