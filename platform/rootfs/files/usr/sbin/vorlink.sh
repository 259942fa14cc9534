#!/bin/sh
# Stand-in for the platform's mesh script: records the call, sleeps the
# seconds in /etc/sim/vorlink/SUB.sleep (if any) and exits with the status in
# /etc/sim/vorlink/SUB.exit (0 without one).
. "${SIM_ROOT:-}/usr/share/sim/common.sh"
sim_log "$0" "$@"
sim_hang vorlink "${1:-}"

sub=$1
st=0
if sim_safe "$sub"; then
	sim_exit_status "$SIM_ETC/vorlink/$sub.exit"
	st=$?
fi
case "$sub" in
re_init | re_init_bsd)
	# A real RE counts as initialised once it has applied the settings. The
	# change is committed at once, from a save path of its own, so that it
	# needs no room in /tmp (uci stages changes there).
	if [ "$st" -eq 0 ]; then
		uci -t /var/run/vorlink-uci set quorvane.common.INITTED=YES &&
			uci -t /var/run/vorlink-uci commit quorvane
	fi
	;;
esac
exit "$st"
