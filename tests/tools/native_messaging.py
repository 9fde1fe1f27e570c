#!/usr/bin/env python3
"""Speaks the browser's native-messaging framing with `vemox -plugin stdio`.

Usage: native_messaging.py HOST
Exits 0 when every exchange gave the expected reply (JSON ones as JSON, with
white space, escapes and quotes) and a hostile length or a message cut
short ended the host cleanly; prints what differed otherwise.
"""
import base64
import json
import os
import struct
import subprocess
import sys


def frame(text):
    data = text.encode()
    return struct.pack("=I", len(data)) + data


def read_frame(stream):
    header = stream.read(4)
    if len(header) < 4:
        return None
    (n,) = struct.unpack("=I", header)
    return stream.read(n).decode()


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
    host = sys.argv[1]
    failures = []
    b64 = lambda s: base64.b64encode(s.encode()).decode()
    exchanges = [
        ("foo bar baz", "foo bar baz;"),
        ("invoke sign", "invoke sign 50;"),
        ('{"text":"foo bar"}', '"foo bar;"'),
        ("B64:" + b64("foo bar;foo baz"), "B64:" + b64("foo bar;foo baz;")),
        ("getproperty version", ""),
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
