/*
 * Exposes IdentityProver to Python as a class whose methods are plain C functions in CPython's
 * fastcall form. Each wrapper pairs a signature built by sig with a lambda. function serves the
 * static entries, and method<IdentityProverObject> serves the bound ones. Access::Exclusive marks
 * the two that change the prover. Results that come back from C++ as structs are unpacked into
 * pairs before returning, and both file calls run inside file_op.
 */
#include "identity/eccprove/prover_py.hpp"

#include <string>
#include <utility>

#include "identity/eccprove/build.hpp"
#include "identity/eccprove/proof_py.hpp"
#include "identity/eccprove/prover_file.hpp"
#include "identity/idcircuit_py.hpp"
#include "python/file_error.hpp"
#include "search/eccs_py.hpp"

namespace tarnwick::py {

namespace {

// Every entry that takes arguments uses fastcall with keyword names, which matches the (self,
// args, nargs, kwnames) parameters of these wrappers.
constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

// Each signature gives the qualified Python name and, in order, the argument names and types that
// the binder reads from positional or keyword arguments.
const auto BUILD_SIG = sig("IdentityProver.build_from_eccs", Arg<ECCs>("eccs"));
const auto APPLY_SIG =
    sig("IdentityProver.par_apply_rules", Arg<IdentityCirc>("identity"), Arg<uint64_t>("additional_size"));
const auto ADD_SIG = sig("IdentityProver.add_identity", Arg<IdentityCirc>("identity"), Arg<uint64_t>("additional_size"),
                         Arg<uint64_t>("count_limit"));
const auto ADD_SEARCH_SIG = sig("IdentityProver.add_identity_search", Arg<IdentityCirc>("identity"),
                                Arg<uint64_t>("additional_size"), Arg<uint64_t>("count_limit"));
const auto PROVE_SIG = sig("IdentityProver.prove_identity", Arg<IdentityCirc>("identity"),
                           Arg<uint64_t>("additional_size"), Arg<uint64_t>("count_limit"));
const auto PROVE_VISITED_SIG = sig("IdentityProver.prove_identity_with_visited", Arg<IdentityCirc>("identity"),
                                   Arg<uint64_t>("additional_size"), Arg<uint64_t>("count_limit"));
const auto EXPORT_SIG = sig("IdentityProver.export_proof", Arg<IdentityCirc>("identity"),
                            Arg<uint64_t>("additional_size"), Arg<uint64_t>("count_limit"));
const auto FROM_POSTCARD_SIG = sig("IdentityProver.from_postcard", Arg<std::string>("filepath"));
const auto DUMP_POSTCARD_SIG = sig("IdentityProver.dump_postcard", Arg<std::string>("filepath"));

PyObject *prover_build_from_eccs(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // No self is read, because build_from_eccs is registered with METH_STATIC.
    return function(BUILD_SIG, args, nargs, kwnames, [](ECCs &&eccs) { return build_prover(std::move(eccs)); });
}

PyObject *prover_par_apply_rules(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // This query has no Access argument, so the lambda sees the prover as const.
    return method<IdentityProverObject>(
        self, APPLY_SIG, args, nargs, kwnames,
        [](const IdentityProver &p, const IdentityCirc &id, uint64_t size) { return p.par_apply_rules(id, size); });
}

PyObject *prover_add_identity(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // Access::Exclusive is needed here because the lambda takes the prover non-const and
    // add_identity changes it.
    return method<IdentityProverObject, Access::Exclusive>(
        self, ADD_SIG, args, nargs, kwnames, [](IdentityProver &p, IdentityCirc &&id, uint64_t size, uint64_t limit) {
            return p.add_identity(std::move(id), size, limit);
        });
}

PyObject *prover_add_identity_search(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<IdentityProverObject, Access::Exclusive>(
        self, ADD_SEARCH_SIG, args, nargs, kwnames,
        [](IdentityProver &p, IdentityCirc &&id, uint64_t size, uint64_t limit) {
            // Only visited and assumed are kept from the result, handed back as a pair in that
            // order.
            AddSearchResult r = p.add_identity_search(std::move(id), size, limit);
            return std::pair<IdentitySet, bool>(std::move(r.visited), r.assumed);
        });
}

PyObject *prover_prove_identity(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return method<IdentityProverObject>(self, PROVE_SIG, args, nargs, kwnames,
                                        [](const IdentityProver &p, const IdentityCirc &id, uint64_t size,
                                           uint64_t limit) { return p.prove_identity(id, size, limit); });
}

PyObject *prover_prove_identity_with_visited(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                             PyObject *kwnames) {
    return method<IdentityProverObject>(
        self, PROVE_VISITED_SIG, args, nargs, kwnames,
        [](const IdentityProver &p, const IdentityCirc &id, uint64_t size, uint64_t limit) {
            // The pair puts unproved first, which is empty when the identity was derived, then
            // visited, matching the order in the docstring.
            ProveResult r = p.prove_identity_with_visited(id, size, limit);
            return std::pair<std::optional<IdentityCirc>, IdentitySet>(std::move(r.unproved), std::move(r.visited));
        });
}

PyObject *prover_export_proof(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // export_proof is a free function that takes the prover, and it reads it through the same
    // shared access as the other queries.
    return method<IdentityProverObject>(self, EXPORT_SIG, args, nargs, kwnames,
                                        [](const IdentityProver &p, const IdentityCirc &id, uint64_t size,
                                           uint64_t limit) { return export_proof(p, id, size, limit); });
}

PyObject *prover_get_assumed(PyObject *self, PyObject *) {
    // with_self serves the getter that takes no arguments, and the prover is read-only here.
    return with_self<IdentityProverObject>(self, [](const IdentityProver &p) { return p.get_assumed(); });
}

PyObject *prover_from_postcard(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // The path is the only argument, and the loaded prover is returned by value; file errors pass
    // through file_op.
    return function(FROM_POSTCARD_SIG, args, nargs, kwnames,
                    [](const std::string &path) { return file_op([&] { return load_prover(path); }); });
}

PyObject *prover_dump_postcard(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // Dumping only reads the prover, so it takes shared rather than exclusive access, and the
    // lambda returns nothing.
    return method<IdentityProverObject>(
        self, DUMP_POSTCARD_SIG, args, nargs, kwnames,
        [](const IdentityProver &p, const std::string &path) { file_op([&] { dump_prover(path, p); }); });
}

// Each docstring starts with a text signature and a -- line, the layout CPython uses to give
// inspect a signature, and $self marks the bound parameter. The all-null entry ends the table.
PyMethodDef PROVER_METHODS[] = {
    {"build_from_eccs", cfunc(prover_build_from_eccs), FASTCALL | METH_STATIC,
     "build_from_eccs(eccs)\n--\n\nPython entrypoint: builds a prover from generated ECCs."},
    {"par_apply_rules", cfunc(prover_par_apply_rules), FASTCALL,
     "par_apply_rules($self, identity, additional_size)\n--\n\nApplies one round of parallel rule rewriting "
     "bounded by `additional_size`."},
    {"add_identity", cfunc(prover_add_identity), FASTCALL,
     "add_identity($self, identity, additional_size, count_limit)\n--\n\nInserts one identity into the prover, "
     "deriving it when possible.\n\nReturns `true` when this identity must be kept as an assumption."},
    {"add_identity_search", cfunc(prover_add_identity_search), FASTCALL,
     "add_identity_search($self, identity, additional_size, count_limit)\n--\n\nSearches for a derivation of "
     "`identity` without marking the visited identities proved.\n\nReturns the visited identities and `true` "
     "when an identity had to be kept as an assumption."},
    {"prove_identity", cfunc(prover_prove_identity), FASTCALL,
     "prove_identity($self, identity, additional_size, count_limit)\n--\n\nChecks whether `identity` is "
     "derivable without changing the prover.\n\nReturns `None` when it is, else the identity on which the "
     "search gave up."},
    {"prove_identity_with_visited", cfunc(prover_prove_identity_with_visited), FASTCALL,
     "prove_identity_with_visited($self, identity, additional_size, count_limit)\n--\n\nLike "
     "`prove_identity`, also returning the identities the search visited.\n\nReturns `None` or the identity "
     "on which the search gave up, and the visited identities."},
    {"export_proof", cfunc(prover_export_proof), FASTCALL,
     "export_proof($self, identity, additional_size, count_limit)\n--\n\nExports a proof DAG when `identity` is "
     "derivable under the given limits."},
    {"get_assumed", cfunc(prover_get_assumed), METH_NOARGS,
     "get_assumed($self)\n--\n\nReturns current assumptions as a cloned list (Python helper)."},
    {"from_postcard", cfunc(prover_from_postcard), FASTCALL | METH_STATIC,
     "from_postcard(filepath)\n--\n\nLoads a prover from postcard serialization."},
    {"dump_postcard", cfunc(prover_dump_postcard), FASTCALL,
     "dump_postcard($self, filepath)\n--\n\nStores a prover as postcard serialization."},
    {nullptr, nullptr, 0, nullptr}};

// Only the method table is set, and the zero slot ends the list.
PyType_Slot PROVER_SLOTS[] = {{Py_tp_methods, PROVER_METHODS}, {0, nullptr}};

// Holds the class docstring together with the slots that type_once builds the type from.
const ClassDef PROVER_CLASS = {
    "Rule-based prover for circuit identities.\n\nThe prover is built from ECCs, extracts assumed rules, and can "
    "then:\n- check whether a target identity is derivable,\n- produce visited states for diagnostics,\n- export "
    "explicit proof traces.",
    PROVER_SLOTS};

}  // namespace

PyTypeObject *IdentityProverObject::type() { return type_once<IdentityProverObject>(PROVER_CLASS); }

int add_identity_prover_class(PyObject *module) { return add_class<IdentityProverObject>(module); }

}  // namespace tarnwick::py
