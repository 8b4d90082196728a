#pragma once
// Python class IdentityProver: one prover per object, borrowed shared by queries and exclusively by
// the calls that add identities.

#include "identity/eccprove/prover.hpp"
#include "python/bind.hpp"

namespace tarnwick::py {

struct IdentityProverObject {
    PyObject ob_base;  // PyObject_HEAD
    IdentityProver value;
    BorrowWord borrow;
    static constexpr const char *NAME = "IdentityProver";
    static PyTypeObject *type();
};

template <>
struct ClassOf<IdentityProver> {
    using type = IdentityProverObject;
};

int add_identity_prover_class(PyObject *module);

}  // namespace tarnwick::py
