"""Python class Evaluator: construction, keying, the empty circuit's key, limits, comparison."""

import itertools

import pytest

from tarnwick import Evaluator, Gate, Instr, StateVec
from support import panic_message

H, CX, T = (Gate.from_name(n) for n in ("h", "cx", "t"))


def test_documented_texts():
    assert Evaluator.__doc__ == "Randomized evaluator used to hash circuits and recover permutation metadata."
    assert Evaluator.__text_signature__ == "(nqubits)"
    docs = {m: getattr(Evaluator, m).__doc__ for m in ("nqubits", "evaluate", "initial_key")}
    assert docs == {
        "nqubits": "Returns evaluator qubit count.",
        "evaluate": "Python wrapper for circuit evaluation.",
        "initial_key": "Hash key for the empty circuit under this evaluator.",
    }


@pytest.mark.parametrize("n", [0, 1, 3, 5])
def test_empty_circuit_keys_to_the_backtrack_state_under_identities(n):
    ev = Evaluator(nqubits=n)
    key, front, back, forward = ev.evaluate([])
    assert ev.nqubits() == n
    assert isinstance(key, StateVec) and isinstance(forward, StateVec)
    assert key.len() == forward.len() == 2**n and key.check()
    assert front == back == tuple(range(n))
    assert ev.initial_key() == key.hash_value()


def test_relabelled_circuits_share_their_key():
    ev = Evaluator(3)
    circuit = [(H, [0]), (CX, [0, 1]), (T, [1]), (CX, [2, 0])]
    keys = set()
    for p in itertools.permutations(range(3)):
        key = ev.evaluate([Instr(g, [p[q] for q in qs]) for g, qs in circuit])[0]
        keys.add(key.hash_value())
    assert len(keys) == 1
    assert keys != {ev.initial_key()}


def test_failures():
    assert isinstance(Evaluator(6), Evaluator)  # constructed, but cannot key circuits
    assert panic_message(lambda: Evaluator(6).initial_key()) == (
        "Circuits are keyed on at most 5 qubits (the symmetry table covers 5), but the evaluator has 6")
    assert panic_message(lambda: Evaluator(2).evaluate([Instr(CX, [0, 2])])) == (
        "Instruction cx(0, 2) acts on qubit 2, but the evaluator has 2 qubits")
    assert panic_message(lambda: Evaluator(64)) == (
        "Number of qubits too large, resulting in overflow for state vector size.")
    assert panic_message(lambda: Evaluator(9)) == (
        "An evaluator holds at most 8 qubits, as qubit orderings are permutations; got 9")
    with pytest.raises(OverflowError):
        Evaluator(-1)
    with pytest.raises(TypeError, match="argument 'instrs'"):
        Evaluator(2).evaluate([H])


def test_equality_only():
    ev = Evaluator(2)
    assert ev == ev and not (ev != ev)
    assert ev != Evaluator(2)
    assert ev != 2
    with pytest.raises(TypeError):
        ev < ev
    with pytest.raises(TypeError):
        hash(ev)
    with pytest.raises(TypeError):
        type("Sub", (Evaluator,), {})
