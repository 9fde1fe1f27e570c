#!/usr/bin/env python3
"""Speaks the browser's native-messaging framing with `vemox -plugin stdio`.

Usage: native_messaging.py HOST
       native_messaging.py --cases CASES HOST
Exits 0 when every exchange gave the expected reply (JSON ones as JSON, with
white space, escapes and quotes) and a hostile length or a message cut
short ended the host cleanly; prints what differed otherwise. With --cases
it runs the table of plug-in cases (tests/browser/plugin-cases.txt) that the
C host runs over the P_ exports, one host process per session.
"""
import base64
import json
import os
import re
import struct
import subprocess
import sys
import time


def frame(text):
    data = text if isinstance(text, bytes) else text.encode()
    return struct.pack("=I", len(data)) + data


def read_frame(stream, raw=False):
    header = stream.read(4)
    if len(header) < 4:
        return None
    (n,) = struct.unpack("=I", header)
    data = stream.read(n)
    return data if raw else data.decode()


def unescape(field):
    """The bytes of a table field: "-" is empty, "\\xHH" a byte."""
    if field == "-":
        return b""
    return re.sub(rb"\\x([0-9a-fA-F]{2})", lambda m: bytes([int(m.group(1), 16)]), field.encode())


class Session:
    """One host process, one plug-in object."""

    def __init__(self, host):
        self.proc = subprocess.Popen([host, "-plugin", "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)

    def exchange(self, request):
        self.proc.stdin.write(frame(request))
        self.proc.stdin.flush()
        reply = read_frame(self.proc.stdout, raw=True)
        if reply is None:
            raise EOFError("the host ended")
        return reply

    def get(self, name):
        reply = self.exchange(b"getproperty " + name)
        prefix = b"getproperty " + name + b" "
        if not reply.startswith(prefix):
            return b""
        return base64.b64decode(reply[len(prefix):].rstrip(b";"))

    def set(self, name, value):
        self.exchange(b"setproperty " + name + b" " + base64.b64encode(value))

    def enum(self, name):
        reply = self.exchange(b"enumproperty " + name)
        items = reply[len(b"enumproperty ") + len(name):].rstrip(b";").split()
        return [base64.b64decode(item) for item in items]

    def invoke(self, name):
        reply = self.exchange(b"invoke " + name)
        return reply.rstrip(b";").rsplit(b" ", 1)[-1]

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.read()
        return self.proc.wait(timeout=30)


def run_cases(host, path):
    """The shared table of plug-in cases; the list of what differed."""
    failures = []
    session = None
    with open(path, encoding="utf-8") as cases:
        lines = cases.read().split("\n")
    for number, line in enumerate(lines, 1):
        if not line or line.startswith("#"):
            continue
        verb, _, rest = line.partition(" ")
        name, _, rest = rest.partition(" ")
        try:
            if verb == "session":
                if session and session.close() != 0:
                    failures.append("line %d: the host of the session before ended with an error" % number)
                session = Session(host)
                if name != "-":
                    session.set(b"Server", unescape(name))
                continue
            key = unescape(name)
            if verb == "set":
                session.set(key, unescape(rest))
                continue
            if verb in ("get", "wait"):
                expected = unescape(rest)
                got = session.get(key)
                deadline = time.monotonic() + 20
                while verb == "wait" and got != expected and time.monotonic() < deadline:
                    time.sleep(0.02)
                    got = session.get(key)
            elif verb == "enum":
                index, _, rest = rest.partition(" ")
                expected = unescape(rest)
                # The host reads a whole list from item 0 on, as a page
                # asks it; an index it never asks reads as the end.
                items = session.enum(key)
                got = items[int(index)] if index.isdigit() and int(index) <= 100 and int(index) < len(items) else b""
            elif verb == "invoke":
                expected = unescape(rest)
                got = session.invoke(key)
            else:
                failures.append("line %d: unknown verb %r" % (number, verb))
                continue
            if got != expected:
                failures.append("line %d: %s %r gave %r, expected %r" % (number, verb, name[:40], got, expected))
        except (EOFError, BrokenPipeError) as error:
            failures.append("line %d: %s" % (number, error))
            session = None
    if session and session.close() != 0:
        failures.append("the last session's host ended with an error")
    return failures


def run_measured(host, data):
    """Runs the host on the input; its exit code, output and peak memory in KiB."""
    proc = subprocess.Popen([host, "-plugin", "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    proc.stdin.write(data)
    proc.stdin.close()
    output = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, output, usage.ru_maxrss


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--cases":
        failures = run_cases(sys.argv[3], sys.argv[2])
        for failure in failures:
            print(failure)
        return 1 if failures else 0
    host = sys.argv[1]
    failures = []
    b64 = lambda s: base64.b64encode(s.encode()).decode()
    exchanges = [
        ("foo bar baz", "foo bar baz;"),
        # The plug-in object answers: "sign" passes the check and finds no
        # data to sign; an unknown method is refused.
        ("invoke sign", "invoke sign 19;"),
        ("invoke nosuchmethod", "invoke nosuchmethod 1;"),
        ('{"text":"foo bar"}', '"foo bar;"'),
        ("B64:" + b64("foo bar;foo baz"), "B64:" + b64("foo bar;foo baz;")),
        ("getproperty version", "getproperty version " + b64("1.4.0.35") + ";"),
        ("getproperty nosuchname", ""),
    ]
    # Frames as a browser writes them (JSON with white space, escapes and
    # quotes): the reply is JSON that reads back as the echoed payload.
    for payload, spaced in [
        ('foo say "hi" and \\ back', False),
        ("foo tab\there\nnew line", True),
        ("foo \u00e9\u20ac \U0001F600 </x>", False),
        ("foo 'single' \u0001 control", True),
    ]:
        message = {"text": payload}
        exchanges.append((json.dumps(message, indent=1 if spaced else None, ensure_ascii=not spaced),
                          json.dumps(payload + ";", ensure_ascii=False)))
    exchanges.append((' { "text" : "foo bar" } ', '"foo bar;"'))
    exchanges.append(('"foo \\"quoted\\""', '"foo \\"quoted\\";"'))
    proc = subprocess.Popen([host, "-plugin", "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    for request, expected in exchanges:
        proc.stdin.write(frame(request))
        proc.stdin.flush()
        reply = read_frame(proc.stdout)
        if reply != expected:
            failures.append("%r gave %r, expected %r" % (request, reply, expected))
        elif request.lstrip().startswith(("{", '"')):
            try:
                json.loads(reply)
            except ValueError as error:
                failures.append("%r gave %r, which is no JSON: %s" % (request, reply, error))
    # A length no buffer can hold must end the loop, not crash or wait.
    proc.stdin.write(b"\xff\xff\xff\xff" + b"x" * 16)
    proc.stdin.flush()
    try:
        code = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        failures.append("the host hung after a hostile length")
        code = None
    rest = proc.stdout.read()
    if code != 0:
        failures.append("the host ended with %r after a hostile length" % code)
    if rest:
        failures.append("the host answered a hostile length: %r" % rest)
    # A message announced below the limit whose input ends early: the loop
    # ends without an answer, and the memory for what never came is never
    # committed (the host's peak beyond that of a one-message run stays
    # under half the announced size).
    announced = 60 * 1024 * 1024
    _, _, baseline = run_measured(host, frame("foo x"))
    code, rest, peak = run_measured(host, struct.pack("=I", announced) + b"foo " * 4)
    if code != 0 or rest:
        failures.append("a message cut short: code %r, output %r" % (code, rest))
    if (peak - baseline) * 1024 > announced // 2:
        failures.append("a message cut short took %d KiB beyond the %d KiB of one message" % (peak - baseline, baseline))
    # Standard input closed: the loop ends at the end of the input.
    proc = subprocess.run([host, "-plugin", "stdio"], input=frame("foo x"), capture_output=True, timeout=30)
    if proc.returncode != 0 or proc.stdout != frame("foo x;"):
        failures.append("end of input: code %r, output %r" % (proc.returncode, proc.stdout))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
