# shellcheck shell=dash
# The simulation's service runner behind the procd stand-in
# (/lib/functions/procd.sh), run by /bin/sh:
#   apply SERVICE    start what /var/run/procd-sim/SERVICE/new describes:
#                    an instance whose description changed (or that is not
#                    running) is restarted, one no longer described stopped
#   kill SERVICE     stop every instance of SERVICE
#   running SERVICE  exit 0 when an instance of SERVICE runs
#   status SERVICE   "running", "active with no instances" or "inactive"
# A service exists (file "service") from its first description until it is
# stopped. Each instance's state is in /var/run/procd-sim/SERVICE/inst/NAME/: command
# and params (its description), pid, and status once it has exited. Its
# output goes to /var/log/daemon.out. Respawn is recorded, not acted on: a
# test sees a crash as a crash.
base="${SIM_ROOT:-}/var/run/procd-sim/$2"

# alive DIR: the instance of DIR runs.
alive() {
	[ -f "$1/pid" ] && [ ! -f "$1/status" ] && kill -0 "$(cat "$1/pid")" 2>/dev/null
}

# stop_inst DIR: SIGTERM, SIGKILL after 5 s as procd does, then waits for the
# runner to record the status.
stop_inst() {
	alive "$1" || return 0
	pid=$(cat "$1/pid")
	kill -TERM "$pid" 2>/dev/null
	i=0
	while [ ! -f "$1/status" ]; do
		i=$((i + 1))
		[ $i -eq 100 ] && kill -KILL "$pid" 2>/dev/null
		[ $i -le 300 ] || { echo "procd-sim: instance $1 does not end" >&2; return 1; }
		sleep 0.05
	done
}

# start_inst DIR: runs the command of DIR in the background under a shell
# that records its exit status.
start_inst() {
	rm -f "$1/pid" "$1/status"
	[ -s "$1/command" ] || return 0
	logger -t procd -p daemon.info "Instance $2::${1##*/} started"
	dir=$1
	(
		cd /
		set --
		while IFS= read -r w; do set -- "$@" "$w"; done <"$dir/command"
		while IFS= read -r w; do
			case "$w" in "env "*=*) export "${w#env }" ;; esac
		done <"$dir/params"
		"$@" </dev/null >>/var/log/daemon.out 2>&1 &
		echo $! >"$dir/pid.new"
		mv "$dir/pid.new" "$dir/pid"
		wait $!
		echo $? >"$dir/status.new"
		mv "$dir/status.new" "$dir/status"
	) </dev/null >/dev/null 2>&1 &
	# Back once the pid is known, so a caller can follow the instance.
	i=0
	while [ ! -f "$1/pid" ] && [ $i -lt 200 ]; do
		i=$((i + 1))
		sleep 0.01
	done
}

case "$1" in
apply)
	mkdir -p "$base/inst" "$base/new"
	for d in "$base"/inst/*; do
		[ -d "$d" ] || continue
		[ -d "$base/new/${d##*/}" ] || { stop_inst "$d"; rm -f "$d/command" "$d/params"; }
	done
	for n in "$base"/new/*; do
		[ -d "$n" ] || continue
		d=$base/inst/${n##*/}
		mkdir -p "$d"
		if alive "$d" && cmp -s "$n/command" "$d/command" && cmp -s "$n/params" "$d/params"; then
			continue
		fi
		stop_inst "$d"
		cp "$n/command" "$n/params" "$d/"
		start_inst "$d" "$2"
	done
	if [ -f "$base/new/triggers" ]; then
		mv "$base/new/triggers" "$base/triggers"
	else
		rm -f "$base/triggers"
	fi
	rm -rf "$base/new"
	: >"$base/service"
	;;
kill)
	for d in "$base"/inst/*; do
		[ -d "$d" ] && stop_inst "$d"
	done
	rm -f "$base/triggers" "$base/service"
	;;
status)
	[ -f "$base/service" ] || { echo inactive; exit 3; }
	for d in "$base"/inst/*; do
		[ -d "$d" ] && [ -f "$d/command" ] || continue
		alive "$d" && { echo running; exit 0; }
	done
	for d in "$base"/inst/*; do
		[ -d "$d" ] && [ -f "$d/command" ] && { echo "not running"; exit 5; }
	done
	echo "active with no instances"
	;;
running)
	for d in "$base"/inst/*; do
		[ -d "$d" ] && alive "$d" && exit 0
	done
	exit 1
	;;
*)
	echo "usage: procd-run.sh apply|kill|running|status SERVICE" >&2
	exit 2
	;;
esac
