/*
 * Binds the exported proof to Python as the class `Proof`. It can be built from a list of entries,
 * and the `raw` getter returns those entries. `str` and `repr` use the proof's own text forms, and
 * ordering comes from rich comparison. The slots and docstring make up one class definition, which
 * `type()` turns into the type object and `add_proof_class` adds to a module.
 */
#include "identity/eccprove/proof_py.hpp"

#include "identity/idcircuit_py.hpp"

namespace tarnwick::py {

namespace {

// One argument, `data`, converted to a vector of ProofEntry before the lambda moves it into a new
// Proof.
const auto NEW_SIG = sig("Proof.__new__", Arg<std::vector<ProofEntry>>("data"));

PyObject *proof_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return construct<ProofObject>(type, args, kwargs, NEW_SIG,
                                  [](std::vector<ProofEntry> data) { return Proof{std::move(data)}; });
}

PyObject *proof_raw(PyObject *self, void *) {
    // The lambda returns the entries by value, so Python receives a converted copy rather than a
    // view into the object.
    return with_self<ProofObject>(self, [](const Proof &p) { return p.entries; });
}

PyObject *proof_str(PyObject *self) {
    return with_self<ProofObject>(self, [](const Proof &p) { return p.str(); });
}

PyObject *proof_repr(PyObject *self) {
    return with_self<ProofObject>(self, [](const Proof &p) { return p.repr(); });
}

PyGetSetDef PROOF_GETSET[] = {{"raw", proof_raw, nullptr, "Returns raw proof entries.", nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot PROOF_SLOTS[] = {{Py_tp_new, reinterpret_cast<void *>(proof_new)},
                             {Py_tp_str, reinterpret_cast<void *>(proof_str)},
                             {Py_tp_repr, reinterpret_cast<void *>(proof_repr)},
                             {Py_tp_richcompare, reinterpret_cast<void *>(richcompare_ordered<ProofObject>)},  // no hash
                             {Py_tp_getset, PROOF_GETSET},
                             {0, nullptr}};

// The leading "Proof(data)\n--\n\n" follows CPython's text-signature convention, so introspection
// reports the constructor's signature.
const ClassDef PROOF_CLASS = {
    "Proof(data)\n--\n\nExported proof DAG.\n\nEach entry stores:\n- an identity circuit,\n- either `None` "
    "(assumption) or `(lhs_idx, rhs_idx)` showing how it is derived.",
    PROOF_SLOTS};

}  // namespace

PyTypeObject *ProofObject::type() { return type_once<ProofObject>(PROOF_CLASS); }

int add_proof_class(PyObject *module) { return add_class<ProofObject>(module); }

}  // namespace tarnwick::py
