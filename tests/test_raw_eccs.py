"""Python class RawECCs: construction, the searches and generators, their counters and progress lines."""

import itertools
import json
import re
import subprocess
import sys

import numpy as np
import pytest

from tarnwick import Evaluator, Gate, Instr, RawECCs
from support import child_env, panic_message

H, CX, T = (Gate.from_name(n) for n in ("h", "cx", "t"))
FIRST_LINE = "#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)\n"


def test_documented_texts():
    assert RawECCs.__doc__ == ("Mutable ECC map keyed by evaluator hash.\n\n"
                               "This is the direct output of the search algorithm before final simplification.")
    assert RawECCs.__text_signature__ == "(evaluator)"
    docs = {m: getattr(RawECCs, m).__doc__ for m in ("search_naive", "search", "generate", "generate_naive")}
    assert docs == {
        "search_naive": "Exhaustive baseline search without permutation-based multiplicity reduction.",
        "search": "Optimized search using permutation-equivalent placements per circuit.",
        "generate": "Generates ECCs from a gate set using the optimized search.\n\n"
                    "Adjoint gates are added automatically if missing.",
        "generate_naive": "Generates ECCs from a gate set using the naive search.",
    }


@pytest.mark.parametrize("method", [RawECCs.search, RawECCs.search_naive, RawECCs.generate, RawECCs.generate_naive])
def test_nothing_to_place_explores_the_empty_circuit_only(method, capfd):
    raw, counters = method(Evaluator(2), [], 3)
    assert isinstance(raw, RawECCs) and counters == [1, 0, 0]
    assert capfd.readouterr().out == FIRST_LINE


def test_no_qubits_place_no_gate(capfd):
    assert RawECCs.generate(Evaluator(0), [H, CX], 2)[1] == [1, 0, 0]
    assert capfd.readouterr().out == FIRST_LINE


@pytest.mark.parametrize("max_size", [0, 1])
def test_one_instruction_circuits_are_filed_but_not_extended(max_size, capfd):
    ev = Evaluator(2)
    # t(0), tdg(0), t(1), tdg(1): one pair each, as every one-gate state tells its qubits apart.
    assert RawECCs.generate(ev, [T], max_size)[1] == [1, 4, 4]
    assert RawECCs.generate_naive(evaluator=ev, gates=[T], max_size=max_size)[1] == [1, 4, 4]
    assert RawECCs.search(ev, [Instr(H, [1])], max_size)[1] == [1, 1, 1]
    assert capfd.readouterr().out == FIRST_LINE * 3


def test_progress_lines_name_the_explored_circuit(capfd):
    _, counters = RawECCs.search_naive(Evaluator(1), [Instr(H, [0]), Instr(T, [0])], 2)
    # Queued: h(0) and t(0); the empty circuit alone is printed.
    assert counters == [3, 6, 6]
    assert capfd.readouterr().out == FIRST_LINE


def test_failures(capfd):
    ev = Evaluator(2)
    ccx = Gate("ccx_py", [], np.eye(8, dtype=complex)[[0, 1, 2, 3, 4, 5, 7, 6]])
    for method in (RawECCs.generate, RawECCs.generate_naive):
        assert panic_message(lambda: method(ev, [H, ccx], 2)) == "Only 1 and 2 qubit instructions are supported"
    assert panic_message(lambda: RawECCs.search(ev, [Instr(CX, [0, 2])], 2)) == (
        "Instruction cx(0, 2) acts on qubit 2, but the evaluator has 2 qubits")
    assert panic_message(lambda: RawECCs(Evaluator(6))) == (
        "Circuits are keyed on at most 5 qubits (the symmetry table covers 5), but the evaluator has 6")
    assert capfd.readouterr().out == ""  # nothing printed before a failure
    with pytest.raises(TypeError, match="argument 'evaluator': 'int' object cannot be converted to 'Evaluator'"):
        RawECCs(3)
    with pytest.raises(OverflowError):
        RawECCs.search(ev, [], -1)
    with pytest.raises(TypeError):
        type("Sub", (RawECCs,), {})


def quiet(call, capfd):
    result = call()
    capfd.readouterr()
    return result


def test_query_texts():
    docs = {m: getattr(RawECCs, m).__doc__ for m in
            ("find_equivalents", "compute_next_key", "switch_evaluator", "check_identity_subset")}
    assert docs == {
        "find_equivalents": "Python wrapper returning equivalent circuits for a candidate program.",
        "compute_next_key": "Computes the next reachable ECC hash after appending one instruction.\n\n"
                            "Returns `None` when the resulting state was not discovered in this map.",
        "switch_evaluator": "Re-evaluates all stored circuits under a new evaluator.\n\n"
                            "Useful for cross-checking evaluator-independence of discovered classes.",
        "check_identity_subset": "Checks that every identity in `self` is representable in `ecc1`.",
    }
    assert RawECCs.compute_next_key.__text_signature__ == "($self, evaluator, current_key, instr)"


def test_find_equivalents_and_next_key(capfd):
    ev, other = Evaluator(2), Evaluator(2)
    raw, _ = quiet(lambda: RawECCs.generate(ev, [H, CX], 2), capfd)
    h1 = Instr(H, [1])
    # h(1) is h(0) relabelled: its class holds the one stored h(0).
    assert len(raw.find_equivalents(ev, [h1]).circuits()) == 1
    assert raw.find_equivalents(ev, [h1, Instr(CX, [0, 1]), h1]) is None  # longer than the search went
    assert raw.find_equivalents(other, [h1]) is None
    key = raw.compute_next_key(ev, ev.initial_key(), h1)
    assert key == ev.evaluate([h1])[0].hash_value()
    # The class's first circuit is h(0) as stored: h(0) h(0) is the identity, h(0) h(1) is not.
    assert raw.compute_next_key(evaluator=ev, current_key=key, instr=Instr(H, [0])) == ev.initial_key()
    assert raw.compute_next_key(ev, key, h1) == ev.evaluate([Instr(H, [0]), h1])[0].hash_value()
    assert raw.compute_next_key(ev, other.initial_key(), h1) is None
    with pytest.raises(OverflowError):
        raw.compute_next_key(ev, -1, h1)


def members(eccs, path):
    """The classes of a set as lists of (instructions, permutation images), read from its file."""
    eccs.dump_postcard(str(path))
    data, pos = path.read_bytes(), 0

    def varint():
        nonlocal pos
        n = shift = 0
        while True:
            byte = data[pos]
            pos += 1
            n |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return n

    def instr():
        nonlocal pos
        n = varint()
        gate, slots = data[pos:pos + n].decode(), data[pos + n:pos + n + 2]
        pos += n + 2
        return gate, tuple(q for q in slots if q != 0xFF)

    classes = []
    for _ in range(varint()):
        cls = []
        for _ in range(varint()):
            instrs = tuple(instr() for _ in range(varint()))
            perm = varint()
            cls.append((instrs, tuple(perm >> 3 * i & 7 for i in range(perm >> 24))))
        classes.append(cls)
    return classes


V = np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2  # a square root of x
SWITCHED_SETS = [
    (1, ["h", "t"], 4),
    (2, ["cx"], 2),  # cx(1, 0) cx(1, 0) must not become a second cx(0, 1) cx(0, 1)
    (2, ["h", "rz(pi/5)", "cx"], 3),
    (2, ["switch_v", "cx"], 3),
    (3, ["h", "cx"], 3),
]


@pytest.mark.parametrize("nqubits, names, size", SWITCHED_SETS)
def test_switch_evaluator_moves_each_class_as_a_whole(nqubits, names, size, tmp_path, capfd):
    Gate("switch_v", [], V)
    ev = Evaluator(nqubits)
    raw, _ = quiet(lambda: RawECCs.generate(ev, [Gate.from_name(n) for n in names], size), capfd)
    before = raw.simplify()
    assert raw.switch_evaluator(ev).simplify() == before

    old = members(before, tmp_path / "old")
    new = members(raw.switch_evaluator(Evaluator(nqubits)).simplify(), tmp_path / "new")
    assert sorted(map(len, new)) == sorted(map(len, old))
    assert all(len(set(cls)) == len(cls) for cls in old + new)
    # Each class is a class of the input under one relabelling r of its qubits, its permutations p
    # becoming s * r * p * r^-1 for one s.
    perms = list(itertools.permutations(range(nqubits)))
    mul = lambda a, b: tuple(a[i] for i in b)  # noqa: E731
    inv = lambda a: tuple(sorted(range(len(a)), key=a.__getitem__))  # noqa: E731
    moved = {}
    for cls in old:
        for r in perms:
            relabelled = [(tuple((g, tuple(r[q] for q in qs)) for g, qs in instrs), mul(mul(r, p), inv(r)))
                          for instrs, p in cls]
            moved.setdefault(frozenset(i for i, _ in relabelled), []).append(relabelled)
    for cls in new:
        candidates = moved.get(frozenset(i for i, _ in cls), [])
        assert any(set(cls) == {(i, mul(s, p)) for i, p in c} for c in candidates for s in perms), cls


def test_switch_evaluator_across_qubit_counts(capfd):
    raw, _ = quiet(lambda: RawECCs.search(Evaluator(2), [Instr(H, [0]), Instr(T, [0])], 2), capfd)
    sizes = sorted(len(ecc.circuits()) for ecc in raw.simplify().to_list())
    # More qubits: the added ones stay where they are.
    grown = raw.switch_evaluator(Evaluator(3)).simplify()
    assert grown.nqubits == 3 and sorted(len(ecc.circuits()) for ecc in grown.to_list()) == sizes
    # Fewer: h(0) h(0) is filed with a frame that swaps qubits 0 and 1, which one qubit cannot hold.
    assert panic_message(lambda: raw.switch_evaluator(Evaluator(1))) == (
        "Cannot re-key a raw set of 2 qubits under an evaluator of 1: a stored circuit's frame moves qubit 1")


def test_switch_evaluator_keeps_every_class_of_the_set(capfd):
    # A naive search files swap(0, 1) apart from the empty circuit's class {empty, swap swap}; under the
    # evaluator both key alike, and the class already re-keyed there must not vanish.
    ev = Evaluator(2)
    raw, _ = quiet(lambda: RawECCs.search_naive(ev, [Instr(Gate.from_name("swap"), [0, 1])], 2), capfd)
    before = raw.simplify()
    assert panic_message(lambda: raw.switch_evaluator(ev)) == (
        "Hash collision detected during evaluator switch: CircuitECC { size: 0, front_gates: {}, back_gates: {}, "
        "circuits: [(0 1)  (0 1), (0 1) swap(0, 1) swap(0, 1) (0 1)] } vs CircuitECC { size: 1, "
        "front_gates: {swap(0, 1)}, back_gates: {swap(0, 1)}, circuits: [(0 1) swap(0, 1) (0 1)] }")
    assert raw.simplify() == before


def test_switch_evaluator_outlives_its_source(capfd):
    ev = Evaluator(2)
    raw, _ = quiet(lambda: RawECCs.generate(ev, [H, CX, T], 2), capfd)
    classes = len(raw.simplify())
    switched = raw.switch_evaluator(Evaluator(2))
    del raw
    assert isinstance(switched, RawECCs) and len(switched.simplify()) == classes


def test_check_identity_subset(capfd):
    ev = Evaluator(2)
    small, _ = quiet(lambda: RawECCs.generate(ev, [H, CX, T], 1), capfd)
    big, _ = quiet(lambda: RawECCs.generate(ev, [H, CX, T], 2), capfd)
    assert big.check_identity_subset(big, ev) is None
    assert small.check_identity_subset(ecc1=big, evaluator=ev) is None
    assert panic_message(lambda: small.check_identity_subset(big, Evaluator(2))) == (
        "assertion failed: ecc1.contains_key(&bv.hash_value())")
    with pytest.raises(TypeError, match="argument 'ecc1'"):
        small.check_identity_subset(ev, ev)


CHECK_BY_POOL_SIZE = r"""
import json, os, sys
import tarnwick as tw
nqubits, size, gates = json.loads(sys.argv[1])
ev = tw.Evaluator(nqubits)
raw, _ = tw.RawECCs.search(ev, [tw.Gate.from_name(name)(*qubits) for name, *qubits in gates], size)
# The pool is sized at its first use, so each forked child checks the same set with its own size.
results = {}
for workers in (1, 8):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.environ["RAYON_NUM_THREADS"] = str(workers)
        out = []
        for _ in range(2):
            try:
                raw.check_identity_subset(raw, ev)
                out.append("no failure")
            except BaseException as e:
                out.append(f"{type(e).__name__}: {e}")
        os.write(write, json.dumps([out, len(os.listdir("/proc/self/task"))]).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        text = f.read()
    results[workers] = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), text]
print(json.dumps(results))
"""
INSTR_TEXT = r"\w+\(\d(, \d)?\)"
RECURS = re.compile(rf"PanicException: Checked equivalence does not terminate: the circuit \[{INSTR_TEXT}"
                    rf"(, {INSTR_TEXT})*\] with permutation \(\d( \d)*\) recurs")


# Searched sets whose checked walk comes back to its own arguments: it used to recurse until the stack ran out.
@pytest.mark.parametrize("nqubits, size, gates", [
    (3, 9, [("h", 0), ("cy", 1, 0), ("cy", 2, 1)]),
    (4, 8, [("h", 3), ("cy", 1, 2), ("cy", 0, 2), ("h", 1), ("h", 2)]),
])
def test_check_identity_subset_names_a_walk_that_recurs(nqubits, size, gates):
    done = subprocess.run([sys.executable, "-c", CHECK_BY_POOL_SIZE, json.dumps([nqubits, size, gates])],
                          env=child_env(), capture_output=True, text=True, check=True, timeout=120)
    messages = {}
    for workers, (status, text) in json.loads(done.stdout.splitlines()[-1]).items():
        assert status == 0, f"{workers} workers: status {status}, {done.stderr[-2000:]}"
        messages[workers], threads = json.loads(text)
        assert all(RECURS.fullmatch(m) for m in messages[workers]), messages[workers]
        if workers == "1":
            assert threads == 1  # the pool was not built before the fork
    assert messages["8"] == messages["1"] == [messages["1"][0]] * 2
