"""Long calls answer Ctrl-C: SIGINT sent from this process a second into a call in a child process
raises KeyboardInterrupt there promptly, also while pool workers are busy; the interrupted call changes
nothing that existed before it, and the next call works."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

from support import child_env, varint

# Far below the calls' own running times (many seconds), well above the time to stop.
LATENCY_LIMIT = 0.5

PRELUDE = """
import os, sys, time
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
    ("check_identity_subset", 2, "ev = tw.Evaluator(3); raw, _ = tw.RawECCs.generate(ev, g4, 7)",
     "raw.check_identity_subset(raw, ev)",
     "small, _ = tw.RawECCs.generate(ev, g4, 3); small.check_identity_subset(raw, ev)"),
    ("build_from_eccs", 8, "eccs = tw.RawECCs.generate(tw.Evaluator(2), g4, 8)[0].simplify()",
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


# Seconds from the start of the call to SIGINT, where a second is too long: simplification of 1.6 million
# classes takes about one second, and so does the largest build whose identities the prover can rewrite (its
# parallel part begins after some 50 ms).
DELAYS = {"simplify": 0.2, "build_from_eccs": 0.3}


def child_script(setup, call, after):
    return PRELUDE + textwrap.dedent(f"""
        {setup}
        print("start", flush=True, file=report)
        try:
            {call}
            print("finished", flush=True, file=report)
        except KeyboardInterrupt:
            print("interrupted", repr(time.monotonic()), flush=True, file=report)
        {after}
        print("after ok", flush=True, file=report)
        """)


@pytest.mark.parametrize("name,workers,setup,call,after", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_sigint_stops_long_call(tmp_path, name, workers, setup, call, after):
    (tmp_path / "long.bin").write_bytes(LONG_CLASS)
    env = child_env(RAYON_NUM_THREADS=str(workers), OUT_DIR=str(tmp_path))
    proc = subprocess.Popen([sys.executable, "-c", child_script(setup, call, after)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "start\n", proc.stderr.read()
        time.sleep(DELAYS.get(name, 1.0))
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=300)
    finally:
        proc.kill()
    lines = out.splitlines()
    assert lines and lines[0].startswith("interrupted "), (out, err)
    latency = float(lines[0].split()[1]) - sent
    print(f"{name}: KeyboardInterrupt {latency * 1e3:.1f} ms after SIGINT")
    assert latency < LATENCY_LIMIT, f"{name}: KeyboardInterrupt came {latency:.3f} s after SIGINT"
    assert lines[1:] == ["after ok"], (out, err, (tmp_path / "stderr").read_text()[-3000:])
