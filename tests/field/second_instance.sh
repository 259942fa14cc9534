#!/usr/bin/env bash
# A second daemon started by hand while the service runs, on the CAP and on
# the RE: it finds the running one through the instance lock before it
# touches anything, logs the holder at priority 3 and exits 255. The driver
# sees no operation of it (no new key, no emptied join list), the files of
# /var/run and the key in the air stay as they were, the running daemon
# still answers, and the pairing that follows completes with the RE's
# original key.
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/pair_lib.sh"
require_routersim

D='korvex-discovery\[[0-9]+\]: '
pair_routers

# snapshot ROOT: the router's driver log, platform calls and /var/run files
# (a listing and the content of each regular file), and its key in the air.
snapshot() {
	local root=$1 mac=$2
	cat "$root/var/log/wifi-ops"
	echo "--- platform-calls"
	cat "$root/var/log/platform-calls"
	echo "--- /var/run"
	(cd "$root/var/run" && find . -path ./sim -prune -o -print | LC_ALL=C sort |
		while read -r f; do
			echo "$f $(stat -c '%F %a %s' "$f")"
			[ -f "$f" ] && od -An -tx1 "$f"
		done)
	echo "--- air key"
	od -An -tx1 "$ROUTERSIM_DIR/air/$mac/pubkey"
}

for r in cap re; do
	ROOT=$("$RS" root $r)
	mac=$CAP_MAC mode=whc_cap
	[ $r = re ] && mac=$RE_MAC mode=whc_re
	pid=$(cat "$ROOT/var/run/sim/daemon.pid")
	check_eq "$r: the instance lock names the running daemon" "$pid" \
		"$(cat "$ROOT/var/run/korvex-discovery.pid" 2>/dev/null)"
	before=$(snapshot "$ROOT" $mac)

	err=$("$RS" exec $r -- timeout 60 /usr/sbin/korvex-discovery -m $mode -v 4 -i wl0 2>&1 >/dev/null)
	check_eq "$r: the second instance exits 255" 255 "$?"
	line="another korvex-discovery holds /var/run/korvex-discovery.pid (pid $pid), exiting"
	check_eq "$r: it says so on its standard error" "$line" "$err"
	check_log $r "^.* daemon\.err ${D}another korvex-discovery holds /var/run/korvex-discovery\.pid \(pid $pid\), exiting$"
	check_not "$r: it started no mesh init" grep -Eq "${D}support mesh_ver4, do korvex_mesh_init" \
		<(grep -v "\[$pid\]:" "$ROOT/var/log/messages")

	after=$(snapshot "$ROOT" $mac)
	if [ "$before" = "$after" ]; then
		ok "$r: driver ops, platform calls, /var/run and the air key unchanged"
	else
		bad "$r: driver ops, platform calls, /var/run or the air key changed"
		diff <(echo "$before") <(echo "$after") | head -n 20
	fi
	bus_call $r status
	check_eq "$r: the running daemon answers status" 0 "$RC"
	check "$r: the running daemon lives on" "$RS" exec $r -- kill -0 "$pid"
done

# The RE still holds its own key: the CAP's offer, made with it, decrypts.
probe_re
join_waits
press_button
pairing_completes
check_not "no decryption failure on the re" grep -q "korvex_mesh_rsa_decrypt .* failed" "$RE/var/log/messages"
finish_with_logs
