/*
 * Exposes the raw search result to Python as the class RawECCs, whose static methods run a search
 * or generation and whose instance methods query or transform one map. Each binding pairs a
 * signature built with `sig` with a lambda that takes the parsed arguments in the same order and
 * types. `function`, `method` and `construct` parse the fastcall arguments against that signature,
 * run the lambda and convert what it returns. Every search or generation result passes through
 * `search_result_to_py`, so all four return the same tuple shape.
 */
#include "search/raw_eccs_py.hpp"

#include "circ/gate_py.hpp"
#include "circ/instr_py.hpp"
#include "search/eccs_py.hpp"
#include "search/evaluator_py.hpp"
#include "search/raw_queries.hpp"
#include "search/simplify.hpp"

namespace tarnwick::py {

// The map is moved into the new object, never copied. Each PyRef holds one reference, and
// `PyTuple_Pack` takes its own references to both items. Releasing the tuple hands its reference
// to the caller, while `map` and `counters` drop theirs at scope exit, so the tuple becomes the
// only owner.
PyObject *search_result_to_py(std::pair<RawECCs, SearchCounters> result) {
    PyRef map = PyRef::steal(new_object<RawECCsObject>(std::move(result.first)));
    const auto &c = result.second;
    // Only the first three counters are exported, in order, as a Python list.
    PyRef counters = PyRef::steal(Conv<std::vector<uint64_t>>::to_py({c[0], c[1], c[2]}));
    return PyRef::steal(PyTuple_Pack(2, map.get(), counters.get())).release();
}

namespace {

using EvaluatorRef = Ref<EvaluatorObject>;

// The names given to each `Arg` and the order of the `Arg`s must match the parameters of the
// lambda bound to that signature. Reordering one without the other changes which Python argument
// reaches which parameter.
const auto NEW_SIG = sig("RawECCs.__new__", Arg<EvaluatorRef>("evaluator"));
const auto SEARCH_NAIVE_SIG = sig("RawECCs.search_naive", Arg<EvaluatorRef>("evaluator"),
                                  Arg<std::vector<Instr32>>("instrs"), Arg<size_t>("max_size"));
const auto SEARCH_SIG =
    sig("RawECCs.search", Arg<EvaluatorRef>("evaluator"), Arg<std::vector<Instr32>>("instrs"), Arg<size_t>("max_size"));
const auto GENERATE_SIG =
    sig("RawECCs.generate", Arg<EvaluatorRef>("evaluator"), Arg<std::vector<Gate16>>("gates"), Arg<size_t>("max_size"));
const auto GENERATE_NAIVE_SIG = sig("RawECCs.generate_naive", Arg<EvaluatorRef>("evaluator"),
                                    Arg<std::vector<Gate16>>("gates"), Arg<size_t>("max_size"));

// The new object holds a map created from the given evaluator. The evaluator is read through `*ev`
// only while the map is being built.
PyObject *raw_eccs_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return construct<RawECCsObject>(type, args, kwargs, NEW_SIG,
                                    [](const EvaluatorRef &ev) { return RawECCs::create(*ev); });
}

// The first parameter is unused because the method is registered with METH_STATIC, so no instance
// is passed in.
PyObject *raw_eccs_search_naive(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return function(SEARCH_NAIVE_SIG, args, nargs, kwnames,
                    [](const EvaluatorRef &ev, const std::vector<Instr32> &instrs, size_t max_size) {
                        return search_result_to_py(RawECCs::search_naive(*ev, instrs, max_size));
                    });
}

PyObject *raw_eccs_search(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return function(SEARCH_SIG, args, nargs, kwnames,
                    [](const EvaluatorRef &ev, const std::vector<Instr32> &instrs, size_t max_size) {
                        return search_result_to_py(RawECCs::search(*ev, instrs, max_size));
                    });
}

// The gate list is taken by value and moved into `generate`, so the converted Python list is
// handed over without a second copy.
PyObject *raw_eccs_generate(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return function(GENERATE_SIG, args, nargs, kwnames,
                    [](const EvaluatorRef &ev, std::vector<Gate16> gates, size_t max_size) {
                        return search_result_to_py(RawECCs::generate(*ev, std::move(gates), max_size));
                    });
}

PyObject *raw_eccs_generate_naive(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return function(GENERATE_NAIVE_SIG, args, nargs, kwnames,
                    [](const EvaluatorRef &ev, std::vector<Gate16> gates, size_t max_size) {
                        return search_result_to_py(RawECCs::generate_naive(*ev, std::move(gates), max_size));
                    });
}

// The method is registered as METH_NOARGS, so the second parameter is always unused.
PyObject *raw_eccs_simplify(PyObject *self, PyObject *) {
    // Handed to the new object as it is: a set can hold millions of classes, and a copy would double its peak.
    return with_self<RawECCsObject>(self, [](const RawECCs &m) { return new_object<ECCsObject>(simplify(m)); });
}

using RawECCsRef = Ref<RawECCsObject>;

const auto FIND_EQUIVALENTS_SIG =
    sig("RawECCs.find_equivalents", Arg<EvaluatorRef>("evaluator"), Arg<std::vector<Instr32>>("instrs"));
const auto COMPUTE_NEXT_KEY_SIG = sig("RawECCs.compute_next_key", Arg<EvaluatorRef>("evaluator"),
                                      Arg<uint64_t>("current_key"), Arg<Instr32>("instr"));
const auto SWITCH_EVALUATOR_SIG = sig("RawECCs.switch_evaluator", Arg<EvaluatorRef>("new_evaluator"));
const auto CHECK_IDENTITY_SUBSET_SIG =
    sig("RawECCs.check_identity_subset", Arg<RawECCsRef>("ecc1"), Arg<EvaluatorRef>("evaluator"));

// The map is borrowed from `self` as a const reference for the whole call. The candidate is
// matched only under keys from the given evaluator, so an evaluator other than the one that built
// the map finds nothing.
PyObject *raw_eccs_find_equivalents(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<RawECCsObject>(self, FIND_EQUIVALENTS_SIG, args, nargs, kwnames,
                                 [](const RawECCs &m, const EvaluatorRef &ev, const std::vector<Instr32> &instrs) {
                                     return find_equivalents(m, *ev, instrs);
                                 });
}

PyObject *raw_eccs_compute_next_key(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<RawECCsObject>(self, COMPUTE_NEXT_KEY_SIG, args, nargs, kwnames,
                                 [](const RawECCs &m, const EvaluatorRef &ev, uint64_t key, Instr32 instr) {
                                     return compute_next_key(m, *ev, key, instr);
                                 });
}

// The returned object is a different RawECCs from `self`. It shares the stored lists and their
// arena with `self`, so `self` can be released first without invalidating it.
PyObject *raw_eccs_switch_evaluator(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<RawECCsObject>(
        self, SWITCH_EVALUATOR_SIG, args, nargs, kwnames,
        [](const RawECCs &m, const EvaluatorRef &ev) { return new_object<RawECCsObject>(switch_evaluator(m, *ev)); });
}

// The lambda returns nothing. A member of `self` that is missing or inconsistent in `ecc1` stops
// the call inside `check_identity_subset`.
PyObject *raw_eccs_check_identity_subset(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<RawECCsObject>(
        self, CHECK_IDENTITY_SUBSET_SIG, args, nargs, kwnames,
        [](const RawECCs &m, const RawECCsRef &ecc1, const EvaluatorRef &ev) { check_identity_subset(m, *ecc1, *ev); });
}

// Static entries get no instance. Both flag sets use the vectorcall-style argument layout that the
// wrappers above take.
constexpr int STATIC = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
constexpr int METHOD = METH_FASTCALL | METH_KEYWORDS;

// Each docstring starts with the "name(args)\n--\n\n" header that CPython reads as the text
// signature. The all-null entry at the end terminates the table and must stay last.
PyMethodDef RAW_ECCS_METHODS[] = {
    {"search_naive", cfunc(raw_eccs_search_naive), STATIC,
     "search_naive(evaluator, instrs, max_size)\n--\n\nExhaustive baseline search without permutation-based "
     "multiplicity reduction."},
    {"search", cfunc(raw_eccs_search), STATIC,
     "search(evaluator, instrs, max_size)\n--\n\nOptimized search using permutation-equivalent placements per "
     "circuit."},
    {"generate", cfunc(raw_eccs_generate), STATIC,
     "generate(evaluator, gates, max_size)\n--\n\nGenerates ECCs from a gate set using the optimized search.\n\n"
     "Adjoint gates are added automatically if missing."},
    {"generate_naive", cfunc(raw_eccs_generate_naive), STATIC,
     "generate_naive(evaluator, gates, max_size)\n--\n\nGenerates ECCs from a gate set using the naive search."},
    {"simplify", cfunc(raw_eccs_simplify), METH_NOARGS,
     "simplify($self)\n--\n\nConverts raw buckets into sorted, normalized ECCs."},
    {"find_equivalents", cfunc(raw_eccs_find_equivalents), METHOD,
     "find_equivalents($self, evaluator, instrs)\n--\n\nPython wrapper returning equivalent circuits for a "
     "candidate program."},
    {"compute_next_key", cfunc(raw_eccs_compute_next_key), METHOD,
     "compute_next_key($self, evaluator, current_key, instr)\n--\n\nComputes the next reachable ECC hash after "
     "appending one instruction.\n\nReturns `None` when the resulting state was not discovered in this map."},
    {"switch_evaluator", cfunc(raw_eccs_switch_evaluator), METHOD,
     "switch_evaluator($self, new_evaluator)\n--\n\nRe-evaluates all stored circuits under a new evaluator.\n\n"
     "Useful for cross-checking evaluator-independence of discovered classes."},
    {"check_identity_subset", cfunc(raw_eccs_check_identity_subset), METHOD,
     "check_identity_subset($self, ecc1, evaluator)\n--\n\nChecks that every identity in `self` is representable "
     "in `ecc1`."},
    {nullptr, nullptr, 0, nullptr}};

// Type-stub text of the constructor: "Initializes the raw map with the empty circuit class.".
// No comparison, length, text or hash slots.
PyType_Slot RAW_ECCS_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void *>(raw_eccs_new)}, {Py_tp_methods, RAW_ECCS_METHODS}, {0, nullptr}};

// The class docstring uses the same signature header, so `RawECCs(evaluator)` shows up as the
// constructor's signature.
const ClassDef RAW_ECCS_CLASS = {
    "RawECCs(evaluator)\n--\n\nMutable ECC map keyed by evaluator hash.\n\nThis is the direct output of the search "
    "algorithm before final simplification.",
    RAW_ECCS_SLOTS};

}  // namespace

// The Python type is built from RAW_ECCS_CLASS through `type_once`. `new_object<RawECCsObject>`
// above relies on it to create instances.
PyTypeObject *RawECCsObject::type() { return type_once<RawECCsObject>(RAW_ECCS_CLASS); }

// The type is added to the module through `add_class`, and its int result is passed straight back
// to the caller.
int add_raw_eccs_class(PyObject *module) { return add_class<RawECCsObject>(module); }

}  // namespace tarnwick::py
