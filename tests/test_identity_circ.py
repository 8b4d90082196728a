"""Python class IdentityCirc: the checked constructor, wire neighbours, texts, comparisons and
hashing, the attribute dict, and the plain-data form with its decoder errors."""

import pytest

from tarnwick import Circ, Gate, IdentityCirc, Instr
from support import panic_message

H, X, CX, SWAP = (Gate.from_name(n) for n in ("h", "x", "cx", "swap"))


HH = IdentityCirc(Circ([H(0), H(0)]))
# cx(0, 1) h(1) h(1) cx(0, 1): wire 0 runs 0 -> 3 -> 0, wire 1 runs 0 -> 1 -> 2 -> 3 -> 0.
CXHH = IdentityCirc(Circ([CX(0, 1), H(1), H(1), CX(0, 1)]))


def signed(h):
    return h - (1 << 64) if h >= (1 << 63) else h


def test_construction_and_texts():
    assert (str(HH), repr(HH)) == ("Identity { h(0) h(0) (0) }", "IdentityCirc(Circ { instrs: [h(0), h(0)], perm: (0) })")
    assert (HH.nqubits(), len(HH), HH.check()) == (1, 2, True)
    assert isinstance(HH.inner, Circ) and HH.inner == Circ([H(0), H(0)]) and HH.inner is not HH.inner
    empty = IdentityCirc(circuit=Circ([]))
    assert (str(empty), empty.nqubits(), len(empty), empty.check()) == ("Identity { () }", 0, 0, True)
    swap = IdentityCirc(Circ([SWAP(0, 1)], (1, 0)))
    assert str(swap) == "Identity { swap(0, 1) (1 0) }"
    assert [str(HH[i]) for i in (0, 1, -1, 2, -3)] == ["h(0)"] * 5
    assert [str(i) for i in CXHH] == ["cx(0, 1)", "h(1)", "h(1)", "cx(0, 1)"]


def test_not_an_identity():
    message = panic_message(lambda: IdentityCirc(Circ([H(0)])))
    assert message.startswith("IdentityCirc: circuit is not identity ")
    assert message.endswith(" Identity { h(0) (0) }")


@pytest.mark.parametrize("identity, gate_id, forward, backward", [
    (CXHH, 0, [3, 1], [3, 3]),
    (CXHH, 1, [2], [0]),
    (CXHH, 3, [0, 0], [0, 2]),
    (HH, 1, [0], [0]),
    (IdentityCirc(Circ([SWAP(0, 1)], (1, 0))), 0, [0, 0], [0, 0]),
    (IdentityCirc(Circ([H(0), H(0), X(1), X(1)])), 2, [3], [3]),
])
def test_wire_neighbours(identity, gate_id, forward, backward):
    assert identity.qargs_forward(gate_id) == forward
    assert identity.qargs_backward(gate_id=gate_id) == backward


@pytest.mark.parametrize("call, exc", [
    (lambda: HH.qargs_forward(-1), OverflowError),
    (lambda: HH.qargs_backward("0"), TypeError),
    (lambda: HH["x"], TypeError),
    (lambda: IdentityCirc(), TypeError),
])
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_constructor_takes_a_circ():
    with pytest.raises(TypeError, match="^argument 'circuit': 'int' object cannot be converted to 'Circ'$"):
        IdentityCirc(5)


@pytest.mark.parametrize("query", [HH.qargs_forward, HH.qargs_backward])
def test_gate_id_out_of_range(query):
    assert panic_message(lambda: query(2)) == "Instruction index 2 is out of range for an identity of 2 instructions"


def test_empty_identity_has_no_items():
    assert panic_message(lambda: IdentityCirc(Circ([]))[0]) == (
        "Instruction index 0 is out of range for a circuit of 0 instructions")


def test_comparisons_and_hash():
    short = IdentityCirc(Circ([H(0), H(0)], (0,)))
    wide = IdentityCirc(Circ([H(0), H(0)], (0, 1)))
    assert (short == wide, short != wide, short < wide, short <= wide, short > wide) == (False, True, True, True, False)
    assert short == HH and hash(short) == hash(HH)
    assert IdentityCirc(Circ([])) < short < CXHH
    assert (short == Circ([H(0), H(0)]), short != 5) == (False, True)
    for i in (short, wide, CXHH):
        assert hash(i) == signed(i.hash_value()) == hash(i.inner)
        assert 0 <= i.hash_value() < 1 << 64
    assert len({short, HH, wide}) == 2


def test_attribute_dict_and_protocols():
    i = IdentityCirc(Circ([]))
    i.note = "kept"
    assert (i.note, i.__dict__) == ("kept", {"note": "kept"})
    with pytest.raises(TypeError):
        type("Sub", (IdentityCirc,), {})
    with pytest.raises(AttributeError):
        i.inner = Circ([])
    assert IdentityCirc.__text_signature__ == "(circuit)"
    assert IdentityCirc.from_python.__text_signature__ == "(obj)"
    assert IdentityCirc.qargs_forward.__text_signature__ == "($self, gate_id)"


def test_plain_data_round_trip():
    data = CXHH.pythonize()
    assert data == {"instrs": [("cx", (0, 1)), ("h", (1, 255)), ("h", (1, 255)), ("cx", (0, 1))],
                    "perm": {"raw": (2 << 24) + 8}}
    assert IdentityCirc.from_python(data) == CXHH
    assert IdentityCirc.from_python(obj=IdentityCirc(Circ([])).pythonize()) == IdentityCirc(Circ([]))
    # Any sequences, extra keys skipped.
    loose = {"perm": {"raw": 1 << 24, "x": 0}, "instrs": (["h", [0, 255]], ("h", (0, 255))), "extra": 1}
    assert IdentityCirc.from_python(loose) == HH


def test_plain_data_is_not_checked_for_identity():
    not_identity = IdentityCirc.from_python({"instrs": [("h", (0, 255))], "perm": {"raw": 1 << 24}})
    assert str(not_identity) == "Identity { h(0) (0) }"
    assert panic_message(not_identity.check).startswith("IdentityCirc: circuit is not identity ")


class Key(str):
    """A key that a dict keeps apart from the equal plain string."""

    def __hash__(self):
        return 1


@pytest.mark.parametrize("obj, exc, message", [
    (5, TypeError, "'int' object cannot be converted to 'PyDict'"),
    ({"instrs": []}, ValueError, "missing field `perm`"),
    ({"perm": {"raw": 0}}, ValueError, "missing field `instrs`"),
    ({"instrs": [], Key("instrs"): [], "perm": {"raw": 0}}, ValueError, "duplicate field `instrs`"),
    ({1: 2, "instrs": [], "perm": {"raw": 0}}, TypeError, "dict keys must be strings"),
    ({"instrs": "h", "perm": {"raw": 0}}, TypeError, "'str' object cannot be converted to 'Sequence'"),
    ({"instrs": [("h", (0, 255), 1)], "perm": {"raw": 1 << 24}}, ValueError,
     "invalid length 3, expected an instruction of 2 items"),
    ({"instrs": [], "perm": {"raw": 5}}, ValueError, None),
    ({"instrs": [("h", (1, 255))], "perm": {"raw": 1 << 24}}, ValueError, None),
    ({"instrs": [("cx", (0, 0))], "perm": {"raw": 0x02000008}}, ValueError,
     "invalid qubit slots 0 0: qubit 0 named twice"),
])
def test_plain_data_errors(obj, exc, message):
    with pytest.raises(exc) as info:
        IdentityCirc.from_python(obj)
    if message is not None:
        assert str(info.value) == message


def test_plain_data_unknown_gate_is_an_internal_failure():
    bad = {"instrs": [("nosuchgate", (0, 255))], "perm": {"raw": 1 << 24}}
    assert "nosuchgate" in panic_message(lambda: IdentityCirc.from_python(bad))


def test_plain_data_read_survives_a_dict_changed_while_reading():
    # Reading the instructions runs this __iter__, which drops the dict's hold on its "perm" value and
    # allocates a dict that Python may place where that value was.
    kept = []

    class Instrs:
        def __getitem__(self, i):
            raise IndexError

        def __iter__(self):
            data.clear()
            kept.append({"raw": 1 << 24})
            return iter([])

    data = {"instrs": Instrs(), "perm": {"raw": (2 << 24) + 1}}
    assert IdentityCirc.from_python(data).inner.perm == (1, 0)
