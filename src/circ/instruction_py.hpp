#pragma once
// Python classes Argument and Instruction: one value per object, with a borrow word (both are settable).

#include "circ/instruction.hpp"
#include "python/bind.hpp"

namespace tarnwick::py {

struct ArgumentObject {
    PyObject_HEAD Argument value;
    BorrowWord borrow;
    static constexpr const char *NAME = "Argument";
    static PyTypeObject *type();
};

struct InstructionObject {
    PyObject_HEAD Instruction value;
    BorrowWord borrow;
    static constexpr const char *NAME = "Instruction";
    static PyTypeObject *type();
};

template <>
struct ClassOf<Argument> {
    using type = ArgumentObject;
};
template <>
struct ClassOf<Instruction> {
    using type = InstructionObject;
};

/// `Gate.__call__`: integers give an `Instr`, `Argument` objects an `Instruction`.
PyObject *gate_call(PyObject *self, PyObject *args, PyObject *kwargs);

int add_argument_class(PyObject *module);
int add_instruction_class(PyObject *module);

}  // namespace tarnwick::py
