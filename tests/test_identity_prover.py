"""Python class IdentityProver: building from ECCs with its console lines, assumptions, rule rounds,
the bounded searches as Python sees them, and the prover file."""

import os

import numpy as np
import pytest

from tarnwick import ECCs, Circ, Evaluator, Gate, IdentityCirc, IdentityProver, RawECCs

from support import panic_message, varint

H, X, T, CX = (Gate.from_name(n) for n in ("h", "x", "t", "cx"))
HH = IdentityCirc(Circ([H(0), H(0)]))
XX = IdentityCirc(Circ([X(0), X(0)]))
HXXH = IdentityCirc(Circ([H(0), X(0), X(0), H(0)]))
ID1, ID2 = 0x01000000, 0x02000008  # packed permutations (0), (0 1)


def circ_bytes(instrs, perm=ID1):
    out = varint(len(instrs))
    for gate, qubits in instrs:
        out += varint(len(gate.encode())) + gate.encode() + bytes(list(qubits) + [0xFF] * (2 - len(qubits)))
    return out + varint(perm)


def eccs_file(tmp_path, classes, nqubits=1):
    """An ECCs read from its file: classes are lists of instruction lists, all with permutation (0)."""
    data = varint(len(classes))
    for members in classes:
        data += varint(len(members)) + b"".join(circ_bytes(m) for m in members)
    path = tmp_path / "set.postcard"
    path.write_bytes(data + varint(nqubits))
    return ECCs.from_postcard(str(path))


ONE_CLASS = [[[], [("h", [0]), ("h", [0])], [("x", [0]), ("x", [0])], [("h", [0]), ("x", [0]), ("x", [0]), ("h", [0])]]]


@pytest.fixture
def prover(tmp_path, capfd):
    p = IdentityProver.build_from_eccs(eccs_file(tmp_path, ONE_CLASS))
    capfd.readouterr()
    return p


def test_documented_texts():
    assert IdentityProver.__doc__ == (
        "Rule-based prover for circuit identities.\n\nThe prover is built from ECCs, extracts assumed rules, and can "
        "then:\n- check whether a target identity is derivable,\n- produce visited states for diagnostics,\n- export "
        "explicit proof traces.")
    docs = {m: (getattr(IdentityProver, m).__text_signature__, getattr(IdentityProver, m).__doc__.split("\n")[0])
            for m in ("build_from_eccs", "par_apply_rules", "add_identity", "get_assumed", "from_postcard",
                      "dump_postcard")}
    assert docs == {
        "build_from_eccs": ("(eccs)", "Python entrypoint: builds a prover from generated ECCs."),
        "par_apply_rules": ("($self, identity, additional_size)",
                            "Applies one round of parallel rule rewriting bounded by `additional_size`."),
        "add_identity": ("($self, identity, additional_size, count_limit)",
                         "Inserts one identity into the prover, deriving it when possible."),
        "get_assumed": ("($self)", "Returns current assumptions as a cloned list (Python helper)."),
        "from_postcard": ("(filepath)", "Loads a prover from postcard serialization."),
        "dump_postcard": ("($self, filepath)", "Stores a prover as postcard serialization."),
    }
    sigs = {m: getattr(IdentityProver, m).__text_signature__
            for m in ("add_identity_search", "prove_identity", "prove_identity_with_visited")}
    assert sigs == dict.fromkeys(sigs, "($self, identity, additional_size, count_limit)")
    with pytest.raises(TypeError):
        IdentityProver()
    with pytest.raises(TypeError):
        type("Sub", (IdentityProver,), {})


def test_build_lines_and_assumptions(tmp_path, capfd):
    p = IdentityProver.build_from_eccs(eccs=eccs_file(tmp_path, ONE_CLASS))
    out, err = capfd.readouterr()
    # fd 2 is no terminal under pytest: the status lines only, no bars.
    assert (out, err) == ("", "Building identity prover from 1 ECCs\nProving Identities\n")
    assumed = p.get_assumed()
    assert len(assumed) == 2 and set(assumed) == {HH, XX}  # h x x h follows from them
    again = p.get_assumed()
    assert again == assumed and all(a is not b for a, b in zip(again, assumed))
    assert p.add_identity(HXXH, 3, 100) is False  # proved while it was built


def test_build_of_no_classes(tmp_path, capfd):
    p = IdentityProver.build_from_eccs(eccs_file(tmp_path, []))
    assert capfd.readouterr().err == "Building identity prover from 0 ECCs\nProving Identities\n"
    assert p.get_assumed() == []
    p.dump_postcard(str(tmp_path / "empty"))
    assert (tmp_path / "empty").read_bytes() == b"\x00\x00\x00"


def test_build_of_inconsistent_class(tmp_path, capfd):
    eccs = eccs_file(tmp_path, [[[("h", [0])], [("x", [0])]]])
    assert panic_message(lambda: IdentityProver.build_from_eccs(eccs)).startswith(
        "IdentityCirc: circuit is not identity ")
    assert len(eccs) == 1  # the argument is copied, not consumed


def test_rule_round(prover):
    result = prover.par_apply_rules(HXXH, 0)
    assert all(isinstance(i, IdentityCirc) for i in result) and HH in result
    assert prover.par_apply_rules(IdentityCirc(Circ([])), 5) == []
    assert prover.par_apply_rules(identity=HXXH, additional_size=0) == result


def test_searches(prover):
    empty = IdentityCirc(Circ([]))
    assert prover.add_identity(empty, 3, 100) is False
    assert prover.add_identity(HH, 3, 100) is False  # already proved
    assert prover.prove_identity(empty, 3, 100) == empty
    unproved, visited = prover.prove_identity_with_visited(HXXH, 0, 100)
    # The round reaches the empty identity, whose own search gives up on itself.
    assert (unproved is None or len(unproved) == 0) and HXXH in visited and isinstance(visited, set)
    visited, assumed = prover.add_identity_search(HXXH, 0, 100)
    assert assumed is False and HXXH in visited
    assert prover.get_assumed() == prover.get_assumed()


def test_search_keeps_assumption_without_proving(prover):
    # No rule touches t: the round finds nothing and the search is exhausted at once.
    ttdg = IdentityCirc(Circ([T(0), Gate.from_name("tdg")(0)]))
    assert prover.add_identity_search(ttdg, 3, 100) == ({ttdg}, True)
    assert prover.get_assumed()[-1] == ttdg
    assert prover.add_identity(ttdg, 3, 100) is True  # the search above did not mark it proved
    assert prover.add_identity(ttdg, 3, 100) is False
    assert prover.get_assumed()[-2:] == [ttdg, ttdg]


@pytest.mark.parametrize("call, exc", [
    (lambda p: p.par_apply_rules(HH, -1), OverflowError),
    (lambda p: p.par_apply_rules(HH, "1"), TypeError),
    (lambda p: p.par_apply_rules(Circ([H(0), H(0)]), 1), TypeError),
    (lambda p: p.add_identity(HH, 3, -1), OverflowError),
    (lambda p: p.prove_identity(HH, 3), TypeError),
    (lambda p: p.dump_postcard(5), TypeError),
    (lambda p: IdentityProver.build_from_eccs([]), TypeError),
    (lambda p: IdentityProver.from_postcard(None), TypeError),
])
def test_argument_errors(prover, call, exc):
    with pytest.raises(exc):
        call(prover)


def test_file_round_trip(prover, tmp_path):
    path = str(tmp_path / "p.postcard")
    prover.dump_postcard(filepath=path)
    loaded = IdentityProver.from_postcard(filepath=path)
    assert loaded.get_assumed() == prover.get_assumed()
    assert loaded.par_apply_rules(HXXH, 1) == prover.par_apply_rules(HXXH, 1)
    assert loaded.prove_identity(HXXH, 0, 100) == prover.prove_identity(HXXH, 0, 100)
    loaded.dump_postcard(str(tmp_path / "again"))
    assert len((tmp_path / "again").read_bytes()) == len((tmp_path / "p.postcard").read_bytes())


HH_BYTES = circ_bytes([("h", [0]), ("h", [0])])


@pytest.mark.parametrize("data, exc, message", [
    (b"", ValueError, "Failed to read postcard data: Hit the end of buffer, expected more data"),
    (b"\x01" + HH_BYTES[:-1], ValueError, "Failed to read postcard data: Hit the end of buffer, expected more data"),
    (b"\x01\x01\x01\xff\x00\xff", ValueError, "Failed to read postcard data: Tried to parse invalid utf-8"),
    # A qubit that its circuit's permutation does not cover is refused while reading.
    (b"\x01" + circ_bytes([("h", [1])]), ValueError, "Failed to read postcard data: invalid circuit: instruction 0 "
     "uses qubit 1, not below the permutation length 1"),
    (b"\x01" + circ_bytes([("cx", [0, 0])], ID2), ValueError,
     "Failed to read postcard data: invalid qubit slots 0 0: qubit 0 named twice"),
])
def test_file_read_errors(tmp_path, data, exc, message):
    path = tmp_path / "bad"
    path.write_bytes(data)
    with pytest.raises(exc) as info:
        IdentityProver.from_postcard(str(path))
    assert str(info.value) == message


def test_file_failures(prover, tmp_path):
    with pytest.raises(OSError, match=r"^Failed to open file: No such file or directory \(os error 2\)$"):
        IdentityProver.from_postcard(str(tmp_path / "missing"))
    with pytest.raises(OSError, match=r"^Failed to create file: No such file or directory \(os error 2\)$"):
        prover.dump_postcard(str(tmp_path / "missing" / "p"))
    path = tmp_path / "unknown"
    path.write_bytes(b"\x01" + circ_bytes([("nope", [0])]))
    assert panic_message(lambda: IdentityProver.from_postcard(str(path))) == "Failed to deserialize Gate16 from nope"


def test_gates_whose_text_names_another_gate_are_not_stored(tmp_path, capfd):
    shadow_t = Gate("t", [], np.diag([1, np.exp(2j * np.pi / 5)]))  # reads back as the built-in t
    raw, _ = RawECCs.generate(Evaluator(1), [shadow_t, X], 3)
    p = IdentityProver.build_from_eccs(raw.simplify())
    path = tmp_path / "p.postcard"
    path.write_bytes(b"earlier bytes")
    with pytest.raises(ValueError) as info:
        p.dump_postcard(str(path))
    assert str(info.value) == "Cannot store gate t: its display text names another registered gate"
    assert path.read_bytes() == b"earlier bytes"


def test_wrong_rule_from_a_file_fails_in_a_round(tmp_path):
    # circ_map: h(0) -> [x(0)], which is no equivalent circuit.
    path = tmp_path / "wrong"
    path.write_bytes(b"\x00\x00\x01" + circ_bytes([("h", [0])]) + b"\x01" + circ_bytes([("x", [0])]))
    loaded = IdentityProver.from_postcard(str(path))
    assert panic_message(lambda: loaded.par_apply_rules(HH, 0)).startswith("IdentityCirc: circuit is not identity ")
