"""Helpers shared by the test modules."""

import os
import select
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


# How promptly a call must answer Ctrl-C. The signal goes once the call has done a tenth of its work at most (each
# test chooses that moment in CPU time, so that it does not move with the load); the answer must come within
# LATENCY_RATIO times the time the call took to get there, which a call that answers only at its end misses by far
# at any load, and never needs to come sooner than LATENCY_FLOOR, what a quiet machine allows.
LATENCY_RATIO = 3
LATENCY_FLOOR = 0.3
# A call that waits (on a pipe) would wait for ever: its bound is LATENCY_RATIO times the time that PACE seconds of
# the child's CPU take just before the call, as the answer is some scheduling and a little work.
PACE = 0.1
# Child code for that, defined before the call and called in its first line.
PACE_CODE = f"""
def pace():
    wall, cpu = time.monotonic(), time.thread_time()
    while time.thread_time() - cpu < {PACE}:
        pass
    return time.monotonic() - wall
"""


def main_thread_cpu(pid):
    """CPU seconds that the main thread of process `pid` has used, as the scheduler counts it (in nanoseconds, up
    to its last update, at most a tick ago)."""
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def waits_in_a_system_call(pid):
    """Whether the main thread of process `pid` sleeps in a system call."""
    try:
        with open(f"/proc/{pid}/task/{pid}/stat") as f:
            state = f.read().rpartition(")")[2].split()[0]
        with open(f"/proc/{pid}/task/{pid}/syscall") as f:
            call = f.read().split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state == "S" and call not in ("running", "-1")


def read_line(proc, timeout=None):
    """The next line of the child `proc`'s output, read past the buffer of proc.stdout, so that communicate() still
    reads all that follows; None if none came within `timeout` seconds, what came before the end of the output."""
    fd = proc.stdout.fileno()
    line = b""
    while not line.endswith(b"\n"):
        if not select.select([fd], [], [], timeout)[0]:
            return None
        byte = os.read(fd, 1)
        if not byte:
            break
        line += byte
    return line.decode()


def interrupt_inside_call(proc, name, cpu=None, timeout=300):
    """Sends SIGINT to the child `proc` inside its call and checks that KeyboardInterrupt came promptly; returns
    the rest of its output and its error output.

    The child prints, right before the call and inside the `try` that catches KeyboardInterrupt, "start <pace>
    <time.monotonic()> <time.thread_time()>" (pace: pace() when the call waits, else 0), then "interrupted
    <time.monotonic()>" when KeyboardInterrupt came. The signal goes once the call has used `cpu` seconds of the
    main thread's CPU, or, with `cpu` None, once the call waits in a system call: after the child's first line
    nothing else uses that much or waits, so the call has begun whatever the load."""
    line = read_line(proc)
    assert line.startswith("start "), (line, proc.stderr.read())
    pace, begun, begun_cpu = map(float, line.split()[1:])
    while True:
        if select.select([proc.stdout], [], [], 0.001)[0]:
            pytest.fail(f"{name}: the call ended before SIGINT: {read_line(proc)!r} {proc.stderr.read()}")
        if waits_in_a_system_call(proc.pid) if cpu is None else main_thread_cpu(proc.pid) - begun_cpu >= cpu:
            break
        if time.monotonic() - begun > timeout:
            pytest.fail(f"{name}: the call neither used {cpu} s of CPU nor waited in {timeout} s")
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    ran = sent - begun
    limit = max(LATENCY_FLOOR, LATENCY_RATIO * (pace if cpu is None else ran))
    # A call that does not answer in time is not waited for to its end.
    line = read_line(proc, limit + 10)
    if line is None:
        pytest.fail(f"{name}: no KeyboardInterrupt {limit + 10:.1f} s after SIGINT")
    assert line.startswith("interrupted "), (line, proc.stderr.read())
    latency = float(line.split()[1]) - sent
    reference = f"pace {pace * 1e3:.0f} ms" if cpu is None else f"{ran * 1e3:.0f} ms into the call"
    print(f"{name}: KeyboardInterrupt {latency * 1e3:.1f} ms after SIGINT, {reference}, bound {limit * 1e3:.0f} ms")
    assert latency < limit, f"{name}: KeyboardInterrupt came {latency:.3f} s after SIGINT, {reference}"
    return proc.communicate(timeout=timeout)
