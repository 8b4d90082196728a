// Module entry: one module object per process, imported by one interpreter only, with the classes
// registered in a fixed order.

#include <atomic>
#include <cstdint>

#include "python/bind.hpp"

// The classes in registration order, one line each: X(stem) registers through add_<stem>_class,
// defined in the class's *_py.cpp. Classes not built yet stay commented out.
#define TARNWICK_CLASSES(X)  \
    X(argument)              \
    X(instruction)           \
    X(gate)                  \
    X(instr)                 \
    X(state_vec)             \
    X(ecc)                   \
    X(eccs)                  \
    X(raw_eccs)              \
    X(evaluator)             \
    X(circ)                  \
    X(identity_circ)         \
    X(identity_prover)       \
    X(proof)

namespace tarnwick::py {
#define TARNWICK_DECLARE(stem) int add_##stem##_class(PyObject *module);
TARNWICK_CLASSES(TARNWICK_DECLARE)
#undef TARNWICK_DECLARE
}  // namespace tarnwick::py

namespace {

using namespace tarnwick::py;

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "tarnwick",
    "Entry point of the tarnwick extension module: it registers the native classes that the package file "
    "python/tarnwick/__init__ re-exports and wraps.",
    0,
    nullptr,  // no module-level functions
    nullptr,
    nullptr,
    nullptr,
    nullptr};

std::atomic<int64_t> INTERPRETER{-1};
OnceCell<PyObject *> MODULE;

PyObject *create_module() {
    PyObject *m = PyModule_Create2(&MODULE_DEF, 1013);
    if (m == nullptr) throw PyErrSet{};
#ifdef Py_GIL_DISABLED
    if (PyUnstable_Module_SetGIL(m, Py_MOD_GIL_USED) < 0) {
        Py_DECREF(m);
        throw PyErrSet{};
    }
#endif
#define TARNWICK_REGISTER(stem)      \
    if (add_##stem##_class(m) < 0) { \
        Py_DECREF(m);                \
        throw PyErrSet{};            \
    }
    TARNWICK_CLASSES(TARNWICK_REGISTER)
#undef TARNWICK_REGISTER
    return m;
}

}  // namespace

PyMODINIT_FUNC PyInit_tarnwick() {
    return boundary<PyObject *>(nullptr, []() -> PyObject * {
        int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1) throw PyErrSet{};
        int64_t expected = -1;
        if (!INTERPRETER.compare_exchange_strong(expected, id) && expected != id) {
            raise(PyExc_ImportError,
                  "tarnwick does not support subinterpreters: it can only be imported by the interpreter that "
                  "imported it first");
        }
        return Py_NewRef(MODULE.get(create_module));
    });
}
