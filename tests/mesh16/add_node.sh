#!/usr/bin/env bash
# Sixteen REs put on the CAP's node list with add_node, then all probe at
# once: their offers, joins and init-sync requests come together, and the
# CAP's server answers every request and reports every FIN.
# ctest: slow
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/mesh16_lib.sh"
require_sim

mesh_up
wrong=""
for i in $(seq "$RE_COUNT"); do
	"$RS" exec cap -- ubus call korvex-discovery add_node \
		"{\"mac\":\"$(re_mac "$i")\",\"locate\":\"room$i\"}" >/dev/null || wrong+=" $(re_name "$i")(call)"
	added "$i" || wrong+=" $(re_name "$i")(join list)"
done
check_eq "add_node put every RE on the driver's join list" "" "$wrong"

probe_all
wrong=""
for i in $(seq "$RE_COUNT"); do succeeded "$i" 40 || wrong+=" $(re_name "$i")"; done
check_eq "the CAP reported success for every RE" "" "$wrong"
mesh_all_paired "add_node"
no_sanitizer_reports
finish
