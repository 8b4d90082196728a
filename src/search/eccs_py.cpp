/*
 * Exposes the equivalence-class types ECC and ECCs to Python. Each function unwraps the object's
 * stored value, runs one call on it and hands the result back through the binding helpers. ECC
 * offers only its circuits, its text form and equality. ECCs adds a qubit-count property, len(),
 * list conversion, filtering, randomized checking, identity extraction, and file reading and
 * writing inside file_op. Argument signatures are namespace constants built once and matched on
 * every call, and the two type() functions give the types that add_ecc_class and add_eccs_class
 * register on a module.
 */
#include "search/eccs_py.hpp"

#include "circ/instr_py.hpp"
#include "identity/circuit_py.hpp"
#include "identity/idcircuit_py.hpp"
#include "python/file_error.hpp"

namespace tarnwick::py {

namespace {

// ---------------------------------------------------------------------------------------------------
// ECC

PyObject *ecc_circuits(PyObject *self, PyObject *) {
    return with_self<ECCObject>(self, [](const ECC &e) { return e.circuits(); });
}

PyObject *ecc_str(PyObject *self) {
    return with_self<ECCObject>(self, [](const ECC &e) { return e.str(); });
}

// The all-null entry ends the table, as CPython requires; circuits takes no arguments, hence
// METH_NOARGS.
PyMethodDef ECC_METHODS[] = {
    {"circuits", cfunc(ecc_circuits), METH_NOARGS,
     "circuits($self)\n--\n\nReturns all circuits in this class with swap instructions materialized."},
    {nullptr, nullptr, 0, nullptr}};

// Slot functions are cast to void* as PyType_Slot requires, and the zero entry ends the list.
PyType_Slot ECC_SLOTS[] = {{Py_tp_str, reinterpret_cast<void *>(ecc_str)},
                           {Py_tp_richcompare, reinterpret_cast<void *>(richcompare_eq<ECCObject>)},  // no hash
                           {Py_tp_methods, ECC_METHODS},
                           {0, nullptr}};

const ClassDef ECC_CLASS = {"One equivalence class of circuits.", ECC_SLOTS};

// ---------------------------------------------------------------------------------------------------
// ECCs

const auto DUMP_QUARTZ_SIG = sig("ECCs.dump_quartz", Arg<std::string>("filepath"));
// Each signature names the one filepath argument, which method or function matches against both
// positional and keyword arguments.
const auto FROM_POSTCARD_SIG = sig("ECCs.from_postcard", Arg<std::string>("filepath"));
const auto DUMP_POSTCARD_SIG = sig("ECCs.dump_postcard", Arg<std::string>("filepath"));

PyObject *eccs_nqubits(PyObject *self, void *) {
    return with_self<ECCsObject>(self, [](const ECCs &s) { return s.nqubits; });
}

// The lambda returns nothing, so only success or a raised error reaches Python; errors from
// writing the file pass through file_op.
PyObject *eccs_dump_quartz(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<ECCsObject>(self, DUMP_QUARTZ_SIG, args, nargs, kwnames,
                              [](const ECCs &s, const std::string &p) { file_op([&] { s.dump_quartz(p); }); });
}

// Registered with METH_STATIC, so self is unused and the call goes through function rather than
// method; the loaded ECCs becomes the result.
PyObject *eccs_from_postcard(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return function(FROM_POSTCARD_SIG, args, nargs, kwnames,
                    [](const std::string &p) { return file_op([&] { return ECCs::from_postcard(p); }); });
}

PyObject *eccs_dump_postcard(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<ECCsObject>(self, DUMP_POSTCARD_SIG, args, nargs, kwnames,
                              [](const ECCs &s, const std::string &p) { file_op([&] { s.dump_postcard(p); }); });
}

// Each call makes its own generator with ChaCha12::from_os, so no generator state is kept between
// calls.
PyObject *eccs_check(PyObject *self, PyObject *) {
    return with_self<ECCsObject>(self, [](const ECCs &s) {
        ChaCha12 rng = ChaCha12::from_os();
        return s.check(rng);
    });
}

// Returns the stored eccs vector as it is; turning it into Python objects is left to with_self.
PyObject *eccs_to_list(PyObject *self, PyObject *) {
    return with_self<ECCsObject>(self, [](const ECCs &s) { return s.eccs; });
}

PyObject *eccs_filter_single(PyObject *self, PyObject *) {
    return with_self<ECCsObject>(self, [](const ECCs &s) { return s.filter_single(); });
}

// Like check, builds a fresh generator per call and passes it to to_identity_circuits.
PyObject *eccs_to_identity_circuits(PyObject *self, PyObject *) {
    return with_self<ECCsObject>(self, [](const ECCs &s) {
        ChaCha12 rng = ChaCha12::from_os();
        return s.to_identity_circuits(rng);
    });
}

// A length slot reports errors by returning -1, which boundary gives if the body fails; otherwise
// the result is the number of classes in eccs.
Py_ssize_t eccs_len(PyObject *self) {
    return boundary<Py_ssize_t>(-1, [&] {
        Ref<ECCsObject> me(as_obj<ECCsObject>(self));
        return static_cast<Py_ssize_t>(me->eccs.size());
    });
}

PyObject *eccs_str(PyObject *self) {
    return with_self<ECCsObject>(self, [](const ECCs &s) { return s.str(); });
}

// nqubits is read-only: no setter is given.
PyGetSetDef ECCS_GETSET[] = {{"nqubits", eccs_nqubits, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef ECCS_METHODS[] = {
    {"dump_quartz", cfunc(eccs_dump_quartz), METH_FASTCALL | METH_KEYWORDS,
     "dump_quartz($self, filepath)\n--\n\nExports ECCs to Quartz JSON format."},
    {"from_postcard", cfunc(eccs_from_postcard), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_postcard(filepath)\n--\n\nLoads ECCs from a postcard file."},
    {"dump_postcard", cfunc(eccs_dump_postcard), METH_FASTCALL | METH_KEYWORDS,
     "dump_postcard($self, filepath)\n--\n\nSaves ECCs as postcard."},
    {"check", cfunc(eccs_check), METH_NOARGS,
     "check($self)\n--\n\nReturns classes that fail randomized equivalence checks."},
    {"to_list", cfunc(eccs_to_list), METH_NOARGS, "to_list($self)\n--\n\nReturns all classes as a Python list."},
    {"filter_single", cfunc(eccs_filter_single), METH_NOARGS,
     "filter_single($self)\n--\n\nRemoves classes with only one circuit."},
    {"to_identity_circuits", cfunc(eccs_to_identity_circuits), METH_NOARGS,
     "to_identity_circuits($self)\n--\n\nConverts classes into canonical identities plus witness circuit pairs."},
    {nullptr, nullptr, 0, nullptr}};

// Py_mp_length makes len() on an ECCs report its number of classes.
PyType_Slot ECCS_SLOTS[] = {{Py_tp_str, reinterpret_cast<void *>(eccs_str)},
                            {Py_tp_richcompare, reinterpret_cast<void *>(richcompare_eq<ECCsObject>)},  // no hash
                            {Py_mp_length, reinterpret_cast<void *>(eccs_len)},
                            {Py_tp_getset, ECCS_GETSET},
                            {Py_tp_methods, ECCS_METHODS},
                            {0, nullptr}};

const ClassDef ECCS_CLASS = {"Collection of equivalence classes for a fixed number of qubits.", ECCS_SLOTS};

}  // namespace

// Both types come from their ClassDef through type_once; the add functions register them on the
// given module.
PyTypeObject *ECCObject::type() { return type_once<ECCObject>(ECC_CLASS); }
PyTypeObject *ECCsObject::type() { return type_once<ECCsObject>(ECCS_CLASS); }

int add_ecc_class(PyObject *module) { return add_class<ECCObject>(module); }
int add_eccs_class(PyObject *module) { return add_class<ECCsObject>(module); }

}  // namespace tarnwick::py
