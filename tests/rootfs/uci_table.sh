#!/usr/bin/env bash
# uci_table.sh FILES: the uci stand-in (FILES/sbin/uci) against the answers of
# the real uci, case by case, each on a fresh copy of a small config `demo`:
# standard output and error together and the exit status, byte for byte.
# Then what the table implies: staged changes, commit, the save path.
set -uo pipefail
FILES=$(cd "${1:?usage: uci_table.sh PLATFORM_ROOTFS_FILES}" && pwd)
SH=${BUSYBOX:-/bin/busybox}
[ -x "$SH" ] || { echo "SKIP: needs $SH (the shell a router has)"; exit 77; }
T=$(mktemp -d /tmp/uci-table.XXXXXX) || exit 1
trap 'rm -rf "$T"' EXIT
# The router's tools: busybox's applets only (its awk, its mv ...).
mkdir -p "$T/applets"
"$SH" --install -s "$T/applets" 2>/dev/null ||
	for a in awk cat cp cut mkdir mv printf rm sed sort tr; do ln -s "$SH" "$T/applets/$a"; done
fails=0 checks=0

# The config of the table, tabs and quotes as in a real file.
DEMO="config daemon 'main'
	option enabled '1'
	option ifname ''
	option button 'wps'
	list peers 'a'
	list peers 'b c'

config iface
	option ssid 'Home 5G'
	option key \"it's\"
"

# fresh: a new router-like root with only demo and no staged changes.
fresh() {
	rm -rf "$T/root"
	mkdir -p "$T/root/etc/config" "$T/root/usr/share" "$T/root/bin" "$T/root/tmp"
	cp -a "$FILES/usr/share/sim" "$T/root/usr/share/"
	cp "$FILES/sbin/uci" "$T/root/bin/uci"
	chmod 755 "$T/root/bin/uci"
	printf '%s' "$DEMO" >"$T/root/etc/config/demo"
}

# uci ARG...: the stand-in as a router's shell runs it; output in $T/out
# (standard output and error in the order written), status in RC.
uci() {
	SIM_ROOT=$T/root PATH=$T/root/bin:$T/applets "$SH" sh "$T/root/bin/uci" "$@" >"$T/out" 2>&1
	RC=$?
}

# expect WHAT WANT_RC WANT_OUTPUT: the last run answered exactly so.
expect() {
	checks=$((checks + 1))
	printf '%s' "$3" >"$T/want"
	if [ "$RC" = "$2" ] && cmp -s "$T/want" "$T/out"; then
		echo "ok   $1"
	else
		fails=$((fails + 1))
		echo "FAIL $1: exit $RC (want $2)"
		printf '   want: %q\n   got:  %q\n' "$3" "$(cat "$T/out"; echo .)"
	fi
}

SHOW_MAIN="demo.main=daemon
demo.main.enabled='1'
demo.main.button='wps'
demo.main.peers='a' 'b c'
"
SHOW_IFACE="demo.@iface[0]=iface
demo.@iface[0].ssid='Home 5G'
demo.@iface[0].key='it'\\''s'
"
EXPORT_HEAD="package demo

config daemon 'main'
	option enabled '1'
	option button 'wps'
	list peers 'a'
	list peers 'b c'
"
EXPORT_TAIL="	option ssid 'Home 5G'
	option key 'it'\\''s'

"
NF="uci: Entry not found
"

# The table: each row is the exit status, the whole output (line ends as
# written) and the arguments, on a fresh copy of demo.
row() { # row RC OUTPUT ARG...
	local rc=$1 out=$2
	shift 2
	fresh
	uci "$@"
	expect "uci $*" "$rc" "$out"
}
row 0 "$SHOW_MAIN$SHOW_IFACE" show demo
row 0 "$SHOW_MAIN" show demo.main
row 1 "$NF" show demo.main.ifname
row 0 "1
" get demo.main.enabled
row 1 "$NF" get demo.main.ifname
row 1 "" -q get demo.main.ifname
row 0 "daemon
" get demo.main
row 0 "a 'b c'
" get demo.main.peers
row 0 "Home 5G
" get 'demo.@iface[0].ssid'
row 0 "it's
" get 'demo.@iface[0].key'
row 0 "demo.cfg02a57d=iface
demo.cfg02a57d.ssid='Home 5G'
demo.cfg02a57d.key='it'\\''s'
" show 'demo.@iface[0]'
row 1 "$NF" get demo.nosuch.x
row 1 "$NF" get nosuch.main.x
row 1 "" -q get nosuch.main.x
row 1 "uci: Parse error
" set demo.main.bad-opt=1
row 0 "" set demo.main.debug=1
row 0 "" set 'demo.main.button=wps  two'
row 0 "" set demo.main.ifname=
row 0 "" delete demo.main.button
row 1 "$NF" delete demo.main.nosuch
row 0 "" add_list demo.main.peers=d
row 0 "" del_list demo.main.peers=a
row 0 "$EXPORT_HEAD
config iface
$EXPORT_TAIL" export demo
row 0 "" changes demo
row 0 "" commit demo
row 0 "$EXPORT_HEAD
config iface 'cfg02a57d'
$EXPORT_TAIL" -S -n export demo

# The usage text, with 255, for a command without its argument and for an
# unknown command alike.
fresh
uci get
cp "$T/out" "$T/usage"
usage=$(cat "$T/out")
checks=$((checks + 1))
if [ "$RC" = 255 ] && [ "${usage%%$'\n'*}" = "Usage: uci [<options>] <command> [<arguments>]" ] &&
	grep -q '^	export ' "$T/out" && grep -q '^	-S ' "$T/out"; then
	echo "ok   uci get: the usage text, 255"
else
	fails=$((fails + 1))
	echo "FAIL uci get: exit $RC, output: $usage"
fi
for args in "bogus demo" "-z get demo.main.enabled" "get a b"; do
	# shellcheck disable=SC2086 # the words of the case
	uci $args
	checks=$((checks + 1))
	if [ "$RC" = 255 ] && cmp -s "$T/usage" "$T/out"; then
		echo "ok   uci $args: the same usage text, 255"
	else
		fails=$((fails + 1))
		echo "FAIL uci $args: exit $RC, output: $(cat "$T/out")"
	fi
done

# Staged changes: get, show and changes see them, the file does not until
# commit, which writes uci's own format (the comment is gone, the empty
# value deleted the option).
fresh
printf '# a comment\n%s' "$DEMO" >"$T/root/etc/config/demo"
cp "$T/root/etc/config/demo" "$T/before"
uci set demo.main.debug=1
uci set demo.main.button=
uci add_list demo.main.peers=d
uci del_list demo.main.peers=a
uci delete 'demo.@iface[0].key'
uci changes demo
expect "changes lists what is staged, as uci prints it" 0 "demo.main.debug='1'
demo.main.button=''
demo.main.peers+='d'
demo.main.peers-='a'
-demo.cfg02a57d.key
"
uci changes
expect "changes of every package" 0 "demo.main.debug='1'
demo.main.button=''
demo.main.peers+='d'
demo.main.peers-='a'
-demo.cfg02a57d.key
"
uci get demo.main.debug
expect "get sees a staged set" 0 "1
"
uci get demo.main.button
expect "get: a value set empty is gone" 1 "$NF"
uci show demo
expect "show sees every staged change" 0 "demo.main=daemon
demo.main.enabled='1'
demo.main.peers='b c' 'd'
demo.main.debug='1'
demo.@iface[0]=iface
demo.@iface[0].ssid='Home 5G'
"
checks=$((checks + 1))
if cmp -s "$T/before" "$T/root/etc/config/demo" && [ -s "$T/root/tmp/.uci/demo" ]; then
	echo "ok   the file is untouched before commit; the change file is in /tmp/.uci"
else
	fails=$((fails + 1))
	echo "FAIL staged changes reached the file, or no change file in /tmp/.uci"
fi
uci commit demo
expect "commit" 0 ""
checks=$((checks + 1))
printf "\nconfig daemon 'main'\n\toption enabled '1'\n\tlist peers 'b c'\n\tlist peers 'd'\n\toption debug '1'\n\nconfig iface\n\toption ssid 'Home 5G'\n\n" >"$T/want"
if cmp -s "$T/want" "$T/root/etc/config/demo" && [ ! -e "$T/root/tmp/.uci/demo" ]; then
	echo "ok   commit writes the file in uci's format and drops the changes"
else
	fails=$((fails + 1))
	echo "FAIL commit wrote:"
	cat -A "$T/root/etc/config/demo" | sed 's/^/   /'
fi
uci changes demo
expect "nothing staged after commit" 0 ""

# The save path: -t keeps the changes elsewhere; the default one sees none.
fresh
uci -t /tmp/elsewhere set demo.main.debug=1
SAVED=$T/root/tmp/elsewhere
mkdir -p "$SAVED"
uci -t "$SAVED" set demo.main.debug=2
uci -t "$SAVED" get demo.main.debug
expect "-t: get reads that save path" 0 "2
"
uci get demo.main.debug
expect "the default save path has none of it" 1 "$NF"
uci -q -t "$SAVED" commit demo
uci get demo.main.debug
expect "commit from -t writes the file" 0 "2
"

# Names: a '-' in a section or option name is uci's parse error, wherever
# it is; an option given without a section is invalid.
fresh
for key in demo.ma-in.x demo.main.a-b 'demo.main.x y'; do
	uci get "$key"
	expect "get $key" 1 "uci: Parse error
"
done
uci set demo.main=
expect "set of a section type that is empty" 1 "uci: Parse error
"
uci set demo.new=thing
uci set demo.new.x=1
uci show demo.new
expect "set P.S=TYPE makes a named section" 0 "demo.new=thing
demo.new.x='1'
"
uci set demo.none.x=1
expect "set in a section that does not exist" 1 "$NF"
uci set nosuch.main.x=1
expect "set in a package that does not exist" 1 "$NF"
uci show 'demo.@iface[0].ssid'
expect "an option of a section given as @type[i]: the generated name" 0 "demo.cfg02a57d.ssid='Home 5G'
"
uci set "demo.main.button=it's 'quoted'"
uci add_list "demo.main.peers=x'y"
uci get demo.main.button
expect "a staged value with quotes reads back whole" 0 "it's 'quoted'
"
uci show demo.main.peers
expect "and a staged list item with one" 0 "demo.main.peers='a' 'b c' 'x'\\''y'
"
uci -X show 'demo.@iface[-1]'
expect "@type[-1] is the last of its type" 0 "demo.cfg02a57d=iface
demo.cfg02a57d.ssid='Home 5G'
demo.cfg02a57d.key='it'\\''s'
"

# The message starts with the name the program was called by.
fresh
cp "$T/root/bin/uci" "$T/root/bin/uci-other"
SIM_ROOT=$T/root PATH=$T/applets "$SH" sh "$T/root/bin/uci-other" get demo.main.ifname >"$T/out" 2>&1
RC=$?
expect "messages carry the name as called" 1 "uci-other: Entry not found
"

# A file that does not parse is refused in strict mode; -S reads past it.
fresh
printf "config daemon 'main'\n\toption enabled '1'\nbogus line\n" >"$T/root/etc/config/demo"
uci get demo.main.enabled
expect "strict: a broken file is a parse error" 1 "uci: Parse error (in demo)
"
uci -S get demo.main.enabled
expect "-S: the rest of the file still reads" 0 "1
"

echo "uci_table: $checks checks, $fails failed"
[ "$fails" -eq 0 ]
