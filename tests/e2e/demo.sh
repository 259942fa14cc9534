#!/usr/bin/env bash
# The README's demo (`sim/routersim demo`) still works: exit 0, its closing
# line, and none of the stand-ins' passwords or the init-sync configuration
# in what it prints. Two demos run at once, in the simulation directory where
# a user has a router and a file of their own: both pair, each in a fresh
# directory of its own that it removes, and the user's router and file stay.
set -uo pipefail
RS=$(cd "$(dirname "$0")/../.." && pwd)/sim/routersim
# The directory stands for the user's: removed after a success only when
# this test made it.
OWN_DIR=0
if [ -z "${ROUTERSIM_DIR:-}" ]; then
	ROUTERSIM_DIR=$(mktemp -d /tmp/routersim-e2e-demo.XXXXXX) || exit 1
	OWN_DIR=1
elif [ ! -e "$ROUTERSIM_DIR" ]; then
	mkdir -p "$ROUTERSIM_DIR" || exit 1
	OWN_DIR=1
fi
export ROUTERSIM_DIR
OUT=$(mktemp -d)
USER_UP=0
USER_FILE=$ROUTERSIM_DIR/e2e-demo-user-file.$$
cleanup() {
	local st=$?
	[ "$USER_UP" = 1 ] && "$RS" down users >/dev/null 2>&1
	rm -rf "$OUT"
	rm -f "$USER_FILE"
	[ "$st" -eq 0 ] && [ "$OWN_DIR" = 1 ] && rm -rf "$ROUTERSIM_DIR"
	return "$st"
}
trap cleanup EXIT

fails=0
ok() { echo "ok - $*"; }
bad() {
	echo "FAIL - $*"
	fails=1
}

if [ "$(id -u)" = 0 ] && unshare --mount --net --pid --uts --fork true 2>/dev/null; then
	echo mine >"$USER_FILE"
	if "$RS" up users --no-daemon --no-mqtt; then
		USER_UP=1
	else
		bad "routersim up users"
	fi
fi

"$RS" demo >"$OUT/1" 2>&1 &
p1=$!
"$RS" demo >"$OUT/2" 2>&1 &
p2=$!
wait "$p1"
st1=$?
wait "$p2"
st2=$?
if [ "$st1" = 77 ] && [ "$st2" = 77 ]; then
	tail -n 1 "$OUT/1"
	exit 77
fi

dirs=()
for i in 1 2; do
	st=$((i == 1 ? st1 : st2))
	echo "--- demo $i"
	sed 's/^/  | /' "$OUT/$i"
	last=$(tail -n 1 "$OUT/$i")
	if [ "$st" = 0 ]; then ok "demo $i exit status 0"; else bad "demo $i exit status $st"; fi
	if [[ $last =~ ^Demo\ complete:\ RE\ [0-9a-f:]{17}\ joined\ CAP\ [0-9a-f:]{17}\; ]]; then
		ok "demo $i's closing line"
	else
		bad "demo $i's closing line: $last"
	fi
	# The stand-ins' passwords all hold "not-a-secret"; the JSON's members start "pswd_".
	if grep -Eq 'not-a-secret|"pswd_|"initbuf"' "$OUT/$i"; then
		bad "demo $i printed a password or the init-sync configuration"
	else
		ok "demo $i printed no password or configuration"
	fi
	d=$(sed -nE 's/^Simulation directory: ([^ ]+) .*/\1/p' "$OUT/$i")
	dirs+=("$d")
	case $d in
	"$ROUTERSIM_DIR"/routersim-demo.*) ok "demo $i used a fresh directory inside ROUTERSIM_DIR: $d" ;;
	*) bad "demo $i's simulation directory: '$d'" ;;
	esac
	if [ -n "$d" ] && [ ! -e "$d" ]; then ok "demo $i removed its directory"; else bad "demo $i left '$d'"; fi
	# Its chart stays beside it, as a page and as an SVG to look at without a browser.
	for f in html svg; do
		if grep -qE "^(Sequence chart of this run|The same chart as SVG): $d\.$f\$" "$OUT/$i" && [ -s "$d.$f" ]; then
			ok "demo $i's chart $d.$f"
		else
			bad "demo $i named no chart $d.$f, or it is missing"
		fi
	done
done
if [ "${dirs[0]}" != "${dirs[1]}" ]; then ok "the two demos had directories of their own"; else bad "both demos used ${dirs[0]}"; fi
if [ "$USER_UP" = 1 ]; then
	if "$RS" exec users -- true; then ok "the user's router still runs"; else bad "the user's router was taken down"; fi
	if [ "$(cat "$USER_FILE" 2>/dev/null)" = mine ]; then
		ok "the user's file stays"
	else
		bad "the user's file is gone"
	fi
fi
exit "$fails"
