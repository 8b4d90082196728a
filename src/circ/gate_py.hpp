#pragma once
// Python class Gate: one Gate16 per object; immutable, so no borrow word.

#include "circ/gate.hpp"
#include "python/bind.hpp"

namespace tarnwick::py {

struct GateObject {
    PyObject ob_base;  // PyObject_HEAD
    Gate16 value;
    static constexpr const char *NAME = "Gate";
    static PyTypeObject *type();
};

template <>
struct ClassOf<Gate16> {
    using type = GateObject;
};

int add_gate_class(PyObject *module);

}  // namespace tarnwick::py
