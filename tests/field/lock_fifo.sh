#!/usr/bin/env bash
# A FIFO (and then a directory) planted at /var/run/brisd.lock: every read of
# the lock used to block in open() until someone wrote to the FIFO, and the
# bus stopped answering. Now the daemon never opens it: such a path counts
# as a lock held by another process, said once at priority 3 however often
# the lock is looked at (again for the next thing planted there). The bus keeps answering, the button refuses as for
# any foreign lock, the FIFO stays as it was, and once it is gone the lock is
# taken as ever.
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

D='korvex-discovery\[[0-9]+\]: '
LOCK=/var/run/brisd.lock
ODD="daemon\.err ${D}mesh lock /var/run/brisd\.lock is not a regular file, taken as held by another process$"

up cap
ROOT=$("$RS" root cap)
M=$ROOT/var/log/messages

# probe N: a new candidate (its record reads the lock status).
probe() {
	"$RS" wifi cap probe --mac "02:00:00:00:0f:0$1" --rssi 60 --node-type 1 --ssid "c$1" \
		--model KX --mesh-ver 4 >/dev/null
}
# answers WHAT: status answers within 5 s.
answers() {
	REPLY=$("$RS" exec cap -- ubus -t 5 call korvex-discovery status 2>&1)
	RC=$?
	check_eq "$1: status answers" 0 "$RC"
}
press() {
	"$RS" exec cap -- ubus -t 5 call korvex-discovery start_mesh >/dev/null
	check_eq "$1: start_mesh answers" 0 "$?"
}
odd_lines() {
	local n
	n=$(grep -cE -- "$ODD" "$M")
	echo "${n:-0}"
}

for kind in fifo dir; do
	: >"$M"
	if [ $kind = fifo ]; then
		"$RS" exec cap -- mkfifo $LOCK || bad "fifo planted"
	else
		"$RS" exec cap -- mkdir $LOCK || bad "directory planted"
	fi
	for i in 1 2 3; do
		probe $i
		answers "$kind, probe $i"
	done
	# The button looks at the lock twice and refuses: another pairing holds it.
	press "$kind"
	check_log cap "daemon\.err ${D}maybe wps is meshing, retry!$"
	press "$kind, again"
	answers "$kind, after the presses"
	check_eq "$kind: the line comes once, not per look" 1 "$(odd_lines)"
	check_not "$kind: no attempt to write the lock" grep -q "set mesh lock" "$M"
	if [ $kind = fifo ]; then
		check "the fifo is still a fifo" [ -p "$ROOT$LOCK" ]
		"$RS" exec cap -- rm $LOCK
	else
		check "the directory is still a directory" [ -d "$ROOT$LOCK" ]
		"$RS" exec cap -- rmdir $LOCK
	fi
done

# Gone: the button takes the lock, a regular file of 32 bytes with the stamp.
: >"$M"
press "no fifo"
check "the lock is a regular file again" [ -f "$ROOT$LOCK" ] && [ ! -p "$ROOT$LOCK" ]
check_eq "of 32 bytes" 32 "$(stat -c %s "$ROOT$LOCK" 2>/dev/null)"
check_eq "no line about the lock path" 0 "$(odd_lines)"
answers "at the end"
finish_with_logs
