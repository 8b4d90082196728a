/*
 * Exposes Evaluator to Python as a type whose constructor takes a qubit count and builds a random
 * evaluator from a ChaCha12 generator made with from_os on each construction. The methods only
 * read the stored Evaluator: its qubit count, the result of evaluate on a list of Instr32, and the
 * key of the empty circuit. The type has equality but no hash slot, and add_evaluator_class
 * registers it on a module.
 */
#include "search/evaluator_py.hpp"

#include "circ/instr_py.hpp"
#include "state/state_vec_py.hpp"

namespace tarnwick::py {

namespace {

const auto NEW_SIG = sig("Evaluator.__new__", Arg<uint32_t>("nqubits"));
const auto EVALUATE_SIG = sig("Evaluator.evaluate", Arg<std::vector<Instr32>>("instrs"));

PyObject *evaluator_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    // construct parses nqubits by NEW_SIG and stores the Evaluator that the lambda returns in the
    // new object.
    return construct<EvaluatorObject>(type, args, kwargs, NEW_SIG, [](uint32_t n) {
        ChaCha12 rng = ChaCha12::from_os();
        return Evaluator::from_random(rng, n);
    });
}

PyObject *evaluator_nqubits(PyObject *self, PyObject *) {
    return with_self<EvaluatorObject>(self, [](const Evaluator &e) { return e.nqubits(); });
}

// instrs arrives as a vector of Instr32 as EVALUATE_SIG declares; evaluate runs on a const
// Evaluator, so the object is left unchanged.
PyObject *evaluator_evaluate(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<EvaluatorObject>(
        self, EVALUATE_SIG, args, nargs, kwnames,
        [](const Evaluator &e, const std::vector<Instr32> &instrs) { return e.evaluate(instrs); });
}

PyObject *evaluator_initial_key(PyObject *self, PyObject *) {
    return with_self<EvaluatorObject>(self, [](const Evaluator &e) { return e.initial_key(); });
}

PyMethodDef EVALUATOR_METHODS[] = {
    {"nqubits", cfunc(evaluator_nqubits), METH_NOARGS, "nqubits($self)\n--\n\nReturns evaluator qubit count."},
    {"evaluate", cfunc(evaluator_evaluate), METH_FASTCALL | METH_KEYWORDS,
     "evaluate($self, instrs)\n--\n\nPython wrapper for circuit evaluation."},
    {"initial_key", cfunc(evaluator_initial_key), METH_NOARGS,
     "initial_key($self)\n--\n\nHash key for the empty circuit under this evaluator."},
    {nullptr, nullptr, 0, nullptr}};

// Type-stub text of the constructor: "Creates a random evaluator for `nqubits`.".
PyType_Slot EVALUATOR_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void *>(evaluator_new)},
    {Py_tp_richcompare, reinterpret_cast<void *>(richcompare_eq<EvaluatorObject>)},  // == and !=; no hash
    {Py_tp_methods, EVALUATOR_METHODS},
    {0, nullptr}};

// The first line before "--" gives Python the constructor signature Evaluator(nqubits).
const ClassDef EVALUATOR_CLASS = {
    "Evaluator(nqubits)\n--\n\nRandomized evaluator used to hash circuits and recover permutation metadata.",
    EVALUATOR_SLOTS};

}  // namespace

PyTypeObject *EvaluatorObject::type() { return type_once<EvaluatorObject>(EVALUATOR_CLASS); }

int add_evaluator_class(PyObject *module) { return add_class<EvaluatorObject>(module); }

}  // namespace tarnwick::py
