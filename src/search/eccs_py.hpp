#pragma once
// Python classes ECC and ECCs: immutable values, one ECC / ECCs per object.

#include "python/bind.hpp"
#include "search/eccs.hpp"

namespace tarnwick::py {

struct ECCObject {
    PyObject ob_base;  // PyObject_HEAD
    ECC value;
    static constexpr const char *NAME = "ECC";
    static PyTypeObject *type();
};

struct ECCsObject {
    PyObject ob_base;  // PyObject_HEAD
    ECCs value;
    static constexpr const char *NAME = "ECCs";
    static PyTypeObject *type();
};

template <>
struct ClassOf<ECC> {
    using type = ECCObject;
};
template <>
struct ClassOf<ECCs> {
    using type = ECCsObject;
};

int add_ecc_class(PyObject *module);
int add_eccs_class(PyObject *module);

}  // namespace tarnwick::py
