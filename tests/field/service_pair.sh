#!/usr/bin/env bash
# A CAP and an RE booted as the package boots them (init script, procd
# stand-in, /etc/config/korvex-discovery) pair end to end, the pairing
# started by the button's hotplug hook; the RE's statuses reach the
# cloud-sync object. The RE's join writes the netmode's package (INITTED):
# the reload trigger that follows leaves its daemon running.
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/pair_lib.sh"
require_routersim

up cap --mac $CAP_MAC --init-script
up re --netmode whc_re --mac $RE_MAC --init-script
CAP=$("$RS" root cap)
RE=$("$RS" root re)
re_pid=$(cat "$RE/var/run/sim/daemon.pid")
check_log cap 'daemon\.info procd: Started instance korvex-discovery::instance1\[[0-9]+\]'
check_log re "daemon\.info procd: Started instance korvex-discovery::instance1\[$re_pid\]"

probe_re
join_waits
"$RS" exec cap -- env ACTION=pressed BUTTON=wps SEEN=0 hotplug-call button
wait_for cap /var/log/wifi-ops "\"op\":\"set_suitmacs\".*\"action\":2.*\"$RE_MAC\"" 10 \
	"the button's hook put the re on the driver's join list"
pairing_completes

"$RS" exec re -- reload_config
check_log re 'daemon\.info procd: config\.change of quorvane: reloading korvex-discovery'
# The reload runs apart from reload_config: done once procd kept the instance.
check_log re 'daemon\.info procd: Update instance korvex-discovery::instance1$'
check_eq "re's daemon kept running after INITTED was written" "$re_pid" "$(cat "$RE/var/run/sim/daemon.pid")"
check_eq "and is the one that answers" 0 "$("$RS" exec re -- kill -0 "$re_pid" 2>/dev/null; echo $?)"
finish_with_logs
