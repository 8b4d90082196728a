"""Gate.params_f: parameter strings evaluated with `pi`, and the errors that reach Python."""

import math

import numpy as np
import pytest

from tarnwick import Gate


def gate_with(params, seed):
    """A gate of its own (no other test registers this matrix) carrying `params`."""
    m = np.array([[7, 0.5 + seed], [0, 1j]], dtype=np.complex128)
    g = Gate("pg", params, m)
    assert g.params == params
    return g


def test_builtin_rotation():
    assert Gate.from_name("rz(pi/3)").params_f == [1.0471975511965976]
    assert Gate.from_name("rz(-pi/16)").params_f == [-math.pi / 16]
    assert Gate.from_name("h").params_f == []


def test_values_in_order():
    values = gate_with(["2*pi", "2^3^2", "-2^2", "sqrt(-1)", "ln(0)", " 1 + 2 ", "2pi"], 1).params_f
    assert isinstance(values, list) and all(type(v) is float for v in values)
    assert values[:3] == [6.283185307179586, 64.0, 4.0]
    assert math.isnan(values[3])
    assert values[4:] == [-math.inf, 3.0, 2.0]


ERRORS = [
    (["2*theta"], "theta"),
    (["pi", "y"], "y"),
    (["1/0"], "DivisionByZero"),
    (["1/0+x"], "DivisionByZero"),
    (["x+1/0"], "x"),
    (["pi", "1/0", "z"], "DivisionByZero"),  # the first failing parameter decides
    (["(1"], "line 1, column 3: expected plus or mul\n(1\n  ^"),
    ([""], "line 1, column 1: expected real, id, nninteger or unary_op\n\n^"),
]


@pytest.mark.parametrize("case", range(len(ERRORS)))
def test_errors_are_value_errors(case):
    params, message = ERRORS[case]
    g = gate_with(params, 10 + case)
    with pytest.raises(ValueError) as info:
        g.params_f
    assert str(info.value) == message


def test_deep_nesting_is_a_value_error():
    assert gate_with(["-" * 200 + "1", "(" * 200 + "1" + ")" * 200], 99).params_f == [1.0, 1.0]  # the named depth
    for seed, text in [(100, "-" * 100000 + "1"), (101, "-" * 201 + "1")]:
        with pytest.raises(ValueError, match="expressions nest at most 200 levels deep"):
            gate_with([text], seed).params_f


def test_read_only_with_docstring():
    assert Gate.params_f.__doc__ == "Numeric parameters evaluated with support for `pi` expressions."
    with pytest.raises(AttributeError):
        Gate.from_name("h").params_f = [1.0]
