#!/usr/bin/env bash
# The init script's decisions, in a plain shell with the stand-ins of
# /lib/functions.sh, procd.sh and uci: for each netmode and configuration,
# the command line it hands procd, or its refusal and log line. Needs no
# router and no root.
. "$(dirname "$0")/../sim/lib.sh"

TOP=$(cd "$(dirname "$0")/../.." && pwd)
FILES=$TOP/platform/rootfs/files
INIT=$TOP/openwrt/files/korvex-discovery.init
SH=${BUSYBOX:-/bin/busybox}
[ -x "$SH" ] || skip "needs $SH (the shell a router has)"
T=$(mktemp -d /tmp/service-decisions.XXXXXX) || exit 1
trap 'rm -rf "$T"; cleanup' EXIT
mkdir -p "$T/bin"
cp "$FILES/sbin/uci" "$T/bin/uci"
chmod 755 "$T/bin/uci"
# logger as the router's syslog shows its line; a function, so that no
# applet of the shell reaches the host's syslog.
LOGGER='logger() { [ "$1" = -t ] && t=$2 && shift 2; [ "$1" = -p ] && p=$2 && shift 2; echo "$p $t: $*" >>"$SIM_ROOT/log"; }'


# decide NETMODE CONFIG: lays a root with that netmode ("-" for none) and
# that /etc/config/korvex-discovery ("-" for no file), runs start_service.
# RESULT: the instance's command line, or "none"; LOGGED: the log lines.
decide() {
	local r=$T/root
	rm -rf "$r"
	mkdir -p "$r/etc/config" "$r/var/run" "$r/usr/share"
	cp -a "$FILES/usr/share/sim" "$r/usr/share/"
	if [ "$1" = - ]; then
		printf "config common 'common'\n\toption INITTED 'YES'\n" >"$r/etc/config/quorvane"
	else
		printf "config common 'common'\n\toption NETMODE '%s'\n" "$1" >"$r/etc/config/quorvane"
	fi
	printf "config misc 'wireless'\n\toption ifname_5G 'wl5'\n" >"$r/etc/config/misc"
	[ "$2" = - ] || printf '%b' "$2" >"$r/etc/config/korvex-discovery"
	SIM_ROOT=$r PATH=$T/bin:/usr/bin:/bin "$SH" sh -c "$LOGGER"'
		. "$1/lib/functions.sh"
		. "$1/lib/functions/procd.sh"
		. "$2"
		procd_open_service korvex-discovery
		start_service
		echo "$?" >"$SIM_ROOT/rc"
		service_triggers' sh "$FILES" "$INIT"
	local c=$r/var/run/procd-sim/korvex-discovery/new/instance1/command
	if [ -f "$c" ]; then RESULT=$(tr '\n' ' ' <"$c"); RESULT=${RESULT% }; else RESULT=none; fi
	LOGGED=$(cat "$r/log" 2>/dev/null)
	RC=$(cat "$r/rc" 2>/dev/null)
}

D=/usr/sbin/korvex-discovery
C="config daemon 'main'\n"
DEFAULT=$(cat "$TOP/openwrt/files/korvex-discovery.config")
NO_LOG=""

# netmode | config | command line | exit status | log line
while IFS='|' read -r netmode conf want rc log; do
	[ -n "$netmode" ] || continue
	label="$netmode|$conf"
	case "$conf" in
	default) conf=$DEFAULT ;;
	-) ;;
	*) conf="$C$conf" ;;
	esac
	decide "$netmode" "$conf"
	check_eq "[$label] command" "$want" "$RESULT"
	check_eq "[$label] status" "$rc" "$RC"
	check_eq "[$label] log" "$log" "$LOGGED"
done <<EOF_TABLE
whc_cap|default|$D -m whc_cap -v 4 -i wl5|0|$NO_LOG
whc_re|default|$D -m whc_re -v 4 -i wl5|0|$NO_LOG
lanapmode|default|$D -m lanapmode -v 4 -i wl5|0|$NO_LOG
-|default|none|1|daemon.err korvex-discovery: quorvane.common.NETMODE is not set, not starting
WHC_CAP|default|none|1|daemon.err korvex-discovery: unknown netmode 'WHC_CAP' in quorvane.common.NETMODE, not starting
whc_cap2|default|none|1|daemon.err korvex-discovery: unknown netmode 'whc_cap2' in quorvane.common.NETMODE, not starting
whc_re|-|$D -m whc_re -v 4 -i wl5|0|$NO_LOG
whc_re|\toption enabled '0'\n|none|0|$NO_LOG
-|\toption enabled '0'\n|none|0|$NO_LOG
whc_cap|\toption enabled '1'\n\toption mesh_ver '3'\n|$D -m whc_cap -v 3 -i wl5|0|$NO_LOG
whc_cap|\toption enabled 'yes'\n\toption debug '1'\n|$D -m whc_cap -v 4 -i wl5 -d|0|$NO_LOG
whc_cap|\toption debug 'on'\n\toption ifname 'wl9'\n|$D -m whc_cap -v 4 -i wl9 -d|0|$NO_LOG
whc_cap|\toption debug 'maybe'\n|$D -m whc_cap -v 4 -i wl5|0|$NO_LOG
whc_cap|\toption mesh_ver '4x'\n|none|1|daemon.err korvex-discovery: mesh_ver '4x' in korvex-discovery.main is not a number, not starting
whc_cap|\toption ifname 'wl 0; reboot'\n|$D -m whc_cap -v 4 -i wl 0; reboot|0|$NO_LOG
whc_cap|\toption ifname '\$(touch /tmp/x)'\n|$D -m whc_cap -v 4 -i \$(touch /tmp/x)|0|$NO_LOG
whc_cap|\tlist ifname 'wl1'\n\tlist ifname 'wl2; id'\n|$D -m whc_cap -v 4 -i wl1 wl2; id|0|$NO_LOG
EOF_TABLE

# The interface falls back to wl0 when the platform names none.
decide whc_re "${C}\toption ifname ''\n"
rm -f "$T/root/etc/config/misc"
SIM_ROOT=$T/root PATH=$T/bin:/usr/bin:/bin "$SH" sh -c "$LOGGER"'; . "$1/lib/functions.sh"; . "$1/lib/functions/procd.sh"; . "$2"
	procd_open_service korvex-discovery; start_service' sh "$FILES" "$INIT"
check_eq "no ifname anywhere: wl0" "$D -m whc_re -v 4 -i wl0" \
	"$(tr '\n' ' ' <"$T/root/var/run/procd-sim/korvex-discovery/new/instance1/command" | sed 's/ $//')"

# The description procd gets besides the command: respawn, the digest of the
# package's options (so a changed option restarts), output, and the reload
# triggers. No `file` parameter: procd would restart the daemon for a
# comment-only edit at the next reload of any package.
decide whc_cap "$DEFAULT"
P=$T/root/var/run/procd-sim/korvex-discovery/new
check_match "respawn kept" '^respawn 3600 5 5$' "$(grep '^respawn' "$P/instance1/params")"
check_eq "no file parameter" "" "$(grep '^file' "$P/instance1/params")"
digest() { grep '^env KORVEX_CONFIG=' "$T/root/var/run/procd-sim/korvex-discovery/new/instance1/params"; }
d_default=$(digest)
check_match "the options' digest in the description" '^env KORVEX_CONFIG=[0-9a-f]{32}$' "$d_default"
# The same options written otherwise (comments gone, other quotes, blank
# lines): the same digest, so a reload restarts nothing.
decide whc_cap "$(printf '%s\n' "$DEFAULT" | grep -v '^[[:space:]]*#' | sed "s/'/\"/g")\n\n# new comment\n"
check_eq "comments and quoting leave the digest alone" "$d_default" "$(digest)"
decide whc_cap "$DEFAULT\n\toption cmd_timeout '30'\n"
d_tunable=$(digest)
check "a tunable changes the digest" test -n "$d_tunable" -a "$d_tunable" != "$d_default"
check_eq "reload triggers: own config and the netmode's package" "korvex-discovery quorvane" "$(tr '\n' ' ' <"$P/triggers" | sed 's/ $//')"

# config_get on a value with quotes and blanks comes back as written.
decide whc_cap "${C}\toption ifname 'it'\\\\''s'\n"
check_eq "quoted value read whole" "$D -m whc_cap -v 4 -i it's" "$RESULT"
finish
