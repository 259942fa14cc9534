#!/bin/sh
# korvex-sim-stand-in: run by the stand-in /usr/bin/lua as a shell script.
# Stand-in for the mesh-info script; it keeps nothing. The lua stand-in has
# already logged the whole command line, so only a direct run logs here.
. "${SIM_ROOT:-}/usr/share/sim/common.sh"
[ -n "${SIM_VIA_LUA:-}" ] || sim_log "$0" "$@"
sim_hang pelomar "${1:-}"
exit 0
