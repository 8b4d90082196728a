"""Python class Proof: construction from plain entries, the raw entries, texts, ordering and the
conversion errors; proofs exported by IdentityProver.export_proof with their progress lines."""

import pytest

from tarnwick import Circ, Evaluator, Gate, IdentityCirc, IdentityProver, Proof, RawECCs

from support import panic_message

H, X, T, TDG, S, SDG, CX = (Gate.from_name(n) for n in ("h", "x", "t", "tdg", "s", "sdg", "cx"))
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
    assert Proof.__doc__ == ("Exported proof DAG.\n\nEach entry stores:\n- an identity circuit,\n- either `None` "
                             "(assumption) or `(lhs_idx, rhs_idx)` showing how it is derived.")
    assert Proof.__text_signature__ == "(data)"
    assert Proof.raw.__doc__ == "Returns raw proof entries."
    with pytest.raises(AttributeError):
        Proof([]).raw = []
    with pytest.raises(TypeError):
        type("Sub", (Proof,), {})


@pytest.fixture(scope="module")
def prover():
    raw, _ = RawECCs.generate(Evaluator(2), [H, T, CX], 4)
    return IdentityProver.build_from_eccs(raw.simplify())


def exploring(identity, queued):
    return f"Exploring {identity.hash_value():x} {len(identity)} {identity} ({queued} queued)\n"


# The largest budget puts no bound on the sizes met.
@pytest.mark.parametrize("additional_size", [3, 2**64 - 1])
def test_export_shares_subproofs(prover, capfd, additional_size):
    target = IdentityCirc(Circ([CX(0, 1), CX(1, 0), T(0), CX(1, 0), CX(0, 1), TDG(1)]))
    capfd.readouterr()
    proof = prover.export_proof(target, additional_size, 1000)
    assert capfd.readouterr() == (exploring(target, 0), "")
    assert str(proof) == (
        "0: Identity { cx(0, 1) cx(1, 0) t(0) cx(1, 0) cx(0, 1) tdg(1) (0 1) } <- 1, 3\n"
        "1: Identity { cx(0, 1) t(0) cx(1, 0) cx(0, 1) tdg(1) (1 0) } <- 2, 3\n"
        "2: Identity { cx(0, 1) t(0) cx(0, 1) tdg(0) (0 1) } <- ASSUME\n"
        "3: Identity { cx(0, 1) cx(1, 0) cx(0, 1) (1 0) } <- ASSUME\n")
    assert {e[0] for e in proof.raw if e[1] is None} <= set(prover.get_assumed())
    assert prover.export_proof(identity=target, additional_size=additional_size, count_limit=1000) == proof


@pytest.mark.parametrize("identity, result", [
    (IdentityCirc(Circ([S(0), SDG(0)])), None),  # no rule applies
    (IdentityCirc(Circ([])), None),
    (IdentityCirc(Circ([CX(0, 1), CX(0, 1)])), "0: Identity { cx(0, 1) cx(0, 1) (0 1) } <- ASSUME\n"),
])
def test_export_without_search(prover, capfd, identity, result):
    capfd.readouterr()
    proof = prover.export_proof(identity, 3, 1000)
    assert (None if proof is None else str(proof)) == result
    assert capfd.readouterr() == ("", "")


def test_export_over_limit(prover, capfd):
    target = IdentityCirc(Circ([CX(0, 1), CX(1, 0), T(0), CX(1, 0), CX(0, 1), TDG(1)]))
    capfd.readouterr()
    assert panic_message(lambda: prover.export_proof(target, 3, 0)) == "Failed to export proof for proved identity"
    assert capfd.readouterr().out == "Proof search exceeded limit of 0 states.\n"


@pytest.mark.parametrize("args, exc", [
    ((HH, -1, 10), OverflowError),
    ((HH, 3, -1), OverflowError),
    ((HH, "3", 10), TypeError),
    ((Circ([]), 3, 10), TypeError),
    ((HH, 3), TypeError),
])
def test_export_argument_errors(prover, args, exc):
    with pytest.raises(exc):
        prover.export_proof(*args)


def test_export_documented():
    f = IdentityProver.export_proof
    assert f.__text_signature__ == "($self, identity, additional_size, count_limit)"
    assert f.__doc__ == "Exports a proof DAG when `identity` is derivable under the given limits."
