#!/usr/bin/env bash
# One CAP pairs sixteen REs one after another, a button press each. Every RE
# probes only when its turn comes, and the REs paired before it stay in the
# CAP's candidate list, stronger than it: each press must take the new one.
# ctest: slow
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/mesh16_lib.sh"
require_sim

mesh_up
wrong=""
for i in $(seq "$RE_COUNT"); do
	probe "$i"
	offered "$i" || wrong+=" $(re_name "$i")(offer)"
	press
	added "$i" || wrong+=" $(re_name "$i")(press)"
	succeeded "$i" || wrong+=" $(re_name "$i")(success)"
done
check_eq "each press added the RE that had just probed, and it paired" "" "$wrong"
check_eq "one ADD per press, none for an RE already listed" "$RE_COUNT" \
	"$(grep -c '"op":"set_suitmacs","ifname":"wl0","action":2' "$CAP/var/log/wifi-ops")"
mesh_all_paired "one by one"
no_sanitizer_reports
finish
