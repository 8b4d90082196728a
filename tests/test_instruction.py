import os
import subprocess
import sys
import unicodedata

import numpy as np
import pytest

from tarnwick import Argument, Gate, Instr, Instruction

cx = Gate.from_name("cx")
h = Gate.from_name("h")
rz = Gate.from_name("rz(pi/3)")
ccz = Gate("ccz", [], np.diag([1, 1, 1, 1, 1, 1, 1, -1]).astype(complex))
phase = Gate("phase07", [], np.array([[np.exp(0.7j)]]))  # no qubit arguments


def reference_hashes(blobs):
    """SipHash-1-3 with zero keys of each byte string, from CPython's own bytes hash under seed 0."""
    code = "import sys; [print(hash(bytes.fromhex(x))) for x in sys.argv[1:]]"
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", code, *(b.hex() for b in blobs)], env=env, check=True,
                         capture_output=True, text=True).stdout.split()
    return [int(x) for x in out]


def arg_bytes(regid, index):
    return regid.encode() + b"\xff" + index.to_bytes(8, "little")


# ---------------------------------------------------------------------------------------------- Argument

@pytest.mark.parametrize("cls, doc, obj", [
    (Argument, "Argument(regid, index)\n--\n\nA named register argument (e.g., `q[0]`, `c[2]`) used by "
     "high-level instructions.", lambda: Argument("q", 0)),
    (Instruction, "Instruction(gate, qargs, cargs=...)\n--\n\nA high-level instruction with gate + explicit "
     "quantum/classical register arguments.", lambda: Instruction(h, [])),
])
def test_class_protocol(cls, doc, obj):
    assert cls.__doc__ == doc.split("\n--\n\n")[1]
    assert cls.__text_signature__ == doc.split("\n")[0][len(cls.__name__):]
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        obj().extra = 1


@pytest.mark.parametrize("regid, index, text, rep", [
    ("q", 0, "q[0]", 'Argument { regid: "q", index: 0 }'),
    ("", 2**64 - 1, "[18446744073709551615]", 'Argument { regid: "", index: 18446744073709551615 }'),
    ('say "hi"', 1, 'say "hi"[1]', r'Argument { regid: "say \"hi\"", index: 1 }'),
    ("a\\b", 1, "a\\b[1]", r'Argument { regid: "a\\b", index: 1 }'),
    ("l\n\r\t\0x", 3, "l\n\r\t\0x[3]", r'Argument { regid: "l\n\r\t\0x", index: 3 }'),
    ("\x1b[0m\x7f", 4, "\x1b[0m\x7f[4]", r'Argument { regid: "\u{1b}[0m\u{7f}", index: 4 }'),
    ("it's", 5, "it's[5]", """Argument { regid: "it's", index: 5 }"""),
    ("qé量😀", 6, "qé量😀[6]", 'Argument { regid: "qé量😀", index: 6 }'),
    ("\u200b\u2028\xa0\ue000\U000e0001", 7, "\u200b\u2028\xa0\ue000\U000e0001[7]",
     r'Argument { regid: "\u{200b}\u{2028}\u{a0}\u{e000}\u{e0001}", index: 7 }'),
])
def test_argument_text(regid, index, text, rep):
    a = Argument(regid, index)
    assert (a.regid, a.index) == (regid, index)
    assert str(a) == text
    assert repr(a) == rep


@pytest.mark.skipif(unicodedata.unidata_version != "14.0.0", reason="escape table built from Unicode 14.0.0")
def test_argument_repr_escapes_exactly_the_unprintable_code_points():
    chars = "".join(chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)
    special = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0"}
    body = "".join(special.get(c) or (c if c.isprintable() else "\\u{%x}" % ord(c)) for c in chars)
    assert repr(Argument(chars, 0)) == 'Argument { regid: "%s", index: 0 }' % body


def test_argument_keywords_and_setters():
    a = Argument(index=3, regid="c")
    assert str(a) == "c[3]"
    a.regid = "anc"
    a.index = 2**64 - 1
    assert str(a) == "anc[18446744073709551615]"


@pytest.mark.parametrize("call, exc, msg", [
    (lambda: Argument("q", -1), OverflowError, None),
    (lambda: Argument("q", 2**64), OverflowError, None),
    (lambda: Argument(5, 0), TypeError, "argument 'regid': 'int' object cannot be converted to 'PyString'"),
    (lambda: Argument("q", "0"), TypeError, None),
    (lambda: Argument("\ud800", 0), UnicodeEncodeError, None),
    (lambda: Argument("q"), TypeError, r"Argument.__new__\(\) missing 1 required positional argument: 'index'"),
])
def test_argument_constructor_errors(call, exc, msg):
    with pytest.raises(exc, match=msg):
        call()


@pytest.mark.parametrize("attr, value, exc, msg", [
    ("regid", 5, TypeError, "argument 'regid': 'int' object cannot be converted to 'PyString'"),
    ("regid", "\udfff", UnicodeEncodeError, None),
    ("index", -1, OverflowError, None),
    ("index", 1.5, TypeError, None),
])
def test_argument_bad_set_leaves_value(attr, value, exc, msg):
    a = Argument("q", 1)
    with pytest.raises(exc, match=msg):
        setattr(a, attr, value)
    assert (a.regid, a.index) == ("q", 1)


@pytest.mark.parametrize("make, attr", [
    (lambda: Argument("q", 0), "regid"),
    (lambda: Argument("q", 0), "index"),
    (lambda: Instruction(h, [("q", 0)]), "gate"),
    (lambda: Instruction(h, [("q", 0)]), "qargs"),
    (lambda: Instruction(h, [("q", 0)]), "cargs"),
])
def test_properties_cannot_be_deleted(make, attr):
    obj = make()
    before = str(obj)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(obj, attr)
    assert str(obj) == before


def test_argument_equality_and_hash():
    a, b = Argument("q", 0), Argument("q", 0)
    assert a == b and not a != b and hash(a) == hash(b)
    assert a != Argument("q", 1) and a != Argument("r", 0)
    assert not a == ("q", 0) and a != ("q", 0)
    with pytest.raises(TypeError):
        a < Argument("q", 1)  # noqa: B015
    cases = [("q", 0), ("", 7), ('x"\n', 2**64 - 1), ("量", 3)]
    expected = reference_hashes(arg_bytes(r, i) for r, i in cases)
    assert [hash(Argument(r, i)) for r, i in cases] == expected
    a.index = 1
    assert hash(a) == reference_hashes([arg_bytes("q", 1)])[0]


# ---------------------------------------------------------------------------------------------- Instruction

def test_instruction_text_and_repr():
    ins = Instruction(cx, [Argument("q", 0), ("q", 1)])
    assert str(ins) == "cx q[0], q[1];"
    assert repr(ins) == ('Instruction { gate: Gate(9 -> cx), qargs: [Argument { regid: "q", index: 0 }, '
                         'Argument { regid: "q", index: 1 }], cargs: [] }')
    assert ins.cargs == []
    assert str(Instruction(h, [])) == "h ;"
    assert str(Instruction(rz, [("q", 0)])) == "rz(pi/3) q[0];"
    assert str(Instruction(qargs=(("q", 0), ("q", 1)), cargs=[("c", 0)], gate=cx)) == "cx q[0], q[1], c[0];"
    assert str(Instruction(h, [], [("c", 1)])) == "h c[1];"
    assert str(Instruction(cx, [("q", 0)])) == "cx q[0];"


@pytest.mark.parametrize("args, exc, msg", [
    ((cx, "q0"), TypeError, "argument 'qargs': Can't extract `str` to `Vec`"),
    ((cx, [], "c0"), TypeError, "argument 'cargs': Can't extract `str` to `Vec`"),
    ((cx, [["q", 0]]), TypeError, "argument 'qargs': "),
    ((cx, [("q", 0, 1)]), TypeError, "argument 'qargs': "),
    ((cx, [("q", -1)]), TypeError, "argument 'qargs': "),
    ((cx, [(0, "q")]), TypeError, "argument 'qargs': "),
    ((cx, [("q", 0)], [5]), TypeError, "argument 'cargs': "),
    ((cx, 5), TypeError, "argument 'qargs': 'int' object cannot be converted to 'Sequence'"),
    (("cx", []), TypeError, "argument 'gate': 'str' object cannot be converted to 'Gate'"),
])
def test_instruction_constructor_errors(args, exc, msg):
    with pytest.raises(exc, match=msg):
        Instruction(*args)


def test_instruction_setters_and_ownership():
    a = Argument("q", 0)
    ins = Instruction(h, [a])
    a.index = 5
    ins.qargs[0].index = 6
    assert str(ins) == "h q[0];"
    ins.gate = cx
    ins.qargs = [Argument("q", 1), Argument("q", 2)]
    ins.cargs = (Argument("c", 0),)
    assert str(ins) == "cx q[1], q[2], c[0];"
    assert ins.gate == cx and ins.gate is not ins.gate
    assert [str(x) for x in ins.qargs] == ["q[1]", "q[2]"]


@pytest.mark.parametrize("attr, value, msg", [
    ("qargs", [("q", 0)], "argument 'qargs': "),
    ("qargs", "q0", "argument 'qargs': Can't extract `str` to `Vec`"),
    ("cargs", [Argument("c", 0), 1], "argument 'cargs': "),
    ("gate", 9, "argument 'gate': 'int' object cannot be converted to 'Gate'"),
])
def test_instruction_bad_set_leaves_value(attr, value, msg):
    ins = Instruction(cx, [("q", 0), ("q", 1)], [("c", 0)])
    with pytest.raises(TypeError, match=msg):
        setattr(ins, attr, value)
    assert str(ins) == "cx q[0], q[1], c[0];"


def test_instruction_equality_and_hash():
    a = Instruction(cx, [("q", 0), ("q", 1)], [("c", 0)])
    b = Instruction(cx, [Argument("q", 0), Argument("q", 1)], [Argument("c", 0)])
    assert a == b and hash(a) == hash(b)
    for other in [Instruction(cx, [("q", 0)], [("q", 1), ("c", 0)]), Instruction(cx, [("q", 1), ("q", 0)], [("c", 0)]),
                  Instruction(Gate.from_name("cz"), [("q", 0), ("q", 1)], [("c", 0)])]:
        assert a != other
    assert a != "cx q[0], q[1], c[0];"
    with pytest.raises(TypeError):
        a <= b  # noqa: B015
    blob = ((9).to_bytes(2, "little") + (2).to_bytes(8, "little") + arg_bytes("q", 0) + arg_bytes("q", 1)
            + (1).to_bytes(8, "little") + arg_bytes("c", 0))
    assert hash(a) == reference_hashes([blob])[0]


# ---------------------------------------------------------------------------------------------- Gate calls

@pytest.mark.parametrize("gate, args, text", [
    (cx, (0, 1), "cx(0, 1)"),
    (cx, (1, 0), "cx(1, 0)"),
    (cx, (0, 0), "cx(0, 0)"),
    (rz, (0,), "rz(pi/3)(0)"),
    (h, (7,), "h(7)"),
    (phase, (), "phase07()"),
])
def test_gate_call_with_integers(gate, args, text):
    ins = gate(*args)
    assert isinstance(ins, Instr)
    assert str(ins) == text
    assert ins.qargs == bytes(args)
    assert ins.arg_mask() == sum(1 << q for q in set(args))  # a repeated qubit is one bit


def test_gate_call_with_arguments():
    ins = cx(Argument("q", 0), Argument("q", 1), Argument("c", 0))
    assert isinstance(ins, Instruction)
    assert ins == Instruction(cx, [("q", 0), ("q", 1)], [("c", 0)])
    assert str(ins) == "cx q[0], q[1], c[0];"
    assert str(h(Argument("q", 3))) == "h q[3];"
    assert str(ccz(*(Argument("q", i) for i in range(3)))) == "ccz q[0], q[1], q[2];"
    assert phase(Argument("c", 0)).cargs[0] == Argument("c", 0)  # no qubit arguments: all classical


@pytest.mark.parametrize("gate, args, msg", [
    (cx, (0,), "Number of arguments not match for gate cx"),
    (h, (), "Number of arguments not match for gate h"),
    (h, (0, 1), "Number of arguments not match for gate h"),
    (cx, (Argument("q", 0),), "Not enough arguments for gate cx: it takes 2 qubit arguments, 1 given"),
    # A compact instruction holds at most two qubits below 8; 255 would read back as an unused slot.
    (h, (8,), "Qubit index 8 is out of range: qubit indices must be less than 8"),
    (cx, (0, 255), "Qubit index 255 is out of range: qubit indices must be less than 8"),
    (ccz, (0, 1, 2), "Compact instructions hold at most 2 qubits, got 3"),
])
def test_gate_call_internal_failures(gate, args, msg):
    with pytest.raises(BaseException) as info:
        gate(*args)
    assert type(info.value).__name__ == "PanicException"
    assert str(info.value) == msg


@pytest.mark.parametrize("args", [
    (0, Argument("q", 1)),
    (Argument("q", 1), 0),
    (256, 0),
    (-1, 0),
    (("q", 0), ("q", 1)),
    ("q0",),
    (0.0, 1),
])
def test_gate_call_wrong_kinds(args):
    with pytest.raises(TypeError, match="argument 'args': "):
        cx(*args)


def test_gate_call_refuses_keywords():
    with pytest.raises(TypeError, match="Gate.__call__\\(\\) got an unexpected keyword argument 'q'"):
        cx(0, q=1)


class _Interrupting:
    """An index whose conversion is interrupted, as by Ctrl-C."""

    def __index__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize(
    "build",
    [
        lambda cx: Instruction(cx, [("q", _Interrupting())]),
        lambda cx: cx(_Interrupting(), 1),
    ],
    ids=["instruction-operand", "gate-call"],
)
def test_interrupts_are_not_swallowed_by_operand_conversion(build):
    with pytest.raises(KeyboardInterrupt):
        build(Gate.from_name("cx"))
