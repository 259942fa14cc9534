# shellcheck shell=dash
# Stand-in for OpenWrt's /lib/functions.sh: only the configuration readers
# the package's scripts use. config_load reads a package through the uci
# stand-in's `show` (values come quoted for the shell); config_get and
# config_get_bool read what it loaded.

# config_load PACKAGE: forgets what was loaded before; a package that does not
# exist loads nothing and fails, so every option reads as its default.
config_load() {
	local line key val sec opt pkg=$1
	unset CONFIG_SECTIONS
	for key in $(set | sed -n 's/^\(CONFIG_[A-Za-z0-9_]*\)=.*/\1/p'); do
		unset "$key"
	done
	CONFIG_SECTIONS=""
	# `uci show` prints P.S=TYPE and P.S.O='value' (quotes as the shell's).
	local out
	out=$(uci -q show "$pkg") || return 1
	while IFS= read -r line; do
		key=${line%%=*}
		val=${line#*=}
		key=${key#"$pkg".}
		case "$key" in
		*.*)
			sec=${key%%.*}
			opt=${key#*.}
			;;
		*)
			sec=$key
			opt=TYPE
			;;
		esac
		# Only names UCI itself allows become variables (anonymous sections,
		# shown as @type[N], are not loaded).
		case "$sec$opt" in *[!A-Za-z0-9_]*) continue ;; esac
		if [ "$opt" = TYPE ]; then
			CONFIG_SECTIONS="$CONFIG_SECTIONS $sec"
			eval "CONFIG_${sec}_TYPE=\$val"
			continue
		fi
		# The value is one or more quoted words (a list); taken apart as
		# words only, never run.
		eval "set -- $val"
		val=$*
		eval "CONFIG_${sec}_${opt}=\$val"
	done <<EOT
$out
EOT
	return 0
}

# config_get VAR SECTION OPTION [DEFAULT]
config_get() {
	case "$2$3" in *[!A-Za-z0-9_]*) eval "$1=\${4:-}"; return 0 ;; esac
	eval "$1=\${CONFIG_$2_$3:-\${4:-}}"
}

# config_get_bool VAR SECTION OPTION [DEFAULT]: 1 or 0 for UCI's boolean
# words; DEFAULT for anything else or nothing.
config_get_bool() {
	local _v
	config_get _v "$2" "$3" "${4:-}"
	case "$_v" in
	1 | on | true | yes | enabled) _v=1 ;;
	0 | off | false | no | disabled) _v=0 ;;
	*) _v=${4:-} ;;
	esac
	eval "$1=\$_v"
}
