"""Python class Gate: definition from NumPy matrices, lookup, properties, adjoints, comparison, hash."""

import numpy as np
import pytest

from tarnwick import Gate
from support import panic_message

C = 0.7071067811865476


def fresh(seed):
    """A matrix no other test registers: distinct entries, so a transpose is a different gate."""
    return np.array([[1 + seed * 1j, 2], [3j, 4 + seed]], dtype=np.complex128)


def test_lookup_of_h():
    h = Gate.from_name("h")
    assert (h.name, h.params, h.nqargs, str(h)) == ("h", [], 1, "h")
    m = h.matrix
    assert m.dtype == np.complex128 and m.shape == (2, 2) and m.flags["F_CONTIGUOUS"]
    assert m.tolist() == [[C, C], [C, -C]]


def test_matrix_is_a_new_copy_each_time():
    h = Gate.from_name("h")
    m = h.matrix
    m[0, 0] = 7
    assert h.matrix[0, 0] == C
    assert h.matrix is not h.matrix


@pytest.mark.parametrize("text, found", [
    ("rz", None), ("rz(pi/3)", ("rz", ["pi/3"])), ("rz(pi/3) ", None), ("cx", ("cx", [])), ("", None),
])
def test_from_name_needs_the_exact_display_text(text, found):
    g = Gate.from_name(name=text)
    if found is None:
        assert g is None
    else:
        assert (g.name, g.params, str(g)) == (*found, text)


def test_two_lookups_are_distinct_equal_objects():
    a, b = Gate.from_name("h"), Gate.from_name("h")
    assert a is not b and a == b and not (a != b) and hash(a) == hash(b)
    assert a != Gate.from_name("x")


def test_hash_is_the_stable_hash_of_the_index():
    assert hash(Gate.from_name("i")) == 6165216591721696495


def test_nested_list_of_complex_with_a_new_name_finds_x():
    g = Gate("myx", ["p"], [[0j, 1 + 0j], [1 + 0j, 0j]])
    assert g == Gate.from_name("x") and g.name == "x" and g.params == []


@pytest.mark.parametrize("matrix, type_name", [
    (np.array([[0, 1], [1, 0]], dtype=np.float64), "ndarray"),
    ([[0, 1], [1, 0]], "ndarray"),
    (np.array([1j, 0j]), "ndarray"),
    (np.array(1j), "ndarray"),
    (np.zeros((2, 2, 2), dtype=complex), "ndarray"),
    (np.array([[0, 1], [1, 0]], dtype=">c16"), "ndarray"),  # not equivalent to complex128 here
])
def test_matrices_that_are_not_two_dimensional_complex128_are_refused(matrix, type_name):
    with pytest.raises(TypeError) as info:
        Gate("g", [], matrix)
    assert str(info.value) == f"argument 'matrix': '{type_name}' object cannot be converted to 'PyArray<T, D>'"


def test_errors_of_asarray_pass_unchanged():
    class Refuses:
        def __array__(self, *args, **kwargs):
            raise ValueError("no array for you")

    with pytest.raises(ValueError, match="^no array for you$"):
        Gate("g", [], Refuses())


@pytest.mark.parametrize("shape, message", [
    ((3, 3), "Matrix must have a number of rows that is a power of two"),
    ((0, 0), "Matrix must have a number of rows that is a power of two"),
    ((2, 4), "Matrix must be squared"),
    ((4, 2), "Matrix must be squared"),
])
def test_shape_failures(shape, message):
    m = np.arange(shape[0] * shape[1]).reshape(shape).astype(complex)
    assert panic_message(lambda: Gate("g", [], m)) == message


def test_one_by_one_matrix_has_no_qubits():
    g = Gate("phase", [], np.array([[np.exp(0.3j)]]))
    assert g.nqargs == 0 and g.matrix.shape == (1, 1)


def test_memory_order_and_strided_views():
    m = fresh(11)
    row_major = Gate("rm", [], np.ascontiguousarray(m))
    assert Gate("cm", [], np.asfortranarray(m)) == row_major
    assert row_major.matrix.tolist() == m.tolist()

    transposed = Gate("tr", [], m.T)
    assert transposed != row_major and transposed.matrix.tolist() == m.T.tolist()

    big = np.zeros((4, 6), dtype=complex)
    big[::2, ::3] = m
    assert Gate("view", [], big[::2, ::3]) == row_major

    # Zero strides (a read-only broadcast view) repeat the one row they hold.
    row = np.array([1j, 5 + 2j])
    assert Gate("bc", [], np.broadcast_to(row, (2, 2))).matrix.tolist() == [row.tolist()] * 2


def test_reversed_and_byte_offset_views_read_in_element_order():
    m = fresh(12)
    expected = Gate("plain", [], m)
    for view in (m[::-1, ::-1], m[::-1, :], m.T[:, ::-1]):
        assert min(view.strides) < 0
        assert Gate("rev", [], view).matrix.tolist() == view.tolist()

    # Strides that are not whole elements, over a buffer that starts mid-element.
    buf = bytearray(128)
    odd = np.ndarray((2, 2), dtype=np.complex128, buffer=buf, offset=8, strides=(40, 24))
    odd[...] = m
    assert odd.strides == (40, 24)
    assert Gate("odd", [], odd) == expected


def test_adjoints():
    by = Gate.from_name
    assert by("s").adjoint() == by("sdg")
    assert by("t").adjoint().adjoint() == by("t")
    assert by("rz(pi/5)").adjoint() == by("rz(-pi/5)")

    u = Gate("u", ["a", "b"], np.array([[1, 0], [0, np.exp(0.123j)]]))
    assert str(u) == "u(a, b)"
    ud = u.adjoint()
    assert (ud.name, ud.params, str(ud)) == ("u\u2020", ["a", "b"], "u\u2020(a, b)")
    assert ud.adjoint() == u
    assert Gate.from_name("u\u2020(a, b)") == ud


def test_gate_keeps_first_registration_name():
    m = fresh(13)
    first = Gate("first", ["p"], m)
    again = Gate("second", [], m.copy())
    assert again == first and (again.name, again.params) == ("first", ["p"])
    assert Gate.from_name("first(p)") == first and Gate.from_name("second") is None


@pytest.mark.parametrize("member, doc", [
    ("from_name", "Looks up a built-in gate by display name."),
    ("adjoint", "Returns the adjoint (inverse) gate."),
    ("name", "Gate name."),
    ("params", "Symbolic parameter list."),
    ("params_f", "Numeric parameters evaluated with support for `pi` expressions."),
    ("matrix", "Dense unitary matrix."),
    ("nqargs", "Number of qubit arguments required by this gate."),
])
def test_docstrings(member, doc):
    assert getattr(Gate, member).__doc__ == doc
