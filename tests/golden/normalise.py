#!/usr/bin/env python3
"""normalise.py strict|loose < LOG > OUT: a router log or a reply stream
with what differs between two runs of the same behaviour masked.

strict: syslog timestamps and pids, random keys and offers (long hex or
Base64 runs), passwords, uptimes and other times; loose: every number too.
"""
import re
import sys

mode = sys.argv[1] if len(sys.argv) > 1 else "strict"

SYSLOG_TIME = re.compile(r"^\w{3} +\d+ \d\d:\d\d:\d\d (?:\d{4} )?")
PID = re.compile(r"\[\d+\]")
HEX = re.compile(r"\b[0-9A-Fa-f]{16,}\b")
B64 = re.compile(r"[A-Za-z0-9+/]{24,}={0,2}")
SECRET = re.compile(r"(?i)((?:key|pswd|passw\w*|psk)[\"']?\s*[=:]\s*[\"']?)[^\"',\s}]+")
TIMES = re.compile(
    r"(?i)((?:uptime|stamp|ts|time|at|lock to|since|after|in)[\"']?\s*[=: ]\s*)-?\d+(?:\.\d+)?"
)
SECONDS = re.compile(r"\b\d+(?:\.\d+)? ?(?:s|ms|us|sec|seconds)\b")
# A password on a command line stands before its encryption type.
PASSWORD_ARG = re.compile(r'"[^"]*"(?=,"(?:psk|sae|wpa|none|open)[^"]*")')
NUMBER = re.compile(r"\d+")

for line in sys.stdin:
    line = SYSLOG_TIME.sub("", line)
    line = PID.sub("[PID]", line)
    line = SECRET.sub(r"\1<SECRET>", line)
    line = PASSWORD_ARG.sub('"<SECRET>"', line)
    line = HEX.sub("<HEX>", line)
    line = B64.sub("<B64>", line)
    line = TIMES.sub(r"\1<T>", line)
    line = SECONDS.sub("<T>", line)
    if mode == "loose":
        line = NUMBER.sub("N", line)
    sys.stdout.write(line)
