/*
 * Exposes Instr32 to Python as the Instr class. Each entry point hands argument parsing and result
 * conversion to the bind.hpp helpers: construct for __new__, with_self for getters and
 * argument-less methods, and method for fast-call methods, each with a sig naming its Python
 * arguments. The lambdas call the Instr32 member of the same name, so results are those of
 * Instr32. The slot, method and getter tables below make up the type that add_instr_class adds to
 * a module.
 */
#include "circ/instr_py.hpp"

#include <vector>

namespace tarnwick::py {

namespace {

// Each signature pairs a qualified method name with its typed arguments; it is built once at load
// and reused by every call.
const auto NEW_SIG = sig("Instr.__new__", Arg<Gate16>("gate"), Arg<std::vector<uint8_t>>("qargs"));
const auto APPLY_SIG = sig("Instr.apply_permutation", Arg<Permut32>("perm"));
const auto PERMUT_SIG = sig("Instr.permut", Arg<Permut32>("perm"));
const auto PASS_MASK_SIG = sig("Instr.pass_mask", Arg<uint8_t>("mask"));
const auto DISJOINT_SIG = sig("Instr.disjoint", Arg<Instr32>("other"));
const auto POSITION_SIG = sig("Instr.position_of_qubit", Arg<uint8_t>("qubit"));

PyObject *instr_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    // Goes through Instr32::create, so an Instr made from Python gets the same arity, uniqueness
    // and range checks as one made in C++.
    return construct<InstrObject>(type, args, kwargs, NEW_SIG, [](Gate16 gate, const std::vector<uint8_t> &qargs) {
        return Instr32::create(gate, qargs);
    });
}

PyObject *instr_gate(PyObject *self, void *) {
    return with_self<InstrObject>(self, [](const Instr32 &i) { return i.gate(); });
}

PyObject *instr_qargs(PyObject *self, void *) {
    return with_self<InstrObject>(self, [](const Instr32 &i) {
        auto q = i.qargs();
        // Only used qubits are copied, so h on qubit 3 yields one byte and a zero-qubit gate an
        // empty value; unused slot bytes never appear.
        return Bytes{{q.begin(), q.end()}};
    });
}

PyObject *instr_apply_permutation(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<InstrObject>(self, APPLY_SIG, args, nargs, kwnames,
                               [](const Instr32 &i, Permut32 p) { return i.apply_permutation(p); });
}

PyObject *instr_permut(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<InstrObject>(self, PERMUT_SIG, args, nargs, kwnames,
                               [](const Instr32 &i, Permut32 p) { return i.permut(p); });
}

PyObject *instr_arg_mask(PyObject *self, PyObject *) {
    return with_self<InstrObject>(self, [](const Instr32 &i) { return i.arg_mask(); });
}

PyObject *instr_pass_mask(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<InstrObject>(self, PASS_MASK_SIG, args, nargs, kwnames,
                               [](const Instr32 &i, uint8_t mask) { return i.pass_mask(mask); });
}

PyObject *instr_largest_qubit(PyObject *self, PyObject *) {
    return with_self<InstrObject>(self, [](const Instr32 &i) { return i.largest_qubit(); });
}

PyObject *instr_disjoint(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<InstrObject>(self, DISJOINT_SIG, args, nargs, kwnames,
                               [](const Instr32 &i, Instr32 other) { return i.disjoint(other); });
}

PyObject *instr_adjoint(PyObject *self, PyObject *) {
    return with_self<InstrObject>(self, [](const Instr32 &i) { return i.adjoint(); });
}

PyObject *instr_position_of_qubit(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<InstrObject>(self, POSITION_SIG, args, nargs, kwnames,
                               [](const Instr32 &i, uint8_t q) { return i.position_of_qubit(q); });
}

// Serves as both str() and repr(), giving text such as cx(0, 1).
PyObject *instr_str(PyObject *self) {
    return with_self<InstrObject>(self, [](const Instr32 &i) { return i.str(); });
}

// Fast-call methods with keywords receive a positional argument array, its count and a tuple of
// keyword names, matching the method functions above.
constexpr int FAST = METH_FASTCALL | METH_KEYWORDS;

// The all-null entry ends the table for CPython; each docstring opens with a signature line ending
// in "--", which lets Python's introspection read the parameters.
PyMethodDef INSTR_METHODS[] = {
    {"apply_permutation", cfunc(instr_apply_permutation), FAST,
     "apply_permutation($self, perm)\n--\n\nApplies a qubit permutation."},
    {"permut", cfunc(instr_permut), FAST, "permut($self, perm)\n--\n\nAlias of `apply_permutation`."},
    {"arg_mask", cfunc(instr_arg_mask), METH_NOARGS,
     "arg_mask($self)\n--\n\nBitmask of qubits touched by this instruction."},
    {"pass_mask", cfunc(instr_pass_mask), FAST,
     "pass_mask($self, mask)\n--\n\nUpdates a frontier mask for left-to-right scheduling checks."},
    {"largest_qubit", cfunc(instr_largest_qubit), METH_NOARGS,
     "largest_qubit($self)\n--\n\nLargest qubit index touched by this instruction."},
    {"disjoint", cfunc(instr_disjoint), FAST,
     "disjoint($self, other)\n--\n\nReturns `true` when this and `other` touch disjoint qubits."},
    {"adjoint", cfunc(instr_adjoint), METH_NOARGS, "adjoint($self)\n--\n\nReturns the adjoint instruction."},
    {"position_of_qubit", cfunc(instr_position_of_qubit), FAST,
     "position_of_qubit($self, qubit)\n--\n\nReturns position of `qubit` in argument list, if present."},
    {nullptr, nullptr, 0, nullptr}};

// Both properties are read-only: no setter is given.
PyGetSetDef INSTR_GETSET[] = {{"gate", instr_gate, nullptr, "Underlying gate.", nullptr},
                              {"qargs", instr_qargs, nullptr, "Qubit arguments as dense integer indices.", nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

// No rich comparison: Python compares Instr objects by identity, while the hash follows the content.
PyType_Slot INSTR_SLOTS[] = {{Py_tp_new, reinterpret_cast<void *>(instr_new)},
                             {Py_tp_str, reinterpret_cast<void *>(instr_str)},
                             {Py_tp_repr, reinterpret_cast<void *>(instr_str)},
                             {Py_tp_hash, reinterpret_cast<void *>(hash_slot<InstrObject>)},
                             {Py_tp_methods, INSTR_METHODS},
                             {Py_tp_getset, INSTR_GETSET},
                             {0, nullptr}};

// The class docstring follows the same signature-then-"--" form; INSTR_SLOTS supplies everything
// else.
const ClassDef INSTR_CLASS = {
    "Instr(gate, qargs)\n--\n\nA compact, index-only quantum instruction used internally by the search/prover.",
    INSTR_SLOTS};

}  // namespace

PyTypeObject *InstrObject::type() { return type_once<InstrObject>(INSTR_CLASS); }

int add_instr_class(PyObject *module) { return add_class<InstrObject>(module); }

}  // namespace tarnwick::py
