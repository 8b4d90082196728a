#pragma once
// Python class StateVec: one StateVec per object, with a borrow word (normalisation, item assignment and
// `*=` change it in place).

#include "python/bind.hpp"
#include "state/state_vec.hpp"

namespace tarnwick::py {

struct StateVecObject {
    PyObject ob_base;  // PyObject_HEAD
    StateVec value;
    BorrowWord borrow;
    static constexpr const char *NAME = "StateVec";
    static PyTypeObject *type();
};

template <>
struct ClassOf<StateVec> {
    using type = StateVecObject;
};

int add_state_vec_class(PyObject *module);

}  // namespace tarnwick::py
