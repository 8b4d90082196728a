#pragma once
// Python class Evaluator: one Evaluator per object; it never changes after construction, so no borrow word.

#include "python/bind.hpp"
#include "search/double_perm_search.hpp"

namespace tarnwick::py {

struct EvaluatorObject {
    PyObject ob_base;  // PyObject_HEAD
    Evaluator value;
    static constexpr const char *NAME = "Evaluator";
    static PyTypeObject *type();
};

template <>
struct ClassOf<Evaluator> {
    using type = EvaluatorObject;
};

int add_evaluator_class(PyObject *module);

}  // namespace tarnwick::py
