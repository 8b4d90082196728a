"""The module as Python sees it: import rules, argument binding and conversion, internal failures,
and the protocol of the classes."""

import io
import os
import re
import subprocess
import sys
import threading
import weakref

import numpy as np
import pytest

import tarnwick
from tarnwick import Gate, Instr, StateVec

CLASS_ORDER = ["Argument", "Instruction", "Gate", "Instr", "StateVec", "ECC", "ECCs", "RawECCs",
               "Evaluator", "Circ", "IdentityCirc", "IdentityProver", "Proof"]


def test_module_attributes_are_the_registered_classes_in_order():
    expected = [n for n in CLASS_ORDER if hasattr(tarnwick, n)]
    assert tarnwick.__all__ == expected
    public = {n for n in dir(tarnwick) if not n.startswith("__")}
    assert public == set(expected)
    assert all(isinstance(getattr(tarnwick, n), type) for n in expected)
    assert "python/tarnwick/__init__" in tarnwick.__doc__


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("tarnwick")
    try:
        import tarnwick as again
        assert again is first
    finally:
        sys.modules["tarnwick"] = first


def test_second_interpreter_cannot_import():
    si = pytest.importorskip("_xxsubinterpreters")
    path = os.path.dirname(tarnwick.__file__)
    interp = si.create()
    try:
        with pytest.raises(si.RunFailedError, match="ImportError.*subinterpreters"):
            si.run_string(interp, f"import sys\nsys.path.insert(0, {path!r})\nimport tarnwick\n")
    finally:
        si.destroy(interp)
    # The first interpreter still imports it.
    first = sys.modules.pop("tarnwick")
    try:
        import tarnwick as again
        assert again is first
    finally:
        sys.modules["tarnwick"] = first


@pytest.mark.parametrize("call, message", [
    (lambda: Gate.from_name(), "Gate.from_name() missing 1 required positional argument: 'name'"),
    (lambda: Gate(), "Gate.__new__() missing 3 required positional arguments: 'name', 'params', and 'matrix'"),
    (lambda: Gate("a"), "Gate.__new__() missing 2 required positional arguments: 'params' and 'matrix'"),
    (lambda: Gate(matrix=1, name="a"), "Gate.__new__() missing 1 required positional argument: 'params'"),
    (lambda: Gate.from_name("h", "x"), "Gate.from_name() takes 1 positional arguments but 2 were given"),
    (lambda: Gate(1, 2, 3, 4), "Gate.__new__() takes 3 positional arguments but 4 were given"),
    (lambda: Gate.from_name(nam="h"), "Gate.from_name() got an unexpected keyword argument 'nam'"),
    (lambda: Gate.from_name("h", name="h"), "Gate.from_name() got multiple values for argument 'name'"),
    # binding is checked before any conversion, keywords in the order given
    (lambda: Gate(5, [], 1, x=1, name=2), "Gate.__new__() got an unexpected keyword argument 'x'"),
    (lambda: Gate(5, [], 1, name=2, x=1), "Gate.__new__() got multiple values for argument 'name'"),
    (lambda: Gate(5, params=1), "Gate.__new__() missing 1 required positional argument: 'matrix'"),
])
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda: Gate.from_name(5), "argument 'name': 'int' object cannot be converted to 'PyString'"),
    (lambda: Gate.from_name(name=b"h"), "argument 'name': 'bytes' object cannot be converted to 'PyString'"),
    (lambda: Gate("a", "ab", np.eye(2)), "argument 'params': Can't extract `str` to `Vec`"),
    (lambda: Gate("a", 3, np.eye(2)), "argument 'params': 'int' object cannot be converted to 'Sequence'"),
    (lambda: Gate("a", (p for p in []), np.eye(2)),
     "argument 'params': 'generator' object cannot be converted to 'Sequence'"),
    (lambda: Gate("a", ["p", 1], np.eye(2)), "argument 'params': 'int' object cannot be converted to 'PyString'"),
    (lambda: Gate(5, "ab", 1), "argument 'name': 'int' object cannot be converted to 'PyString'"),  # in order
])
def test_conversion_type_errors_carry_the_argument_prefix_and_cause(call, message):
    with pytest.raises(TypeError) as info:
        call()
    err = info.value
    assert type(err) is TypeError and str(err) == message
    inner = message.split(": ", 1)[1]
    assert type(err.__cause__) is TypeError and str(err.__cause__) == inner
    assert err.__context__ is err.__cause__


class BadSequence:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise ValueError("no items here")


class OwnTypeError(TypeError):
    pass


class IndexRaises:
    def __index__(self):
        raise OwnTypeError("not today")


@pytest.mark.parametrize("call, exc, message", [
    (lambda: Gate.from_name("\udc80"), UnicodeEncodeError, "surrogates not allowed"),
    (lambda: Gate("a", BadSequence(), np.eye(2)), ValueError, "no items here"),
    # only TypeError itself gets the prefix, not a subclass
    (lambda: Instr(Gate.from_name("h"), [IndexRaises()]), OwnTypeError, "not today"),
    (lambda: StateVec.random(IndexRaises()), OwnTypeError, "not today"),
])
def test_other_conversion_errors_pass_unchanged(call, exc, message):
    with pytest.raises(exc, match=message) as info:
        call()
    assert not str(info.value).startswith("argument")


BAD_MATRIX = "Matrix must have a number of rows that is a power of two"


class LongSequence:
    """Reports far more items than it yields."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 10**18

    def __getitem__(self, i):
        return self.items[i]


def test_list_conversion_takes_the_items_iteration_yields():
    assert str(Instr(Gate.from_name("h"), LongSequence([3]))) == "h(3)"
    assert str(StateVec(LongSequence([0.6, 0.8]), LongSequence([0.0, 0.0]))) == str(StateVec([0.6, 0.8], [0, 0]))


class LenRaises:
    """A sequence whose __len__ raises `exc`."""

    def __init__(self, exc, items):
        self.exc, self.items = exc, items

    def __len__(self):
        raise self.exc

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), ValueError("no length today")])
def test_list_conversion_lets_errors_of_len_through(exc):
    with pytest.raises(type(exc)) as info:
        Instr(Gate.from_name("h"), LenRaises(exc, [3]))
    assert info.value is exc


def test_list_conversion_takes_a_type_error_of_len_as_no_length():
    assert str(Instr(Gate.from_name("h"), LenRaises(TypeError("no length"), [3]))) == "h(3)"


def test_internal_failure_is_a_base_exception_with_a_report_on_fd2(capfd, monkeypatch):
    monkeypatch.setattr(sys, "stderr", io.StringIO())  # the report bypasses Python's stderr
    with pytest.raises(BaseException) as info:
        try:
            Gate("bad", [], np.eye(3, dtype=complex))
        except Exception:  # pragma: no cover - must not catch it
            pytest.fail("an internal failure was caught as Exception")
    err = info.value
    cls = type(err)
    assert cls.__name__ == "PanicException"
    assert issubclass(cls, BaseException) and not issubclass(cls, Exception)
    assert err.args == (BAD_MATRIX,)
    assert "BaseException" in cls.__doc__
    err_text = capfd.readouterr().err
    assert re.fullmatch(r"\nthread 'main' \(\d+\) panicked at src/circ/gate\.cpp:\d+:\d+:\n" + BAD_MATRIX + r"\n",
                        err_text)
    assert sys.stderr.getvalue() == ""


def test_internal_failure_on_another_thread_names_it_and_keeps_one_class(capfd):
    caught = []

    def worker():
        try:
            Gate("bad", [], np.zeros((2, 4), dtype=complex))
        except BaseException as e:  # noqa: B902 - the point of the test
            caught.append(e)

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert str(caught[0]) == "Matrix must be squared"
    with pytest.raises(BaseException) as info:
        Gate("bad", [], np.eye(3, dtype=complex))
    assert type(info.value) is type(caught[0])  # created once per process
    err_text = capfd.readouterr().err
    # Named after the worker thread ("<unnamed>" where the interpreter gives threads no system name).
    report = re.search(r"thread '([^']*)' \(\d+\) panicked at .*\nMatrix must be squared\n", err_text)
    assert report and report.group(1) != "main"


def test_class_protocol():
    g = Gate.from_name("h")
    assert type(g).__module__ == "builtins" and type(g).__qualname__ == "Gate"
    assert re.fullmatch(r"<builtins\.Gate object at 0x[0-9a-f]+>", repr(g))
    with pytest.raises(TypeError):
        class Sub(Gate):
            pass
    with pytest.raises(AttributeError):
        g.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(g)
    with pytest.raises(AttributeError):
        g.name = "y"  # getters without setters
    assert g.from_name("x") == Gate.from_name("x")  # static methods work on instances too


CONSTRUCTORS = {"Argument": "(regid, index)", "Instruction": "(gate, qargs, cargs=...)",
                "Gate": "(name, params, matrix)", "Instr": "(gate, qargs)", "StateVec": "(re, im)",
                "ECC": None, "ECCs": None, "RawECCs": "(evaluator)", "Evaluator": "(nqubits)",
                "Circ": "(instrs, perm=None)", "IdentityCirc": "(circuit)", "IdentityProver": None,
                "Proof": "(data)"}
BASETYPE = 1 << 10  # Py_TPFLAGS_BASETYPE


@pytest.mark.parametrize("name", tarnwick.__all__)
def test_every_class_has_the_type_protocol(name):
    cls = getattr(tarnwick, name)
    assert (cls.__module__, cls.__qualname__) == ("builtins", name)
    assert not cls.__flags__ & BASETYPE and cls.__weakrefoffset__ == 0
    assert (cls.__dictoffset__ != 0) == (name == "IdentityCirc")
    assert cls.__text_signature__ == CONSTRUCTORS[name]
    if CONSTRUCTORS[name] is None:
        with pytest.raises(TypeError):
            cls()
    for attr, member in vars(cls).items():
        if attr.startswith("__") or not callable(member):
            continue
        signature = getattr(cls, attr).__text_signature__
        assert signature is not None, attr
        assert signature.startswith("($self") != isinstance(member, staticmethod), attr


def test_text_signatures():
    assert Gate.__text_signature__ == "(name, params, matrix)"
    assert Gate.__doc__ == "Parameterized quantum gate definition used by both search and Python APIs."
    assert Gate.from_name.__text_signature__ == "(name)"
    assert Gate.adjoint.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        Gate.from_name("h").adjoint(1)  # no parameters: CPython's own error


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_ordering_falls_back_to_cpython_type_error(op):
    g = Gate.from_name("h")
    with pytest.raises(TypeError, match="not supported"):
        eval(f"g {op} g")


def test_equality_with_foreign_objects_falls_back_to_identity():
    g = Gate.from_name("h")
    assert (g == 5) is False and (g != 5) is True
    assert (5 == g) is False
    assert g.__eq__(5) is NotImplemented and g.__lt__(g) is NotImplemented


NUMPY_UNREACHABLE = r"""
import sys
sys.modules["numpy"] = None  # import numpy fails
import tarnwick
h = tarnwick.Gate.from_name("h")
try:
    h.matrix
except BaseException as e:
    print(type(e).__name__, e)
del sys.modules["numpy"]
print(h.matrix.shape)  # a failed load is tried again
"""


def test_numpy_that_cannot_be_reached_is_an_internal_failure():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(tarnwick.__file__))
    done = subprocess.run([sys.executable, "-c", NUMPY_UNREACHABLE], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "PanicException Failed to access NumPy array API capsule\n(2, 2)\n"
    assert "panicked at src/python/numpy.cpp" in done.stderr


CONCURRENT_FIRST_USE = r"""
import sys, threading
import numpy as np
import tarnwick

barrier = threading.Barrier(8)
found = []

def worker(k):
    barrier.wait()
    g = tarnwick.Gate("x", [], np.array([[0, 1], [1, 0]], dtype=complex))  # first NumPy use
    try:
        tarnwick.Gate("bad", [], np.eye(3, dtype=complex))  # first internal failure
    except BaseException as e:
        found.append((str(g), type(e), str(e)))

threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
for t in threads: t.start()
for t in threads: t.join()
assert len(found) == 8, found
assert len({f[1] for f in found}) == 1, "one PanicException class"
assert all(f[0] == "x" and f[2].startswith("Matrix must have") for f in found), found
print("ok")
"""


def test_one_time_initialisations_race_safely_in_a_fresh_process():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(tarnwick.__file__))
    done = subprocess.run([sys.executable, "-c", CONCURRENT_FIRST_USE], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ok\n"
    assert done.stderr.count("panicked at") == 8


class Reenters:
    """An index and a real whose conversion first runs `action`, as user code may."""

    def __init__(self, action):
        self.action = action
        self.seen = []

    def __index__(self):
        self.seen.append(self.action())
        return 0

    def __float__(self):
        self.seen.append(self.action())
        return 0.5


def apply_h(s, t):
    s *= Instr(Gate.from_name("h"), [0])


def panics(message):
    return (BaseException, f"^{message}$")


READ = lambda s, r: s[r]  # noqa: E731 - shared borrow while the index converts
WRITE_INDEX = lambda s, r: s.__setitem__(r, 1)  # noqa: E731 - exclusive borrow while index and value convert
WRITE_VALUE = lambda s, r: s.__setitem__(0, r)  # noqa: E731


@pytest.mark.parametrize("outer, inner, error", [
    (READ, lambda s, t: s.len(), None),
    (READ, lambda s, t: s.__setitem__(1, 0), (RuntimeError, "^Already borrowed$")),
    (READ, lambda s, t: s.normalize(), (RuntimeError, "^Already borrowed$")),
    (READ, apply_h, panics("Already borrowed")),
    (WRITE_INDEX, lambda s, t: s.len(), (RuntimeError, "^Already mutably borrowed$")),
    (WRITE_VALUE, lambda s, t: str(s), (RuntimeError, "^Already mutably borrowed$")),
    (WRITE_VALUE, lambda s, t: s.__setitem__(1, 0), (RuntimeError, "^Already borrowed$")),
    (WRITE_VALUE, apply_h, panics("Already borrowed")),
    # the other operand of a comparison is borrowed with a hard check, also when reflected
    (WRITE_VALUE, lambda s, t: t == s, panics("Already mutably borrowed")),
    (WRITE_VALUE, lambda s, t: s == t, panics("Already mutably borrowed")),
    # self cannot be borrowed either way round: CPython falls back to identity
    (WRITE_VALUE, lambda s, t: (s == s, s != s), None),
])
def test_calls_that_reenter_a_borrowed_object(outer, inner, error):
    s = StateVec([0.6, 0.8], [0, 0])
    t = s.clone()
    arg = Reenters(lambda: inner(s, t))
    if error is None:
        outer(s, arg)
        assert arg.seen[0] in (None, 2, (True, False))
    else:
        with pytest.raises(error[0], match=error[1]) as info:
            outer(s, arg)
        assert type(info.value).__name__ == ("PanicException" if error[0] is BaseException else error[0].__name__)
        assert s == t and str(s) == str(t)  # nothing changed
    s[1] = 0.25  # every borrow ended with the call
    assert s[1] == 0.25
