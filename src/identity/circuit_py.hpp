#pragma once
// Python class Circ: one Circ per object. Also the plain-data form of a circuit,
// {"instrs": [...], "perm": {"raw": n}}, for the classes whose plain data holds circuits.

#include "circ/instr_py.hpp"
#include "groups/permutation_py.hpp"
#include "identity/circuit.hpp"
#include "python/bind.hpp"

namespace tarnwick::py {

struct CircObject {
    PyObject_HEAD Circ value;
    BorrowWord borrow;
    static constexpr const char *NAME = "Circ";
    static PyTypeObject *type();
};

template <>
struct ClassOf<Circ> {
    using type = CircObject;
};

int add_circ_class(PyObject *module);

/// A circuit's instructions as a list, for conversion to Python.
inline std::vector<Instr32> instr_vector(const Circ &c) { return {c.instrs().begin(), c.instrs().end()}; }

/// The index of cyclic item access, a signed 64-bit integer; a TypeError names the parameter `idx`.
inline int64_t item_index(PyObject *key) {
    try {
        return Conv<int64_t>::from_py(key);
    } catch (const PyErrSet &) {
        prefix_type_error("idx");
        throw;
    }
}

namespace plain {

/// {"instrs": [instruction, ...], "perm": {"raw": n}}.
inline PyObject *circ_to_py(const Circ &c) {
    PyRef dict = PyRef::steal(PyDict_New());
    PyRef instrs = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(c.len())));
    for (size_t i = 0; i < c.len(); ++i) {
        PyList_SET_ITEM(instrs.get(), static_cast<Py_ssize_t>(i), instr_to_py(c.instrs()[i]));
    }
    PyRef perm = PyRef::steal(permut_to_py(c.perm()));
    if (PyDict_SetItemString(dict.get(), Circ::FIELDS[0], instrs.get()) < 0) throw PyErrSet{};
    if (PyDict_SetItemString(dict.get(), Circ::FIELDS[1], perm.get()) < 0) throw PyErrSet{};
    return dict.release();
}

/// A dict with string keys holding "instrs" (a sequence of instructions) and "perm"; other keys are
/// skipped. A circuit whose instructions use a qubit its permutation does not cover is refused
/// with ValueError, so no operation meets one.
inline Circ circ_from_py(PyObject *obj) {
    std::array<PyObject *, 2> fields;
    read_fields(obj, Circ::FIELDS, fields);
    // The dict only lends its values, and reading the instructions can run Python code that
    // changes the dict: hold both values for the whole read.
    PyRef seq = PyRef::borrow(fields[0]), perm_data = PyRef::borrow(fields[1]);
    if (PyUnicode_Check(seq.get()) || !PySequence_Check(seq.get())) raise_cannot_convert(seq.get(), "Sequence");
    std::vector<Instr32> instrs;
    PyRef it = PyRef::steal(PyObject_GetIter(seq.get()));
    while (PyObject *raw = PyIter_Next(it.get())) {
        PyRef item = PyRef::steal(raw);
        instrs.push_back(instr_from_py(item.get()));
    }
    throw_if_error();
    Permut32 perm = permut_from_py(perm_data.get());
    if (auto defect = Circ::stored_defect(instrs, perm)) raise(PyExc_ValueError, *defect);
    return Circ::create(std::move(instrs), perm);
}

}  // namespace plain

}  // namespace tarnwick::py
