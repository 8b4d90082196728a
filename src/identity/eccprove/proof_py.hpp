#pragma once
// Python class Proof: one exported proof per object. Immutable, so no borrow word.

#include "identity/eccprove/proof.hpp"
#include "python/bind.hpp"

namespace tarnwick::py {

struct ProofObject {
    PyObject_HEAD Proof value;
    static constexpr const char *NAME = "Proof";
    static PyTypeObject *type();
};

template <>
struct ClassOf<Proof> {
    using type = ProofObject;
};

int add_proof_class(PyObject *module);

}  // namespace tarnwick::py
