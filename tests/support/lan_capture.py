#!/usr/bin/env python3
"""Every datagram on a simulation's LAN, and what it must not carry.

Standard library only.

  record --out FILE [--ready FILE]
      run in the hub's network namespace (nsenter -t $(cat $ROUTERSIM_DIR/hub.pid)
      -n): reads every frame that enters the LAN bridge from a router's port
      (each frame once: as it arrives from its router), reassembles IPv4
      fragments and writes one JSON line per frame or datagram to FILE until
      SIGTERM. --ready gets its process ID once it reads.
  list FILE [--port P]
      one line per UDP datagram to or from port P (5999): its number, source,
      destination, type byte, length and how many IP fragments it came in.
  check FILE --config JSON [--secret NAME=TEXT_FILE ...]
      looks for each SSID and password of the configuration JSON (members
      ssid_* and pswd_*; a password must have 8 characters or more, so that
      random bytes cannot match by chance) and each extra secret in every
      captured frame and datagram. Prints "NAME of the configuration seen in
      datagram N (...)" for each find, never a value; exit 0 when none is
      found, 1 when some is, 2 when the input is unfit.
  payload FILE N --out FILE
      writes datagram N's UDP payload to FILE.

Capture lines carry the bytes as hex: the capture file is for the test's own
use in its simulation directory and is never printed.
"""
import argparse
import json
import os
import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def record(a):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.settimeout(0.2)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    out = open(a.out, "a", encoding="utf-8", buffering=1)
    if a.ready:
        with open(a.ready + ".tmp", "w", encoding="utf-8") as f:
            f.write("%d\n" % os.getpid())
        os.replace(a.ready + ".tmp", a.ready)
    frags = {}
    n = 0

    def emit(obj):
        nonlocal n
        n += 1
        obj["n"] = n
        out.write(json.dumps(obj, sort_keys=True) + "\n")

    while not stop:
        try:
            frame, where = s.recvfrom(65536)
        except socket.timeout:
            continue
        except InterruptedError:
            continue
        ifname, _proto, pkttype = where[0], where[1], where[2]
        # A frame crosses the bridge on two ports and the bridge itself: it is
        # taken once, as it comes in from its router's port.
        if ifname in ("lo", "br0") or pkttype == PACKET_OUTGOING:
            continue
        t = time.time()
        if len(frame) < 14:
            continue
        ethertype = struct.unpack("!H", frame[12:14])[0]
        if ethertype != 0x0800 or len(frame) < 34:
            emit({"t": t, "port": ifname, "ethertype": ethertype, "hex": frame[14:].hex()})
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        ident, flags_off = struct.unpack("!HH", ip[4:8])
        proto = ip[9]
        src, dst = socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
        body = ip[ihl:total]
        more, offset = bool(flags_off & 0x2000), (flags_off & 0x1FFF) * 8
        count = 1
        if more or offset:
            key = (src, dst, ident, proto)
            parts = frags.setdefault(key, {"parts": {}, "end": None})
            parts["parts"][offset] = body
            if not more:
                parts["end"] = offset + len(body)
            if parts["end"] is None:
                continue
            data, pos = b"", 0
            for off in sorted(parts["parts"]):
                if off != pos:
                    break
                data += parts["parts"][off]
                pos = off + len(parts["parts"][off])
            if pos != parts["end"]:
                continue
            count = len(parts["parts"])
            del frags[key]
            body = data
        obj = {"t": t, "port": ifname, "proto": proto, "src": src, "dst": dst, "frags": count}
        if proto == 17 and len(body) >= 8:
            sport, dport = struct.unpack("!HH", body[:4])
            obj.update(sport=sport, dport=dport, hex=body[8:].hex())
        else:
            obj["hex"] = body.hex()
        emit(obj)
    for (src, dst, ident, proto), parts in frags.items():
        emit({"t": time.time(), "proto": proto, "src": src, "dst": dst, "incomplete": True,
              "frags": len(parts["parts"]),
              "hex": b"".join(parts["parts"][o] for o in sorted(parts["parts"])).hex()})
    return 0


def load(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def describe(d):
    if "sport" in d:
        data = bytes.fromhex(d["hex"])
        kind = "type %d, " % data[0] if data else ""
        return "udp %s:%d -> %s:%d, %s%d bytes, %d fragment(s)" % (
            d["src"], d["sport"], d["dst"], d["dport"], kind, len(data), d["frags"])
    if "src" in d:
        return "ip proto %d %s -> %s" % (d["proto"], d["src"], d["dst"])
    return "ethertype 0x%04x" % d["ethertype"]


def list_(a):
    for d in load(a.file):
        if "sport" not in d or a.port not in (d["sport"], d["dport"]):
            continue
        data = bytes.fromhex(d["hex"])
        print("n=%d src=%s:%d dst=%s:%d type=%d len=%d frags=%d" % (
            d["n"], d["src"], d["sport"], d["dst"], d["dport"], data[0] if data else -1,
            len(data), d["frags"]))
    return 0


def check(a):
    with open(a.config, encoding="utf-8") as f:
        try:
            cfg = json.load(f)
        except ValueError:
            print("the configuration is not JSON")
            return 2
    secrets = []
    for name, value in sorted(cfg.items()):
        if not (name.startswith("ssid_") or name.startswith("pswd_")) or not isinstance(value, str):
            continue
        if name.startswith("pswd_") and len(value) < 8:
            print("password %s of the configuration has fewer than 8 characters: unfit for the check"
                  % name)
            return 2
        if value:
            secrets.append((name + " of the configuration", value.encode()))
    for spec in a.secret or []:
        name, _, path = spec.partition("=")
        with open(path, encoding="utf-8") as f:
            value = f.read().strip()
        if len(value) < 8:
            print("%s has fewer than 8 characters: unfit for the check" % name)
            return 2
        secrets.append((name, value.encode()))
    if not secrets:
        print("no SSID or password in the configuration")
        return 2
    caps = load(a.file)
    found = 0
    for d in caps:
        data = bytes.fromhex(d["hex"])
        for name, value in secrets:
            if value in data:
                found += 1
                print("%s seen in datagram %d (%s)" % (name, d["n"], describe(d)))
    inc = sum(1 for d in caps if d.get("incomplete"))
    print("%d frames and datagrams checked for %d secrets, %d incomplete, %d finds" %
          (len(caps), len(secrets), inc, found))
    return 1 if found else 0


def payload(a):
    for d in load(a.file):
        if d["n"] == a.n and "sport" in d:
            with open(a.out, "wb") as f:
                f.write(bytes.fromhex(d["hex"]))
            return 0
    print("no UDP datagram %d" % a.n)
    return 1


def main(argv):
    ap = argparse.ArgumentParser(prog="lan_capture.py")
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("record")
    r.add_argument("--out", required=True)
    r.add_argument("--ready")
    li = sub.add_parser("list")
    li.add_argument("file")
    li.add_argument("--port", type=int, default=5999)
    c = sub.add_parser("check")
    c.add_argument("file")
    c.add_argument("--config", required=True)
    c.add_argument("--secret", action="append")
    p = sub.add_parser("payload")
    p.add_argument("file")
    p.add_argument("n", type=int)
    p.add_argument("--out", required=True)
    a = ap.parse_args(argv)
    return {"record": record, "list": list_, "check": check, "payload": payload}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
