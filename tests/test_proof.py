"""Python class Proof: construction from plain entries, the raw entries, texts, ordering and the
conversion errors."""

import pytest

from tarnwick import Circ, Gate, IdentityCirc, Proof

H, X = Gate.from_name("h"), Gate.from_name("x")
HH = IdentityCirc(Circ([H(0), H(0)]))
XX = IdentityCirc(Circ([X(0), X(0)]))


def test_entries_and_texts():
    # Indices are taken as they are, even when they point outside the list.
    p = Proof([(HH, (1, 7)), (XX, None)])
    assert p.raw == [(HH, (1, 7)), (XX, None)]
    assert p.raw[0][0] is not p.raw[0][0] and p.raw is not p.raw
    assert str(p) == "0: Identity { h(0) h(0) (0) } <- 1, 7\n1: Identity { x(0) x(0) (0) } <- ASSUME\n"
    assert repr(p) == "2"
    empty = Proof(data=())
    assert (str(empty), repr(empty), empty.raw) == ("", "0", [])


def test_order():
    ascending = [
        Proof([]),
        Proof([(HH, None)]),
        Proof([(HH, (0, 9))]),
        Proof([(HH, (1, 0))]),
        Proof([(HH, (1, 0)), (HH, None)]),
        Proof([(XX, None)]),
    ]
    for a, b in zip(ascending, ascending[1:]):
        assert (a < b, a <= b, a > b, a >= b, a == b, a != b) == (True, True, False, False, False, True)
    assert Proof([(HH, (1, 0))]) == Proof([(HH, (1, 0))])
    assert (Proof([]) == 0, Proof([]) != 0) == (False, True)
    with pytest.raises(TypeError):
        Proof([]) < 0
    with pytest.raises(TypeError, match="unhashable"):
        hash(Proof([]))


@pytest.mark.parametrize("data, exc, message", [
    ("ab", TypeError, "argument 'data': Can't extract `str` to `Vec`"),
    (5, TypeError, "argument 'data': 'int' object cannot be converted to 'Sequence'"),
    ([HH], TypeError, "argument 'data': 'IdentityCirc' object cannot be converted to 'PyTuple'"),
    ([(Circ([]), None)], TypeError, "argument 'data': 'Circ' object cannot be converted to 'IdentityCirc'"),
    ([(HH, "ab")], TypeError, "argument 'data': 'str' object cannot be converted to 'PyTuple'"),
    ([(HH, (1,))], ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ([(HH, (-1, 0))], OverflowError, "can't convert negative int to unsigned"),
])
def test_conversion_errors(data, exc, message):
    with pytest.raises(exc) as info:
        Proof(data)
    assert str(info.value) == message


def test_class_protocol():
    assert Proof.__doc__.startswith("Exported proof DAG.\n\nEach entry stores:\n- an identity circuit,\n")
    assert Proof.__text_signature__ == "(data)"
    assert Proof.raw.__doc__ == "Returns raw proof entries."
    with pytest.raises(AttributeError):
        Proof([]).raw = []
    with pytest.raises(TypeError):
        type("Sub", (Proof,), {})
