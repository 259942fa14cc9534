#!/usr/bin/env bash
# A second daemon started by hand while the service runs, on the CAP and on
# the RE: it finds the running one through the instance lock before it
# touches anything, logs the holder at priority 3 and exits 255. The driver
# sees no operation of it (no new key, no emptied join list), the files of
# /var/run and the key in the air stay as they were, the running daemon
# still answers, and the pairing that follows completes with the RE's
# original key. Then the same with something planted at the pid file's path
# before the CAP's daemon starts (a table of kinds): the running one says it
# left the path alone, the second is refused all the same, and the planted
# object and the file a link points at stay as they were.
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
# --- planted at the pid file before the start: kind, how (sh in the router),
# the running daemon's reason (ERE).
PIDF=/var/run/korvex-discovery.pid
VICTIM=/var/run/victim
planted=(
	"symlink|ln -s $VICTIM $PIDF|a symbolic link"
	"dangling symlink|ln -s /var/run/none $PIDF|a symbolic link"
	"fifo|mkfifo $PIDF|not a regular file"
	"directory|mkdir $PIDF|[^,]+"
	"hard link|ln $VICTIM $PIDF|a file with 2 links"
)
ROOT=$("$RS" root cap)
M=$ROOT/var/log/messages
# kind_of PATH: what stands there (type, inode, links, size).
kind_of() { stat -c '%F %i %h %s' "$ROOT$1"; }
for p in "${planted[@]}"; do
	IFS='|' read -r kind how reason <<<"$p"
	check_eq "$kind: stop the cap's daemon" 0 "$("$RS" stop cap)"
	"$RS" exec cap -- sh -c "rm -rf $PIDF /var/run/none; echo 'precious victim' >$VICTIM; $how" ||
		bad "$kind: planted"
	: >"$M"
	"$RS" start cap >/dev/null || bad "$kind: the daemon starts again"
	check_log cap "^.* daemon\.err ${D}pid file ${PIDF//./\\.}: $reason, left as it is$"
	pid=$(cat "$ROOT/var/run/sim/daemon.pid")
	planted_before=$(kind_of $PIDF)
	before=$(snapshot "$ROOT" "$CAP_MAC")

	err=$("$RS" exec cap -- timeout 60 /usr/sbin/korvex-discovery -m whc_cap -v 4 -i wl0 2>&1 >/dev/null)
	check_eq "$kind: the second instance exits 255" 255 "$?"
	check_eq "$kind: it says so on its standard error" \
		"another korvex-discovery holds $PIDF, exiting" "$err"
	check_log cap "^.* daemon\.err ${D}another korvex-discovery holds ${PIDF//./\\.}, exiting$"
	check_not "$kind: no instance went without the guard" grep -q "starting without it" "$M"
	check_not "$kind: the second started no mesh init" grep -Eq "${D}support mesh_ver4, do korvex_mesh_init" \
		<(grep -v "\[$pid\]:" "$M")
	after=$(snapshot "$ROOT" "$CAP_MAC")
	if [ "$before" = "$after" ]; then
		ok "$kind: driver ops, platform calls, /var/run and the air key unchanged"
	else
		bad "$kind: driver ops, platform calls, /var/run or the air key changed"
		diff <(echo "$before") <(echo "$after") | head -n 20
	fi
	check_eq "$kind: the planted object is as it was" "$planted_before" "$(kind_of $PIDF)"
	check_eq "$kind: the victim is unchanged" "precious victim" "$(cat "$ROOT$VICTIM")"
	check_not "$kind: no file made through a link" [ -e "$ROOT/var/run/none" ]
	bus_call cap status
	check_eq "$kind: the running daemon answers status" 0 "$RC"
done
finish_with_logs
