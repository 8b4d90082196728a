/*
 * Python bindings for IdentityCirc. Each entry point reaches the wrapped value through the
 * with_self, method, call or boundary helpers and returns the converted result. The constructor
 * runs the randomized check through unchecked, while from_python wraps the decoded circuit without
 * it. The method, getter and slot tables are gathered into one ClassDef, from which
 * IdentityCircObject::type builds the type that add_identity_circ_class adds to the module.
 */
#include "identity/idcircuit_py.hpp"

#include <vector>

#include "identity/circuit_py.hpp"

namespace tarnwick::py {

namespace {

/// A parameter taken as the object itself: its decoder reports its own errors, unprefixed.
struct AnyObject {
    PyObject *obj;
};

}  // namespace

template <>
struct Conv<AnyObject> {
    // The pointer is passed on untouched, with no type test, so any object reaches circ_from_py.
    static AnyObject from_py(PyObject *o) { return {o}; }
};

namespace {

const auto NEW_SIG = sig("IdentityCirc.__new__", Arg<Circ>("circuit"));
const auto FROM_PYTHON_SIG = sig("IdentityCirc.from_python", Arg<AnyObject>("obj"));
// Gate ids are read as size_t and passed to the uint64_t queries.
const auto QARGS_FORWARD_SIG = sig("IdentityCirc.qargs_forward", Arg<size_t>("gate_id"));
const auto QARGS_BACKWARD_SIG = sig("IdentityCirc.qargs_backward", Arg<size_t>("gate_id"));

// Only the first size() entries are copied, so an instruction gives a list of as many indices as
// it has qubit arguments.
std::vector<uint64_t> links(const WireLinks &w) { return {w.begin(), w.end()}; }

PyObject *identity_circ_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    // A Python-built IdentityCirc has therefore passed one randomized trial on a state from an
    // operating-system-seeded generator.
    return construct<IdentityCircObject>(type, args, kwargs, NEW_SIG,
                                         [](Circ c) { return IdentityCirc::unchecked(std::move(c)); });
}

PyObject *identity_circ_from_python(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // No trial here, the same as decode, so plain data is taken as an identity without being
    // checked.
    return function(FROM_PYTHON_SIG, args, nargs, kwnames,
                    [](AnyObject o) { return IdentityCirc::without_check(plain::circ_from_py(o.obj)); });
}

PyObject *identity_circ_nqubits(PyObject *self, PyObject *) {
    return with_self<IdentityCircObject>(self, [](const IdentityCirc &i) { return i.nqubits(); });
}

PyObject *identity_circ_qargs_forward(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<IdentityCircObject>(self, QARGS_FORWARD_SIG, args, nargs, kwnames,
                                      [](const IdentityCirc &i, size_t g) { return links(i.qargs_forward(g)); });
}

PyObject *identity_circ_qargs_backward(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<IdentityCircObject>(self, QARGS_BACKWARD_SIG, args, nargs, kwnames,
                                      [](const IdentityCirc &i, size_t g) { return links(i.qargs_backward(g)); });
}

PyObject *identity_circ_check(PyObject *self, PyObject *) {
    // Each call seeds a fresh generator from the operating system, so repeated calls may test
    // different states.
    return with_self<IdentityCircObject>(self, [](const IdentityCirc &i) { return i.check(); });
}

PyObject *identity_circ_hash_value(PyObject *self, PyObject *) {
    return with_self<IdentityCircObject>(self, [](const IdentityCirc &i) { return i.hash_value(); });
}

PyObject *identity_circ_inner(PyObject *self, void *) {
    // inner() returns a copy of the wrapped circuit.
    return with_self<IdentityCircObject>(self, [](const IdentityCirc &i) { return i.inner(); });
}

PyObject *identity_circ_pythonize(PyObject *self, PyObject *) {
    return with_self<IdentityCircObject>(self, [](const IdentityCirc &i) { return plain::circ_to_py(i.circ()); });
}

Py_ssize_t identity_circ_length(PyObject *self) {
    // -1 is what the boundary helper returns on failure, the error value CPython expects from a
    // length slot.
    return boundary<Py_ssize_t>(-1,
                                [&] { return static_cast<Py_ssize_t>(as_obj<IdentityCircObject>(self)->value.len()); });
}

PyObject *identity_circ_getitem(PyObject *self, PyObject *key) {
    return call([&] {
        const IdentityCirc &me = as_obj<IdentityCircObject>(self)->value;
        // Indexing goes through at_cyclic, so an index is taken around the cycle rather than
        // against the length.
        return me.at_cyclic(item_index(key));
    });
}

// Item access is cyclic and never ends a loop, so iteration goes over the instructions once.
PyObject *identity_circ_iter(PyObject *self) {
    return call([&] {
        // steal takes over the new list reference. The iterator holds its own reference to the
        // list, so the list lives on after PyRef releases it here.
        PyRef list = PyRef::steal(to_py(instr_vector(as_obj<IdentityCircObject>(self)->value.circ())));
        return PyObject_GetIter(list.get());
    });
}

PyObject *identity_circ_str(PyObject *self) {
    return with_self<IdentityCircObject>(self, [](const IdentityCirc &i) { return i.str(); });
}

PyObject *identity_circ_repr(PyObject *self) {
    return with_self<IdentityCircObject>(self, [](const IdentityCirc &i) { return i.debug(); });
}

// Fast-call methods that also take keywords; from_python adds METH_STATIC.
constexpr int FAST = METH_FASTCALL | METH_KEYWORDS;

// Each docstring opens with "signature\n--\n\n", the form CPython reads as the text signature. The
// table ends with an all-null entry.
PyMethodDef IDENTITY_CIRC_METHODS[] = {
    {"from_python", cfunc(identity_circ_from_python), FAST | METH_STATIC,
     "from_python(obj)\n--\n\nParses a Python-serialized identity object."},
    {"nqubits", cfunc(identity_circ_nqubits), METH_NOARGS, "nqubits($self)\n--\n\nReturns number of qubits."},
    {"qargs_forward", cfunc(identity_circ_qargs_forward), FAST,
     "qargs_forward($self, gate_id)\n--\n\nFor each argument of gate `gate_id`, returns next gate index using that "
     "qubit."},
    {"qargs_backward", cfunc(identity_circ_qargs_backward), FAST,
     "qargs_backward($self, gate_id)\n--\n\nFor each argument of gate `gate_id`, returns previous gate index using "
     "that qubit."},
    {"check", cfunc(identity_circ_check), METH_NOARGS,
     "check($self)\n--\n\nRandomized semantic check that this circuit is identity."},
    {"hash_value", cfunc(identity_circ_hash_value), METH_NOARGS,
     "hash_value($self)\n--\n\nStable hash of the canonical identity representation."},
    {"pythonize", cfunc(identity_circ_pythonize), METH_NOARGS,
     "pythonize($self)\n--\n\nConverts this identity to a Python-serializable form."},
    {nullptr, nullptr, 0, nullptr}};

// There is no setter, so inner is read-only from Python.
PyGetSetDef IDENTITY_CIRC_GETSET[] = {
    {"inner", identity_circ_inner, nullptr, "Underlying circuit representation.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Indexing and length go through the mapping slots. Iteration has its own slot, so it does not
// fall back to cyclic indexing.
PyType_Slot IDENTITY_CIRC_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void *>(identity_circ_new)},
    {Py_tp_str, reinterpret_cast<void *>(identity_circ_str)},
    {Py_tp_repr, reinterpret_cast<void *>(identity_circ_repr)},
    {Py_tp_hash, reinterpret_cast<void *>(hash_slot<IdentityCircObject>)},
    {Py_tp_richcompare, reinterpret_cast<void *>(richcompare_ordered<IdentityCircObject>)},
    {Py_mp_length, reinterpret_cast<void *>(identity_circ_length)},
    {Py_mp_subscript, reinterpret_cast<void *>(identity_circ_getitem)},
    {Py_tp_iter, reinterpret_cast<void *>(identity_circ_iter)},
    {Py_tp_methods, IDENTITY_CIRC_METHODS},
    {Py_tp_getset, IDENTITY_CIRC_GETSET},
    {0, nullptr}};

const ClassDef IDENTITY_CIRC_CLASS = {
    "IdentityCirc(circuit)\n--\n\nCanonical identity circuit (a circuit proven equivalent to identity).",
    IDENTITY_CIRC_SLOTS};

}  // namespace

PyTypeObject *IdentityCircObject::type() { return type_once<IdentityCircObject>(IDENTITY_CIRC_CLASS); }

int add_identity_circ_class(PyObject *module) { return add_class<IdentityCircObject>(module); }

}  // namespace tarnwick::py
