"""Python class Circ: construction, the circuit operations and canonical forms as Python sees them,
cyclic item access, comparisons and hashing."""

import pytest

from tarnwick import Circ, Gate, IdentityCirc, Instr
from support import panic_message

H, X, S, CX, SWAP = (Gate.from_name(n) for n in ("h", "x", "s", "cx", "swap"))


def circ(text_instrs, perm=None):
    """Circ from (gate, qubits) pairs."""
    return Circ([Instr(g, q) for g, q in text_instrs], perm)


def test_construction_and_queries():
    empty = Circ([])
    assert (empty.nqubits(), empty.len(), len(empty), empty.is_empty(), empty.perm) == (0, 0, 0, True, ())
    c = Circ(instrs=[H(0), CX(0, 2)])
    assert (c.perm, c.nqubits(), c.len(), c.is_empty()) == ((0, 1, 2), 3, 2, False)
    assert [str(i) for i in c.instrs] == ["h(0)", "cx(0, 2)"]
    assert c.instrs[0] is not c.instrs[0]
    assert Circ([H(7)]).perm == tuple(range(8))
    assert Circ([], [1, 0]).perm == (1, 0)
    assert Circ([CX(0, 1)], perm=(1, 0)).nqubits() == 2
    assert Circ([H(0)], None).perm == (0,)


@pytest.mark.parametrize("make, message", [
    (lambda: Circ([CX(0, 2)], (1, 0)), "Permutation length must be greater than the max qubit index."),
    (lambda: Circ([H(0)], ()), "Permutation length must be greater than the max qubit index."),
])
def test_construction_failures(make, message):
    assert panic_message(make) == message


@pytest.mark.parametrize("call, exc, message", [
    (lambda: Circ("ab"), TypeError, "argument 'instrs': Can't extract `str` to `Vec`"),
    (lambda: Circ([H]), TypeError, "argument 'instrs': 'Gate' object cannot be converted to 'Instr'"),
    (lambda: Circ([], "10"), TypeError, "argument 'perm': Can't extract `str` to `Vec`"),
    (lambda: Circ([], [0], 1), TypeError, "Circ.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: Circ(), TypeError, "Circ.__new__() missing 1 required positional argument: 'instrs'"),
    (lambda: Circ([]).rotate("1"), TypeError, "argument 'n': 'str' object cannot be interpreted as an integer"),
    (lambda: Circ([]).permut(5), TypeError, "argument 'perm': 'int' object cannot be converted to 'Sequence'"),
    (lambda: Circ([H(0)])["0"], TypeError, "argument 'idx': 'str' object cannot be interpreted as an integer"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("call", [
    lambda: Circ([]) + 5,
    lambda: Circ([]) < 5,
    lambda: Circ([]) >= IdentityCirc(Circ([])),
    lambda: IdentityCirc(Circ([])) > Circ([]),
])
def test_foreign_operands_are_not_implemented(call):
    # CPython's own TypeError, once both sides have declined.
    with pytest.raises(TypeError, match="not supported|unsupported operand"):
        call()


@pytest.mark.parametrize("c, text, debug", [
    (circ([(H, [0]), (CX, [0, 1])], (1, 0)), "Circuit { h(0) cx(0, 1) (1 0) }",
     "Circ { instrs: [h(0), cx(0, 1)], perm: (1 0) }"),
    (Circ([H(0)]), "Circuit { h(0) (0) }", "Circ { instrs: [h(0)], perm: (0) }"),
    (Circ([]), "Circuit { () }", "Circ { instrs: [], perm: () }"),
])
def test_text_forms(c, text, debug):
    assert (str(c), repr(c)) == (text, debug)


@pytest.mark.parametrize("op, expected", [
    (lambda: Circ([CX(0, 1)], (1, 0)).permut([1, 2, 0]), "Circuit { cx(1, 2) (0 2 1) }"),
    (lambda: Circ([H(0), CX(0, 1)], (1, 0)).rotate(1), "Circuit { cx(0, 1) h(1) (1 0) }"),
    (lambda: Circ([H(0), CX(0, 1)], (1, 0)).rotate(n=-1), "Circuit { cx(1, 0) h(0) (1 0) }"),
    (lambda: Circ([H(0), CX(0, 1)], (1, 0)).rotate(0), "Circuit { h(0) cx(0, 1) (1 0) }"),
    (lambda: Circ([H(0), S(1)], (1, 0)).inverse(), "Circuit { sdg(0) h(1) (1 0) }"),
    (lambda: Circ([H(0)], (1, 0)) + Circ([X(0)], (0, 1)), "Circuit { h(0) x(1) (1 0) }"),
    (lambda: Circ([H(0)], (1, 0)) + Circ([X(2)]), "Circuit { h(0) x(2) (1 0 2) }"),
    (lambda: Circ([SWAP(0, 1), H(0)], (0, 1)).remove_swaps(), "Circuit { h(1) (1 0) }"),
    (lambda: Circ([H(1)], (0, 1)).representative(), "Circuit { h(0) (0) }"),
    (lambda: Circ([CX(1, 0), H(1)], (0, 1)).representative(), "Circuit { cx(0, 1) h(0) (0 1) }"),
    (lambda: Circ([SWAP(0, 1)], (0, 1)).representative(), "Circuit { (1 0) }"),
    (lambda: Circ([], (1, 0)).representative(), "Circuit { (1 0) }"),
    (lambda: Circ([H(0), H(0)], (0,)).rotate_representative(), "Identity { h(0) h(0) (0) }"),
    (lambda: Circ([SWAP(0, 1)], (1, 0)).rotate_representative(), "Identity { (0 1) }"),
])
def test_operations(op, expected):
    assert str(op()) == expected


def test_results_are_new_objects_of_their_class():
    c = Circ([H(1)], (0, 1))
    rep, perm = c.representative_with_perm()
    assert (type(rep), str(rep), perm) == (Circ, "Circuit { h(0) (0) }", (1, 0))
    assert Circ([H(0), H(1)], (0, 1)).representative_with_perm()[1] == (1, 0)
    assert Circ([], (1, 0)).representative_with_perm()[1] == ()
    assert type(Circ([H(0), H(0)]).rotate_representative()) is IdentityCirc
    assert [str(i) for i in Circ([H(0)], (1, 2, 0)).instrs_with_swaps()] == ["h(0)", "swap(0, 2)", "swap(1, 2)"]
    assert c.rotate(0) == c and c.rotate(0) is not c
    assert str(c) == "Circuit { h(1) (0 1) }"  # the receiver never changes


def test_failures_of_operations():
    assert panic_message(lambda: Circ([H(0)]).rotate_representative()).startswith(
        "IdentityCirc: circuit is not identity ")


def test_cyclic_item_access_and_iteration():
    c = Circ([H(0), CX(0, 1), X(1)])
    assert [str(c[i]) for i in (0, 2, -1, 3, -4, 7)] == ["h(0)", "x(1)", "x(1)", "h(0)", "x(1)", "cx(0, 1)"]
    assert [str(i) for i in c] == ["h(0)", "cx(0, 1)", "x(1)"]
    assert list(Circ([])) == []
    assert panic_message(lambda: Circ([])[-1]) == "Instruction index -1 is out of range for a circuit of 0 instructions"


def test_comparisons_and_hash():
    a = Circ([CX(0, 1)], (0, 1))
    b = Circ([CX(0, 1)], (1, 0))
    assert (a == b, a != b, b < a, b <= a, a > b, a >= b) == (False, True, True, True, True, True)
    assert a == Circ([CX(0, 1)]) and not (a != Circ([CX(0, 1)]))
    assert Circ([H(0)]) < Circ([H(0), H(0)]) < Circ([H(0), H(1)])
    assert (a == 5, a != 5) == (False, True)
    assert hash(a) == hash(Circ([CX(0, 1)])) and hash(a) != hash(b)
    identity = Circ([H(0), H(0)])
    assert hash(IdentityCirc(identity)) == hash(identity)
    assert sorted([Circ([H(0), H(0)]), b, a, Circ([])]) == [Circ([]), b, a, Circ([H(0), H(0)])]


def test_class_protocols():
    with pytest.raises(TypeError):
        type("Sub", (Circ,), {})
    with pytest.raises(AttributeError):
        Circ([]).extra = 1
    assert Circ.__doc__ == "Circuit with an explicit trailing qubit permutation."
    assert Circ.__text_signature__ == "(instrs, perm=None)"
    assert Circ.rotate.__text_signature__ == "($self, n)"
