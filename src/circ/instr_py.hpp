#pragma once
// Python class Instr: one Instr32 per object. Also the plain-data form of an instruction,
// ("cx", (0, 1)), for the classes whose plain data holds instructions.

#include "circ/gate_py.hpp"
#include "circ/instr.hpp"
#include "groups/permutation_py.hpp"
#include "python/bind.hpp"

namespace tarnwick::py {

struct InstrObject {
    PyObject_HEAD Instr32 value;
    BorrowWord borrow;
    static constexpr const char *NAME = "Instr";
    static PyTypeObject *type();
};

template <>
struct ClassOf<Instr32> {
    using type = InstrObject;
};

int add_instr_class(PyObject *module);

namespace plain {

/// (gate text, (slot 0, slot 1)), 255 for an unused slot.
inline PyObject *instr_to_py(Instr32 i) {
    return Conv<std::tuple<std::string, std::tuple<uint8_t, uint8_t>>>::to_py(
        {i.gate().display(), {i.qargs_.slots[0], i.qargs_.slots[1]}});
}

/// Any sequence of two items: the gate text and a sequence of two integers 0 to 255. Slots that
/// are no qubit list of the gate (a qubit of 8 or more or named twice, a count other than its arity)
/// are refused with ValueError; an unknown gate text is the registry's internal failure.
inline Instr32 instr_from_py(PyObject *obj) {
    auto pair_of = [](PyObject *o, const char *what) {
        if (PyUnicode_Check(o) || !PySequence_Check(o)) raise_cannot_convert(o, "Sequence");
        PyRef seq = PyRef::steal(PySequence_Tuple(o));
        Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
        if (n != 2) raise(PyExc_ValueError, fmt::format("invalid length {}, expected {}", n, what));
        return seq;
    };
    PyRef outer = pair_of(obj, "an instruction of 2 items");
    // Fields in order: an unknown gate text fails before the slots are read.
    Gate16 gate = Gate16::from_name_or_fail(Conv<std::string>::from_py(PyTuple_GET_ITEM(outer.get(), 0)));
    PyRef slots = pair_of(PyTuple_GET_ITEM(outer.get(), 1), "2 qubit slots");
    uint8_t s0 = Conv<uint8_t>::from_py(PyTuple_GET_ITEM(slots.get(), 0));
    uint8_t s1 = Conv<uint8_t>::from_py(PyTuple_GET_ITEM(slots.get(), 1));
    if (auto defect = Instr32::stored_defect(gate, s0, s1)) raise(PyExc_ValueError, *defect);
    Instr32 out{gate, {}};
    out.qargs_.slots = {s0, s1};
    return out;
}

}  // namespace plain

}  // namespace tarnwick::py
