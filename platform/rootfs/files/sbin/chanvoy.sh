#!/bin/sh
# Stand-in for the channel script: answers get_chan_5g from
# /etc/sim/chanvoy/get_chan_5g (default 36).
. "${SIM_ROOT:-}/usr/share/sim/common.sh"
sim_log "$0" "$@"
sim_hang chanvoy "${1:-}"

case "$1" in
get_chan_5g) sim_answer "$SIM_ETC/chanvoy/get_chan_5g" '36\n' ;;
esac
exit 0
