#!/bin/sh
# Stand-in for the service-notification script: only records its call.
. "${SIM_ROOT:-}/usr/share/sim/common.sh"
sim_log "$0" "$@"
sim_hang sevrant "${1:-}"
exit 0
