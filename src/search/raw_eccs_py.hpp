#pragma once
// Python class RawECCs: one raw ECC map per object. No member changes it after construction, so no
// borrow word.

#include "python/bind.hpp"
#include "search/double_perm_search.hpp"

namespace tarnwick::py {

struct RawECCsObject {
    PyObject ob_base;  // PyObject_HEAD
    RawECCs value;
    static constexpr const char *NAME = "RawECCs";
    static PyTypeObject *type();
};

template <>
struct ClassOf<RawECCs> {
    using type = RawECCsObject;
};

/// (new RawECCs object owning the map, [taken, evaluated, offered]); moves the map rather than copying it.
PyObject *search_result_to_py(std::pair<RawECCs, SearchCounters> result);

int add_raw_eccs_class(PyObject *module);

}  // namespace tarnwick::py
