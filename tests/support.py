"""Helpers shared by the test modules."""

import os
import signal
import time

import pytest


def panic_message(call):
    """The message of the internal failure that `call()` raises (a BaseException, not an Exception)."""
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__name__ == "PanicException"
    return str(info.value)


def amplitudes(s):
    """The amplitudes of a StateVec as a list of complex numbers."""
    return [s[i] for i in range(s.len())]


def varint(n):
    """An unsigned LEB128 varint, as the binary files store counts and lengths."""
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    return bytes(out + bytes([n]))


def child_env(**extra):
    """The environment of a child interpreter that imports the same tarnwick module as the tests."""
    import tarnwick

    path = os.path.dirname(os.path.abspath(tarnwick.__file__))
    env = dict(os.environ, **extra)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [path, env.get("PYTHONPATH")]))
    return env


def interrupt_after_start(proc, delay, timeout):
    """Sends SIGINT `delay` seconds after the child `proc` printed "start"; returns its output, its error
    output and when the signal went (time.monotonic(), which the child reports its interrupt in too)."""
    assert proc.stdout.readline() == "start\n", proc.stderr.read()
    time.sleep(delay)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=timeout)
    return out, err, sent
