"""Python classes ECC and ECCs: sets read from and written to binary files, text, the randomized
re-check, the filter for single members, and the Quartz JSON export."""

import json
import os

import numpy as np
import pytest

from tarnwick import ECC, ECCs, Circ, Evaluator, Gate, IdentityCirc, Instr, RawECCs
from support import panic_message, varint

TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata")
ID1, ID2, SWAP2 = 0x01000000, 0x02000008, 0x02000001  # packed permutations (0), (0 1), (1 0)


def encode(classes, nqubits):
    """The file of a set: classes are lists of (instructions, packed permutation), an instruction
    being (gate text, qubits)."""
    out = varint(len(classes))
    for members in classes:
        out += varint(len(members))
        for instrs, perm in members:
            out += varint(len(instrs))
            for gate, qubits in instrs:
                slots = list(qubits) + [0xFF] * (2 - len(qubits))
                out += varint(len(gate.encode())) + gate.encode() + bytes(slots)
            out += varint(perm)
    return out + varint(nqubits)


def load(tmp_path, classes, nqubits, name="set.postcard"):
    path = tmp_path / name
    path.write_bytes(encode(classes, nqubits))
    return ECCs.from_postcard(str(path))


HH = [("h", [0]), ("h", [0])]
CX3 = [("cx", [0, 1]), ("cx", [1, 0]), ("cx", [0, 1])]
THREE_CLASSES = [[([], ID2)], [(HH, ID2), ([], ID2)], [(CX3, ID2), ([], SWAP2)]]


def test_documented_texts():
    assert ECC.__doc__ == "One equivalence class of circuits."
    assert ECCs.__doc__ == "Collection of equivalence classes for a fixed number of qubits."
    docs = {c.__name__ + "." + m: (getattr(c, m).__text_signature__, getattr(c, m).__doc__) for c, m in [
        (ECC, "circuits"), (ECCs, "dump_quartz"), (ECCs, "from_postcard"), (ECCs, "dump_postcard"), (ECCs, "check"),
        (ECCs, "to_list"), (ECCs, "filter_single"), (ECCs, "to_identity_circuits"), (RawECCs, "simplify")]}
    assert docs == {
        "ECC.circuits": ("($self)", "Returns all circuits in this class with swap instructions materialized."),
        "ECCs.dump_quartz": ("($self, filepath)", "Exports ECCs to Quartz JSON format."),
        "ECCs.from_postcard": ("(filepath)", "Loads ECCs from a postcard file."),
        "ECCs.dump_postcard": ("($self, filepath)", "Saves ECCs as postcard."),
        "ECCs.check": ("($self)", "Returns classes that fail randomized equivalence checks."),
        "ECCs.to_list": ("($self)", "Returns all classes as a Python list."),
        "ECCs.filter_single": ("($self)", "Removes classes with only one circuit."),
        "ECCs.to_identity_circuits": ("($self)",
                                      "Converts classes into canonical identities plus witness circuit pairs."),
        "RawECCs.simplify": ("($self)", "Converts raw buckets into sorted, normalized ECCs."),
    }


def test_simplified_search_result(tmp_path, capfd):
    raw, _ = RawECCs.generate(Evaluator(2), [Gate.from_name("h"), Gate.from_name("cx")], 3)
    capfd.readouterr()
    eccs = raw.simplify()
    assert isinstance(eccs, ECCs) and eccs == raw.simplify() and eccs.nqubits == 2
    classes = eccs.to_list()
    assert len(classes) == len(eccs) > 1
    assert classes[0].circuits()[0] == []  # the empty circuit's class comes first
    assert eccs.check() == []
    eccs.dump_postcard(str(tmp_path / "s"))
    assert ECCs.from_postcard(str(tmp_path / "s")) == eccs


def test_read_the_example_file_and_write_it_back(tmp_path):
    example = os.path.join(TESTDATA, "eccs_x_pair.postcard")
    eccs = ECCs.from_postcard(example)
    assert (len(eccs), eccs.nqubits) == (1, 1)
    assert str(eccs) == "ECC {\n\t,\n\tx(0) x(0),\n}"
    [ecc] = eccs.to_list()
    assert isinstance(ecc, ECC) and str(ecc) == str(eccs)
    x = Gate.from_name("x")
    assert [[(str(i), i.gate == x) for i in c] for c in ecc.circuits()] == [[], [("x(0)", True), ("x(0)", True)]]

    (tmp_path / "again").write_bytes(b"\xff" * 100)  # a longer file is truncated, not overwritten in part
    eccs.dump_postcard(filepath=str(tmp_path / "again"))
    with open(example, "rb") as f:
        assert (tmp_path / "again").read_bytes() == f.read()
    assert ECCs.from_postcard(str(tmp_path / "again")) == eccs
    assert ECCs.from_postcard(str(tmp_path / "again")).to_list() == eccs.to_list()


def test_text_materializes_swaps_and_skips_single_classes(tmp_path):
    eccs = load(tmp_path, THREE_CLASSES, 2)
    cx = "cx(0, 1) cx(1, 0) cx(0, 1)"
    assert str(eccs) == f"ECC {{\n\th(0) h(0),\n\t,\n}} & ECC {{\n\t{cx},\n\tswap(0, 1),\n}}"
    assert [len(c) for c in eccs.to_list()[2].circuits()] == [3, 1]
    single = eccs.filter_single()
    assert (len(single), single.nqubits, single.to_list()) == (2, 2, eccs.to_list()[1:])
    assert len(eccs) == 3 and single != eccs
    only_singles = load(tmp_path, [[([], ID2)], [(HH, ID2)]], 2)
    assert (str(only_singles), len(only_singles.filter_single()), only_singles.check()) == ("", 0, [])


def test_check_returns_the_classes_that_disagree(tmp_path):
    minus_identity = [("z", [0]), ("x", [0]), ("z", [0]), ("x", [0])]
    good = [(minus_identity, ID2), ([], ID2)]
    bad = [([], ID2), ([("h", [1])], ID2)]
    eccs = load(tmp_path, [good, bad, [(CX3, ID2), ([], SWAP2)]], 2)
    failed = eccs.check()
    assert failed == [eccs.to_list()[1]]
    assert load(tmp_path, [good], 2).check() == []


def test_identity_triples(tmp_path):
    cls = [([], ID2), (CX3, SWAP2), ([("h", [1]), ("h", [1])], ID2)]
    eccs = load(tmp_path, [cls, [([], ID2)]], 2)
    triples = eccs.to_identity_circuits()
    assert [tuple(type(x) for x in t) for t in triples] == [(IdentityCirc, Circ, Circ)] * 2
    (id0, f0, c0), (id1, f1, c1) = triples
    assert f0 == f1 == Circ([], [0, 1])
    h = Gate.from_name("h")
    assert (c0, len(id0), len(id1)) == (Circ([Instr(h, [1]), Instr(h, [1])], [0, 1]), 2, 3)
    assert id0 < id1
    assert load(tmp_path, [cls[:1]], 2).to_identity_circuits() == []
    # With a member 0 that is not its own inverse, the second element is its inverse.
    x, swap = Gate.from_name("x"), Gate.from_name("swap")
    moved = load(tmp_path, [[([("x", [0])], SWAP2), ([("swap", [0, 1]), ("x", [1])], ID2)]], 2)
    [(ident, f, c)] = moved.to_identity_circuits()
    assert (f, c) == (Circ([Instr(x, [1])], [1, 0]), Circ([Instr(swap, [0, 1]), Instr(x, [1])], [0, 1]))
    assert len(ident) == 2
    wrong = load(tmp_path, [[([], ID2), ([("h", [0])], ID2)]], 2)
    assert panic_message(wrong.to_identity_circuits).startswith("IdentityCirc: circuit is not identity")


def test_protocols():
    eccs = ECCs.from_postcard(os.path.join(TESTDATA, "eccs_x_pair.postcard"))
    ecc = eccs.to_list()[0]
    for cls in (ECC, ECCs):
        with pytest.raises(TypeError):
            cls()
    for value in (ecc, eccs):
        with pytest.raises(TypeError, match="unhashable"):
            hash(value)
        with pytest.raises(TypeError):
            value < value
        assert (value == value, value != value, value == 1) == (True, False, False)
    assert ecc != eccs


def test_quartz_export(tmp_path):
    eccs = load(tmp_path, THREE_CLASSES, 2)
    eccs.dump_quartz(str(tmp_path / "q.json"))
    with open(os.path.join(TESTDATA, "eccs_three_classes.quartz.json"), "rb") as f:
        assert (tmp_path / "q.json").read_bytes() == f.read()
    load(tmp_path, [[([], ID1)]], 1).dump_quartz(filepath=str(tmp_path / "q.json"))
    assert (tmp_path / "q.json").read_bytes() == b"[[[0],[0]],{}]"


def test_quartz_entries_share_one_qubit_count(tmp_path, capfd):
    raw, _ = RawECCs.generate(Evaluator(2), [Gate.from_name(n) for n in ("h", "t", "tdg", "cx")], 3)
    raw.simplify().dump_quartz(str(tmp_path / "q.json"))
    with open(tmp_path / "q.json") as f:
        entries = json.load(f)[1]
    # The empty circuit uses qubit 0 only, but shares its entry with circuits on two qubits.
    assert entries["0_0"][0] == [[2, 0], []]
    assert entries["0_0"][1] == [[2, 2], [["cx", ["Q0", "Q1"], ["Q0", "Q1"]]] * 2]
    assert all(len({n for (n, _), _ in circuits}) == 1 for circuits in entries.values())


def test_user_gates_are_stored_by_text(tmp_path):
    m = np.diag([1, np.exp(0.4321j)]).astype(np.complex128)
    name = "eccs_test_phase"
    data = encode([[([(name, [0])], ID1), ([], ID1)]], 1)
    (tmp_path / "user").write_bytes(data)
    assert panic_message(lambda: ECCs.from_postcard(str(tmp_path / "user"))) == \
        f"Failed to deserialize Gate16 from {name}"
    Gate(name, [], m)
    eccs = ECCs.from_postcard(str(tmp_path / "user"))
    assert str(eccs) == f"ECC {{\n\t{name}(0),\n\t,\n}}"


# Files name gates by text and read back the first registered gate of a text, of at most 8192 bytes.
SHADOWING = [
    ("t", np.diag([1, np.exp(2j * np.pi / 5)]), 1,  # would read back as the built-in t
     "Cannot store gate t: its display text names another registered gate"),
    ("h", np.diag([1, 1, 1, np.exp(2j * np.pi / 5)]), 2,  # would not read back: h takes one qubit
     "Cannot store gate h: its display text names another registered gate"),
    ("g" * 8193, np.diag([1, np.exp(2j * np.pi / 11)]), 1,  # would not read back at all
     "Cannot store gate " + "g" * 40 + "\u2026: its display text of 8193 bytes is longer than the 8192 bytes a file "
     "can read back"),
]


@pytest.mark.parametrize("text, matrix, nqubits, message", SHADOWING, ids=["t", "h", "long"])
def test_gates_that_would_not_read_back_are_not_stored(tmp_path, capfd, text, matrix, nqubits, message):
    raw, _ = RawECCs.generate(Evaluator(nqubits), [Gate(text, [], matrix), Gate.from_name("x")], 3)
    eccs = raw.simplify()
    kept = tmp_path / "kept"
    kept.write_bytes(b"earlier bytes")
    for path in (kept, tmp_path / "new"):
        with pytest.raises(ValueError) as info:
            eccs.dump_postcard(str(path))
        assert type(info.value) is ValueError and str(info.value) == message
    assert kept.read_bytes() == b"earlier bytes"
    assert not (tmp_path / "new").exists()
    eccs.dump_quartz(str(tmp_path / "q.json"))  # the export for another tool writes the text as it is


@pytest.mark.parametrize("data", [
    encode([[([], ID1), (HH, ID1)]], 1)[:-1],
    encode([[([], ID1), (HH, ID1)]], 1)[:7],
    b"",
    b"\x01\x01\x01\x82\x40" + b"x" * 8194,
])
def test_short_files_fail_with_the_end_of_data(tmp_path, data):
    (tmp_path / "short").write_bytes(data)
    with pytest.raises(ValueError) as info:
        ECCs.from_postcard(str(tmp_path / "short"))
    assert str(info.value) == "Failed to read postcard data: Hit the end of buffer, expected more data"


# Circuits that no writer makes are refused at once, not by a later use of the set.
@pytest.mark.parametrize("classes, defect", [
    ([[([("cx", [0, 0])], ID2)]], "invalid qubit slots 0 0: qubit 0 named twice"),
    ([[([], ID1), ([("h", [1])], ID1)]],
     "invalid circuit: instruction 0 uses qubit 1, not below the permutation length 1"),
    ([[([], ID1)], [(HH, ID1), ([], ID2)]], "invalid class: member 1 has a permutation of length 2, member 0 one of 1"),
])
def test_circuits_outside_the_model_are_refused(tmp_path, classes, defect):
    with pytest.raises(ValueError) as info:
        load(tmp_path, classes, 2)
    assert type(info.value) is ValueError and str(info.value) == "Failed to read postcard data: " + defect


def test_extra_bytes_are_ignored(tmp_path):
    data = encode(THREE_CLASSES, 2)
    (tmp_path / "extra").write_bytes(data + b"\xff\xff\x00")
    assert ECCs.from_postcard(str(tmp_path / "extra")) == load(tmp_path, THREE_CLASSES, 2)


@pytest.mark.parametrize("call, exc, message", [
    (lambda d: ECCs.from_postcard(str(d / "missing")), OSError,
     "Failed to open file: No such file or directory (os error 2)"),
    (lambda d: ECCs.from_postcard(os.path.join(TESTDATA, "eccs_x_pair.postcard")).dump_postcard(str(d / "a" / "b")),
     OSError, "Failed to create file: No such file or directory (os error 2)"),
    (lambda d: ECCs.from_postcard(os.path.join(TESTDATA, "eccs_x_pair.postcard")).dump_quartz(str(d / "a" / "b")),
     OSError, "Failed to create file: No such file or directory (os error 2)"),
    (lambda d: ECCs.from_postcard(os.path.join(TESTDATA, "eccs_x_pair.postcard")).dump_postcard("/dev/full"),
     ValueError, "Failed to write postcard data: The serialize buffer is full"),
    (lambda d: ECCs.from_postcard(os.path.join(TESTDATA, "eccs_x_pair.postcard") + "\0b"), OSError,
     "Failed to open file: the path contains a NUL byte"),
    (lambda d: ECCs.from_postcard(os.path.join(TESTDATA, "eccs_x_pair.postcard")).dump_postcard(str(d / "a") + "\0b"),
     OSError, "Failed to create file: the path contains a NUL byte"),
    (lambda d: ECCs.from_postcard(os.path.join(TESTDATA, "eccs_x_pair.postcard")).dump_quartz(str(d / "a") + "\0b"),
     OSError, "Failed to create file: the path contains a NUL byte"),
    (lambda d: ECCs.from_postcard(b"x"), TypeError,
     "argument 'filepath': 'bytes' object cannot be converted to 'PyString'"),
    (lambda d: ECCs.from_postcard(os.path.join(TESTDATA, "eccs_x_pair.postcard")).dump_quartz(1), TypeError,
     "argument 'filepath': 'int' object cannot be converted to 'PyString'"),
])
def test_file_errors(tmp_path, call, exc, message):
    with pytest.raises(exc) as info:
        call(tmp_path)
    assert type(info.value) is exc and str(info.value) == message
    assert not (tmp_path / "a").exists()
