#!/usr/bin/env bash
# A join killed mid-way does not strand the RE. The RE's daemon is killed
# (SIGKILL) while its join holds the mesh lock and waits for the CAP; started
# again, it releases the lock its earlier run left (instead of refusing every
# offer for 240 s), publishes a new key, and the CAP, seeing the known
# candidate's key changed, offers again for the new key (instead of a block
# only the old key opens). The pairing then completes.
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/pair_lib.sh"
require_routersim

pair_routers

probe_re
join_waits
stamp=$(lock_stamp "$RE")
check_match "re's join holds the mesh lock" '^[0-9]+$' "$stamp"
check_eq "re keeps a record of its own stamp" "$stamp $("$RS" exec re -- cat /var/run/sim/daemon.pid)" \
	"$(cat "$RE/var/run/korvex-discovery.lock-stamp" 2>/dev/null)"
first_offer=$(grep "\"op\":\"set_configs\".*\"peer\":\"$RE_MAC\"" "$CAP/var/log/wifi-ops")
old_key=$(grep '"op":"set_pubkey"' "$RE/var/log/wifi-ops")

pid=$(cat "$RE/var/run/sim/daemon.pid")
"$RS" exec re -- kill -KILL "$pid"
wait_for re /var/run/sim/daemon.status '^137$' 10 "re's daemon was killed mid-join"
check_eq "the killed join left its lock behind" "$stamp" "$(lock_stamp "$RE")"

# From here on, the logs hold what the restarted daemon does.
for f in wifi-ops platform-calls; do : >"$RE/var/log/$f"; done
: >"$CAP/var/log/wifi-ops"
"$RS" start re >/dev/null || bad "re's daemon started again"
check_log re "daemon\.info korvex-discovery\[[0-9]+\]: mesh lock $stamp left by an earlier run \(pid $pid\) released"
check "re's stale lock is gone before any offer" absent "$RE/var/run/brisd.lock"
check "re's lock record is gone" absent "$RE/var/run/korvex-discovery.lock-stamp"
new_key=$(grep '"op":"set_pubkey"' "$RE/var/log/wifi-ops")
check_match "re published a key again" '"n":"[0-9a-f]{256}"' "$new_key"
check_not "re's new key differs from the old one" [ "$new_key" = "$old_key" ]

press_button
# The RE keeps probing; the CAP looks at a known candidate's key at most
# once a second, so a few reports may pass before the new offer.
for _ in 1 2 3 4 5; do
	probe_re
	"$RS" wait cap /var/log/wifi-ops "\"op\":\"set_configs\".*\"peer\":\"$RE_MAC\"" --timeout 2 >/dev/null && break
done
offer=$(grep "\"op\":\"set_configs\".*\"peer\":\"$RE_MAC\"" "$CAP/var/log/wifi-ops")
check_match "cap offered again for the re's new key" '"data":"[0-9a-f]{256}"' "$offer"
check_not "the new offer is not the old block" [ "$offer" = "$first_offer" ]
check_log cap "daemon\.info korvex-discovery\[[0-9]+\]: pubkey of $RE_MAC changed, preparing a new offer"
wait_for re /var/log/wifi-ops "\"op\":\"get_configs\".*\"cap\":\"$CAP_MAC\".*\"ok\":true" 10 \
	"re took the new offer"
wait_for re /var/log/platform-calls '"/usr/sbin/vorlink.sh","re_connect"' 10 "re connects its backhaul again"

pairing_completes
check_not "re never found its lock taken after the restart" \
	grep -q "get mesh lock failed" "$RE/var/log/messages"
check_not "re never failed to open an offer" \
	grep -q "korvex_mesh_rsa_decrypt for .* failed" "$RE/var/log/messages"

for r in cap re; do
	"$RS" stop $r >/dev/null 2>&1
	check_not "$r: no sanitizer report in daemon.out" \
		grep -Eq 'runtime error:|Sanitizer' "$("$RS" root $r)/var/log/daemon.out"
done
finish_with_logs
