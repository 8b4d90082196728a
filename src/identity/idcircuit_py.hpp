#pragma once
// Python class IdentityCirc: one IdentityCirc per object. Immutable, so no borrow word; the one
// class whose instances take new attributes.

#include "identity/idcircuit.hpp"
#include "python/bind.hpp"

namespace tarnwick::py {

struct IdentityCircObject {
    PyObject_HEAD IdentityCirc value;
    PyObject *dict;
    static constexpr const char *NAME = "IdentityCirc";
    static PyTypeObject *type();
};

template <>
struct ClassOf<IdentityCirc> {
    using type = IdentityCircObject;
};

int add_identity_circ_class(PyObject *module);

}  // namespace tarnwick::py
