"""Python class StateVec: construction, random states, normalisation, items, instructions, comparison, text."""

import math

import pytest

from tarnwick import Gate, Instr, StateVec
from support import panic_message, amplitudes

R = 0.7071067811865476  # the kernels' 1/sqrt(2)


def test_constructor_keeps_amplitudes_unchanged():
    s = StateVec([1, 0], [0, 0])
    assert (s.check(), s.nqubits(), s.len(), s[0], str(s)) == (True, 1, 2, 1, "[1.0000, 0.0000]")
    t = StateVec(re=(0.0, 0.5), im=[0.5, 0.0])
    assert amplitudes(t) == [0.5j, 0.5] and not t.check()


@pytest.mark.parametrize("re, im, message", [
    ([1, 0, 0], [0, 0, 0], "Length must be a power of 2"),
    ([], [], "Length must be a power of 2"),
    ([1, 0], [0], "assertion `left == right` failed: Real and imaginary parts must have the same length\n"
                  "  left: 2\n right: 1"),
    ([1, 0, 0], [0], "assertion `left == right` failed: Real and imaginary parts must have the same length\n"
                     "  left: 3\n right: 1"),
])
def test_constructor_checks_lengths_then_power_of_two(re, im, message):
    assert panic_message(lambda: StateVec(re, im)) == message


@pytest.mark.parametrize("args, error, message", [
    (("ab", [0, 0]), TypeError, "argument 're': Can't extract `str` to `Vec`"),
    (([1, 0], ["x", 0]), TypeError, "argument 'im': must be real number, not str"),
    (([1],), TypeError, "StateVec.__new__() missing 1 required positional argument: 'im'"),
])
def test_constructor_argument_errors(args, error, message):
    with pytest.raises(error) as info:
        StateVec(*args)
    assert str(info.value) == message


def test_normalize():
    s = StateVec([2, 0], [0, 0])
    assert not s.check()
    assert s.normalize() is None
    assert s.check() and s[0] == 1
    t = StateVec([0, 0], [3, 4])
    t.normalize()
    assert amplitudes(t) == [0.6, 0.8] and str(t) == "[0.6000, 0.8000]"


def test_zero_vector_normalizes_to_the_first_basis_state():
    s = StateVec([0.0] * 4, [-0.0] * 4)
    s.normalize_arg()
    assert amplitudes(s) == [0, 0, 0, 0]
    s.normalize()
    assert amplitudes(s) == [1, 0, 0, 0] and s.check()


def test_normalize_arg_removes_the_global_phase():
    s = StateVec.random(3)
    t = s.clone()
    phase = complex(math.cos(2.5), math.sin(2.5))
    for i in range(t.len()):
        t[i] = t[i] * phase
    assert t != s
    t.normalize_arg()
    assert t == s and t.hash_value() == s.hash_value()
    assert t[0].imag == 0.0


@pytest.mark.parametrize("factory", [StateVec.random, StateVec.random_symmetric])
@pytest.mark.parametrize("n", [0, 1, 3, 6])
def test_random_states_are_normalized_with_real_first_amplitude(factory, n):
    s = factory(n)
    assert s.nqubits() == n and s.len() == 2 ** n and s.check()
    assert s[0].imag == 0.0 and s[0].real > 0


def test_random_states_differ_between_calls():
    assert StateVec.random(2) != StateVec.random(2)
    assert StateVec.random_symmetric(2) != StateVec.random_symmetric(2)


def test_random_symmetric_depends_only_on_the_number_of_set_bits():
    s = StateVec.random_symmetric(3)
    assert s[1] == s[2] == s[4] and s[3] == s[5] == s[6]
    c = s.clone()
    assert c == s and c is not s and c.hash_value() == s.hash_value()


@pytest.mark.parametrize("n, error, message", [
    (64, "PanicException", "Number of qubits too large, resulting in overflow for state vector size."),
    (31, "PanicException", "Number of qubits 31 exceeds the state vector limit of 30 qubits"),
    (-1, "OverflowError", "out of range integral type conversion attempted"),
    (2 ** 32, "OverflowError", "out of range integral type conversion attempted"),
    ("3", "TypeError", "argument 'num_qubits': 'str' object cannot be interpreted as an integer"),
])
@pytest.mark.parametrize("factory", [StateVec.random, StateVec.random_symmetric])
def test_random_qubit_count_errors(factory, n, error, message):
    with pytest.raises(BaseException) as info:
        factory(n)
    assert (type(info.value).__name__, str(info.value)) == (error, message)


def test_item_assignment_and_reading():
    s = StateVec([1, 0], [0, 0])
    s[1] = 1j
    assert s[1] == 1j
    s[0] = 2
    s[True] = -0.5
    assert amplitudes(s) == [2, -0.5]
    assert list(s) == [2, -0.5]  # iteration ends at the first index out of range


@pytest.mark.parametrize("action, error, message", [
    (lambda s: s[2], IndexError, "index 2 out of range for a state vector of length 2"),
    (lambda s: s.__setitem__(2, 1), IndexError, "index 2 out of range for a state vector of length 2"),
    (lambda s: s[-1], OverflowError, "can't convert negative int to unsigned"),
    (lambda s: s["a"], TypeError, "argument 'index': 'str' object cannot be interpreted as an integer"),
    (lambda s: s[0:1], TypeError, "argument 'index': 'slice' object cannot be interpreted as an integer"),
    (lambda s: s.__setitem__("a", "b"), TypeError,
     "argument 'index': 'str' object cannot be interpreted as an integer"),
    (lambda s: s.__setitem__(0, "b"), TypeError, "argument 'value': must be real number, not str"),
    (lambda s: s.__delitem__(0), NotImplementedError, "can't delete item"),
])
def test_item_errors_leave_the_state_unchanged(action, error, message):
    s = StateVec([0.6, 0], [0, 0.8])
    with pytest.raises(error) as info:
        action(s)
    assert str(info.value) == message
    assert amplitudes(s) == [0.6, 0.8j]


def test_in_place_multiplication_by_an_instruction():
    s = StateVec([1, 0], [0, 0])
    alias = s
    s *= Instr(Gate.from_name("h"), [0])
    assert s is alias and amplitudes(s) == [R, R]

    t = StateVec([0, 0, 1, 0], [0, 0, 0, 0])  # qubit 1 set
    t *= Instr(Gate.from_name("cx"), [1, 0])
    assert amplitudes(t) == [0, 0, 0, 1]
    t *= Instr(Gate.from_name("y"), [1])  # through the gate's matrix
    assert amplitudes(t) == [0, -1j, 0, 0]


def test_in_place_multiplication_errors():
    s = StateVec([1, 0], [0, 0])
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \*="):
        s *= 3
    assert panic_message(lambda: s.__imul__(Instr(Gate.from_name("x"), [3]))) == \
        "Qubit argument 3 is out of range for a state of 1 qubits"
    assert amplitudes(s) == [1, 0]


H0 = Instr(Gate.from_name("h"), [0])


# Item assignment holds the state exclusively while it converts the value, so a value whose conversion calls
# back into the state meets that borrow: shared members see "Already mutably borrowed", exclusive ones "Already
# borrowed", and `*=` checks its borrow hard (an internal failure).
@pytest.mark.parametrize("reenter, error, message", [
    (lambda s: s.hash_value(), "RuntimeError", "Already mutably borrowed"),
    (lambda s: s.nqubits(), "RuntimeError", "Already mutably borrowed"),
    (lambda s: s.len(), "RuntimeError", "Already mutably borrowed"),
    (lambda s: s.clone(), "RuntimeError", "Already mutably borrowed"),
    (lambda s: s.check(), "RuntimeError", "Already mutably borrowed"),
    (lambda s: str(s), "RuntimeError", "Already mutably borrowed"),
    (lambda s: s[0], "RuntimeError", "Already mutably borrowed"),
    (lambda s: s.normalize(), "RuntimeError", "Already borrowed"),
    (lambda s: s.normalize_arg(), "RuntimeError", "Already borrowed"),
    (lambda s: s.__setitem__(1, 0), "RuntimeError", "Already borrowed"),
    (lambda s: s.__imul__(H0), "PanicException", "Already borrowed"),
    (lambda s: StateVec([1, 0], [0, 0]) == s, "PanicException", "Already mutably borrowed"),
])
def test_borrow_modes_of_members(reenter, error, message):
    s = StateVec([0.6, 0], [0, 0.8])

    class Reentrant:
        def __complex__(self):
            reenter(s)
            return 0j

    with pytest.raises(BaseException) as info:
        s[0] = Reentrant()
    assert (type(info.value).__name__, str(info.value)) == (error, message)
    assert amplitudes(s) == [0.6, 0.8j]


def test_equality_without_hash_or_order():
    s = StateVec.random(2)
    assert s == s.clone() and not (s != s.clone())
    assert s != 5 and not (s == 5)
    assert StateVec([0.1, 0], [0, 0]) == StateVec([0.1 + 2 ** -30, 0], [0, 0])
    with pytest.raises(TypeError):
        s < s.clone()
    with pytest.raises(TypeError, match="unhashable"):
        hash(s)
    assert 0 <= s.hash_value() < 2 ** 64


def test_hash_value_is_stable():
    assert StateVec([1, 0], [0, 0]).hash_value() == StateVec([1, 1e-9], [0, 0]).hash_value()
    assert StateVec([1, 0], [0, 0]).hash_value() != StateVec([0, 1], [0, 0]).hash_value()


@pytest.mark.parametrize("re, im, text", [
    ([R, 0], [0, R], "[0.7071, 0.7071j]"),
    ([0.5, 0.5], [0.5, -0.5], "[0.5000+0.5000j, 0.5000-0.5000j]"),
    ([-1e-9, -0.0], [0, 0], "[-0.0000, -0.0000]"),
])
def test_text_form(re, im, text):
    assert str(StateVec(re, im)) == text


def test_docstrings():
    assert StateVec.__doc__ == "Complex state vector used for randomized circuit evaluation."
    assert StateVec.__text_signature__ == "(re, im)"
    expected = {
        "hash_value": ("($self)", "Hashes the current normalized state."),
        "random": ("(num_qubits)", "Creates a random normalized state."),
        "random_symmetric": ("(num_qubits)", "Creates a random state tailored for symmetry-aware evaluator use."),
        "nqubits": ("($self)", "Returns qubit count."),
        "len": ("($self)", "Returns vector length (`2^nqubits`)."),
        "normalize_arg": ("($self)", "Canonicalizes global phase for stable equality/hash comparison."),
        "clone": ("($self)", "Returns a deep copy."),
        "check": ("($self)", "Checks unit-norm invariant."),
    }
    for name, (signature, doc) in expected.items():
        member = getattr(StateVec, name)
        assert (member.__text_signature__, member.__doc__) == (signature, doc), name
    assert StateVec.normalize.__doc__.startswith("Normalizes the state vector in place.")
    assert not hasattr(StateVec, "__len__") and not hasattr(StateVec, "__iter__")
