"""Python class Instr: construction checks, queries, relabelling, the frontier mask, identity
comparison with a content hash, and permutations given as integer sequences."""

import numpy as np
import pytest

from tarnwick import Gate, Instr
from support import panic_message

H, X, CX, S = (Gate.from_name(n) for n in ("h", "x", "cx", "s"))


def test_cx_queries():
    i = Instr(CX, [0, 1])
    assert i.qargs == b"\x00\x01" and isinstance(i.qargs, bytes)
    assert (str(i), repr(i)) == ("cx(0, 1)", "cx(0, 1)")
    assert (i.arg_mask(), i.largest_qubit()) == (3, 1)
    assert (i.position_of_qubit(0), i.position_of_qubit(1), i.position_of_qubit(2)) == (0, 1, None)
    assert i.gate == CX and i.gate is not i.gate
    assert Instr(gate=H, qargs=(3,)).qargs == b"\x03"
    assert str(Instr(Gate.from_name("rz(pi/3)"), [2])) == "rz(pi/3)(2)"


@pytest.mark.parametrize("gate, qargs, message", [
    (H, [], "Number of qubit arguments does not match gate arity"),
    (H, [0, 1], "Number of qubit arguments does not match gate arity"),
    (CX, [0], "Number of qubit arguments does not match gate arity"),
    (CX, [2, 2], "Qubit arguments must be unique"),
    (CX, [0, 8], "Qubit index 8 is out of range: qubit indices must be less than 8"),
    (H, [255], "Qubit index 255 is out of range: qubit indices must be less than 8"),
])
def test_construction_failures_in_order(gate, qargs, message):
    assert panic_message(lambda: Instr(gate, qargs)) == message


def test_three_qubit_gate_is_refused():
    m = np.eye(8, dtype=np.complex128)
    m[7, 7] = np.exp(0.3j)
    g = Gate("ccp", [], m)
    assert panic_message(lambda: Instr(g, [0, 1, 2])) == "Compact instructions hold at most 2 qubits, got 3"


@pytest.mark.parametrize("call, exc, message", [
    (lambda: Instr(CX, "ab"), TypeError, "argument 'qargs': Can't extract `str` to `Vec`"),
    (lambda: Instr(CX, 5), TypeError, "argument 'qargs': 'int' object cannot be converted to 'Sequence'"),
    (lambda: Instr("cx", [0, 1]), TypeError, "argument 'gate': 'str' object cannot be converted to 'Gate'"),
    (lambda: Instr(H, [256]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: Instr(H, [0]).pass_mask(256), OverflowError, "out of range integral type conversion attempted"),
    (lambda: Instr(H, [0]).disjoint(H), TypeError, "argument 'other': 'Gate' object cannot be converted to 'Instr'"),
    (lambda: Instr(H, [0]).permut("01"), TypeError, "argument 'perm': Can't extract `str` to `Vec`"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and str(info.value) == message


@pytest.mark.parametrize("instr, perm, expected", [
    ((CX, [0, 1]), [1, 0], "cx(1, 0)"),
    ((H, [2]), [1, 2, 0], "h(0)"),
    ((H, [2]), (2, 0, 1), "h(1)"),
    ((H, [0]), np.array([1, 0], dtype=np.uint8), "h(1)"),
    ((CX, [1, 0]), range(2), "cx(1, 0)"),
])
def test_apply_permutation(instr, perm, expected):
    i = Instr(*instr)
    assert str(i.apply_permutation(perm)) == expected
    assert str(i.permut(perm=perm)) == expected
    assert str(i) == str(Instr(*instr))  # unchanged


@pytest.mark.parametrize("perm, message", [
    ([0, 0, 9], "Permutation values must be unique"),
    ([9], "Permutation values must be less than 8"),
    ([0, 8], "Permutation values must be less than 8"),
    ([1], "Permutation values must be less than the permutation length 1, got 1"),
    ([1, 0], "Permutation (1 0) of length 2 does not cover qubit 2"),
])
def test_permutation_failures(perm, message):
    assert panic_message(lambda: Instr(H, [2]).apply_permutation(perm)) == message


@pytest.mark.parametrize("gate, qargs, mask, result", [
    (CX, [1, 2], 0b0001, 0b0111),
    (CX, [2, 1], 0b0001, None),
    (CX, [0, 1], 0b0001, 0b0011),
    (H, [0], 0b0001, 0b0001),
    (H, [1], 0, None),
    (H, [7], 0x7F, 0xFF),
])
def test_pass_mask(gate, qargs, mask, result):
    assert Instr(gate, qargs).pass_mask(mask) == result


def test_disjoint_and_adjoint():
    assert Instr(H, [0]).disjoint(Instr(CX, [1, 2])) is True
    assert Instr(CX, [0, 1]).disjoint(other=Instr(CX, [1, 2])) is False
    assert str(Instr(S, [0]).adjoint()) == "sdg(0)"
    assert str(Instr(CX, [1, 0]).adjoint()) == "cx(1, 0)"


def test_identity_comparison_with_content_hash():
    a, b = Instr(CX, [0, 1]), Instr(CX, [0, 1])
    assert a != b and not (a == b) and a == a
    assert hash(a) == hash(b) != hash(Instr(CX, [1, 0]))
    assert len({a, b}) == 2
    with pytest.raises(TypeError):
        a < b
    # Stable across processes: SipHash-1-3 over the gate index, the slot count 2 and the two slots.
    assert hash(a) == -7358742656415182721
    assert hash(Instr(H, [3])) == -534865351295053162


def test_class_protocol():
    i = Instr(H, [0])
    with pytest.raises(AttributeError):
        i.gate = X
    with pytest.raises(AttributeError):
        i.qargs = b"\x01"
    with pytest.raises(TypeError):
        type("Sub", (Instr,), {})
    assert Instr.__text_signature__ == "(gate, qargs)"
    assert Instr.__doc__.endswith("A compact, index-only quantum instruction used internally by the search/prover.")
    assert Instr.pass_mask.__text_signature__ == "($self, mask)"
    assert Instr.permut.__doc__.endswith("Alias of `apply_permutation`.")
