#!/usr/bin/env python3
"""routersim trace: one time-ordered sequence chart of a simulation's logs.

Reads every router of a simulation directory (syslog, platform calls, driver
operations, cloud-sync calls, the init-sync datagrams as the daemons log
them) and writes an SVG or a self-contained HTML page: a lane per router, one
per router's driver, the shared air between them and a cloud-sync lane where
a router reported to it. Passwords, keys and the init-sync configuration are
never written.

Colour: a syslog line is drawn by what it means for the pairing (the MEANING
table below: step, retry or failure), not by its priority, which stands
beside its text where it is warning or above. Red marks only a failure.

Time: platform calls, driver operations and cloud-sync calls carry a
microsecond time in their companion LOG.ts files. Busybox syslogd stamps
whole seconds only, so a syslog line is placed inside its second after what
must have come before it: the line of the router's file before it, the
cloud-sync call it records, and the other router's step that caused it (a
datagram is received after it was sent). Such times show without
milliseconds.
"""
import argparse
import bisect
import html
import json
import os
import re
import sys
import time

MAX_ROWS = 3000
MAC = r"([0-9a-fA-F]{2}(?::[0-9a-fA-F]{2}){5})"
IP = r"(\d{1,3}(?:\.\d{1,3}){3})"
STATUS = {0: "idle", 1: "init", 2: "connected", 3: "syncd", 4: "success", 5: "failed"}
MASK = "********"


class Event:
    __slots__ = ("router", "stream", "seq", "t", "exact", "lo", "hi", "src", "dst", "label",
                 "kind", "hidden", "raw", "title", "prio", "cls")

    def __init__(self, router, stream, seq, t, exact, src, dst, label, kind, raw=""):
        self.router, self.stream, self.seq = router, stream, seq
        self.t, self.exact = t, exact
        self.lo = t
        self.hi = None
        self.src, self.dst, self.label, self.kind = src, dst, label, kind
        self.hidden = False
        self.raw = raw
        self.title = label
        # A syslog line's priority, and what it means for the pairing (MEANING).
        self.prio = None
        self.cls = "failure" if kind == "err" else "step"


class Router:
    def __init__(self, name, base):
        self.name = name
        self.base = base
        self.log = os.path.join(base, "root", "var", "log")
        self.mac = ""
        self.ip = ""
        self.netmode = ""
        self.index = 0
        try:
            with open(os.path.join(base, "conf"), encoding="utf-8", errors="replace") as f:
                conf = f.read()
            for key, val in re.findall(r'\b(MAC|LANIP|NETMODE|IDX)="([^"]*)"', conf):
                if key == "MAC":
                    self.mac = val.lower()
                elif key == "LANIP":
                    self.ip = val
                elif key == "NETMODE":
                    self.netmode = val.lower()
                else:
                    self.index = int(val) if val.isdigit() else 0
        except OSError:
            pass
        try:
            with open(os.path.join(base, "index"), encoding="utf-8") as f:
                self.index = int(f.read().strip() or 0)
        except (OSError, ValueError):
            pass
        self.syslog = []
        self.calls = []
        self.ops = []
        self.mqtt = []


# --- masking -----------------------------------------------------------------

SECRET_WORDS = {"re_connect": (3,), "re_init": (3, 6, 9), "re_init_bsd": (3, 6)}
SECRET_TEXT = [
    (re.compile(r"\{[^{}]*pswd[^{}]*\}", re.I), lambda m: "[configuration not shown]"),
    (re.compile(r'("?(?:pswd\w*|psk\w*|password|passwd|key)"?\s*[:=]\s*)("[^"]*"|\'[^\']*\'|[^\s,}\]]+)',
                re.I), lambda m: m.group(1) + MASK),
    (re.compile(r'\binitbuf\b.*', re.I), lambda m: "[init-sync configuration not shown]"),
]


def mask_text(s):
    for rx, rep in SECRET_TEXT:
        s = rx.sub(rep, s)
    return s


def mask_call(words):
    """The words of a platform call, passwords masked, long texts left out."""
    out = [str(w) for w in words]
    sub = os.path.basename(out[1]) if len(out) > 1 else ""
    for i in SECRET_WORDS.get(sub, ()):
        if i < len(out):
            out[i] = MASK
    for i, w in enumerate(out):
        if len(w) > 80:
            out[i] = "[%d bytes not shown]" % len(w.encode())
        else:
            out[i] = mask_text(w)
    return out


def shell_words(words):
    return " ".join(w if re.fullmatch(r"[A-Za-z0-9_.:/=@,+%*\[\]-]+", w) else "'" + w + "'"
                    for w in words)


# --- what a syslog line means ------------------------------------------------

# What a line of the daemon means for a pairing, keyed by the text it logs
# (the format of its log call: %s is any text, %c one character, any other
# conversion one word, such as a number). The daemon logs many normal steps at the error priority;
# the chart draws them by this meaning and still shows the priority.
#   step     the pairing goes on as it should
#   retry    this attempt did not work; the daemon (or its peer) tries again
#   failure  the pairing, or what the line names, did not go on: drawn red
# The first entry that matches wins, so a special case stands before its
# general form. A daemon line of no entry is taken by its priority: error
# and above as a failure, anything else as a step. A new log line whose
# priority says other than what it means belongs here.
MEANING = [
    ("event_tarnel_proberesp macaddr %s!", "step"),
    ("event_tarnel_bhsta_assoc data %s!", "step"),
    ("korvex_re_status_change mac: %s status failed", "failure"),
    ("korvex_re_status_change mac: %s status %s", "step"),
    # A node not initialised yet waits for its pairing.
    ("current node not initted yet, need init", "step"),
    ("get initted failed, maybe not initted yet", "step"),
    ("get netmode failed, maybe not initted!", "step"),
    # The CAP drops the REQ of an RE not on its node list; the RE asks again.
    ("invalid node %s", "retry"),
    ("recvfrom %s:%d failed, retry!!!", "retry"),
    ("send INIT_SYNC_MSG_REQ failed, retry!!!", "retry"),
    ("handle INIT_SYNC_MSG_RESP from %s failed, retry!!!", "retry"),
    ("handle INIT_SYNC_MSG_RESP from %s failed: the re-initialisation script exited non-zero, "
     "retry!!!", "retry"),
    ("send INIT_SYNC_MSG_FIN to %s:%d failed: %s, retry a later!", "retry"),
    # The next offer the driver carries is taken up again.
    ("get mesh lock failed, retry!", "retry"),
    ("ubus connection lost, reconnecting", "retry"),
    ("resend of INIT_SYNC_MSG_RESP to %s failed: %s", "retry"),
    ("invalid node: %s", "failure"),
    ("Connectted to %s[%s] succeed, but init_sync failed!", "failure"),
    ("Connectted to %s[%s] failed!", "failure"),
    ("init sync timeout", "failure"),
    # The press is refused: nothing retries it but the user.
    ("maybe wps is meshing, retry!", "failure"),
    ("ubus call %s %s '{\"mac\":\"%s\", \"status\":%d}', failed!!", "failure"),
    # The CAP's init-sync server under load: floods are limited, handlings
    # wait their turn, copies are ignored; the pairing goes on.
    ("init sync: limiting a flood on UDP %u: %s, from %s", "step"),
    ("init sync: still limiting a flood on UDP %u: %u datagrams limited in %lld s, the last %s, "
     "from %s", "step"),
    ("init sync answer to %s is %zu bytes as an IP packet, above the egress MTU of %d: it goes out "
     "in IP fragments, which a link may drop", "step"),
    ("init sync answer to %s is %zu bytes as an IP packet, above %zu: a link may drop frames of "
     "that size silently", "step"),
    # An answered node whose FIN never came: its pairing did not end.
    ("no INIT_SYNC_MSG_FIN from %s: its configuration went out %lld s ago", "failure"),
    ("INIT_SYNC_MSG_FIN from %s %s", "step"),
    ("%s from %s waits for its turn, %d nodes waiting", "step"),
    ("INIT_SYNC_MSG_REQ from %s %lld ms after the last handled, %s", "step"),
    # The RE's FIN copies, and its counts when the time-out ends the join.
    ("sent INIT_SYNC_MSG_FIN to %s:%d (%d of %d)", "step"),
    ("init sync: %d requests sent to %s:%d, %d answered, %d answers refused, %d unanswered",
     "failure"),
    # A CAP whose initialisation failed takes the next offer request later.
    ("configuration request of %s dropped: cap init failed, next attempt in %d s", "retry"),
    ("pid file %s: %s, left as it is", "failure"),
    ("instance lock %s: %s, starting without it", "failure"),
    ("korvex_exec_cmd_queued: out of memory", "failure"),
    # The sealed exchange. The form of each answer is said once per pairing.
    ("init sync configuration sent to %s, %s", "step"),
    ("init sync: %s paired sealed, it is never answered in clear again", "step"),
    # A datagram the CAP does not answer or count: a forger's, or that of a
    # peer whose pairing does not go on this way.
    ("INIT_SYNC_MSG_REQ for %s from %s not answered: no offer was handed to it in the last 300 s",
     "failure"),
    ("INIT_SYNC_MSG_REQ of %zu bytes for %s from %s not answered: neither the clear form nor a "
     "sealed one with a valid tag", "failure"),
    ("INIT_SYNC_MSG_FIN of %zu bytes for %s from %s ignored: neither the clear form nor a sealed "
     "one", "failure"),
    ("clear INIT_SYNC_MSG_REQ for %s from %s not answered: clear_sync is 0, no configuration goes "
     "in clear", "failure"),
    ("clear %s for %s from %s ignored: %s", "failure"),
    ("sealed INIT_SYNC_MSG_FIN for %s from %s ignored: it names no sealed answer sent to it or its "
     "tag does not verify", "failure"),
    ("sealed INIT_SYNC_MSG_REQ for %s from %s not answered: %s", "failure"),
    ("init sync: digest of the backhaul key failed, no sealed answer", "failure"),
    # The RE's side: a refused sealed answer is asked for again; a clear one
    # refused by clear_sync 0 never leads to a pairing with that CAP.
    ("sealed init sync answer from %s refused", "retry"),
    ("init sync: %d more answers from %s refused", "retry"),
    ("init sync answer in clear from %s refused: clear_sync is 0", "failure"),
    ("init sync with %s: the configuration came %s", "step"),
    ("init sync: the sealed exchange could not be prepared, asking in clear only", "failure"),
    ("init sync: the sealed FIN could not be made, sending the plain one", "failure"),
    # The CAP's record of the nodes that paired sealed.
    ("%s line %d is not a MAC, skipped", "failure"),
    ("%s: %d more lines that are not a MAC skipped", "failure"),
    ("%s holds more than %zu nodes, from line %d on not read", "failure"),
    ("%s is longer than %zu bytes, the rest is not read", "failure"),
    ("%s is full (%zu nodes): %s not recorded", "failure"),
    ("cannot write %s: %s; %s recorded until restart only", "failure"),
    ("cannot write %s: %s; %s removed until restart only", "failure"),
]
DAEMON = "korvex-discovery"
ERROR_PRIOS = ("err", "crit", "alert", "emerg")


CONVERSION = re.compile(r"%%|%[^diouxXeEfFgGaAcspn%]*[diouxXeEfFgGaAcspn]")
# A rate-limited line stands for the lines it held back: their format with
# each conversion as "..." (as the daemon writes it), and their meaning.
SUMMARY = re.compile(r'\d+ more lines like "(.*)" suppressed \(\d+ per \d+ s are written\)\s*')


def format_rx(fmt):
    """A regular expression for the lines a printf format writes."""
    out, pos = [], 0
    for m in CONVERSION.finditer(fmt):
        out.append(re.escape(fmt[pos:m.start()]))
        c = m.group(0)
        out.append("%" if c == "%%" else ".*?" if c[-1] == "s" else "." if c[-1] == "c" else r"\S+?")
        pos = m.end()
    out.append(re.escape(fmt[pos:]))
    return re.compile("".join(out) + r"\s*")


def format_label(fmt):
    return CONVERSION.sub(lambda m: "%" if m.group(0) == "%%" else "...", fmt).replace("\n", "")


MEANING_RX = [(format_rx(fmt), format_label(fmt), cls) for fmt, cls in MEANING]


def meaning_of(ident, prio, text):
    if ident in ("", DAEMON):
        held = SUMMARY.fullmatch(text)
        for rx, label, cls in MEANING_RX:
            if (held.group(1) == label) if held else rx.fullmatch(text):
                return cls
    return "failure" if prio in ERROR_PRIOS else "step"


# --- reading -------------------------------------------------------------------


def read_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def timed_lines(path):
    """The lines of a JSON log with the times of its companion LOG.ts file.

    The companion file keeps every line since the router's boot while a test
    may have emptied the log, so the log's lines are the last ones of it."""
    lines = read_lines(path)
    stamps = []
    for s in read_lines(path + ".ts"):
        parts = s.split()
        try:
            stamps.append((float(parts[0]), int(parts[1]) if len(parts) > 1 else None))
        except (ValueError, IndexError):
            stamps.append((None, None))
    if len(stamps) >= len(lines):
        stamps = stamps[len(stamps) - len(lines):]
    else:
        stamps = [(None, None)] * (len(lines) - len(stamps)) + stamps
    # A writer appends its line and then its time: two tools logging at the
    # same moment can leave their times in the other order. The lengths say
    # which time is whose; a nearby one of the right length is swapped in.
    for i, line in enumerate(lines):
        fits = (len(line), len(line.encode("utf-8", "replace")))
        if stamps[i][1] is None or stamps[i][1] in fits:
            continue
        for j in range(i + 1, min(len(lines), i + 8)):
            if stamps[j][1] in fits:
                stamps[i], stamps[j] = stamps[j], stamps[i]
                break
    return [(line, st[0]) for line, st in zip(lines, stamps)]


SYSLOG_RX = re.compile(
    r"^([A-Z][a-z]{2}) +(\d{1,2}) (\d\d):(\d\d):(\d\d) (\S+) (\w+)\.(\w+) (.*)$")


def syslog_time(mon, day, hms, year):
    try:
        return time.mktime(time.strptime("%d %s %s %s" % (year, mon, day, hms),
                                         "%Y %b %d %H:%M:%S"))
    except ValueError:
        return None


class Sim:
    def __init__(self, d):
        self.dir = d
        self.routers = []
        for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            base = os.path.join(d, name)
            if os.path.isdir(os.path.join(base, "root", "var", "log")):
                self.routers.append(Router(name, base))
        self.routers.sort(key=lambda r: (r.index, r.name))
        self.by_mac = {r.mac: r for r in self.routers if r.mac}
        self.by_ip = {r.ip: r for r in self.routers if r.ip}
        self.events = []

    def peer(self, mac=None, ip=None):
        if mac:
            return self.by_mac.get(mac.lower())
        return self.by_ip.get(ip)

    def name_of(self, mac):
        r = self.peer(mac=mac)
        return r.name if r else mac.lower()


def year_of(sim):
    """Syslog lines carry no year: that of the logs' newest time."""
    newest = 0.0
    for r in sim.routers:
        for f in ("messages", "platform-calls", "wifi-ops", "mqtt-calls"):
            try:
                newest = max(newest, os.path.getmtime(os.path.join(r.log, f)))
            except OSError:
                pass
    return time.localtime(newest or time.time()), newest or time.time()


def load(sim):
    now_tm, newest = year_of(sim)
    for r in sim.routers:
        drv, air, cloud = r.name + " driver", "air", r.name + " cloud-sync"
        seq = 0

        def add(stream, t, exact, src, dst, label, kind, raw=""):
            nonlocal seq
            seq += 1
            e = Event(r, stream, seq, t, exact, src, dst, label, kind, raw)
            sim.events.append(e)
            getattr(r, stream).append(e)
            return e

        for line in read_lines(os.path.join(r.log, "messages")):
            m = SYSLOG_RX.match(line)
            if not m:
                add("syslog", None, False, r.name, None, mask_text(line)[:200], "note")
                continue
            mon, day, hh, mm, ss, _host, _fac, prio, rest = m.groups()
            t = syslog_time(mon, day, "%s:%s:%s" % (hh, mm, ss), now_tm.tm_year)
            if t is not None and t > newest + 86400:
                t = syslog_time(mon, day, "%s:%s:%s" % (hh, mm, ss), now_tm.tm_year - 1)
            ident, _, text = rest.partition(": ")
            if not _:
                ident, text = "", rest
            ident = re.sub(r"\[\d+\]$", "", ident)
            syslog_event(sim, r, add, t, prio, ident, text)
        for line, t in timed_lines(os.path.join(r.log, "platform-calls")):
            try:
                words = json.loads(line)
                if not isinstance(words, list) or not words:
                    raise ValueError
            except ValueError:
                add("calls", t, True, r.name, None, "unreadable call line", "err")
                continue
            words = mask_call(words)
            sub = os.path.basename(words[1]) if len(words) > 1 else ""
            kind = "call"
            if sub in ("re_connect", "re_init", "re_init_bsd"):
                kind = "call-key"
            e = add("calls", t, True, r.name, None, "$ " + shell_words(words), kind)
            e.raw = words
        for line, t in timed_lines(os.path.join(r.log, "wifi-ops")):
            try:
                op = json.loads(line)
                if not isinstance(op, dict):
                    raise ValueError
            except ValueError:
                add("ops", t, True, drv, None, "unreadable driver line", "err")
                continue
            name = str(op.get("op", "?"))
            ok = op.get("ok", True)
            fail = "" if ok else " FAILED"
            if name == "set_pubkey":
                add("ops", t, True, r.name, drv, "set_pubkey: own public key to the driver", "op")
            elif name == "subscribe":
                add("ops", t, True, r.name, drv, "subscribe to driver events", "op")
            elif name == "get_pubkey":
                peer = str(op.get("peer", "?"))
                add("ops", t, True, air, r.name,
                    "probe of %s: get_pubkey%s" % (sim.name_of(peer), fail),
                    "air" if ok else "err", raw=peer)
            elif name == "set_configs":
                peer = str(op.get("peer", "?"))
                add("ops", t, True, r.name, air,
                    "offer for %s: set_configs (128 B, encrypted)" % sim.name_of(peer), "air", raw=peer)
            elif name == "get_configs":
                cap = str(op.get("cap", "?"))
                add("ops", t, True, air, r.name,
                    "offer of %s: get_configs%s" % (sim.name_of(cap), fail),
                    "air" if ok else "err", raw=cap)
            elif name == "set_suitmacs":
                action = op.get("action")
                macs = [sim.name_of(str(x)) for x in op.get("macs", []) or []]
                word = {1: "DEL", 2: "ADD", 3: "CLEAR"}.get(action, "action %s" % action)
                add("ops", t, True, r.name, drv,
                    "set_suitmacs %s %s" % (word, " ".join(macs)) if macs else "set_suitmacs " + word,
                    "op", raw=" ".join(str(x).lower() for x in op.get("macs", []) or []))
            else:
                add("ops", t, True, r.name, drv, "driver op " + mask_text(name), "op")
        for line, t in timed_lines(os.path.join(r.log, "mqtt-calls")):
            try:
                msg = json.loads(line)
                st = int(msg.get("status"))
                mac = str(msg.get("mac", "?"))
                label = "re_status %s %d (%s)" % (sim.name_of(mac), st, STATUS.get(st, "?"))
            except (ValueError, TypeError, AttributeError):
                label, mac, st = "cloud-sync call (unreadable)", "", None
            e = add("mqtt", t, True, r.name, cloud, label, "cloud")
            e.raw = (mac.lower(), st)


def syslog_event(sim, r, add_event, t, prio, ident, text):
    text = text.rstrip()
    kind = "warn" if prio == "warning" else "note"
    cls = meaning_of(ident, prio, text)

    def add(*args, **kw):
        e = add_event(*args, **kw)
        e.prio, e.cls = prio, cls
        return e

    if ident == "korvex-cloudsync-sim":
        m = re.match(r"re_status mac %s status (-?\d+)" % MAC, text)
        e = add("syslog", t, False, r.name, r.name + " cloud-sync", mask_text(text), "cloud")
        if m:
            e.raw = ("anchor", m.group(1).lower(), int(m.group(2)))
        return
    m = re.search(r"recv INIT_SYNC_MSG_REQ from %s" % MAC, text)
    if m:
        p = sim.peer(mac=m.group(1))
        e = add("syslog", t, False, p.name if p else "LAN", r.name, "REQ from %s (init sync)" %
                sim.name_of(m.group(1)), "lan")
        e.raw = ("req", m.group(1).lower())
        return
    m = re.search(r"invalid node %s" % MAC, text)
    if m:
        p = sim.peer(mac=m.group(1))
        e = add("syslog", t, False, p.name if p else "LAN", r.name,
                "REQ from %s dropped: not a node (invalid node)" % sim.name_of(m.group(1)), "drop")
        e.raw = ("req", m.group(1).lower())
        return
    # The CAP logs the syncd status as soon as the answer went out, and only
    # then reports it and logs "configuration sent": under load the RE may
    # apply the answer before those two, so the arrow stands at this line.
    m = re.search(r"korvex_re_status_change mac: %s status syncd" % MAC, text)
    if m:
        p = sim.peer(mac=m.group(1))
        e = add("syslog", t, False, r.name, p.name if p else "LAN",
                "RESP: configuration (not shown)", "lan")
        e.raw = ("resp", m.group(1).lower())
        # Not a line of its own: the status line is drawn too.
        e.prio, e.cls = None, "step"
    m = re.search(r"recv INIT_SYNC_MSG_FIN from %s" % MAC, text)
    if m:
        p = sim.peer(mac=m.group(1))
        e = add("syslog", t, False, p.name if p else "LAN", r.name, "FIN", "lan")
        e.raw = ("fin", m.group(1).lower())
        return
    m = re.search(r"recv (INIT_SYNC_MSG_RESP|sealed init sync answer) from %s" % IP, text)
    if m:
        sealed = m.group(1) != "INIT_SYNC_MSG_RESP"
        e = add("syslog", t, False, r.name, None,
                "sealed RESP opened, applying it" if sealed else "RESP received, applying it",
                "sealed" if sealed else "note")
        e.raw = ("resp-recv", m.group(2))
        return
    if "mesh.re.conn.type=button" in text:
        add("syslog", t, False, r.name, None, "button: start_mesh (" + text + ")", "button")
        return
    label = mask_text(text)
    if ident and ident != "korvex-discovery":
        label = ident + ": " + label
    e = add("syslog", t, False, r.name, None, label, kind)
    m = re.search(r"init sync configuration sent to %s, (sealed|in clear)" % MAC, text)
    if m:
        e.raw = ("sent", m.group(1).lower(), m.group(2))
        return
    for rx, tag in ((r"Connectted to .* succeed, starting init_sync", "connected"),
                    (r"Connectted to .* succeed!$|succeed, but init_sync failed", "joined"),
                    (r"Start connectting to .*\[%s\]" % MAC, "start"),
                    (r"event_tarnel_proberesp macaddr %s" % MAC, "proberesp"),
                    (r"prepare_configs_for_candidate %s succeed" % MAC, "prepared"),
                    (r"suit node:? %s.*succeed" % MAC, "suit")):
        m = re.search(rx, text)
        if m:
            e.raw = (tag, m.group(1).lower() if m.groups() else "")
            break


def mark_sealed(sim):
    """Draws a sealed answer and the FIN that follows it as sealed.

    The CAP says the form of an answer in the line after its syncd status,
    where the answer's arrow stands; a FIN after a sealed answer to that node
    is the sealed one (the CAP counts no clear FIN then)."""
    for r in sim.routers:
        pending, sealed = {}, {}
        for e in r.syslog:
            tag = e.raw[0] if isinstance(e.raw, tuple) and e.raw else None
            if tag == "resp":
                pending[e.raw[1]] = e
            elif tag == "sent":
                mac, form = e.raw[1], e.raw[2]
                sealed[mac] = form == "sealed"
                resp = pending.pop(mac, None)
                if resp is None:
                    continue
                if sealed[mac]:
                    resp.label = "RESP sealed (type 0x41): configuration unreadable on the LAN"
                    resp.kind = "sealed"
                else:
                    resp.label = "RESP in clear: configuration (not shown)"
            elif tag == "fin" and sealed.pop(e.raw[1], False):
                e.label = "FIN sealed (tagged with the answer's key)"
                e.kind = "sealed"


# --- ordering ------------------------------------------------------------------


def latest(events, pred, limit):
    """The last event of a stream (in time order) at or before limit that pred takes."""
    keys = [e.lo if e.lo is not None else float("-inf") for e in events] \
        if id(events) not in KEYS else KEYS[id(events)]
    KEYS[id(events)] = keys
    i = len(keys) if limit is None else bisect.bisect_right(keys, limit)
    for j in range(i - 1, -1, -1):
        e = events[j]
        if e.lo is not None and pred(e):
            return e
    return None


# The time keys of each stream, for one pass of order().
KEYS = {}


def causes(sim, e):
    """What must have happened before syslog line e, on its own router or the peer."""
    tag = e.raw[0] if isinstance(e.raw, tuple) and e.raw else None
    r = e.router

    def calls(router, word):
        return (router.calls, lambda c: isinstance(c.raw, list) and word in c.raw[:2])

    if tag == "req":
        p = sim.peer(mac=e.raw[1])
        if p:
            yield p.syslog, lambda c: isinstance(c.raw, tuple) and c.raw[0] == "connected"
    elif tag == "fin":
        p = sim.peer(mac=e.raw[1])
        if p:
            # The RE sends its FIN once the apply script has returned; its
            # LED command may run later, from the loop's queue.
            yield calls(p, "re_init")
            yield calls(p, "re_init_bsd")
            yield calls(p, "mesh_finish")
            yield p.syslog, lambda c: isinstance(c.raw, tuple) and c.raw[0] == "resp-recv"
    elif tag == "resp-recv":
        p = sim.peer(ip=e.raw[1])
        if p:
            yield p.syslog, lambda c: isinstance(c.raw, tuple) and c.raw[0] == "resp" and \
                c.raw[1] == r.mac
    elif tag == "connected":
        yield calls(r, "re_connect")
    elif tag == "joined":
        yield calls(r, "mesh_finish")
    elif tag == "start":
        yield r.ops, lambda c: c.label.startswith("offer of")
    elif tag == "proberesp":
        p = sim.peer(mac=e.raw[1])
        if p:
            yield p.ops, lambda c: c.label.startswith("offer for") and c.raw == r.mac
    elif tag == "prepared":
        yield r.ops, lambda c: c.label.startswith("offer for") and c.raw == e.raw[1]
    elif tag == "suit":
        yield r.ops, lambda c: c.label.startswith("set_suitmacs") and e.raw[1] in str(c.raw)


def order(sim):
    # Untimed JSON lines (no companion file) keep their file order only.
    for r in sim.routers:
        for stream in (r.calls, r.ops, r.mqtt):
            prev = None
            for e in stream:
                if e.lo is None:
                    e.lo = prev
                    e.exact = False
                prev = e.lo
    # A cloud-sync stand-in's syslog line is the call of mqtt-calls: one time.
    for r in sim.routers:
        queue = list(r.mqtt)
        for e in r.syslog:
            if isinstance(e.raw, tuple) and e.raw and e.raw[0] == "anchor":
                for i, q in enumerate(queue):
                    if q.raw == (e.raw[1], e.raw[2]):
                        if q.lo is not None:
                            e.lo = e.hi = q.lo
                            e.exact = True
                        e.hidden = True
                        del queue[:i + 1]
                        break
    for r in sim.routers:
        for e in r.syslog:
            if not e.exact:
                e.hi = e.t + 1.0 if e.t is not None else None
                e.lo = e.t
        # Later anchors bound the lines before them.
        bound = None
        for e in reversed(r.syslog):
            if e.exact:
                bound = e.lo
            elif bound is not None and (e.hi is None or bound < e.hi):
                e.hi = bound
    for _ in range(4):
        KEYS.clear()
        for r in sim.routers:
            prev = None
            for e in r.syslog:
                if not e.exact:
                    lo = e.t
                    if prev is not None and (lo is None or prev > lo):
                        lo = prev
                    for stream, pred in causes(sim, e):
                        c = latest(stream, pred, e.hi)
                        if c is not None and c is not e and (lo is None or c.lo + 1e-6 > lo):
                            lo = c.lo + 1e-6
                    if lo is not None and e.hi is not None and lo >= e.hi:
                        lo = max(e.hi - 1e-6, prev if prev is not None else lo)
                    e.lo = lo
                prev = e.lo
    rank = {"syslog": 1, "calls": 0, "ops": 0, "mqtt": 0}
    sim.events.sort(key=lambda e: (e.lo if e.lo is not None else float("-inf"),
                                   rank[e.stream], e.router.index, e.seq))


# --- rendering -----------------------------------------------------------------

COLOURS = {
    "note": ("#f4f4f4", "#555555"), "warn": ("#fff3cd", "#8a6d00"),
    "call": ("#e8f0fe", "#1a4d8f"), "call-key": ("#dbe9ff", "#0b3d91"), "op": ("#e6f4ea", "#1e6b34"),
    "air": ("#f3e8fd", "#6a1b9a"), "lan": ("#fff0e0", "#b35900"), "drop": ("#fff3cd", "#8a6d00"),
    "sealed": ("#e0f2e9", "#0b6e4f"),
    "cloud": ("#e0f7fa", "#00696f"), "button": ("#fff8c4", "#7a5d00"),
    "retry": ("#fff3cd", "#8a6d00"), "failure": ("#fde2e1", "#b3261e"),
}
# Shown beside a line's text, so that a step logged at the error priority
# still says so.
SHOWN_PRIOS = ("warning",) + ERROR_PRIOS
CLASS_WORDS = {"step": "a step of the pairing", "retry": "tried again", "failure": "failed"}


def colours_of(e):
    """By what the row means; a step has the colour of its kind."""
    if e.cls in ("retry", "failure"):
        return COLOURS[e.cls]
    return COLOURS.get(e.kind, COLOURS["note"])


def lanes_of(sim):
    lanes = []
    for i, r in enumerate(sim.routers):
        part = [r.name, r.name + " driver"]
        if r.mqtt or any(e.kind == "cloud" for e in r.syslog):
            part = [r.name + " cloud-sync"] + part
        if i == 0:
            lanes += part + ["air"]
        else:
            lanes += list(reversed(part))
    if "air" not in lanes:
        lanes.append("air")
    return lanes


def rows_of(sim):
    """Visible rows; a run of one router's UCI reads is one row."""
    rows = []
    for e in sim.events:
        if e.hidden:
            continue
        words = e.raw if isinstance(e.raw, list) else None
        is_read = words is not None and words[:1] == ["uci"] and (
            words[1:3] == ["-q", "get"] or words[1:2] == ["show"])
        if is_read and rows and rows[-1][1] and rows[-1][0][-1].router is e.router:
            rows[-1][0].append(e)
            continue
        rows.append(([e], is_read))
    return [r[0] for r in rows]


def fmt_time(e):
    if e.lo is None:
        return "?"
    if e.exact:
        ms = int(round(e.lo * 1000))
        return time.strftime("%H:%M:%S", time.localtime(ms // 1000)) + ".%03d" % (ms % 1000)
    tm = time.localtime(e.lo)
    return time.strftime("%H:%M:%S", tm) + " (s)" if e.t is not None else "?"


def esc(s):
    return html.escape(str(s), quote=True)


def render_svg(sim, title):
    lanes = lanes_of(sim)
    rows = rows_of(sim)
    dropped = 0
    if len(rows) > MAX_ROWS:
        dropped = len(rows) - MAX_ROWS
        rows = rows[dropped:]
    lane_w, left, top, row_h = 200, 120, 92, 24
    width = left + lane_w * len(lanes) + 20
    height = top + row_h * (len(rows) + 1) + 40
    # The legend, two rows of five, stands right of the header lines, or
    # below them on a narrow chart.
    lx = max(10, width - 5 * 108)
    ly = 30 if lx > 570 else 66
    if ly == 66:
        top += 36
        height += 36
    x = {name: left + lane_w * i + lane_w // 2 for i, name in enumerate(lanes)}
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="DejaVu Sans, Arial, sans-serif" font-size="12">' % (width, height, width, height),
           '<defs><marker id="ah" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" '
           'markerHeight="7" orient="auto-start-reverse"><path d="M0,0 L10,5 L0,10 z" '
           'fill="context-stroke"/></marker></defs>',
           '<rect x="0" y="0" width="%d" height="%d" fill="#ffffff"/>' % (width, height),
           '<text x="10" y="24" font-size="16" font-weight="bold" fill="#202124">%s</text>' % esc(title)]
    sub = "; ".join("%s %s %s" % (r.name, r.mac, r.ip) for r in sim.routers)
    note = "times: ms from the logs' companion files; (s) = syslog, whole seconds, placed by cause"
    if dropped:
        note = "%d earlier rows not shown; " % dropped + note
    out.append('<text x="10" y="44" fill="#5f6368">%s</text>' % esc(sub))
    out.append('<text x="10" y="60" fill="#5f6368">%s</text>' % esc(note))
    for i, (kind, word) in enumerate((("call", "platform call"), ("op", "driver op"),
                                      ("air", "air"), ("lan", "LAN datagram"),
                                      ("sealed", "sealed datagram"),
                                      ("cloud", "cloud sync"), ("note", "syslog step"),
                                      ("retry", "retry"), ("failure", "failure"))):
        bg, fg = COLOURS[kind]
        ix, iy = lx + i % 5 * 108, ly + i // 5 * 18
        out.append('<rect x="%d" y="%d" width="12" height="12" rx="2" fill="%s" stroke="%s"/>'
                   '<text x="%d" y="%d" fill="#5f6368" font-size="11">%s</text>' %
                   (ix, iy, bg, fg, ix + 16, iy + 10, esc(word)))
    for name in lanes:
        r_kind = "router" if name in [r.name for r in sim.routers] else (
            "air" if name == "air" else "aux")
        fill = {"router": "#1a73e8", "air": "#8e24aa", "aux": "#5f6368"}[r_kind]
        out.append('<g class="lane" data-lane="%s">' % esc(name))
        out.append('<rect x="%d" y="%d" width="%d" height="22" rx="4" fill="%s"/>' %
                   (x[name] - lane_w // 2 + 8, top - 26, lane_w - 16, fill))
        out.append('<text x="%d" y="%d" text-anchor="middle" fill="#ffffff" font-weight="bold">%s'
                   '</text>' % (x[name], top - 11, esc(name)))
        out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#c0c4c8" stroke-dasharray="4 3"/>'
                   % (x[name], top, x[name], height - 30))
        out.append('</g>')
    last = None
    for i, group in enumerate(rows):
        e = group[0]
        y = top + row_h * (i + 1)
        # A pause of a second or more is marked, so that waits stand out.
        if last is not None and e.lo is not None and e.lo - last >= 1.0:
            out.append('<line x1="0" y1="%d" x2="%d" y2="%d" stroke="#9aa0a6" stroke-width="0.8" '
                       'stroke-dasharray="2 4"/>' % (y - row_h + 6, width, y - row_h + 6))
            out.append('<text x="%d" y="%d" text-anchor="end" fill="#80868b" font-size="11">'
                       '+%.0f s</text>' % (width - 6, y - row_h + 18, e.lo - last))
        if e.lo is not None:
            last = e.lo
        label = e.label
        if len(group) > 1:
            label = "$ uci reads ×%d: %s" % (len(group), ", ".join(
                g.raw[-1] for g in group[:3]) + (", …" if len(group) > 3 else ""))
        bg, fg = colours_of(e)
        src = e.src if e.src in x else e.router.name
        dst = e.dst if e.dst in x else None
        if i % 2 == 0:
            out.append('<rect x="0" y="%d" width="%d" height="%d" fill="#fafbfc"/>' %
                       (y - row_h + 6, width, row_h))
        out.append('<g class="row" data-kind="%s" data-router="%s" data-class="%s" data-prio="%s">' %
                   (esc(e.kind), esc(e.router.name), esc(e.cls), esc(e.prio or "")))
        out.append('<text x="10" y="%d" fill="#5f6368" font-family="DejaVu Sans Mono, monospace" '
                   'font-size="11">%s</text>' % (y, esc(fmt_time(e))))
        short = label if len(label) <= 64 else label[:62] + "…"
        title = label
        if e.prio:
            title += " (logged at %s; %s)" % (e.prio, CLASS_WORDS.get(e.cls, e.cls))
        # The priority word, when it is one a reader would take for a fault.
        tag = e.prio if e.prio in SHOWN_PRIOS else ""
        shown = ('<tspan font-weight="bold">%s</tspan> ' % esc(tag) if tag else "") + esc(short)
        chars = len(short) + (len(tag) + 1 if tag else 0)
        if dst and dst != src:
            x1, x2 = x[src], x[dst]
            dash = ' stroke-dasharray="5 3"' if e.kind == "drop" else ""
            out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="1.6" '
                       'marker-end="url(#ah)"%s/>' % (x1, y - 4, x2 + (-4 if x2 > x1 else 4), y - 4, fg, dash))
            mid = (x1 + x2) // 2
            tw = int(chars * 6.4) + 10
            out.append('<rect x="%d" y="%d" width="%d" height="15" rx="3" fill="%s" opacity="0.92"/>' %
                       (mid - tw // 2, y - 19, tw, bg))
            out.append('<text x="%d" y="%d" text-anchor="middle" fill="%s"><title>%s</title>%s</text>' %
                       (mid, y - 8, fg, esc(title), shown))
        else:
            # Notes open away from the middle, so that they stay beside their lane.
            tw = int(chars * 6.4) + 12
            bx = x[src] + 6 if x[src] < width // 2 else x[src] - 6 - tw
            bx = max(left, min(bx, width - 4 - tw))
            out.append('<rect x="%d" y="%d" width="%d" height="18" rx="3" fill="%s" stroke="%s" '
                       'stroke-width="0.6"/>' % (bx, y - 16, tw, bg, fg))
            out.append('<circle cx="%d" cy="%d" r="3" fill="%s"/>' % (x[src], y - 7, fg))
            out.append('<text x="%d" y="%d" fill="%s"><title>%s</title>%s</text>' %
                       (bx + 6, y - 3, fg, esc(title), shown))
        out.append('<desc>%s</desc></g>' % esc(label))
    out.append('</svg>')
    return "\n".join(out) + "\n"


def render_html(sim, title):
    svg = render_svg(sim, title)
    return ('<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>%s</title>'
            '<style>body{margin:0;background:#fff}svg{display:block}</style></head>'
            '<body>\n%s</body></html>\n' % (esc(title), svg))


def main(argv):
    ap = argparse.ArgumentParser(prog="routersim trace",
                                 description="A sequence chart of a simulation's logs.")
    ap.add_argument("-d", "--dir", default=os.environ.get("ROUTERSIM_DIR") or "/tmp/routersim",
                    help="simulation directory (default: ROUTERSIM_DIR, else /tmp/routersim)")
    ap.add_argument("-o", "--output", help="FILE.svg or FILE.html (default DIR/trace.html)")
    ap.add_argument("--title", help="the chart's title")
    a = ap.parse_args(argv)
    d = os.path.abspath(a.dir)
    sim = Sim(d)
    if not sim.routers:
        print("routersim: trace: no router logs in %s" % d, file=sys.stderr)
        return 1
    load(sim)
    mark_sealed(sim)
    order(sim)
    out = os.path.abspath(a.output or os.path.join(d, "trace.html"))
    title = a.title or "routersim trace: " + ", ".join(r.name for r in sim.routers)
    text = render_svg(sim, title) if out.endswith(".svg") else render_html(sim, title)
    if not (out.endswith(".svg") or out.endswith(".html")):
        print("routersim: trace: the output must end in .svg or .html: %s" % out, file=sys.stderr)
        return 2
    tmp = out + ".tmp%d" % os.getpid()
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, out)
    except OSError as err:
        print("routersim: trace: cannot write %s: %s" % (out, err), file=sys.stderr)
        return 1
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
