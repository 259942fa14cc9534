#!/usr/bin/env python3
"""A peer that speaks only the plain init-sync exchange, and a LAN sender.

Standard library only; run on the host inside a router's network namespace
(routersim netns NAME -- python3 plain_peer.py ...). Every message is one UDP
datagram: byte 0 the type (REQ 16, RESP 17, FIN 18), bytes 1-3 zero, bytes
4-7 the whole datagram's length, big-endian, then the payload (REQ and FIN:
the RE's 6-byte MAC; RESP: the configuration as JSON text). A receiver takes
a message only when that length equals the bytes received. Neither role ever
prints a configuration text or any of its values.

  re --cap IP --mac MAC [--out FILE] [--stop FILE] [--timeout S]
      an RE that was offered the backhaul: sends 14-byte REQs (one a second)
      until a RESP from IP:5999 arrives, checks the members an RE needs, sends
      one 14-byte FIN and exits 0. A datagram of another type is reported and
      ignored, as an unmodified RE does. With --stop, it also ends (exit 1) once
      FILE exists, after reading what has already arrived. --out writes the
      configuration text to FILE (never printed).
  cap --addr IP --json FILE --record FILE [--ready FILE]
      a CAP's server on IP:5999: answers every REQ whose length checks (it reads
      at most 256 bytes and the MAC at bytes 8-13, whatever follows) with the
      text of FILE in clear, and records one line per datagram:
        n=BYTES type=T len=L mac=MAC from=IP:PORT action=A
      Runs until SIGTERM. --ready gets its process ID once it listens.
  send --to IP:PORT [--from IP:PORT] (--hex HEX | --file FILE) [--count N]
      sends one datagram (N copies); --from forges its source address and port
      with a raw socket, as a host of the LAN can.
"""
import argparse
import json
import os
import select
import signal
import socket
import struct
import sys
import time

REQ, RESP, FIN = 16, 17, 18
PORT = 5999
# The members an RE needs of the configuration, by its "bsd" member.
NEEDED = ["bsd", "ssid_2g", "pswd_2g", "mgmt_2g"]
NEEDED_TWO_BAND = ["ssid_5g", "pswd_5g", "mgmt_5g"]
NEEDED_ALWAYS = ["ssid_bh", "pswd_bh", "mgmt_bh", "initbuf"]


def message(kind, payload=b""):
    return struct.pack(">B3xI", kind, 8 + len(payload)) + payload


def mac_bytes(text):
    b = bytes.fromhex(text.replace(":", "").replace("-", ""))
    if len(b) != 6:
        raise SystemExit("plain_peer: not a MAC: %s" % text)
    return b


def mac_text(b):
    return ":".join("%02x" % x for x in b)


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def missing_member(text):
    """The first member an RE needs that the text lacks, or None."""
    try:
        cfg = json.loads(text)
    except ValueError:
        return "(not JSON)"
    if not isinstance(cfg, dict):
        return "(not an object)"
    names = NEEDED + (NEEDED_TWO_BAND if cfg.get("bsd") == 0 else []) + NEEDED_ALWAYS
    for name in names:
        if cfg.get(name) is None:
            return name
    return None


def run_re(a):
    cap = (a.cap, PORT)
    mac = mac_bytes(a.mac)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    deadline = time.monotonic() + a.timeout
    sent = 0
    next_req = 0.0
    while True:
        now = time.monotonic()
        stopping = a.stop and os.path.exists(a.stop)
        if not stopping and now >= next_req:
            s.sendto(message(REQ, mac), cap)
            sent += 1
            say("sent REQ %d" % sent)
            next_req = now + 1.0
        # Once told to stop, only what has already arrived is read.
        wait = 0 if stopping else max(0.0, min(next_req, deadline) - now)
        ready, _, _ = select.select([s], [], [], min(wait, 0.2))
        if not ready:
            if stopping:
                say("stopped: %d REQs sent, no answer taken" % sent)
                return 1
            if time.monotonic() >= deadline:
                say("no answer: %d REQs sent" % sent)
                return 1
            continue
        data, src = s.recvfrom(4096)
        if src != cap:
            say("datagram from %s:%d ignored: not the CAP" % src)
            continue
        (length,) = struct.unpack(">I", data[4:8]) if len(data) >= 8 else (-1,)
        if data[0] != RESP:
            # As an unmodified RE: not its type, asks again.
            say("datagram type %d len %d from the CAP: not a RESP, ignored" % (data[0], len(data)))
            continue
        if length != len(data):
            say("RESP of %d bytes with len %d: refused" % (len(data), length))
            continue
        text = data[8:].decode("utf-8", "replace")
        gap = missing_member(text)
        if gap:
            say("RESP of %d bytes refused: no %s" % (len(data), gap))
            continue
        if a.out:
            with open(a.out, "w", encoding="utf-8") as f:
                f.write(text)
        say("RESP type 17 len %d taken in clear" % len(data))
        s.sendto(message(FIN, mac), cap)
        say("sent FIN")
        return 0


def run_cap(a):
    with open(a.json, "rb") as f:
        text = f.read().rstrip(b"\n")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((a.addr, PORT))
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    if a.ready:
        with open(a.ready + ".tmp", "w", encoding="utf-8") as f:
            f.write("%d\n" % os.getpid())
        os.replace(a.ready + ".tmp", a.ready)
    rec = open(a.record, "a", encoding="utf-8", buffering=1)
    while not stop:
        try:
            ready, _, _ = select.select([s], [], [], 0.2)
        except InterruptedError:
            continue
        if not ready:
            continue
        data, src = s.recvfrom(256)
        length = struct.unpack(">I", data[4:8])[0] if len(data) >= 8 else -1
        kind = data[0] if data else -1
        mac = mac_text((data[8:14] + bytes(6))[:6])
        if length != len(data):
            action = "bad-len"
        elif kind == REQ:
            s.sendto(message(RESP, text), src)
            action = "answered"
        elif kind == FIN:
            action = "fin"
        else:
            action = "ignored"
        rec.write("n=%d type=%d len=%d mac=%s from=%s:%d action=%s\n" %
                  (len(data), kind, length, mac, src[0], src[1], action))
    return 0


def checksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def addr(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def run_send(a):
    try:
        data = bytes.fromhex(a.hex) if a.hex is not None else open(a.file, "rb").read()
    except (ValueError, OSError) as err:
        say("nothing sent: %s" % err)
        return 2
    dst = addr(a.to)
    if not a.src:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(a.count):
            s.sendto(data, dst)
        say("sent %d datagram(s) of %d bytes" % (a.count, len(data)))
        return 0
    src = addr(a.src)
    sip, dip = socket.inet_aton(src[0]), socket.inet_aton(dst[0])
    udp_len = 8 + len(data)
    pseudo = sip + dip + struct.pack("!BBH", 0, socket.IPPROTO_UDP, udp_len)
    head = struct.pack("!HHHH", src[1], dst[1], udp_len, 0)
    csum = checksum(pseudo + head + data) or 0xFFFF
    udp = struct.pack("!HHHH", src[1], dst[1], udp_len, csum) + data
    # The kernel fills in each IP header's checksum but does not fragment
    # what a raw socket sends: a datagram above the link's MTU (1500) goes
    # in fragments made here, 1480 bytes of it in each.
    ident = os.getpid() & 0xFFFF
    frames = []
    for off in range(0, len(udp), 1480):
        part = udp[off:off + 1480]
        more = 0x2000 if off + 1480 < len(udp) else 0
        frames.append(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(part), ident, more | off // 8,
                                  64, socket.IPPROTO_UDP, 0, sip, dip) + part)
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    for _ in range(a.count):
        for f in frames:
            s.sendto(f, (dst[0], 0))
    say("sent %d datagram(s) of %d bytes from %s:%d" % (a.count, len(data), src[0], src[1]))
    return 0


def main(argv):
    ap = argparse.ArgumentParser(prog="plain_peer.py")
    sub = ap.add_subparsers(dest="role", required=True)
    r = sub.add_parser("re")
    r.add_argument("--cap", required=True)
    r.add_argument("--mac", required=True)
    r.add_argument("--out")
    r.add_argument("--stop")
    r.add_argument("--timeout", type=float, default=60)
    c = sub.add_parser("cap")
    c.add_argument("--addr", required=True)
    c.add_argument("--json", required=True)
    c.add_argument("--record", required=True)
    c.add_argument("--ready")
    s = sub.add_parser("send")
    s.add_argument("--to", required=True)
    s.add_argument("--from", dest="src")
    g = s.add_mutually_exclusive_group(required=True)
    g.add_argument("--hex")
    g.add_argument("--file")
    s.add_argument("--count", type=int, default=1)
    a = ap.parse_args(argv)
    return {"re": run_re, "cap": run_cap, "send": run_send}[a.role](a)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
