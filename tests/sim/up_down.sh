#!/usr/bin/env bash
# A router taken down and up again many times in a row, by the same name
# (so the same index, and the same name r<index> of its veth's end in the
# hub): every `up` works, `down` leaves no end behind, and an end that is
# still there (the kernel frees a dead router's network in its own time) is
# cleared by the next `up` of that index.
. "$(dirname "$0")/lib.sh"
require_sim

# A second router keeps the hub up between the rounds, as in a long scenario.
up keep --no-daemon
HUB=$(cat "$ROUTERSIM_DIR/hub.pid")
hub() { nsenter -t "$HUB" -n -- "$@"; }
hub_has() { hub ip link show "$1" >/dev/null 2>&1; }

rounds=25
ups=0 leftovers=0
for _ in $(seq $rounds); do
	"$RS" up jre --no-daemon --netmode whc_re >/dev/null 2>&1 && ups=$((ups + 1))
	idx=$(cat "$ROUTERSIM_DIR/jre/index")
	"$RS" down jre
	hub_has "r$idx" && leftovers=$((leftovers + 1))
done
check_eq "up after down works every time" "$rounds" "$ups"
check_eq "down leaves no hub end behind" 0 "$leftovers"

# A stale end of the index, as the kernel may leave it for a while.
hub ip link add "r$idx" type bridge
check "the stale end is there" hub_has "r$idx"
out=$("$RS" up jre --no-daemon --netmode whc_re 2>&1)
check_eq "up clears it" 0 "$?"
check_eq "without a word about it" "" "$out"
check_match "and the new end is the router's, in the LAN bridge" "master br0" "$(hub ip -o link show "r$idx")"
ip_keep=$(awk -F'"' '/^declare -g -- LANIP=/ {print $2}' "$ROUTERSIM_DIR/keep/conf")
check "the router reaches the other over it" "$RS" exec jre -- ping -c 1 -W 5 "$ip_keep"
finish
