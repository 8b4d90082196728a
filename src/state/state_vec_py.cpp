/*
 * Exposes StateVec to Python as a heap type built from a slot table. Each entry point converts its
 * arguments through a declared signature and runs a lambda on the wrapped state. Read-only methods
 * borrow the state shared, while normalize, normalize_arg, item assignment and *= take exclusive
 * access. Item access turns out-of-range indices into IndexError before the core panic can fire,
 * and *= applies one instruction's gate in place and returns the same object.
 */
#include "state/state_vec_py.hpp"

#include <complex>

#include "circ/instr_py.hpp"
#include "state/gates.hpp"

namespace tarnwick::py {

namespace {

// Signatures name the arguments for conversion and for error messages.
const auto NEW_SIG = sig("StateVec.__new__", Arg<std::vector<double>>("re"), Arg<std::vector<double>>("im"));
const auto RANDOM_SIG = sig("StateVec.random", Arg<uint32_t>("num_qubits"));
const auto RANDOM_SYMMETRIC_SIG = sig("StateVec.random_symmetric", Arg<uint32_t>("num_qubits"));

PyObject *state_vec_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return construct<StateVecObject>(
        type, args, kwargs, NEW_SIG,
        [](const std::vector<double> &re, const std::vector<double> &im) { return StateVec::create(re, im); });
}

PyObject *state_vec_hash_value(PyObject *self, PyObject *) {
    return with_self<StateVecObject>(self, [](const StateVec &s) { return s.hash_value(); });
}

PyObject *state_vec_random(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return function(RANDOM_SIG, args, nargs, kwnames, [](uint32_t n) {
        // Seeded from the OS on every call, so results from Python are not reproducible by seed.
        ChaCha12 rng = ChaCha12::from_os();
        return StateVec::from_random(rng, n);
    });
}

PyObject *state_vec_random_symmetric(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return function(RANDOM_SYMMETRIC_SIG, args, nargs, kwnames, [](uint32_t n) {
        ChaCha12 rng = ChaCha12::from_os();
        return StateVec::from_random_symmetric(rng, n);
    });
}

PyObject *state_vec_nqubits(PyObject *self, PyObject *) {
    return with_self<StateVecObject>(self, [](const StateVec &s) { return s.nqubits(); });
}

PyObject *state_vec_len(PyObject *self, PyObject *) {
    return with_self<StateVecObject>(self, [](const StateVec &s) { return s.len(); });
}

PyObject *state_vec_normalize(PyObject *self, PyObject *) {
    // Exclusive access, since normalizing rewrites the arrays in place.
    return with_self<StateVecObject, Access::Exclusive>(self, [](StateVec &s) { s.normalize(); });
}

PyObject *state_vec_normalize_arg(PyObject *self, PyObject *) {
    return with_self<StateVecObject, Access::Exclusive>(self, [](StateVec &s) { s.normalize_arg(); });
}

PyObject *state_vec_clone(PyObject *self, PyObject *) {
    return with_self<StateVecObject>(self, [](const StateVec &s) { return s.clone(); });
}

PyObject *state_vec_check(PyObject *self, PyObject *) {
    return with_self<StateVecObject>(self, [](const StateVec &s) { return s.check(); });
}

// IndexError rather than an internal failure: it is what Python expects, and it ends iteration.
void check_index(const StateVec &s, size_t i) {
    if (i >= s.len()) {
        raise(PyExc_IndexError, fmt::format("index {} out of range for a state vector of length {}", i, s.len()));
    }
}

PyObject *state_vec_getitem(PyObject *self, PyObject *key) {
    return call([&] {
        Ref<StateVecObject> me(as_obj<StateVecObject>(self));
        // Converts the key to size_t, then checks the range against the current length.
        size_t i = detail::convert_arg(Arg<size_t>("index"), key);
        check_index(*me, i);
        Amplitude a = me->at(i);
        // The amplitude is returned as a Python complex built from the raw doubles.
        return std::complex<double>(a.re.v, a.im.v);
    });
}

int state_vec_setitem(PyObject *self, PyObject *key, PyObject *value) {
    return boundary<int>(-1, [&] {
        // A null value means deletion, which a fixed-length vector does not support.
        if (value == nullptr) raise(PyExc_NotImplementedError, "can't delete item");
        RefMut<StateVecObject> me(as_obj<StateVecObject>(self));
        size_t i = detail::convert_arg(Arg<size_t>("index"), key);
        std::complex<double> c = detail::convert_arg(Arg<std::complex<double>>("value"), value);
        // The range check follows both conversions, so a value of the wrong type is reported
        // before a bad index.
        check_index(*me, i);
        me->set(i, {c.real(), c.imag()});
        return 0;
    });
}

PyObject *state_vec_imul(PyObject *a, PyObject *b) {
    return binary_slot<StateVecObject, InstrObject>(a, b, [](StateVecObject *s, InstrObject *instr) {
        // The state's own borrow is taken with a hard check: a conflict is an internal failure.
        RefMut<StateVecObject> me = RefMut<StateVecObject>::hard(s);
        Ref<InstrObject> in(instr);
        // Applies the instruction's gate to its qubit arguments on the state's own arrays.
        apply_gate(*me, in->gate(), in->qargs());
        // In-place operators must return the result with a new reference, so the same object is
        // returned with its count raised.
        return Py_NewRef(me.object());
    });
}

PyObject *state_vec_str(PyObject *self) {
    return with_self<StateVecObject>(self, [](const StateVec &s) { return s.to_string(); });
}

// The entry with null name and function ends the table.
PyMethodDef STATE_VEC_METHODS[] = {
    {"hash_value", cfunc(state_vec_hash_value), METH_NOARGS,
     "hash_value($self)\n--\n\nHashes the current normalized state."},
    {"random", cfunc(state_vec_random), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "random(num_qubits)\n--\n\nCreates a random normalized state."},
    {"random_symmetric", cfunc(state_vec_random_symmetric), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "random_symmetric(num_qubits)\n--\n\nCreates a random state tailored for symmetry-aware evaluator use."},
    {"nqubits", cfunc(state_vec_nqubits), METH_NOARGS, "nqubits($self)\n--\n\nReturns qubit count."},
    {"len", cfunc(state_vec_len), METH_NOARGS, "len($self)\n--\n\nReturns vector length (`2^nqubits`)."},
    {"normalize", cfunc(state_vec_normalize), METH_NOARGS,
     "normalize($self)\n--\n\nNormalizes the state vector in place.\n\nDivides by the norm, then canonicalizes "
     "the global phase; a vector whose norm is zero becomes the basis state with amplitude 1 at index 0."},
    {"normalize_arg", cfunc(state_vec_normalize_arg), METH_NOARGS,
     "normalize_arg($self)\n--\n\nCanonicalizes global phase for stable equality/hash comparison."},
    {"clone", cfunc(state_vec_clone), METH_NOARGS, "clone($self)\n--\n\nReturns a deep copy."},
    {"check", cfunc(state_vec_check), METH_NOARGS, "check($self)\n--\n\nChecks unit-norm invariant."},
    {nullptr, nullptr, 0, nullptr}};

// Type-stub texts: item read "Returns one amplitude as Python `complex`.", item assignment "Sets one
// amplitude from Python `complex`.", `*=` "In-place application of one instruction.".
PyType_Slot STATE_VEC_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void *>(state_vec_new)},
    {Py_tp_str, reinterpret_cast<void *>(state_vec_str)},
    {Py_tp_richcompare, reinterpret_cast<void *>(richcompare_eq<StateVecObject>)},  // == and !=; no hash
    {Py_mp_subscript, reinterpret_cast<void *>(state_vec_getitem)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(state_vec_setitem)},
    {Py_nb_inplace_multiply, reinterpret_cast<void *>(state_vec_imul)},
    {Py_tp_methods, STATE_VEC_METHODS},
    {0, nullptr}};

// Class docstring, then the slot table from which the type is built.
const ClassDef STATE_VEC_CLASS = {
    "StateVec(re, im)\n--\n\nComplex state vector used for randomized circuit evaluation.", STATE_VEC_SLOTS};

}  // namespace

// The type object is created on first use and reused after that.
PyTypeObject *StateVecObject::type() { return type_once<StateVecObject>(STATE_VEC_CLASS); }

// Registers the class on the given module.
int add_state_vec_class(PyObject *module) { return add_class<StateVecObject>(module); }

}  // namespace tarnwick::py
