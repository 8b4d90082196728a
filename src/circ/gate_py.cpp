/*
 * Exposes Gate16 to Python as the Gate type. construct and function parse arguments against the
 * signatures declared here, and each getter or method unwraps the handle with with_self and calls
 * the matching Gate16 member. Because construction goes through Gate16::create, two Gate objects
 * built from equal matrices hold the same index. Hashing and equality come from the generic slots,
 * which work on the handle.
 */
#include "circ/gate_py.hpp"

#include "circ/instruction_py.hpp"
#include "circ/param.hpp"
#include "python/numpy.hpp"

namespace tarnwick::py {

namespace {

// construct and function use these signatures to parse both positional and keyword arguments.
const auto NEW_SIG =
    sig("Gate.__new__", Arg<std::string>("name"), Arg<std::vector<std::string>>("params"), Arg<GateMatrix>("matrix"));
const auto FROM_NAME_SIG = sig("Gate.from_name", Arg<std::string>("name"));

PyObject *gate_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return construct<GateObject>(type, args, kwargs, NEW_SIG,
                                 [](std::string name, std::vector<std::string> params, GateMatrix matrix) {
                                     // Example: Gate("myh", [], matrix of h) returns index 1,
                                     // whose name is "h", because the matrices merge.
                                     return Gate16::create(std::move(name), std::move(params), std::move(matrix));
                                 });
}

PyObject *gate_from_name(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return function(FROM_NAME_SIG, args, nargs, kwnames,
                    [](const std::string &name) { return Gate16::from_name(name); });
}

PyObject *gate_adjoint(PyObject *self, PyObject *) {
    return with_self<GateObject>(self, [](Gate16 g) { return g.adjoint(); });
}

PyObject *gate_name(PyObject *self, void *) {
    return with_self<GateObject>(self, [](Gate16 g) { return g.name(); });
}

PyObject *gate_params(PyObject *self, void *) {
    return with_self<GateObject>(self, [](Gate16 g) { return g.params(); });
}

PyObject *gate_params_f(PyObject *self, void *) {
    return with_self<GateObject>(self, [](Gate16 g) {
        auto values = params_f(g);
        // params_f returns either the values or a NumericError. An error is raised as a Python
        // ValueError, and otherwise the vector of doubles is returned.
        if (auto *e = std::get_if<NumericError>(&values)) raise(PyExc_ValueError, e->text());
        return std::get<std::vector<double>>(std::move(values));
    });
}

PyObject *gate_matrix(PyObject *self, void *) {
    // Copied under the registry lock, converted after it is released: making the array may run Python code.
    return with_self<GateObject>(self,
                                 [](Gate16 g) { return g.matrix([](const GateMatrix &m) { return GateMatrix(m); }); });
}

PyObject *gate_nqargs(PyObject *self, void *) {
    return with_self<GateObject>(self, [](Gate16 g) { return g.nqargs(); });
}

PyObject *gate_str(PyObject *self) {
    return with_self<GateObject>(self, [](Gate16 g) { return g.display(); });
}

PyMethodDef GATE_METHODS[] = {
    {"from_name", cfunc(gate_from_name), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_name(name)\n--\n\nLooks up a built-in gate by display name."},
    {"adjoint", cfunc(gate_adjoint), METH_NOARGS, "adjoint($self)\n--\n\nReturns the adjoint (inverse) gate."},
    {nullptr, nullptr, 0, nullptr}};

// Every setter is null, so all of these attributes are read-only.
PyGetSetDef GATE_GETSET[] = {
    {"name", gate_name, nullptr, "Gate name.", nullptr},
    {"params", gate_params, nullptr, "Symbolic parameter list.", nullptr},
    {"params_f", gate_params_f, nullptr, "Numeric parameters evaluated with support for `pi` expressions.", nullptr},
    {"matrix", gate_matrix, nullptr, "Dense unitary matrix.", nullptr},
    {"nqargs", gate_nqargs, nullptr, "Number of qubit arguments required by this gate.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot GATE_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void *>(gate_new)},
    {Py_tp_str, reinterpret_cast<void *>(gate_str)},
    {Py_tp_hash, reinterpret_cast<void *>(hash_slot<GateObject>)},              // stable content hash, -1 -> -2
    {Py_tp_richcompare, reinterpret_cast<void *>(richcompare_eq<GateObject>)},  // == and != only
    {Py_tp_call, reinterpret_cast<void *>(gate_call)},                          // binds operands
    {Py_tp_methods, GATE_METHODS},
    {Py_tp_getset, GATE_GETSET},
    {0, nullptr}};

const ClassDef GATE_CLASS = {
    "Gate(name, params, matrix)\n--\n\nParameterized quantum gate definition used by both search and Python APIs.",
    GATE_SLOTS};

}  // namespace

// type_once creates the type from GATE_CLASS a single time.
PyTypeObject *GateObject::type() { return type_once<GateObject>(GATE_CLASS); }

int add_gate_class(PyObject *module) { return add_class<GateObject>(module); }

}  // namespace tarnwick::py
