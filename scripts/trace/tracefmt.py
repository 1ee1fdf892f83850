#!/usr/bin/env python3
"""Normalizes dbus-monitor traces so that two runs can be compared.

  tracefmt.py normalize MONITOR_OUTPUT ROLES   -> the normalized trace
  tracefmt.py canon NORMALIZED_TRACE           -> the daemon's canonical view

normalize keeps dbus-monitor's own layout, message by message, in the order
the bus passed them on, and changes only what differs from run to run by
nature:
  - timestamps are dropped;
  - unique names (:1.N) become role names: the ROLES file ("<unique> <role>"
    lines, written by trace-peers), "daemon" for the owner of
    quorvel.Dozewick, "monitor" for dbus-monitor itself, other-N for the rest;
    org.freedesktop.DBus (the bus) stays as it is;
  - a method call's serial becomes <sender>#<k>, the k-th call that sender
    made, and a reply's reply_serial names that same symbol; the serials of
    replies and signals are dropped (when the bus answers one it could not
    deliver, its reply_serial reads <sender>:<kind>);
  - values that come from a clock or from the machine are masked: Unix times
    near the message's own time (GetTimer) as <now> or <now+N> (N rounded to
    10 s), the players' Position answers as <position>, the volumes written
    during a fade (strictly between 0 and 0.8, the fakes' starting volume) as
    <fading>, 32-digit hexadecimal ids (machine id, bus id) as <id>.
The monitor's own start (its NameAcquired and NameLost) is left out, and so
are the bus's NameLost and NameOwnerChanged signals once the daemon's unique
name has left the bus: they tell the fakes' own departure, in an order that
means nothing.

canon reads a normalized trace and prints what the daemon itself sent, in the
order it sent it (the bus keeps each connection's order), which is what must
not change between two correct runs:
  - each call the daemon made, with the answer to it ("=> return ...",
    "=> error ...", "=> no answer seen"; an answer sent after the daemon had
    left the bus says so);
  - each answer the daemon gave, with the call it answers;
  - each signal it emitted, and the bus's signals about its names;
  - the scenario's step markers, where the bus passed them on.
Serial symbols are left out. A run of Properties.Get calls sent one after the
other is printed sorted, because the order of reads in flight together is not
behaviour. An entry that repeats the one before it exactly (a step of a fade
and its answer) is printed once, followed by "(repeated)".
"""

import re
import sys
from collections import defaultdict

HEADER = re.compile(r"^(method call|method return|error|signal) (.*)$")
UNIQUE = re.compile(r":1\.\d+")
INT64 = re.compile(r"^(\s*(?:variant\s+)?)int64 (-?\d+)$")
DOUBLE = re.compile(r"^(\s*(?:variant\s+)?)double (\S+)$")
HEXID = re.compile(r'^(\s*)string "[0-9a-f]{32}"$')


class Message:
    def __init__(self, kind, fields, body):
        self.kind = kind  # method call, method return, error, signal
        self.fields = fields  # the header's key=value fields
        self.body = body  # the body lines, as printed

    def get(self, key):
        return self.fields.get(key, "")


def parse_header(rest):
    # dbus-monitor writes "destination=(null destination)" for a broadcast.
    rest = rest.replace("destination=(null destination)", "destination=(broadcast)")
    rest = rest.replace("sender=(null sender)", "sender=(local)")
    fields = {}
    for token in rest.split(" "):
        if token in ("->", ""):
            continue
        key, _, value = token.partition("=")
        fields[key] = value.rstrip(";")
    return fields


def parse(lines):
    messages = []
    for line in lines:
        line = line.rstrip("\n")
        m = HEADER.match(line)
        if m:
            messages.append(Message(m.group(1), parse_header(m.group(2)), []))
        elif messages:
            messages[-1].body.append(line)
    return messages


def body_strings(msg):
    out = []
    for line in msg.body:
        s = line.strip()
        if s.startswith('string "') and s.endswith('"'):
            out.append(s[len('string "'):-1])
    return out


# ------------------------------------------------------------------ normalize


def roles_of(messages, roles_file):
    roles = {}
    with open(roles_file) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                roles[parts[0]] = parts[1]
    for msg in messages:
        if msg.kind == "signal" and msg.get("member") == "NameOwnerChanged":
            args = body_strings(msg)
            if len(args) == 3 and args[0] == "quorvel.Dozewick" and args[2]:
                roles.setdefault(args[2], "daemon")
    # The monitor's own name is the one its first NameAcquired names.
    for msg in messages[:2]:
        if msg.get("member") == "NameAcquired":
            roles.setdefault(msg.get("destination"), "monitor")
    others = 0
    for msg in messages:
        for name in UNIQUE.findall(" ".join([msg.get("sender"), msg.get("destination")] + msg.body)):
            if name not in roles:
                others += 1
                roles[name] = "other-%d" % others
    return roles


def normalize(monitor_file, roles_file):
    with open(monitor_file, errors="replace") as f:
        messages = parse(f)
    roles = roles_of(messages, roles_file)
    monitor = [u for u, r in roles.items() if r == "monitor"]
    daemon = [u for u, r in roles.items() if r == "daemon"]

    def rename(text):
        return UNIQUE.sub(lambda m: roles.get(m.group(0), m.group(0)), text)

    calls = defaultdict(int)  # sender role -> calls so far
    symbol = {}  # (sender unique, serial) -> symbol
    described = {}  # symbol -> (member, string args)
    gone = False  # the daemon has left the bus
    out = []
    for msg in messages:
        sender, dest = msg.get("sender"), msg.get("destination")
        if (sender == "org.freedesktop.DBus" and dest in monitor) or sender == "(local)":
            continue  # the monitor's own NameAcquired, NameLost and Disconnected
        if gone and sender == "org.freedesktop.DBus" and msg.get("member") in ("NameLost", "NameOwnerChanged"):
            continue  # the fakes leave after the daemon, in no particular order
        header = [msg.kind, "sender=" + rename(sender), "->", "destination=" + rename(dest)]
        answered = None
        if msg.kind == "method call":
            role = rename(sender)
            calls[role] += 1
            sym = "%s#%d" % (role, calls[role])
            symbol[(sender, msg.get("serial"))] = sym
            described[sym] = (msg.get("member"), body_strings(msg))
            header.append("serial=" + sym)
        else:
            # Only the bus answers a message that is no call (one it could not deliver).
            symbol[(sender, msg.get("serial"))] = "%s:%s" % (rename(sender), msg.kind.replace(" ", "-"))
        if msg.kind == "error":
            header.append("error_name=" + msg.get("error_name"))
        if msg.kind in ("method return", "error"):
            answered = symbol.get((dest, msg.get("reply_serial")), "?" + msg.get("reply_serial"))
            header.append("reply_serial=" + answered)
        if msg.kind in ("method call", "signal"):
            header.append("path=%s; interface=%s; member=%s" % (msg.get("path"), msg.get("interface"), msg.get("member")))
        out.append(" ".join(header))
        time = float(msg.get("time") or 0)
        member, args = described.get(answered, ("", []))
        position_answer = member == "Get" and args[-1:] == ["Position"]
        volume_value = (msg.get("member") == "Set" and body_strings(msg)[-1:] == ["Volume"]) or (
            msg.get("member") == "PropertiesChanged")
        for line in msg.body:
            line = rename(line)
            m = INT64.match(line)
            if m and position_answer:
                line = m.group(1) + "int64 <position>"
            elif m and time and abs(int(m.group(2)) - time) < 2 * 86400:
                d = int(round((int(m.group(2)) - time) / 10.0)) * 10
                line = m.group(1) + "int64 <now%s>" % ("" if d == 0 else "%+d" % d)
            m = DOUBLE.match(line)
            if m and volume_value and 0.0 < float(m.group(2)) < 0.8:
                line = m.group(1) + "double <fading>"
            m = HEXID.match(line)
            if m:
                line = m.group(1) + 'string "<id>"'
            out.append(line)
        if (msg.kind == "signal" and msg.get("member") == "NameOwnerChanged" and
                body_strings(msg)[:1] == daemon[:1] and body_strings(msg)[2:] == [""]):
            gone = True
    return out


# ---------------------------------------------------------------------- canon


def flat(msg):
    """A message's body on one line, the printer's indentation squeezed."""
    return " ".join(" ".join(l.split()) for l in msg.body)


def call_text(msg):
    text = "%s.%s at %s" % (msg.get("interface"), msg.get("member"), msg.get("path"))
    body = flat(msg)
    return text + (" | " + body if body else "")


def canon(trace_file):
    with open(trace_file) as f:
        messages = parse(f)
    calls = {}  # symbol -> call
    replies = {}  # symbol -> its answer
    late = set()  # answers that came after the daemon had left
    gone = False
    for msg in messages:
        if msg.kind == "method call":
            calls[msg.get("serial")] = msg
        elif msg.kind in ("method return", "error"):
            replies[msg.get("reply_serial")] = msg
            if gone:
                late.add(msg.get("reply_serial"))
        elif msg.get("member") == "NameOwnerChanged" and body_strings(msg) == ["daemon", "daemon", ""]:
            gone = True

    entries = []  # (sortable read?, text lines)
    for msg in messages:
        sender, dest = msg.get("sender"), msg.get("destination")
        if msg.kind == "signal" and msg.get("interface") == "trace.Trace":
            entries.append((False, ["--- step: " + " ".join(body_strings(msg))]))
            continue
        if sender != "daemon":
            # The bus's word on the daemon's names.
            if sender == "org.freedesktop.DBus" and msg.kind == "signal" and (
                    dest == "daemon" or (msg.get("member") == "NameOwnerChanged" and
                                         body_strings(msg)[:1] in (["daemon"], ["quorvel.Dozewick"]))):
                entries.append((False, ["bus signal -> %s %s" % (dest, call_text(msg))]))
            continue
        if msg.kind == "method call":
            lines = ["call -> %s %s" % (dest, call_text(msg))]
            reply = replies.get(msg.get("serial"))
            if reply is None:
                lines.append("    => no answer seen")
            else:
                kind = "return" if reply.kind == "method return" else "error " + reply.get("error_name")
                body = flat(reply)
                lines.append("    => %s from %s%s%s" % (kind, reply.get("sender"), " | " + body if body else "",
                                                " (after the daemon had left)" if msg.get("serial") in late else ""))
            read = msg.get("interface") == "org.freedesktop.DBus.Properties" and msg.get("member") == "Get"
            entries.append((read, lines))
        elif msg.kind in ("method return", "error"):
            call = calls.get(msg.get("reply_serial"))
            what = call_text(call) if call else "?"
            kind = "return" if msg.kind == "method return" else "error " + msg.get("error_name")
            body = flat(msg)
            entries.append((False, ["%s -> %s for [%s]%s" % (kind, dest, what, " | " + body if body else "")]))
        else:
            entries.append((False, ["signal -> %s %s" % (dest, call_text(msg))]))

    out = []
    previous = None
    i = 0
    while i < len(entries):
        j = i + 1
        if entries[i][0]:
            while j < len(entries) and entries[j][0]:
                j += 1
        group = sorted(lines for _, lines in entries[i:j])
        i = j
        for lines in group:
            if lines == previous:
                if out[-1] != "(repeated)":
                    out.append("(repeated)")
                continue
            out.extend(lines)
            previous = lines
    return out


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "normalize":
        out = normalize(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "canon":
        out = canon(sys.argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    sys.stdout.write("".join(line + "\n" for line in out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
