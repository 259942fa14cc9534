#!/usr/bin/env bash
# A symbolic link planted at /var/run/brisd.lock, pointing at a file of
# value, is replaced when a daemon takes the lock, never written through:
# the victim keeps its content while the lock works, on the RE (its join)
# and on the CAP (the button), and the pairing completes through both locks.
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/pair_lib.sh"
require_routersim

pair_routers

VICTIM=/etc/victim
for r in cap re; do
	"$RS" exec $r -- sh -c "echo 'precious victim' >$VICTIM && ln -s $VICTIM /var/run/brisd.lock" ||
		bad "$r: link planted"
	check "$r: a link stands at the lock's path" [ -L "$("$RS" root $r)/var/run/brisd.lock" ]
done

# The RE's join takes its lock and holds it while it waits for the CAP.
probe_re
join_waits
check_not "re's lock is no link any more" [ -L "$RE/var/run/brisd.lock" ]
check "re's lock is a file of its own" [ -f "$RE/var/run/brisd.lock" ]
check_eq "re's lock is 32 bytes" 32 "$(wc -c <"$RE/var/run/brisd.lock")"
check_match "re's lock holds its stamp" '^[0-9]+$' "$(lock_stamp "$RE")"
check_eq "re's victim unchanged" "precious victim" "$(cat "$RE$VICTIM")"
rec=$("$RS" exec re -- ls -l /var/run/korvex-discovery.lock-stamp)
check_match "re's lock record is a file for root only" '^-rw------- ' "$rec"

# The button takes the CAP's lock (and later the RE's request retakes it).
press_button
check_not "cap's lock is no link any more" [ -L "$CAP/var/run/brisd.lock" ]
check_eq "cap's victim unchanged" "precious victim" "$(cat "$CAP$VICTIM")"

pairing_completes
for r in cap re; do
	check_eq "$r: victim unchanged after the pairing" "precious victim" \
		"$(cat "$("$RS" root $r)$VICTIM")"
done
finish_with_logs
