#!/usr/bin/env bash
# The procd stand-in as strict as procd, with a small service of the test's
# own ("toy", its settings in /etc/toy.env): enable/disable and their START
# and STOP links, /sbin/service, a stop that returns before the instance has
# ended, term_timeout then SIGKILL, a restart that waits for the old
# instance, respawn and its give-up, and reload_config's delayed reload that
# ignores packages added or removed since its last snapshot.
. "$(dirname "$0")/lib.sh"
require_routersim

up r --no-daemon
ROOT=$("$RS" root r)
in_r() { "$RS" exec r -- "$@"; }

cat >"$ROOT/etc/init.d/toy" <<'EOF'
#!/bin/sh /etc/rc.common
START=60
STOP=20
USE_PROCD=1
start_service() {
	. /etc/toy.env
	[ -n "$TOY_CMD" ] || return 1
	procd_open_instance
	procd_set_param command /bin/sh -c "$TOY_CMD"
	[ -n "$TOY_RESPAWN" ] && procd_set_param respawn $TOY_RESPAWN
	[ -n "$TOY_TERM" ] && procd_set_param term_timeout "$TOY_TERM"
	procd_set_param env "TOY_X=$(uci -q get toy.main.x)"
	procd_close_instance
}
service_triggers() { procd_add_reload_trigger toy toy2; }
EOF
chmod 755 "$ROOT/etc/init.d/toy"
printf "config toy 'main'\n\toption x '1'\n" >"$ROOT/etc/config/toy"
# toy_env CMD [RESPAWN] [TERM_TIMEOUT]: the toy's next description.
toy_env() {
	printf 'TOY_CMD=%s\nTOY_RESPAWN=%s\nTOY_TERM=%s\n' "'$1'" "'${2:-}'" "'${3:-}'" >"$ROOT/etc/toy.env"
}
PLAIN='exec sleep 1000'
DEAF='trap "" TERM; exec sleep 1000' # ignores SIGTERM

# toy EXPR: EXPR over procd's list of the toy (r), its instance as i.
toy() {
	REPLY=$(in_r ubus call service list '{"name":"toy"}' 2>&1)
	printf '%s' "$REPLY" | python3 -c '
import json, sys
r = json.load(sys.stdin)
i = r.get("toy", {}).get("instances", {}).get("instance1", {})
print(eval(sys.argv[1]))' "$1"
}
toy_pid() { toy 'i.get("pid", "")'; }
pid_other_than() { P=$(toy_pid); [ -n "$P" ] && [ "$P" != "$1" ]; }
# new_pid OLD: waits for a running toy instance with a pid other than OLD
# and prints it.
new_pid() {
	wait_until 20 pid_other_than "$1" || return 1
	echo "$P"
}
toy_gone() { [ "$(toy 'r')" = "{}" ]; }
started() { grep -c "daemon\.info procd: Started instance toy::instance1\[" "$ROOT/var/log/messages"; }

# enable and disable: the START and the STOP link, for the toy and the package.
for row in "toy S60 K20" "korvex-discovery S95 K10"; do
	read -r svc s k <<<"$row"
	in_r "/etc/init.d/$svc" enable
	check "$svc enable: /etc/rc.d/$s$svc and $k$svc" test -L "$ROOT/etc/rc.d/$s$svc" -a -L "$ROOT/etc/rc.d/$k$svc"
	check "$svc enabled: 0" in_r "/etc/init.d/$svc" enabled
	in_r "/etc/init.d/$svc" disable
	check "$svc disable removes both" test ! -e "$ROOT/etc/rc.d/$s$svc" -a ! -e "$ROOT/etc/rc.d/$k$svc"
	check_not "$svc enabled after disable: 1" in_r "/etc/init.d/$svc" enabled
done
in_r /etc/init.d/toy enable

# /sbin/service and the states a status reports.
toy_env "$PLAIN"
in_r /etc/init.d/toy start
p=$(new_pid "") || bad "the toy starts"
check_log r "daemon\.info procd: Started instance toy::instance1\[$p\]"
check_eq "service list: term_timeout by default 5, env as a table" "5 {'TOY_X': '1'}" "$(toy 'i["term_timeout"], i["env"]' | tr -d '(),')"
out=$(in_r service)
check_match "service lists the toy enabled and running" '^toy +enabled +running$' "$out"
check_match "and the package disabled and stopped" '^korvex-discovery +disabled +stopped$' "$out"
check_eq "service toy status" "running 0" "$(in_r service toy status | tr '\n' ' '; echo "${PIPESTATUS[0]}")"
in_r service toy stop
wait_until 10 toy_gone || bad "the stopped toy leaves procd's list"
check_eq "status after stop: inactive, 3" "inactive 3" "$(in_r service toy status | tr '\n' ' '; echo "${PIPESTATUS[0]}")"
out=$(in_r service nosuch start 2>&1)
check_eq "service of an unknown name fails" 1 "$?"
check_match "and says so" 'service "nosuch" not found' "$out"
toy_env ""
in_r /etc/init.d/toy start
check_eq "a refused start: the service without instances" '{"toy":{}}' "$(in_r ubus call service list '{"name":"toy"}' | tr -d ' \n\t')"
check_eq "status: active with no instances, 0" "active with no instances 0" \
	"$(in_r service toy status | tr '\n' ' '; echo "${PIPESTATUS[0]}")"
in_r service toy stop

# stop returns before the instance ends: one that ignores SIGTERM, with a
# term_timeout long enough that only its own end can end it here.
wait_until 10 toy_gone
toy_env "$DEAF" "" 30
in_r /etc/init.d/toy start
p=$(new_pid "")
check "stop returns" in_r /etc/init.d/toy stop
check_eq "right after it the instance is still listed, running" "True $p" "$(toy 'i.get("running"), i.get("pid")' | tr -d '(),')"
check_eq "and status says running" running "$(in_r /etc/init.d/toy status)"
# A start while it is stopping keeps the old instance until it has ended.
in_r /etc/init.d/toy start
check_eq "a start meanwhile keeps the old instance" "True $p" "$(toy 'i.get("running"), i.get("pid")' | tr -d '(),')"
in_r kill -KILL "$p"
p2=$(new_pid "$p")
check "then starts the new one once the old has ended" test -n "$p2"
in_r /etc/init.d/toy stop
in_r kill -KILL "$p2"
wait_until 10 toy_gone
# term_timeout: SIGTERM, then SIGKILL after it; a restart waits for that.
toy_env "$DEAF" "" 1
in_r /etc/init.d/toy start
p3=$(new_pid "")
in_r /etc/init.d/toy restart
p4=$(new_pid "$p3")
check "a restart starts the new instance after SIGKILL of the old" test -n "$p4"
check_log r "daemon\.info procd: Instance toy::instance1 exit with error code 9 after [0-9]+ seconds"
check_eq "the instance has term_timeout 1" 1 "$(toy 'i["term_timeout"]')"
in_r /etc/init.d/toy stop
check "SIGKILL after term_timeout: the service goes" wait_until 20 toy_gone
check_eq "four ends by SIGKILL: two by the test, two after term_timeout" 4 \
	"$(grep -c 'procd: Instance toy::instance1 exit with error code 9' "$ROOT/var/log/messages")"

# Respawn: a killed instance is started again after the respawn timeout;
# a death within threshold seconds of its start counts, and past retry
# (0: never) procd gives up.
#   respawn (threshold timeout retry) | kills | starts | gives up
cases=(
	"3600 0 2|3|3|yes"
	"3600 0 0|3|4|no"
	"0 0 1|3|4|no"
)
for c in "${cases[@]}"; do
	IFS='|' read -r params kills starts gives_up <<<"$c"
	wait_until 10 toy_gone
	toy_env "$PLAIN" "$params"
	before=$(started)
	in_r /etc/init.d/toy start
	p=$(new_pid "")
	for k in $(seq "$kills"); do
		in_r kill -KILL "$p"
		if [ "$k" -lt "$kills" ] || [ "$gives_up" = no ]; then
			p=$(new_pid "$p") || bad "respawn $params: no new instance after kill $k"
		fi
	done
	if [ "$gives_up" = yes ]; then
		check_log r "daemon\.info procd: Instance toy::instance1 ended $kills times within 3600 seconds of its start, not started again"
		check_eq "respawn $params: given up, the instance shows its end" "False 137 None" \
			"$(toy 'i.get("running"), i.get("exit_code"), i.get("pid")' | tr -d '(),')"
		check_eq "respawn $params: status" "not running" "$(in_r /etc/init.d/toy status)"
	fi
	check_eq "respawn $params: $starts starts for $kills kills" "$starts" $(($(started) - before))
	in_r /etc/init.d/toy stop
done
check_eq "a give-up only where retry was passed" 1 "$(grep -c 'not started again' "$ROOT/var/log/messages")"

# reload_config: the reload runs a second later, apart from reload_config;
# a package added since the last snapshot is not compared, nor one removed.
wait_until 10 toy_gone
in_r reload_config # the snapshot
toy_env "$PLAIN"
in_r /etc/init.d/toy start
p=$(new_pid "")
# The reload is held (the toy's settings read from a fifo) to show that
# reload_config does not wait for it.
in_r mkfifo /tmp/toy.hold
printf '[ -p /tmp/toy.hold ] && read -r _ </tmp/toy.hold\n' >>"$ROOT/etc/toy.env"
in_r uci set toy.main.x=2
in_r uci commit toy
printf "config t 'y'\n\toption a '1'\n" >"$ROOT/etc/config/toy2"
timeout 10 "$RS" exec r -- reload_config
check_eq "reload_config returns before the reload it caused" 0 "$?"
check_log r "daemon\.info procd: config\.change of toy: reloading toy"
timeout 10 "$RS" exec r -- sh -c 'echo >/tmp/toy.hold'
in_r rm -f /tmp/toy.hold
p2=$(new_pid "$p")
check_eq "the reload restarted the toy with the new setting" 2 "$(toy 'i["env"]["TOY_X"]')"
check_eq "the added package was not compared" 0 "$(grep -c 'config\.change of toy2' "$ROOT/var/log/messages")"
# Now in the snapshot: a change of it is seen, and the toy is unchanged.
in_r uci set toy2.y.a=2
in_r uci commit toy2
n=$(grep -c 'procd: Update instance toy::instance1' "$ROOT/var/log/messages")
in_r reload_config
check_log r "daemon\.info procd: config\.change of toy2: reloading toy"
updates() { grep -c 'procd: Update instance toy::instance1' "$ROOT/var/log/messages"; }
more_updates() { [ "$(updates)" -gt "$1" ]; }
check "the reload ran" wait_until 10 more_updates "$n"
check_eq "an unchanged instance is kept" "$p2" "$(toy_pid)"
rm -f "$ROOT/etc/config/toy2"
in_r uci set toy.main.x=3
in_r uci commit toy
in_r reload_config
p3=$(new_pid "$p2")
check_eq "a removed package is not compared" 1 "$(grep -c 'config\.change of toy2' "$ROOT/var/log/messages")"
check_eq "while the change beside it restarts the toy" 3 "$(toy 'i["env"]["TOY_X"]')"
finish_with_logs
