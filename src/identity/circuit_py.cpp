/*
 * Exposes Circ to Python as an extension type defined by slots. Each wrapper unpacks self and any
 * arguments through the with_self, method, call and construct helpers and hands the C++ result
 * back for conversion. The method table, the read-only properties and the slots are gathered into
 * CIRC_CLASS. CircObject::type builds the type from CIRC_CLASS, and add_circ_class adds it to a
 * module.
 */
#include "identity/circuit_py.hpp"

#include <optional>
#include <vector>

#include "identity/idcircuit_py.hpp"

namespace tarnwick::py {

namespace {

// perm defaults to None, which circ_new turns into new_no_perm; a given permutation goes through
// create and its coverage check.
const auto NEW_SIG =
    sig("Circ.__new__", Arg<std::vector<Instr32>>("instrs"), Arg<std::optional<Permut32>>("perm", std::nullopt));
const auto PERMUT_SIG = sig("Circ.permut", Arg<Permut32>("perm"));
const auto ROTATE_SIG = sig("Circ.rotate", Arg<int64_t>("n"));

PyObject *circ_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return construct<CircObject>(type, args, kwargs, NEW_SIG,
                                 [](std::vector<Instr32> instrs, std::optional<Permut32> perm) {
                                     if (!perm) return Circ::new_no_perm(std::move(instrs));
                                     return Circ::create(std::move(instrs), *perm);
                                 });
}

PyObject *circ_instrs(PyObject *self, void *) {
    return with_self<CircObject>(self, [](const Circ &c) { return instr_vector(c); });
}

PyObject *circ_perm(PyObject *self, void *) {
    return with_self<CircObject>(self, [](const Circ &c) { return c.perm(); });
}

PyObject *circ_nqubits(PyObject *self, PyObject *) {
    return with_self<CircObject>(self, [](const Circ &c) { return c.nqubits(); });
}

PyObject *circ_rotate_representative(PyObject *self, PyObject *) {
    // Uses the overload without a generator, so each call runs the randomized check with a
    // generator seeded from the operating system.
    return with_self<CircObject>(self, [](const Circ &c) { return c.rotate_representative(); });
}

PyObject *circ_representative(PyObject *self, PyObject *) {
    return with_self<CircObject>(self, [](const Circ &c) { return c.representative(); });
}

PyObject *circ_representative_with_perm(PyObject *self, PyObject *) {
    // Returns the pair of the canonical circuit and the relabelling that gives it.
    return with_self<CircObject>(self, [](const Circ &c) { return c.representative_with_perm(); });
}

PyObject *circ_permut(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<CircObject>(self, PERMUT_SIG, args, nargs, kwnames,
                              [](const Circ &c, Permut32 p) { return c.permut(p); });
}

PyObject *circ_remove_swaps(PyObject *self, PyObject *) {
    return with_self<CircObject>(self, [](const Circ &c) { return c.remove_swaps(); });
}

PyObject *circ_inverse(PyObject *self, PyObject *) {
    return with_self<CircObject>(self, [](const Circ &c) { return c.inverse(); });
}

PyObject *circ_rotate(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<CircObject>(self, ROTATE_SIG, args, nargs, kwnames,
                              [](const Circ &c, int64_t n) { return c.rotate(n); });
}

PyObject *circ_len(PyObject *self, PyObject *) {
    return with_self<CircObject>(self, [](const Circ &c) { return c.len(); });
}

PyObject *circ_is_empty(PyObject *self, PyObject *) {
    return with_self<CircObject>(self, [](const Circ &c) { return c.is_empty(); });
}

PyObject *circ_instrs_with_swaps(PyObject *self, PyObject *) {
    return with_self<CircObject>(self, [](const Circ &c) { return c.instrs_with_swaps(); });
}

PyObject *circ_add(PyObject *a, PyObject *b) {
    // Concatenates a then b, so Python's + keeps the C++ order, with the right operand running
    // after the left operand's permutation.
    return binary_slot<CircObject, CircObject>(a, b, [](CircObject *x, CircObject *y) {
        Ref<CircObject> lhs(x);
        Ref<CircObject> rhs(y);
        return *lhs + *rhs;
    });
}

Py_ssize_t circ_length(PyObject *self) {
    // -1 is the value returned on failure, which is CPython's error signal for a length slot.
    return boundary<Py_ssize_t>(-1, [&] {
        Ref<CircObject> me(as_obj<CircObject>(self));
        return static_cast<Py_ssize_t>(me->len());
    });
}

PyObject *circ_getitem(PyObject *self, PyObject *key) {
    return call([&] {
        Ref<CircObject> me(as_obj<CircObject>(self));
        // Subscripts go through at_cyclic, so the converted key wraps modulo the length, and an
        // empty circuit fails instead.
        return me->at_cyclic(item_index(key));
    });
}

// Item access is cyclic and never ends a loop, so iteration goes over the instructions once.
PyObject *circ_iter(PyObject *self) {
    return call([&] {
        // Iterates a fresh list of the instructions; the list iterator holds its own reference, so
        // PyRef may release the list when the lambda ends.
        PyRef list = PyRef::steal(with_self<CircObject>(self, [](const Circ &c) { return instr_vector(c); }));
        return PyObject_GetIter(list.get());
    });
}

PyObject *circ_str(PyObject *self) {
    return with_self<CircObject>(self, [](const Circ &c) { return c.str(); });
}

PyObject *circ_repr(PyObject *self) {
    return with_self<CircObject>(self, [](const Circ &c) { return c.debug(); });
}

// The calling convention for the two methods that take arguments, which are parsed against
// PERMUT_SIG and ROTATE_SIG.
constexpr int FAST = METH_FASTCALL | METH_KEYWORDS;

// Docstrings open with "name($self)\n--\n\n", the text-signature form that CPython reads for
// introspection; the all-null entry ends the table.
PyMethodDef CIRC_METHODS[] = {
    {"nqubits", cfunc(circ_nqubits), METH_NOARGS, "nqubits($self)\n--\n\nNumber of qubits tracked by the permutation."},
    {"rotate_representative", cfunc(circ_rotate_representative), METH_NOARGS,
     "rotate_representative($self)\n--\n\nReturns canonical identity representative across rotations/permutations."},
    {"representative", cfunc(circ_representative), METH_NOARGS,
     "representative($self)\n--\n\nReturns canonical circuit representative."},
    {"representative_with_perm", cfunc(circ_representative_with_perm), METH_NOARGS,
     "representative_with_perm($self)\n--\n\nReturns `(representative, applied_perm)` used in canonicalization."},
    {"permut", cfunc(circ_permut), FAST, "permut($self, perm)\n--\n\nApplies a qubit permutation to this circuit."},
    {"remove_swaps", cfunc(circ_remove_swaps), METH_NOARGS,
     "remove_swaps($self)\n--\n\nRemoves explicit swap gates into the stored trailing permutation."},
    {"inverse", cfunc(circ_inverse), METH_NOARGS, "inverse($self)\n--\n\nReturns inverse circuit."},
    {"rotate", cfunc(circ_rotate), FAST, "rotate($self, n)\n--\n\nCircularly rotates instruction order by `n`."},
    {"len", cfunc(circ_len), METH_NOARGS, "len($self)\n--\n\nNumber of instructions."},
    {"is_empty", cfunc(circ_is_empty), METH_NOARGS, "is_empty($self)\n--\n\nReturns whether the circuit is empty."},
    {"instrs_with_swaps", cfunc(circ_instrs_with_swaps), METH_NOARGS,
     "instrs_with_swaps($self)\n--\n\nReturns instructions plus swaps needed for stored permutation."},
    {nullptr, nullptr, 0, nullptr}};

// Neither entry has a setter, so both properties are read-only.
PyGetSetDef CIRC_GETSET[] = {{"instrs", circ_instrs, nullptr, "Instructions in order.", nullptr},
                             {"perm", circ_perm, nullptr, "Trailing qubit permutation.", nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Hashing and rich comparison come from the generic helpers over CircObject. + maps to circ_add,
// and len, subscripting and iteration map to the mapping and iterator slots; the zero entry ends
// the list.
PyType_Slot CIRC_SLOTS[] = {{Py_tp_new, reinterpret_cast<void *>(circ_new)},
                            {Py_tp_str, reinterpret_cast<void *>(circ_str)},
                            {Py_tp_repr, reinterpret_cast<void *>(circ_repr)},
                            {Py_tp_hash, reinterpret_cast<void *>(hash_slot<CircObject>)},
                            {Py_tp_richcompare, reinterpret_cast<void *>(richcompare_ordered<CircObject>)},
                            {Py_nb_add, reinterpret_cast<void *>(circ_add)},
                            {Py_mp_length, reinterpret_cast<void *>(circ_length)},
                            {Py_mp_subscript, reinterpret_cast<void *>(circ_getitem)},
                            {Py_tp_iter, reinterpret_cast<void *>(circ_iter)},
                            {Py_tp_methods, CIRC_METHODS},
                            {Py_tp_getset, CIRC_GETSET},
                            {0, nullptr}};

// The leading line gives Python the constructor's signature, matching NEW_SIG.
const ClassDef CIRC_CLASS = {"Circ(instrs, perm=None)\n--\n\nCircuit with an explicit trailing qubit permutation.",
                             CIRC_SLOTS};

}  // namespace

PyTypeObject *CircObject::type() { return type_once<CircObject>(CIRC_CLASS); }

int add_circ_class(PyObject *module) { return add_class<CircObject>(module); }

}  // namespace tarnwick::py
