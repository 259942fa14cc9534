# shellcheck shell=dash
# What rc.common asks of the procd stand-in (korvex-procd-sim), read from
# the state it keeps, run by /bin/sh:
#   running SERVICE  exit 0 when an instance of SERVICE runs
#   status SERVICE   "running", "not running", "active with no instances"
#                    or "inactive"
# The file "service" is there while procd has the service; each instance's
# state is in /var/run/procd-sim/SERVICE/inst/NAME/: command and params
# while it is described, pid, and status once it has exited.
base="${SIM_ROOT:-}/var/run/procd-sim/$2"

# alive DIR: the instance of DIR runs.
alive() {
	[ -f "$1/command" ] && [ -f "$1/pid" ] && [ ! -f "$1/status" ] && kill -0 "$(cat "$1/pid")" 2>/dev/null
}

case "$1" in
status)
	[ -f "$base/service" ] || { echo inactive; exit 3; }
	for d in "$base"/inst/*; do
		[ -d "$d" ] && alive "$d" && { echo running; exit 0; }
	done
	for d in "$base"/inst/*; do
		[ -d "$d" ] && [ -f "$d/command" ] && { echo "not running"; exit 5; }
	done
	echo "active with no instances"
	;;
running)
	[ -f "$base/service" ] || exit 1
	for d in "$base"/inst/*; do
		[ -d "$d" ] && alive "$d" && exit 0
	done
	exit 1
	;;
*)
	echo "usage: procd-run.sh running|status SERVICE" >&2
	exit 2
	;;
esac
