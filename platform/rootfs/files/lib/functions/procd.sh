# shellcheck shell=dash
# Stand-in for OpenWrt's /lib/functions/procd.sh: what an init script's
# start_service and service_triggers call. The description is written under
# /var/run/procd-sim/SERVICE/new/ (the instances' names in "instances", each
# instance's command and params in a directory of its own, the watched
# packages in "triggers"); procd_close_service hands it to the procd
# stand-in on the bus (`service set`), which, as procd does, restarts an
# instance only when its description changed.

_procd_dir() { echo "${SIM_ROOT:-}/var/run/procd-sim/$PROCD_SERVICE"; }

# procd_open_service NAME: a fresh description of the service NAME.
procd_open_service() {
	PROCD_SERVICE=$1
	_PROCD_N=0
	rm -rf "$(_procd_dir)/new"
	mkdir -p "$(_procd_dir)/new"
	: >"$(_procd_dir)/new/instances"
}

procd_open_instance() {
	_PROCD_N=$((_PROCD_N + 1))
	_PROCD_INST=$(_procd_dir)/new/${1:-instance$_PROCD_N}
	mkdir -p "$_PROCD_INST" || return 1
	echo "${_PROCD_INST##*/}" >>"$(_procd_dir)/new/instances"
	: >"$_PROCD_INST/command"
	: >"$_PROCD_INST/params"
}

# procd_set_param NAME VALUE...: command keeps one word per line; file keeps
# each file's checksum, so a changed file (a comment is enough) changes the
# description; env keeps each VAR=VALUE, handed to the instance at start.
procd_set_param() {
	local p=$1
	shift
	case "$p" in
	command)
		: >"$_PROCD_INST/command"
		procd_append_param command "$@"
		;;
	file)
		local f
		for f in "$@"; do
			local sum=missing
			[ -f "${SIM_ROOT:-}$f" ] && sum=$(md5sum <"${SIM_ROOT:-}$f" | cut -d' ' -f1)
			printf 'file %s %s\n' "$f" "$sum" >>"$_PROCD_INST/params"
		done
		;;
	env)
		local kv
		for kv in "$@"; do
			printf 'env %s\n' "$kv" >>"$_PROCD_INST/params"
		done
		;;
	*) printf '%s %s\n' "$p" "$*" >>"$_PROCD_INST/params" ;;
	esac
}

procd_append_param() {
	local p=$1 w
	shift
	case "$p" in
	command)
		for w in "$@"; do
			printf '%s\n' "$w" >>"$_PROCD_INST/command"
		done
		;;
	*) printf '%s %s\n' "$p" "$*" >>"$_PROCD_INST/params" ;;
	esac
}

procd_close_instance() { _PROCD_INST=""; }

# procd_add_reload_trigger PACKAGE...: a change of PACKAGE seen by
# reload_config runs `/etc/init.d/SERVICE reload`.
procd_add_reload_trigger() {
	local p
	for p in "$@"; do
		echo "$p" >>"$(_procd_dir)/new/triggers"
	done
}

procd_close_service() {
	ubus call service set "{\"name\":\"$PROCD_SERVICE\"}"
}

# procd_kill SERVICE: asks procd to stop every instance of SERVICE; returns
# before they have ended, as procd's does.
procd_kill() {
	ubus call service delete "{\"name\":\"$1\"}" >/dev/null 2>&1
	return 0
}
