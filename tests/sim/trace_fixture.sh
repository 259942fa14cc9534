#!/usr/bin/env bash
# routersim trace on a small fixture laid out as a simulation directory (no
# routers needed): the end of a pairing within one syslog second, a platform
# call log emptied after boot (its .ts file keeps every line) whose two
# calls of one moment wrote their times in the other order, and fake
# passwords in each form the routers log them. The chart orders the second
# by cause, takes each call's time from the right .ts line and shows none of
# the passwords.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/trace_lib.sh"
command -v python3 >/dev/null || skip "python3 is not installed"

# The fixture; it prints the times re_connect's and re_init's rows must show.
TIMES=$(python3 - "$ROUTERSIM_DIR" <<'PY'
import json, os, sys, time
d = sys.argv[1]
t0 = int(time.time()) - 3600
stamp = lambda t: time.strftime("%b %e %H:%M:%S", time.localtime(t))
routers = {"cap": ("02:00:00:00:0c:01", "192.168.77.1", 1), "re": ("02:00:00:00:0e:01", "192.168.77.2", 2)}
for name, (mac, ip, idx) in routers.items():
    log = os.path.join(d, name, "root", "var", "log")
    os.makedirs(log, exist_ok=True)  # a failed run keeps its directory
    with open(os.path.join(d, name, "conf"), "w") as f:
        f.write('declare -g -- MAC="%s"\ndeclare -g -- LANIP="%s"\ndeclare -g -- IDX="%d"\n' % (mac, ip, idx))
    with open(os.path.join(d, name, "index"), "w") as f:
        f.write("%d\n" % idx)

def write(name, log, lines, times=None, extra=0, swap=None):
    p = os.path.join(d, name, "root", "var", "log", log)
    with open(p, "w") as f:
        f.write("".join(l + "\n" for l in lines))
    if times is not None:
        with open(p + ".ts", "w") as f:
            # Lines of calls the log no longer holds come first.
            for i in range(extra):
                f.write("%.6f 10\n" % (t0 - 50 + i))
            ts = ["%.6f %d\n" % (t0 + t, len(l)) for l, t in zip(lines, times)]
            if swap:
                # Two writers of one moment: each appended its line, then its time.
                i, j = swap
                ts[i], ts[j] = ts[j], ts[i]
            f.write("".join(ts))

syslog = lambda name, t, prio, ident, text: "%s %s daemon.%s %s: %s" % (stamp(t0 + t), name, prio, ident, text)
write("cap", "messages", [
    syslog("cap", 0, "err", "korvex-discovery[9]", "korvex_re_status_change mac: 02:00:00:00:0e:01 status syncd"),
    syslog("cap", 0, "info", "korvex-discovery[9]", "init sync configuration sent to 02:00:00:00:0e:01"),
    syslog("cap", 0, "info", "korvex-discovery[9]", "recv INIT_SYNC_MSG_FIN from 02:00:00:00:0e:01"),
    syslog("cap", 0, "info", "korvex-cloudsync-sim[7]", "re_status mac 02:00:00:00:0e:01 status 4"),
])
write("cap", "mqtt-calls", ['{"mac":"02:00:00:00:0e:01","status":4}'], [0.900])
write("re", "messages", [
    syslog("re", 0, "info", "korvex-discovery[8]", "recv INIT_SYNC_MSG_RESP from 192.168.77.1, applying the configuration"),
    syslog("re", 0, "info", "korvex-discovery[8]", """applied '{"pswd_2g":"trace-fake-pw-9","ssid_2g":"s2"}' key=trace-fake-pw-10"""),
    syslog("re", 0, "info", "korvex-discovery[8]", "Connectted to bh[02:00:00:00:0c:01] succeed!"),
])
calls = [
    ["/usr/sbin/vorlink.sh", "re_connect", "bh", "trace-fake-pw-1", "psk2", "192.168.77.1", "5180", ""],
    ["/usr/sbin/vorlink.sh", "re_init", "s2", "trace-fake-pw-2", "psk2", "s5", "trace-fake-pw-3", "psk2",
     "sb", "trace-fake-pw-4", "psk2", "0", "apsta"],
    ["/usr/sbin/vorlink.sh", "re_init_bsd", "s", "trace-fake-pw-5", "psk2", "sb", "trace-fake-pw-6", "psk2", "0"],
    ["uci", "set", "wireless.w1.key=trace-fake-pw-7"],
    ["lumask", "mesh_finish"],
    ["sevrant.sh", "x" * 90 + "trace-fake-pw-8"],
]
write("re", "platform-calls", [json.dumps(c, separators=(",", ":")) for c in calls],
      [-2.250, 0.300, 0.400, 0.500, 0.600, 0.950], extra=3, swap=(1, 2))
print(time.strftime("%H:%M:%S", time.localtime(t0 - 3)) + ".750")
print(time.strftime("%H:%M:%S", time.localtime(t0)) + ".300")
PY
)
read -r CONNECT_TIME INIT_TIME <<<"$(tr '\n' ' ' <<<"$TIMES")"

SVG=$ROUTERSIM_DIR/chart.svg
check "trace writes the fixture's chart" "$RS" trace -o "$SVG"
rows=$(chart_rows "$SVG")
check_not "no fake password reaches the chart" grep -q 'trace-fake-pw' "$SVG"
check_not "nor the configuration's members" grep -q 'pswd_2g' "$SVG"
check_match "re_connect's key masked" $'\t\\$ /usr/sbin/vorlink.sh re_connect bh \\*{8} psk2 192.168.77.1 5180 \'\'$' "$rows"
check_match "re_init's three passwords masked" $'\t\\$ /usr/sbin/vorlink.sh re_init s2 \\*{8} psk2 s5 \\*{8} psk2 sb \\*{8} psk2 0 apsta$' "$rows"
check_match "re_init_bsd's two passwords masked" $'\t\\$ /usr/sbin/vorlink.sh re_init_bsd s \\*{8} psk2 sb \\*{8} psk2 0$' "$rows"
check_match "a UCI key set is masked" $'\t\\$ uci set wireless.w1.key=\\*{8}$' "$rows"
check_match "a long word is left out" $'\t\\$ sevrant.sh \'\\[105 bytes not shown\\]\'$' "$rows"
check_match "the call's time is its own .ts line, not one of the calls emptied before" \
	"^re	call-key	${CONNECT_TIME}	" "$rows"
check_match "times written in the other order go to their own calls (by the lines' lengths)" \
	"^re	call-key	${INIT_TIME}	\\\$ /usr/sbin/vorlink.sh re_init " "$rows"
why=$(in_sequence "$rows" \
	$'^cap\tlan\t.*\tRESP: configuration \\(not shown\\)$' \
	$'^re\tnote\t.*\tRESP received, applying it$' \
	$'\t\\$ /usr/sbin/vorlink.sh re_init ' \
	$'\t\\$ lumask mesh_finish$' \
	$'^cap\tlan\t.*\tFIN$' \
	$'^cap\tcloud\t.*\tre_status re 4 \\(success\\)$' \
	$'\t\\$ sevrant.sh ')
check "one syslog second ordered by cause: RESP sent, received, re_init, mesh_finish, FIN, success${why:+ ($why)}" [ -z "$why" ]
why=$(in_sequence "$rows" $'\t\\$ lumask mesh_finish$' $'^re\tnote\t.*\tConnectted to bh\\[02:00:00:00:0c:01\\] succeed!$')
check "the RE's last line after its mesh_finish${why:+ ($why)}" [ -z "$why" ]
check_eq "the cloud-sync stand-in's syslog line is not drawn twice" 1 "$(grep -c $'\tre_status re ' <<<"$rows")"
check "the chart is a well-formed SVG" svg_ok "$SVG"

# Colour by meaning: two more fixtures, the syslog lines of a pairing that
# succeeded (many at the error priority, as the daemons log them) and lines
# of pairings that failed. Each case: the fixture, router, priority, the
# line, the class its row must have, and the row's text where the chart
# draws the line as an arrow (a rate limit's summary means what the lines it
# held back mean). A failure alone is red, and a row logged at warning or
# above shows its priority.
CASES=$(
	cat <<'EOF'
ok	re	err	event_tarnel_proberesp macaddr 02:00:00:00:0c:01!	step
ok	re	info	Start connectting to bh[02:00:00:00:0c:01], status=1, initted=0	step
ok	re	info	Connectted to bh[02:00:00:00:0c:01] succeed, starting init_sync!	step
ok	cap	err	invalid node 02:00:00:00:0e:01	retry	REQ from re dropped: not a node (invalid node)
ok	re	err	recvfrom 192.168.77.1:5999 failed, retry!!!	retry
ok	cap	info	recv INIT_SYNC_MSG_REQ from 02:00:00:00:0e:01	step	REQ from re (init sync)
ok	cap	err	korvex_re_status_change mac: 02:00:00:00:0e:01 status connected	step
ok	cap	err	korvex_re_status_change mac: 02:00:00:00:0e:01 status syncd	step
ok	re	err	handle INIT_SYNC_MSG_RESP from 192.168.77.1 failed, retry!!!	retry
ok	cap	err	korvex_re_status_change mac: 02:00:00:00:0e:01 status success	step
ok	re	info	Connectted to bh[02:00:00:00:0c:01] succeed!	step
ok	re	err	current node not initted yet, need init	step
ok	re	err	4 more lines like "current node not initted yet, need init" suppressed (1 per 60 s are written)	step
ok	cap	info	init sync configuration sent to 02:00:00:00:0e:01, sealed	step
ok	cap	info	init sync: 02:00:00:00:0e:01 paired sealed, it is never answered in clear again	step
ok	re	debug	sent INIT_SYNC_MSG_FIN to 192.168.77.1:5999 (2 of 4)	step
ok	cap	notice	init sync: limiting a flood on UDP 5999: datagrams for no listed node dropped, from 192.168.77.3:4000	step
ok	cap	warning	init sync answer to 02:00:00:00:0e:01 is 1700 bytes as an IP packet, above the egress MTU of 1500: it goes out in IP fragments, which a link may drop	step
ok	cap	info	configuration request of 02:00:00:00:0e:01 dropped: cap init failed, next attempt in 5 s	retry
ok	re	err	sealed init sync answer from 192.168.77.1 refused	retry
ok	re	err	init sync: 3 more answers from 192.168.77.1 refused	retry
ok	re	info	init sync with 192.168.77.1: the configuration came sealed	step
failed	cap	err	korvex_re_status_change mac: 02:00:00:00:0e:01 status failed	failure
failed	re	err	init sync timeout	failure
failed	re	err	Connectted to bh[02:00:00:00:0c:01] succeed, but init_sync failed!	failure
failed	re	err	Connectted to bh[02:00:00:00:0c:01] failed!	failure
failed	cap	err	invalid node: 02:00:00:00:0e:02	failure
failed	cap	err	korvex_prepare_configs_for_candidate 02:00:00:00:0e:01 failed!	failure
failed	cap	err	3 more lines like "get pubkey for ... from kernel failed!" suppressed (5 per 10 s are written)	failure
failed	cap	warning	agent list limit 0 refused, keeping 64	step
failed	cap	crit	a line of no entry at a high priority	failure
failed	cap	warning	clear INIT_SYNC_MSG_REQ for 02:00:00:00:0e:01 from 192.168.77.3:4000 ignored: the node paired sealed before	failure
failed	cap	warning	INIT_SYNC_MSG_REQ for 02:00:00:00:0e:09 from 192.168.77.3:4000 not answered: no offer was handed to it in the last 300 s	failure
failed	cap	warning	INIT_SYNC_MSG_REQ of 15 bytes for 02:00:00:00:0e:01 from 192.168.77.3:4000 not answered: neither the clear form nor a sealed one with a valid tag	failure
failed	cap	notice	clear INIT_SYNC_MSG_REQ for 02:00:00:00:0e:01 from 192.168.77.2:4000 not answered: clear_sync is 0, no configuration goes in clear	failure
failed	cap	warning	sealed INIT_SYNC_MSG_FIN for 02:00:00:00:0e:01 from 192.168.77.3:4000 ignored: it names no sealed answer sent to it or its tag does not verify	failure
failed	re	err	init sync: 20 requests sent to 192.168.77.1:5999, 0 answered, 0 answers refused, 20 unanswered	failure
failed	cap	err	pid file /var/run/korvex-discovery.pid: a symbolic link, left as it is	failure
failed	re	err	init sync answer in clear from 192.168.77.1 refused: clear_sync is 0	failure
failed	cap	warning	no INIT_SYNC_MSG_FIN from 02:00:00:00:0e:01: its configuration went out 161 s ago	failure
EOF
)
python3 - "$ROUTERSIM_DIR" "$CASES" <<'PY'
import os, sys, time
d, cases = sys.argv[1], [c.split("\t") for c in sys.argv[2].splitlines()]
stamp = time.strftime("%b %e %H:%M:%S", time.localtime(time.time() - 600))
routers = {"cap": ("02:00:00:00:0c:01", "192.168.77.1", 1), "re": ("02:00:00:00:0e:01", "192.168.77.2", 2)}
for fixture in ("ok", "failed"):
    for name, (mac, ip, idx) in routers.items():
        log = os.path.join(d, fixture, name, "root", "var", "log")
        os.makedirs(log, exist_ok=True)
        with open(os.path.join(d, fixture, name, "conf"), "w") as f:
            f.write('declare -g -- MAC="%s"\ndeclare -g -- LANIP="%s"\ndeclare -g -- IDX="%d"\n' % (mac, ip, idx))
        with open(os.path.join(log, "messages"), "w") as f:
            for c in cases:
                if c[0] == fixture and c[1] == name:
                    f.write("%s %s daemon.%s korvex-discovery[5]: %s\n" % (stamp, name, c[2], c[3]))
PY
RED=#b3261e
declare -A MEANING
for fixture in ok failed; do
	"$RS" trace -d "$ROUTERSIM_DIR/$fixture" -o "$ROUTERSIM_DIR/$fixture.svg" >/dev/null
	MEANING[$fixture]=$(chart_meaning "$ROUTERSIM_DIR/$fixture.svg")
done
check_eq "a pairing that succeeded has no failure row" "" "$(awk -F'\t' '$2 == "failure"' <<<"${MEANING[ok]}")"
check_eq "nor anything red" "" "$(awk -F'\t' -v red="$RED" '$4 == red' <<<"${MEANING[ok]}")"
while IFS=$'\t' read -r fixture router prio line cls text; do
	row=$(grep -F -m 1 -- $'\t'"${text:-$line}" <<<"${MEANING[$fixture]}")
	shown=-
	case $prio in warning | err | crit) shown=$prio ;; esac
	red=no
	[ "$cls" = failure ] && red=yes
	got=$(awk -F'\t' -v red="$RED" '{ print $1 "\t" $2 "\t" $3 "\t" ($4 == red ? "yes" : "no") }' <<<"$row")
	check_eq "$prio '$line': $cls, priority shown: $shown, red: $red" "$router	$cls	$shown	$red" "$got"
done <<<"$CASES"

# The form of each answer: a sealed answer and the FIN after it are drawn as
# sealed datagrams, a clear answer as a clear one.
# fixture_routers DIR NAME,MAC,IP,INDEX...: the routers of a fixture, each
# with its conf and an empty syslog.
fixture_routers() {
	local d=$1 r name mac ip idx
	shift
	for r in "$@"; do
		IFS=, read -r name mac ip idx <<<"$r"
		mkdir -p "$d/$name/root/var/log" || return 1
		printf 'declare -g -- MAC="%s"\ndeclare -g -- LANIP="%s"\ndeclare -g -- IDX="%s"\n' \
			"$mac" "$ip" "$idx" >"$d/$name/conf"
		: >"$d/$name/root/var/log/messages"
	done
}
fixture_routers "$ROUTERSIM_DIR/forms" cap,02:00:00:00:0c:01,192.168.77.1,1 \
	re1,02:00:00:00:0e:01,192.168.77.2,2 re2,02:00:00:00:0e:02,192.168.77.3,3
python3 - "$ROUTERSIM_DIR/forms" <<'PY'
import os, sys, time
d = sys.argv[1]
stamp = time.strftime("%b %e %H:%M:%S", time.localtime(time.time() - 600))
lines = []
for mac, form in (("02:00:00:00:0e:01", "sealed"), ("02:00:00:00:0e:02", "in clear")):
    lines += ["recv INIT_SYNC_MSG_REQ from " + mac,
              "korvex_re_status_change mac: %s status syncd" % mac,
              "init sync configuration sent to %s, %s" % (mac, form),
              "recv INIT_SYNC_MSG_FIN from " + mac]
with open(os.path.join(d, "cap", "root", "var", "log", "messages"), "w") as f:
    f.writelines("%s cap daemon.info korvex-discovery[5]: %s\n" % (stamp, l) for l in lines)
PY
"$RS" trace -d "$ROUTERSIM_DIR/forms" -o "$ROUTERSIM_DIR/forms.svg" >/dev/null
rows=$(chart_rows "$ROUTERSIM_DIR/forms.svg")
why=$(in_sequence "$rows" \
	$'^cap\tlan\t.*\tREQ from re1 \\(init sync\\)$' \
	$'^cap\tsealed\t.*\tRESP sealed \\(type 0x41\\): configuration unreadable on the LAN$' \
	$'^cap\tsealed\t.*\tFIN sealed \\(tagged with the answer\'s key\\)$' \
	$'^cap\tlan\t.*\tREQ from re2 \\(init sync\\)$' \
	$'^cap\tlan\t.*\tRESP in clear: configuration \\(not shown\\)$' \
	$'^cap\tlan\t.*\tFIN$')
check "a sealed answer and its FIN drawn sealed, a clear one in clear${why:+ ($why)}" [ -z "$why" ]
check "the chart of both forms is a well-formed SVG" svg_ok "$ROUTERSIM_DIR/forms.svg"

# The RE's pairing LED runs from its loop's queue, after the FIN it sent:
# the CAP's FIN, logged in the second of the RE's re_init, still comes after
# that re_init, which the RE ran before it sent the FIN.
fixture_routers "$ROUTERSIM_DIR/late_led" cap,02:00:00:00:0c:01,192.168.77.1,1 re,02:00:00:00:0e:01,192.168.77.2,2
python3 - "$ROUTERSIM_DIR/late_led" <<'PY'
import json, os, sys, time
d = sys.argv[1]
t0 = int(time.time()) - 600
with open(os.path.join(d, "cap", "root", "var", "log", "messages"), "w") as f:
    f.write("%s cap daemon.info korvex-discovery[5]: recv INIT_SYNC_MSG_FIN from 02:00:00:00:0e:01\n"
            % time.strftime("%b %e %H:%M:%S", time.localtime(t0)))
calls = [json.dumps(c, separators=(",", ":")) for c in
         (["/usr/sbin/vorlink.sh", "re_init", "s2", "trace-fake-pw-11", "psk2", "s5", "trace-fake-pw-12", "psk2",
           "sb", "trace-fake-pw-13", "psk2", "0", "apsta"], ["lumask", "mesh_finish"])]
p = os.path.join(d, "re", "root", "var", "log", "platform-calls")
with open(p, "w") as f:
    f.writelines(c + "\n" for c in calls)
with open(p + ".ts", "w") as f:
    f.writelines("%.6f %d\n" % (t0 + t, len(c)) for c, t in zip(calls, (0.700, 1.300)))
PY
"$RS" trace -d "$ROUTERSIM_DIR/late_led" -o "$ROUTERSIM_DIR/late_led.svg" >/dev/null
rows=$(chart_rows "$ROUTERSIM_DIR/late_led.svg")
why=$(in_sequence "$rows" $'\t\\$ /usr/sbin/vorlink.sh re_init ' $'^cap\tlan\t.*\tFIN$' $'\t\\$ lumask mesh_finish$')
check "a FIN in the second of re_init comes after it, the LED queued later after both${why:+ ($why)}" [ -z "$why" ]
finish
