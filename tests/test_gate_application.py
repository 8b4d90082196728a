"""Applying instructions to state vectors: the matrix index convention and bad qubits reaching the kernels."""

import numpy as np
import pytest

from tarnwick import Gate, Instr, StateVec
from support import panic_message, amplitudes


def test_first_qubit_is_the_high_bit_of_the_matrix_index():
    # row 1 also takes amplitude 0: matrix index 1 has the second qubit set
    lopsided = Gate("lopsided", [], np.array([[1, 0, 0, 0], [1, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], dtype=complex))
    for qargs, expected in [([0, 1], [1, 0, 1, 0]), ([1, 0], [1, 1, 0, 0])]:
        s = StateVec([1, 0, 0, 0], [0, 0, 0, 0])
        s *= Instr(lopsided, qargs)
        assert amplitudes(s) == expected


@pytest.mark.parametrize("make, message", [
    (lambda: Gate.from_name("cx")(1, 1), "Qubit arguments must be distinct, got 1 twice"),
    (lambda: Gate.from_name("cz")(0, 0), "Qubit arguments must be distinct, got 0 twice"),
    (lambda: Instr(Gate.from_name("h"), [2]), "Qubit argument 2 is out of range for a state of 2 qubits"),
    (lambda: Instr(Gate.from_name("swap"), [0, 7]), "Qubit argument 7 is out of range for a state of 2 qubits"),
    (lambda: Instr(Gate.from_name("rz(pi/3)"), [5]), "Qubit argument 5 is out of range for a state of 2 qubits"),
])
def test_bad_qubits_fail_and_leave_the_state(make, message):
    s = StateVec([0.5, 0.5, 0.5, 0.5], [0, 0.1, 0.2, 0.3])
    before = amplitudes(s)
    instr = make()
    assert panic_message(lambda: s.__imul__(instr)) == message
    assert amplitudes(s) == before
