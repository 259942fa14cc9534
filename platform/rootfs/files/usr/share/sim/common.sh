# Shared by the platform stand-ins: the call log and the answer files.
# SIM_ROOT (default empty) prefixes every path, so a stand-in can also run
# on a development host against a directory laid out like a router.

SIM_CALLS="${SIM_ROOT:-}/var/log/platform-calls"
# shellcheck disable=SC2034 # used by the tools that source this file
SIM_ETC="${SIM_ROOT:-}/etc/sim"

# sim_json ARG...: one JSON array of strings.
sim_json() {
	awk 'BEGIN {
		for (i = 1; i < 32; i++) ctl[sprintf("%c", i)] = sprintf("\\u%04x", i)
		ctl["\n"] = "\\n"; ctl["\t"] = "\\t"; ctl["\r"] = "\\r"
		ctl["\b"] = "\\b"; ctl["\f"] = "\\f"
		line = "["
		for (i = 1; i < ARGC; i++) {
			s = ARGV[i]; out = ""
			n = length(s)
			for (j = 1; j <= n; j++) {
				c = substr(s, j, 1)
				if (c == "\\") out = out "\\\\"
				else if (c == "\"") out = out "\\\""
				else if (c in ctl) out = out ctl[c]
				else out = out c
			}
			line = line (i > 1 ? "," : "") "\"" out "\""
		}
		print line "]"
		exit 0
	}' "$@"
}

# sim_log NAME ARG...: appends the invocation to the platform-call log.
# One printf of one line keeps concurrent appends whole. The time of the call
# and the line's length go to a companion file (LOG.ts), so the log's own
# lines keep their format; a shell without EPOCHREALTIME writes none.
sim_log() {
	_sim_line=$(sim_json "$@")
	mkdir -p "${SIM_CALLS%/*}" 2>/dev/null
	printf '%s\n' "$_sim_line" >>"$SIM_CALLS"
	[ -n "${EPOCHREALTIME:-}" ] && printf '%s %s\n' "$EPOCHREALTIME" "${#_sim_line}" >>"$SIM_CALLS.ts"
	return 0
}

# sim_safe WORD: true when WORD can name an answer file (no path parts).
sim_safe() {
	case "$1" in
	"" | . | .. | */*) return 1 ;;
	esac
	return 0
}

# sim_hold TOOL SUB: a tool held until released. When /etc/sim/TOOL/SUB.hold
# is a fifo, the tool opens it for reading, which blocks until someone opens
# it for writing (`: >SUB.hold` releases one call).
sim_hold() {
	sim_safe "$2" || return 0
	[ -p "$SIM_ETC/$1/$2.hold" ] || return 0
	: <"$SIM_ETC/$1/$2.hold"
}

# sim_hang TOOL SUB: a tool that hangs. Held while SUB.hold says so (above),
# then sleeps the seconds written in /etc/sim/TOOL/SUB.sleep, when that file
# exists, before the tool goes on.
sim_hang() {
	sim_safe "$2" || return 0
	sim_hold "$1" "$2"
	[ -f "$SIM_ETC/$1/$2.sleep" ] || return 0
	_sim_s=$(tr -dc '0-9.' <"$SIM_ETC/$1/$2.sleep")
	[ -n "$_sim_s" ] || return 0
	sleep "$_sim_s"
}

# sim_answer FILE DEFAULT: prints the answer file as it stands, else DEFAULT
# (printf format, so "36\n" gives a line).
sim_answer() {
	if [ -f "$1" ]; then
		cat "$1"
	else
		printf "$2"
	fi
}

# sim_exit_status FILE: the number in FILE, 0 when there is none.
sim_exit_status() {
	_sim_st=0
	if [ -f "$1" ]; then
		_sim_st=$(tr -dc '0-9' <"$1")
		[ -n "$_sim_st" ] || _sim_st=1
	fi
	return $((_sim_st & 255))
}
