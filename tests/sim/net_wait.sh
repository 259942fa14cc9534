#!/usr/bin/env bash
# The LAN segment (a UDP round trip between two routers, nothing beyond the
# segment), syslog lines, and `wait` for lines that come and that never come.
. "$(dirname "$0")/lib.sh"
require_sim

up cap --no-daemon --no-mqtt
up re --no-daemon --no-mqtt --netmode whc_re

# A UDP echo server on the RE, written with the host's perl, run in the RE's
# network namespace; the CAP's side too.
"$RS" netns re -- perl -MIO::Socket::INET -e '
	my $s = IO::Socket::INET->new(LocalAddr => "192.168.77.2", LocalPort => 5999, Proto => "udp") or die "bind: $!";
	open(my $r, ">", $ARGV[0]); print $r "ready\n"; close $r;
	$s->recv(my $m, 1500); $s->send("echo:$m");
' "$ROUTERSIM_DIR/server-ready" &
server=$!
for _ in $(seq 100); do [ -f "$ROUTERSIM_DIR/server-ready" ] && break; sleep 0.05; done
reply=$("$RS" netns cap -- perl -MIO::Socket::INET -e '
	my $s = IO::Socket::INET->new(PeerAddr => "192.168.77.2", PeerPort => 5999, Proto => "udp") or die "socket: $!";
	$s->send("hello from cap");
	my $rin = ""; vec($rin, fileno($s), 1) = 1;
	select($rin, undef, undef, 5) or die "no reply\n";
	$s->recv(my $m, 1500); print $m;
')
check_eq "UDP round trip between the routers' LAN addresses" "echo:hello from cap" "$reply"
wait "$server" 2>/dev/null

out=$("$RS" exec cap -- ip route get 10.20.30.40 2>&1)
check "no route to an address outside the segment" [ $? -ne 0 ]
check_match "the kernel says so" 'unreachable' "$out"
check_not "and no default route" sh -c "'$RS' exec cap -- ip route | grep -q default"
check "ping across the segment" "$RS" exec re -- ping -c 1 -W 2 192.168.77.1 >/dev/null

# syslog
"$RS" exec cap -- logger -p daemon.err -t korvex-test "Invalid argument"
line=$("$RS" wait cap /var/log/messages 'korvex-test' --timeout 5)
check_match "syslog lines carry facility.priority and the ident" ' daemon\.err korvex-test: Invalid argument$' "$line"
"$RS" exec cap -- logger -p user.warning -t 'korvex-test[42]' "with pid"
line=$("$RS" wait cap /var/log/messages 'with pid' --timeout 5)
check_match "ident[pid]: stays as sent" ' user\.warn korvex-test\[42\]: with pid$' "$line"

# wait: a line that comes later
("$RS" exec cap -- sh -c 'sleep 0.3; echo "late line 17" >>/tmp/wait-me') &
t0=${EPOCHREALTIME/./}
line=$("$RS" wait cap /tmp/wait-me 'late line [0-9]+' --timeout 10)
st=$?
t1=${EPOCHREALTIME/./}
check_eq "wait prints the matching line" "0:late line 17" "$st:$line"
check "wait returns soon after the line came" [ $(((t1 - t0) / 1000)) -lt 3000 ]

t0=${EPOCHREALTIME/./}
line=$("$RS" wait cap /var/log/messages 'never comes' --timeout 0.5)
st=$?
t1=${EPOCHREALTIME/./}
ms=$(((t1 - t0) / 1000))
check_eq "wait for a line that never comes exits 1" 1 "$st"
check "after its timeout" [ "$ms" -ge 450 ] && [ "$ms" -lt 3000 ]
"$RS" wait cap /var/log/missing-file 'x' --timeout 0.2
check_eq "wait on a file that never appears exits 1" 1 "$?"
"$RS" wait cap /var/log/messages '(' --timeout 0.2 2>/dev/null
check "wait with a bad expression fails" [ $? -ge 2 ]
check_match "wait reads /sim/air paths too" . "$(echo x >"$ROUTERSIM_DIR/air/probe"; "$RS" wait re /sim/air/probe x --timeout 1)"

finish
