"""Long calls answer Ctrl-C: SIGINT sent from this process a tenth of a second of CPU into a call in a child
process raises KeyboardInterrupt there promptly, also while pool workers are busy; the interrupted call changes
nothing that existed before it, and the next call works."""

import contextlib
import fcntl
import itertools
import os
import platform
import random
import re
import select
import signal
import subprocess
import sys
import termios
import textwrap
import time

import pytest

from support import PACE_CODE, child_env, interrupt_inside_call, varint

# Seconds of CPU that the call's thread uses before SIGINT: every call uses at least fourteen times as much, so
# that the signal lands inside it however fast or busy the machine.
CPU = 0.1

PRELUDE = """
import os, signal, sys, time
# A child of a shell job that runs in the background inherits SIGINT ignored, and Python then leaves it so.
signal.signal(signal.SIGINT, signal.default_int_handler)
import tarnwick as tw
G = tw.Gate.from_name
h, t, tdg, cx = G("h"), G("t"), G("tdg"), G("cx")
g4 = [h, t, tdg, cx]
report = os.fdopen(os.dup(1), "w")
quiet = os.open(os.devnull, os.O_WRONLY)
os.dup2(quiet, 1)  # search progress lines
os.dup2(os.open(os.path.join(os.environ["OUT_DIR"], "stderr"), os.O_WRONLY | os.O_CREAT), 2)  # build lines, bars, failure reports

def small_prover():
    return tw.IdentityProver.build_from_eccs(tw.RawECCs.generate(tw.Evaluator(2), g4, 4)[0].simplify())

# Not derivable from the small prover's rules: its searches run for minutes.
HARD = tw.IdentityCirc(tw.Circ([cx(0, 1), tdg(0), h(1), tdg(1), cx(0, 1), tdg(0), t(1), t(1), cx(0, 1), tdg(1), h(1)],
                               [0, 1]))

def long_class():  # the set LONG_CLASS, which the test writes for the child
    path = os.path.join(os.environ["OUT_DIR"], "long.bin")
    return tw.ECCs.from_postcard(path), path

def prover_bytes(p):
    path = os.path.join(os.environ["OUT_DIR"], "p.bin")
    p.dump_postcard(path)
    return open(path, "rb").read()
"""

# A set that no writer makes but the reader takes, written where the child finds it (long_class): one class, the
# empty circuit and 128 x gates on 8 qubits, whose canonical forms take many seconds.
P8 = varint(8 << 24 | sum(i << 3 * i for i in range(8)))
LONG_CLASS = (varint(1) + varint(2) + varint(0) + P8 + varint(128)
              + b"".join(b"\x01x" + bytes([k % 8, 255]) for k in range(128)) + P8 + varint(8))

# (name, pool size, setup, the long call, checks afterwards)
SCENARIOS = [
    ("generate", 8, "ev = tw.Evaluator(3)", "tw.RawECCs.generate(ev, g4, 9)",
     "assert tw.RawECCs.generate(ev, g4, 3)[1] == tw.RawECCs.generate(ev, g4, 3)[1]"),
    ("generate_naive", 8, "ev = tw.Evaluator(3)", "tw.RawECCs.generate_naive(ev, g4, 9)",
     "assert len(tw.RawECCs.generate_naive(ev, g4, 2)[0].simplify()) > 0"),
    ("simplify", 8, "ev = tw.Evaluator(2); raw, _ = tw.RawECCs.generate(ev, g4, 11)", "raw.simplify()",
     "assert raw.find_equivalents(ev, [h(0), h(0)]) is not None"),
    ("check_identity_subset", 2, "ev = tw.Evaluator(3); raw, _ = tw.RawECCs.generate(ev, g4, 8)",
     "raw.check_identity_subset(raw, ev)",
     "small, _ = tw.RawECCs.generate(ev, g4, 3); small.check_identity_subset(raw, ev)"),
    # Its rule rounds begin after some 0.1 s.
    ("build_from_eccs", 8, "eccs = tw.RawECCs.generate(tw.Evaluator(3), g4, 6)[0].simplify()",
     "tw.IdentityProver.build_from_eccs(eccs)",
     "assert tw.IdentityProver.build_from_eccs(tw.RawECCs.generate(tw.Evaluator(2), g4, 3)[0].simplify()).get_assumed()"),
    ("to_identity_circuits", 8, "eccs, path = long_class(); before = str(eccs)", "eccs.to_identity_circuits()",
     "assert str(eccs) == before and eccs == tw.ECCs.from_postcard(path)"),
    ("build_from_long_class", 8, "eccs, path = long_class(); before = str(eccs)",
     "tw.IdentityProver.build_from_eccs(eccs)", "assert str(eccs) == before and eccs == tw.ECCs.from_postcard(path)"),
    ("prove_identity", 8, "p = small_prover(); quick = p.prove_identity_with_visited(HARD, 1, 300)",
     "p.prove_identity(HARD, 4, 10**12)", "assert p.prove_identity_with_visited(HARD, 1, 300) == quick"),
    ("export_proof", 8, "p = small_prover(); quick = p.prove_identity_with_visited(HARD, 1, 300)",
     "p.export_proof(HARD, 4, 10**12)", "assert p.prove_identity_with_visited(HARD, 1, 300) == quick"),
    ("add_identity", 8, "p = small_prover(); before = (p.get_assumed(), prover_bytes(p))",
     "p.add_identity(HARD, 4, 10**12)",
     "assert (p.get_assumed(), prover_bytes(p)) == before; assert p.add_identity(HARD, 0, 10) is True"),
]


# Simplification of 1.6 million classes takes under two seconds. A generation from 60,000 gates takes some 40 ms
# of CPU to answer, more than the others: signalled later, its answer stays as small a part of the time it took to
# get there.
CPUS = {"simplify": 0.05, "generate_many_gates": 0.4}


def child_script(setup, call, after, waits):
    return PRELUDE + PACE_CODE + textwrap.dedent(f"""
        {setup}
        try:
            print("start", {"pace()" if waits else 0}, time.monotonic(), time.thread_time(), flush=True, file=report)
            {call}
            print("finished", flush=True, file=report)
        except KeyboardInterrupt:
            print("interrupted", repr(time.monotonic()), flush=True, file=report)
        {after}
        print("after ok", flush=True, file=report)
        """)


def interrupt_child(tmp_path, name, workers, setup, call, after, cpu):
    """Runs `call` in a child, sends SIGINT once it has used `cpu` seconds of CPU (None: once it waits), and checks
    that KeyboardInterrupt came promptly and that `after` then holds."""
    env = child_env(RAYON_NUM_THREADS=str(workers), OUT_DIR=str(tmp_path))
    proc = subprocess.Popen([sys.executable, "-c", child_script(setup, call, after, cpu is None)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = interrupt_inside_call(proc, name, cpu)
    finally:
        proc.kill()
    assert out.splitlines() == ["after ok"], (out, err, (tmp_path / "stderr").read_text()[-3000:])


@pytest.mark.parametrize("name,workers,setup,call,after", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_sigint_stops_long_call(tmp_path, name, workers, setup, call, after):
    (tmp_path / "long.bin").write_bytes(LONG_CLASS)
    interrupt_child(tmp_path, name, workers, setup, call, after, CPUS.get(name, CPU))


# Large but valid inputs, where one class, circuit or query does all the work: the work itself must poll,
# not the loop over classes.


def perm_bytes(n):
    return varint(n << 24 | sum(i << 3 * i for i in range(n)))


def instr_bytes(name, *qubits):
    return bytes([len(name)]) + name.encode() + bytes(list(qubits) + [255] * (2 - len(qubits)))


def member(instrs, nqubits):
    """A class member of identity permutation: `instrs` encoded instructions."""
    return varint(len(instrs)) + b"".join(instrs) + perm_bytes(nqubits)


def ecc_set(classes, nqubits):
    """The binary file of a set whose classes are lists of encoded members."""
    return varint(len(classes)) + b"".join(varint(len(c)) + b"".join(c) for c in classes) + varint(nqubits)


def self_inverse(nqubits):
    return ([instr_bytes(g, q) for g in ("h", "x", "z") for q in range(nqubits)]
            + [instr_bytes("cx", a, b) for a in range(nqubits) for b in range(nqubits) if a != b])


def identities(count, length, nqubits, seed):
    """`count` distinct identities of `length` instructions: self-inverse instructions, each twice in a row."""
    rng = random.Random(seed)
    pool = self_inverse(nqubits)
    out = set()
    while len(out) < count:
        out.add(tuple(rng.choice(pool) for _ in range(length // 2)))
    return [member([i for i in pairs for _ in range(2)], nqubits) for pairs in sorted(out)]


def long_identity(blocks, nqubits, seed):
    """An identity of 2000 * `blocks` instructions: one block of identities(1, 2000, ...) repeated."""
    rng = random.Random(seed)
    pool = self_inverse(nqubits)
    block = b"".join(2 * rng.choice(pool) for _ in range(1000))
    return varint(2000 * blocks) + block * blocks + perm_bytes(nqubits)


def alternating(k):
    """[h(0), h(1)] * k: every h(1) commutes with the h(0) after it, so canonical forms reorder a long run."""
    return member([instr_bytes("h", 0), instr_bytes("h", 1)] * k, 2)


LARGE_FILES = {
    "one_large_class": lambda: ecc_set([[member([], 3)] + identities(30_000, 100, 3, 1)], 3),
    "build_large_class": lambda: ecc_set([[member([], 2)] + identities(4_000, 10, 2, 2)], 2),
    "alternating": lambda: ecc_set([[member([], 2), alternating(30_000)]], 2),
    "long_members": lambda: ecc_set([[long_identity(750, 8, 2 * c), long_identity(750, 8, 2 * c + 1)]
                                     for c in range(4)], 8),
}

LOAD = "path = os.path.join(os.environ['OUT_DIR'], 'big.bin'); eccs = tw.ECCs.from_postcard(path); "
UNCHANGED = "assert eccs == tw.ECCs.from_postcard(path)"
X_RUN = "x = G('x'); c = tw.Circ([x(1)] * 20_000 + [x(0)] * 20_000)"
H_RUN = "c = tw.Circ([h(0), h(1)] * 30_000)"
# An identity: the key's state is the evaluator's symmetric one, so the backward run is made for each of its
# 120 qubit orders.
QUERY = "ev = tw.Evaluator(5); query = [h(0), h(1), h(2), h(3), h(4)] * 120_000"
SMALL_QUERY = "assert ev.evaluate([h(0)])[0] == ev.evaluate([h(0)])[0]"

# (name, pool size, file, setup, the long call, checks afterwards)
LARGE_INPUTS = [
    ("to_identity_circuits_one_class", 8, "one_large_class", LOAD, "eccs.to_identity_circuits()", UNCHANGED),
    ("build_one_class", 8, "build_large_class", LOAD, "tw.IdentityProver.build_from_eccs(eccs)", UNCHANGED),
    ("representative_commuting_run", 8, None, X_RUN, "c.representative()", "c.representative()"),
    ("representative_with_perm_commuting_run", 8, None, X_RUN, "c.representative_with_perm()", "c.perm"),
    ("rotate_representative_alternating", 8, None, H_RUN, "c.rotate_representative()", "c.perm"),
    ("representative_alternating", 8, None, H_RUN, "c.representative()", "c.perm"),
    ("to_identity_circuits_alternating", 8, "alternating", LOAD, "eccs.to_identity_circuits()", UNCHANGED),
    ("check_long_members", 8, "long_members", LOAD, "eccs.check()", UNCHANGED),
    ("evaluate_long_query", 8, None, QUERY, "ev.evaluate(query)", SMALL_QUERY),
    ("find_equivalents_long_query", 8, None, QUERY + "; raw, _ = tw.RawECCs.generate(ev, [h, cx], 2)",
     "raw.find_equivalents(ev, query)", "assert raw.find_equivalents(ev, []) is not None"),
]


@pytest.mark.parametrize("name,workers,file,setup,call,after", LARGE_INPUTS, ids=[s[0] for s in LARGE_INPUTS])
def test_sigint_stops_call_on_large_input(tmp_path, name, workers, file, setup, call, after):
    if file is not None:
        (tmp_path / "big.bin").write_bytes(LARGE_FILES[file]())
    interrupt_child(tmp_path, name, workers, setup, call, after, CPUS.get(name, CPU))


def prover_file(alternatives):
    """A prover file that the reader takes: no assumption, nothing proved, one rule from x(0) x(0) to `alternatives`
    (encoded members)."""
    key = member([instr_bytes("x", 0)] * 2, 1)
    return varint(0) + varint(0) + varint(1) + key + varint(len(alternatives)) + b"".join(alternatives)


def short_identities(count, pairs):
    """`count` identities of 2 * `pairs` self-inverse instructions on 2 qubits, each twice in a row."""
    return [member([i for i in combo for _ in range(2)], 2)
            for combo in itertools.islice(itertools.product(self_inverse(2), repeat=pairs), count)]


# Every round of the prover's calls on ID meets the rule, inside a pool item: the canonical forms of one long
# alternative take seconds, and so do those of many short ones.
RULES = {
    "long_alternative": lambda: prover_file([alternating(1000)]),
    "many_alternatives": lambda: prover_file(short_identities(100_000, 20)),
}
RULE_SETUP = ("x = G('x'); ID = tw.IdentityCirc(tw.Circ([x(0), x(0), cx(0, 1), cx(0, 1)], [0, 1])); "
              "p = tw.IdentityProver.from_postcard(os.path.join(os.environ['OUT_DIR'], 'rule.bin')); "
              "before = prover_bytes(p)")
RULE_UNCHANGED = "assert prover_bytes(p) == before and p.prove_identity(ID, 0, 10) is not None"
PROVER_CALLS = ["prove_identity", "add_identity", "export_proof", "prove_identity_with_visited", "add_identity_search"]

# New gates, each with an adjoint that is new too: rotations.
NEW_GATES = ("import numpy as np; ev = tw.Evaluator(5); "
             "rotation = lambda a: np.array([[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]], dtype=complex); "
             "gates = [tw.Gate(f'r{k}', [], rotation(a)) for k, a in enumerate(np.linspace(0.1, 1.4, 5000))]")
SEARCH_WORKS = "assert len(tw.RawECCs.search(ev, [h(0)], 2)[0].simplify()) > 0"

# Work inside pool items, and a search's work on the extensions of one circuit: (name, pool size, rule file or
# None, setup, the long call, checks afterwards)
INSIDE_STEPS = [
    (f"{call}_{rule}_{workers}", workers, rule, RULE_SETUP, f"p.{call}(ID, 10**6, 10**6)", RULE_UNCHANGED)
    for rule, calls in [("long_alternative", PROVER_CALLS), ("many_alternatives", ["prove_identity"])]
    for call in calls for workers in (1, 8)
] + [
    ("search_many_instructions", 1, None, "ev = tw.Evaluator(5); instrs = [h(0)] * 300_000",
     "tw.RawECCs.search(ev, instrs, 1)", SEARCH_WORKS),
    ("generate_many_gates", 1, None, "ev = tw.Evaluator(5); gates = [h] * 60_000", "tw.RawECCs.generate(ev, gates, 1)",
     SEARCH_WORKS),
    ("generate_new_gates", 1, None, NEW_GATES, "tw.RawECCs.generate(ev, gates, 1)", SEARCH_WORKS),
]


@pytest.mark.parametrize("name,workers,rule,setup,call,after", INSIDE_STEPS, ids=[s[0] for s in INSIDE_STEPS])
def test_sigint_stops_work_inside_one_step(tmp_path, name, workers, rule, setup, call, after):
    if rule is not None:
        (tmp_path / "rule.bin").write_bytes(RULES[rule]())
    try:
        interrupt_child(tmp_path, name, workers, setup, call, after, CPUS.get(name, CPU))
    finally:
        (tmp_path / "rule.bin").unlink(missing_ok=True)  # up to 16 MB; pytest keeps the folders of recent runs


# Console output into a pipe that nobody reads (a paged `| less`, a stalled consumer): the call waits in its first
# write, as the test fills the pipe before it starts. (name, the descriptor, setup, the long call, checks afterwards)
STALLED_OUTPUT = "os.open(os.path.join(os.environ['OUT_DIR'], 'fifo'), os.O_WRONLY)"
PRINTING_CALLS = [
    ("generate progress lines", 1, "ev = tw.Evaluator(3)", "tw.RawECCs.generate(ev, g4, 9)",
     "os.dup2(quiet, 1); assert tw.RawECCs.generate(ev, g4, 3)[1] == tw.RawECCs.generate(ev, g4, 3)[1]"),
    ("build_from_eccs status line", 2, "eccs = tw.RawECCs.generate(tw.Evaluator(2), g4, 3)[0].simplify()",
     "tw.IdentityProver.build_from_eccs(eccs)", "os.dup2(quiet, 2); assert tw.IdentityProver.build_from_eccs(eccs)"),
]


@contextlib.contextmanager
def full_fifo(path):
    """Makes a FIFO at `path` whose one-page buffer is full, with a reader that never reads; yields its path."""
    os.mkfifo(path)
    held = os.open(path, os.O_RDWR | os.O_NONBLOCK)
    try:
        fcntl.fcntl(held, fcntl.F_SETPIPE_SZ, 4096)
        try:
            while True:
                os.write(held, b"x" * 4096)
        except BlockingIOError:
            pass
        yield str(path)
    finally:
        os.close(held)


@pytest.mark.parametrize("name,fd,setup,call,after", PRINTING_CALLS, ids=[c[0] for c in PRINTING_CALLS])
def test_sigint_while_console_output_waits_on_a_full_pipe(tmp_path, name, fd, setup, call, after):
    with full_fifo(tmp_path / "fifo"):
        interrupt_child(tmp_path, name, 8, f"os.dup2({STALLED_OUTPUT}, {fd}); {setup}", call, after, None)


# Console output on a terminal stopped with Ctrl-S (XOFF), or on a full pipe, once the call is being interrupted:
# besides the lines that raise KeyboardInterrupt, the writes that must not throw give way too, and the failure
# being reported is still raised, with the KeyboardInterrupt that the handler raised as its context.
CONSOLE_CHILD = PRELUDE + """
os.dup2(os.open(os.environ["CONSOLE"], os.O_WRONLY | os.O_NOCTTY), 2)
{setup}
print("start", flush=True, file=report)
try:
    {call}
    print("finished", flush=True, file=report)
except BaseException as e:
    context = "none" if e.__context__ is None else type(e.__context__).__name__
    print(f"{{type(e).__name__}}, context {{context}}", repr(time.monotonic()), flush=True, file=report)
os.dup2(quiet, 2)
"""

# A prover file that names an unknown gate: reading it is an internal failure.
UNKNOWN_GATE = varint(1) + member([instr_bytes("nope", 0)], 1)
READ_UNKNOWN_GATE = "tw.IdentityProver.from_postcard(os.path.join(os.environ['OUT_DIR'], 'unknown.bin'))"
# Its two bars take seconds, drawn every 50 ms.
BARS_BUILD = ("eccs = tw.RawECCs.generate(tw.Evaluator(3), g4, 6)[0].simplify()",
              "tw.IdentityProver.build_from_eccs(eccs)")
SMALL_BUILD = ("eccs = tw.RawECCs.generate(tw.Evaluator(2), g4, 3)[0].simplify()",
               "tw.IdentityProver.build_from_eccs(eccs)")

# (name, console, whether output stops only once the bar was drawn, (setup, the call), what the call raised)
STALLED_CONSOLES = [
    ("status line, stopped terminal", "terminal", False, SMALL_BUILD, "KeyboardInterrupt, context none"),
    ("bar, stopped terminal", "terminal", True, BARS_BUILD, "KeyboardInterrupt, context none"),
    ("failure report, stopped terminal", "terminal", False, ("", READ_UNKNOWN_GATE),
     "PanicException, context KeyboardInterrupt"),
    ("failure report, full pipe", "pipe", False, ("", READ_UNKNOWN_GATE), "PanicException, context KeyboardInterrupt"),
]

# What the interrupted call may take to end once it waits on the console (milliseconds on an idle machine).
CONSOLE_LATENCY_LIMIT = 1.0
# The number of write(2), which /proc/PID/syscall names first.
WRITE_SYSCALL = {"x86_64": 1, "aarch64": 64}[platform.machine()]
# A drawn bar is as wide as the terminal (80 columns when it does not say), three bytes a column; lines are shorter.
BAR_BYTES = 100


@contextlib.contextmanager
def stalled_console(tmp_path, console):
    """Yields the path that the child opens as its standard error, the terminal's leader (None for a pipe), and the
    function that stops output on it."""
    if console == "terminal":
        leader, follower = os.openpty()
        try:
            yield os.ttyname(follower), leader, lambda: termios.tcflow(follower, termios.TCOOFF)
        finally:
            os.close(leader)
            os.close(follower)
    else:
        with full_fifo(tmp_path / "fifo") as fifo:
            yield fifo, None, lambda: None


def read_ready(fd, timeout):
    """What `fd` has to read within `timeout` seconds; b"" when nothing came."""
    ready, _, _ = select.select([fd], [], [], timeout)
    return os.read(fd, 65536) if ready else b""


def stopped(pid):
    """Whether every thread of the process is stopped."""
    states = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/stat") as f:
            states.append(f.read().rsplit(")", 1)[1].split()[0])
    return all(s in "Tt" for s in states)


def stop_after_a_draw(proc, leader, stop, timeout):
    """Stops output once the child's last output was a draw of a bar that is not yet complete, so that its next write
    to the terminal is a draw too: the child is held (SIGSTOP) while the test reads what it wrote."""
    seen = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        seen += read_ready(leader, 0.1)
        if b"\r\x1b[K" not in seen:
            continue
        proc.send_signal(signal.SIGSTOP)
        while not stopped(proc.pid):
            time.sleep(0.001)
        while chunk := read_ready(leader, 0):
            seen += chunk
        last = re.search(rb"\r\x1b\[K[^\r\n]* (\d+)/(\d+)$", seen)
        if last and int(last[1]) < int(last[2]):
            stop()
            proc.send_signal(signal.SIGCONT)
            return
        proc.send_signal(signal.SIGCONT)
        seen = b""
    raise AssertionError(f"no bar in progress within {timeout} s")


def wait_in_write(pid, timeout):
    """Waits until the process's first thread is in write(2); returns the descriptor and the byte count."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
        if fields[0] == str(WRITE_SYSCALL):
            return int(fields[1], 16), int(fields[3], 16)
        time.sleep(0.001)
    raise AssertionError(f"the child did not wait in a write within {timeout} s")


@pytest.mark.parametrize("name,console,after_draw,call,outcome", STALLED_CONSOLES, ids=[c[0] for c in STALLED_CONSOLES])
def test_sigint_while_console_output_waits_on_a_stalled_console(tmp_path, name, console, after_draw, call, outcome):
    (tmp_path / "unknown.bin").write_bytes(UNKNOWN_GATE)
    setup, long_call = call
    with stalled_console(tmp_path, console) as (path, leader, stop):
        if not after_draw:
            stop()
        env = child_env(RAYON_NUM_THREADS="8", OUT_DIR=str(tmp_path), CONSOLE=path)
        proc = subprocess.Popen([sys.executable, "-c", CONSOLE_CHILD.format(setup=setup, call=long_call)], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert proc.stdout.readline() == "start\n", proc.stderr.read()
            if after_draw:
                stop_after_a_draw(proc, leader, stop, timeout=300)
            fd, count = wait_in_write(proc.pid, timeout=300)
            assert fd == 2 and (count > BAR_BYTES) == after_draw, (fd, count)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            try:
                out, err = proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                out = None
            assert out is not None, f"{name}: the child still runs 30 s after SIGINT"
        finally:
            proc.kill()
    assert proc.returncode == 0, (out, err)
    raised, latency = out.rsplit(" ", 1)[0], float(out.split()[-1]) - sent
    assert raised == outcome, (out, err)
    print(f"{name}: {raised} {latency * 1e3:.1f} ms after SIGINT")
    assert latency < CONSOLE_LATENCY_LIMIT, f"{name}: {raised} came {latency:.3f} s after SIGINT"
