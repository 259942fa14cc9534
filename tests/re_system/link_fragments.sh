#!/usr/bin/env bash
# ctest: slow
# A CAP whose configuration text is too long for one frame, over a link that
# drops what exceeds 1,280 bytes (as one that drops IP fragments): the
# answer never arrives. The CAP says once that its answer goes out in IP
# fragments; at the end of its window the RE says after its time-out line
# how many requests it sent and that none was answered.
# Slow: it waits out the RE's whole 160 s window.
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/../field/pair_lib.sh"
. "$(dirname "$0")/link_lib.sh"
require_routersim

M=/var/log/messages
link_routers
# 1,600 characters of fake values (the CAP adds the node's label): a RESP of
# over 1,608 bytes, two fragments on a 1,500-byte link, over the relay's
# limit.
python3 - "$CAP/etc/sim/ostrel/init_sync" <<'PY'
import sys
head = ('{"bsd":0,"ssid_2g":"fake-2g","pswd_2g":"fake-pass-2g","mgmt_2g":"psk2",'
        '"ssid_5g":"fake-5g","pswd_5g":"fake-pass-5g","mgmt_5g":"psk2",'
        '"ssid_bh":"fake-bh","pswd_bh":"fake-pass-bh","mgmt_bh":"psk2","initbuf":"')
text = head + "fakepad" * ((1600 - len(head) - 2) // 7)
text += "x" * (1600 - len(text) - 2) + '"}'
assert len(text) == 1600
open(sys.argv[1], "w").write(text)
PY
link_pairing --mtu 1280
wait_for cap /var/log/mqtt-calls "^\\{\"mac\":\"$RE_MAC\",\"status\":3\\}\$" 20 \
	"the cap answered the re (syncd)"
wait_for relay /tmp/relay.rec 'dir=down type=resp .*n=1[6-9][0-9]{2} action=too-big' 5 \
	"the link dropped the answer of over 1,600 bytes"
SIZE_LINE="daemon\\.warn korvex-discovery\\[[0-9]+\\]: init sync answer to $RE_MAC is 1[6-9][0-9]{2} bytes as an IP packet, above the egress MTU of 1500: it goes out in IP fragments, which a link may drop\$"
wait_for cap $M "$SIZE_LINE" 5 "the cap said that its answer goes out in fragments"
wait_for re $M 'daemon\.err korvex-discovery\[[0-9]+\]: init sync timeout$' 175 "the re's window ran out"
check_eq "the cap said it once for the node, whatever the requests" 1 "$(grep -cE "$SIZE_LINE" "$CAP$M")"
re_lines=$(grep -A1 'init sync timeout$' "$RE$M")
check_match "right after it, the counts: every request sent, none answered" \
	"init sync timeout.*"$'\n'".*daemon\\.err korvex-discovery\\[[0-9]+\\]: init sync: ([0-9]+) requests sent to $RELAY_IP:5999, 0 answered, 0 answers refused, \\1 unanswered\$" \
	"$re_lines"
sent=$(sed -n 's/.*init sync: \([0-9]*\) requests sent.*/\1/p' "$RE$M")
check "about twenty requests in the window ($sent)" test "${sent:-0}" -ge 18 -a "${sent:-0}" -le 22
check_eq "each request reached the cap, no answer came back" "$(relay_count 'dir=up type=req .*action=sent')" \
	"$(relay_count 'dir=down type=resp .*action=too-big')"
check_eq "the re never applied anything" 0 "$(count_platform_calls re '"re_init')"
check_not "no log line carries the configuration text" grep -q fakepad "$RE$M" "$CAP$M"
daemons_clean cap re
finish
