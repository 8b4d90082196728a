"""Python class RawECCs: construction, the searches and generators, their counters and progress lines."""

import numpy as np
import pytest

from tarnwick import Evaluator, Gate, Instr, RawECCs

H, CX, T = (Gate.from_name(n) for n in ("h", "cx", "t"))
FIRST_LINE = "#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)\n"


def panic_message(call):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__name__ == "PanicException"
    return str(info.value)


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
