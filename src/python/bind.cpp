/*
 * Implements the out-of-line half of the binding layer: it raises Python errors, turns caught C++
 * exceptions into Python ones, binds call arguments to parameters, and builds and registers heap
 * types. The `boundary` template catches every failure and hands it to
 * `set_error_from_current_exception`, which keeps an already-set error, or reports the failure and
 * raises `PanicException`. The argument binders call `bind_arguments` to fill one slot per
 * parameter. `convert_arg` then calls `prefix_type_error` when a conversion fails. `type_once`
 * calls `create_type`, and `add_class` calls `add_type`; the panic class is built once, in
 * `PANIC_TYPE`, on its first use.
 */
#include "python/bind.hpp"

#include <cstring>

#if PY_VERSION_HEX >= 0x030C0000
// From Python 3.12 the member type and flag constants come from Python.h under `Py_` names; older
// versions need structmember.h.
#define MEMBER_SSIZE Py_T_PYSSIZET
#define MEMBER_READONLY Py_READONLY
#else
#include <structmember.h>
#define MEMBER_SSIZE T_PYSSIZET
#define MEMBER_READONLY READONLY
#endif

#include <fmt/format.h>

#include "utils/interruptible_io.hpp"

namespace tarnwick::py {

void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw PyErrSet{};
}

void raise(PyObject *type, const std::string &message) { raise(type, message.c_str()); }

// Uses the type's qualified name where the API has it (3.11+). Otherwise it falls back to the part
// of `tp_name` after the last dot, so "numpy.ndarray" gives "ndarray".
std::string type_qualname(PyObject *obj) {
    PyTypeObject *tp = Py_TYPE(obj);
#if PY_VERSION_HEX >= 0x030B0000
    PyObject *name = PyType_GetQualName(tp);
    if (name != nullptr) {
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(name, &n);
        std::string out = s ? std::string(s, static_cast<size_t>(n)) : std::string();
        Py_DECREF(name);
        if (s != nullptr) return out;
    }
    // Reached only when the qualified-name lookup or its UTF-8 conversion failed; the error is
    // cleared so the fallback returns with nothing pending.
    PyErr_Clear();
#endif
    const char *full = tp->tp_name;
    const char *dot = std::strrchr(full, '.');
    return dot ? dot + 1 : full;
}

// For a float passed where a string is expected, with target "PyString", this gives "'float'
// object cannot be converted to 'PyString'".
void raise_cannot_convert(PyObject *obj, const char *target) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", type_qualname(obj), target));
}

// ---------------------------------------------------------------------------------------------------
// PanicException

namespace {

constexpr const char *PANIC_DOC =
    "The exception raised when native code called from Python fails.\n\n"
    "Like SystemExit, this exception derives from BaseException, so that it typically propagates all "
    "the way up the stack and ends the Python interpreter.";

// Filled once per process by `panic_exception_type`; a failed creation leaves it empty for a later
// retry.
OnceCell<PyObject *> PANIC_TYPE;

// The exception set now, normalised, with its traceback; null when none is set.
PyObject *take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    // Before 3.12 the fetched value may be unnormalised. Normalising it and attaching the
    // traceback makes the one returned object carry everything, as `PyErr_GetRaisedException`
    // does.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

void set_raised_exception(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    // `PyErr_Restore` steals all three: the type gets a new reference, `exc` hands over the
    // caller's reference, and `PyException_GetTraceback` returns a new one.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

void raise_panic(const std::string &message) {
    // A Python error left pending by the failing call is superseded by the failure itself; when the call's
    // interrupt hook set it (a failure report that a signal cut short), it stays as the failure's context.
    PyRef interrupt;
    if (call_interrupted() && PyErr_Occurred()) interrupt = PyRef::steal(take_raised_exception());
    PyErr_Clear();
    try {
        PyObject *type = panic_exception_type();
        PyObject *msg = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
        // When the message string cannot be built, the error from that failure is what the caller
        // sees.
        if (msg == nullptr) return;
        PyErr_SetObject(type, msg);
        Py_DECREF(msg);
        // Takes the just-raised failure back out, links the interrupt's exception as its context
        // (passing on its reference), and raises it again.
        if (interrupt) {
            PyObject *failure = take_raised_exception();
            PyException_SetContext(failure, interrupt.release());
            set_raised_exception(failure);
        }
    } catch (const PyErrSet &) {
        // the class could not be created; its error stays set
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, message.c_str());
    }
}

// Writes the failure report to standard error. The default argument records the location of the
// call site, not of this function.
void report_foreign(const char *what, std::source_location loc = std::source_location::current()) {
    write_fd(2, panic_report(what, loc), Polling::dropping);
}

}  // namespace

PyObject *panic_exception_type() {
    // Deriving from `BaseException` keeps `except Exception` handlers from swallowing internal
    // failures. The dotted name sets the class's module to "tarnwick".
    return PANIC_TYPE.get([] {
        PyObject *t = PyErr_NewExceptionWithDoc("tarnwick.PanicException", PANIC_DOC, PyExc_BaseException, nullptr);
        if (t == nullptr) throw PyErrSet{};
        return t;
    });
}

// `PyErr_CheckSignals` runs pending signal handlers and returns -1 when one raised, leaving that
// exception set.
bool signal_raised() { return PyErr_CheckSignals() != 0; }

void set_error_from_current_exception() noexcept {
    try {
        // Rethrowing the active exception lets the handlers below dispatch on its type; this must
        // run inside a catch block.
        throw;
    } catch (const PyErrSet &) {
        // The helper returns the error value after this, so an error must be set; `SystemError`
        // covers a throw that forgot to set one.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const Interrupted &) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const Panic &p) {
        raise_panic(p.message());
    } catch (const std::bad_alloc &) {
        // `bad_alloc` is caught before `std::exception`, which it derives from, so memory
        // exhaustion becomes `MemoryError` rather than a panic.
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        // Foreign exceptions carry no report of their own; write one so every failure has it.
        try {
            // Reporting or building the panic can itself throw; the inner catch still leaves some
            // exception set.
            report_foreign(e.what());
            raise_panic(e.what());
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "internal failure");
        }
    } catch (...) {
        try {
            report_foreign("unknown C++ exception");
            raise_panic("unknown C++ exception");
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "internal failure");
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Argument binding

namespace {

// A keyword name that is not a str never matches, so it ends in the "unexpected keyword argument"
// error.
bool name_is(PyObject *kwname, const char *name) {
    return PyUnicode_Check(kwname) && PyUnicode_CompareWithASCIIString(kwname, name) == 0;
}

// With ["a"] this gives 'a'; with ["a", "b"] it gives 'a' and 'b'; with ["a", "b", "c"] it gives
// 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char *> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += fmt::format("'{}'", names[i]);
    }
    return out;
}

[[noreturn]] void raise_keyword_error(const char *fname, const char *text, PyObject *kwname) {
    // `%U` formats the keyword-name object. If building the message fails, that error stays set
    // and `PyErrSet` is still thrown.
    PyObject *msg = PyUnicode_FromFormat("%s() %s '%U'", fname, text, kwname);
    if (msg != nullptr) {
        PyErr_SetObject(PyExc_TypeError, msg);
        Py_DECREF(msg);
    }
    throw PyErrSet{};
}

}  // namespace

void bind_arguments(const char *fname, const char *const *names, size_t n, size_t nrequired, PyObject *const *pos,
                    size_t npos, PyObject *const *kwnames, PyObject *const *kwvalues, size_t nkw, PyObject **out) {
    // For example, with n=3, nrequired=1 and npos=4 the message is "f() takes from 1 to 3
    // positional arguments but 4 were given".
    if (npos > n) {
        const char *verb = npos == 1 ? "was" : "were";
        if (nrequired == n) {
            raise(PyExc_TypeError,
                  fmt::format("{}() takes {} positional arguments but {} {} given", fname, n, npos, verb));
        }
        raise(PyExc_TypeError, fmt::format("{}() takes from {} to {} positional arguments but {} {} given", fname,
                                           nrequired, n, npos, verb));
    }
    // Positional arguments fill the first slots in order; every other slot stays null until a
    // keyword fills it.
    for (size_t i = 0; i < n; ++i) out[i] = i < npos ? pos[i] : nullptr;
    for (size_t k = 0; k < nkw; ++k) {
        size_t i = 0;
        while (i < n && !name_is(kwnames[k], names[i])) ++i;
        if (i == n) raise_keyword_error(fname, "got an unexpected keyword argument", kwnames[k]);
        // Catches a keyword naming a parameter already given positionally or by an earlier
        // keyword.
        if (out[i] != nullptr) raise_keyword_error(fname, "got multiple values for argument", kwnames[k]);
        out[i] = kwvalues[k];
    }
    std::vector<const char *> missing;
    // Only the first `nrequired` slots are checked: `sig` asserts that required parameters come
    // before optional ones.
    for (size_t i = 0; i < nrequired; ++i) {
        if (out[i] == nullptr) missing.push_back(names[i]);
    }
    if (!missing.empty()) {
        // Missing a and b gives "f() missing 2 required positional arguments: 'a' and 'b'".
        raise(PyExc_TypeError, fmt::format("{}() missing {} required positional {}: {}", fname, missing.size(),
                                           missing.size() == 1 ? "argument" : "arguments", quoted_list(missing)));
    }
}

void prefix_type_error(const char *name) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exc = PyErr_GetRaisedException();
    if (exc == nullptr) return;
    // The check is on the exact type, so subclasses of `TypeError` and other exceptions pass
    // through unchanged.
    if (Py_TYPE(exc) != reinterpret_cast<PyTypeObject *>(PyExc_TypeError)) {
        PyErr_SetRaisedException(exc);
        return;
    }
#else
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    if (type == nullptr) return;
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, exc, tb);
        return;
    }
    PyErr_NormalizeException(&type, &exc, &tb);
    if (tb != nullptr) PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
#endif
    // For name "x" and old text "bad", the new message is "argument 'x': bad".
    PyObject *text = PyObject_Str(exc);
    PyObject *msg = text ? PyUnicode_FromFormat("argument '%s': %U", name, text) : nullptr;
    Py_XDECREF(text);
    PyObject *replacement = msg ? PyObject_CallOneArg(PyExc_TypeError, msg) : nullptr;
    Py_XDECREF(msg);
    // When any step of building the replacement failed, that failure's error is already set and
    // replaces the original.
    if (replacement == nullptr) {
        Py_DECREF(exc);
        return;  // the failure to build the message is the error now
    }
    // The old exception needs two references, because `SetCause` and `SetContext` each steal one.
    Py_INCREF(exc);
    PyException_SetCause(replacement, exc);    // steals one reference
    PyException_SetContext(replacement, exc);  // steals the other
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(replacement);
#else
    PyErr_Restore(Py_NewRef(PyExc_TypeError), replacement, nullptr);
#endif
}

// ---------------------------------------------------------------------------------------------------
// Types

namespace {

// Scans up to the {0, nullptr} terminator.
bool has_slot(const PyType_Slot *slots, int id) {
    for (const PyType_Slot *s = slots; s->slot != 0; ++s) {
        if (s->slot == id) return true;
    }
    return false;
}

// Answers integer indexing through the class's own `mp_subscript`, passing the index as a Python
// int. `create_type` installs it only when `mp_subscript` is present.
PyObject *sq_item_via_subscript(PyObject *self, Py_ssize_t i) {
    PyObject *idx = PyLong_FromSsize_t(i);
    if (idx == nullptr) return nullptr;
    PyObject *r = Py_TYPE(self)->tp_as_mapping->mp_subscript(self, idx);
    Py_DECREF(idx);
    return r;
}

int sq_ass_item_via_subscript(PyObject *self, Py_ssize_t i, PyObject *value) {
    PyObject *idx = PyLong_FromSsize_t(i);
    if (idx == nullptr) return -1;
    int r = Py_TYPE(self)->tp_as_mapping->mp_ass_subscript(self, idx, value);
    Py_DECREF(idx);
    return r;
}

// The dict field sits at `tp_dictoffset`, which `create_type` sets from the object struct's offset
// of `dict`.
PyObject **dict_slot(PyObject *self) {
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + Py_TYPE(self)->tp_dictoffset);
}

int traverse_dict(PyObject *self, visitproc visit, void *arg) {
    // Instances of a heap type hold a reference to their type, so the collector is told about it
    // along with the dict.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(*dict_slot(self));
    return 0;
}

int clear_dict(PyObject *self) {
    Py_CLEAR(*dict_slot(self));
    return 0;
}

}  // namespace

PyTypeObject *create_type(const char *name, const ClassDef &def, int basicsize, Py_ssize_t dict_offset,
                          destructor dealloc_fn) {
    // The PyType_Spec and its strings must outlive the type: the interpreter keeps pointers into them.
    auto *full_name = new std::string(fmt::format("builtins.{}", name));
    auto *slots = new std::vector<PyType_Slot>();
    // Copies the class's slots without their terminator, so that extra slots can be appended
    // before a new terminator.
    for (const PyType_Slot *s = def.slots; s->slot != 0; ++s) slots->push_back(*s);
    slots->push_back({Py_tp_doc, const_cast<char *>(def.doc)});
    slots->push_back({Py_tp_dealloc, reinterpret_cast<void *>(dealloc_fn)});
    if (has_slot(def.slots, Py_mp_subscript)) {
        slots->push_back({Py_sq_item, reinterpret_cast<void *>(sq_item_via_subscript)});
    }
    if (has_slot(def.slots, Py_mp_ass_subscript)) {
        slots->push_back({Py_sq_ass_item, reinterpret_cast<void *>(sq_ass_item_via_subscript)});
    }
    for (const PyType_Slot *s = def.slots; s->slot != 0; ++s) {
        // The same length function also serves the sequence protocol.
        if (s->slot == Py_mp_length) slots->push_back({Py_sq_length, s->pfunc});
    }
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    // Without `Py_tp_new`, calling the class from Python fails.
    if (!has_slot(def.slots, Py_tp_new)) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    if (dict_offset != 0) {
        // A read-only `__dictoffset__` member is how `PyType_FromSpec` learns where the instance
        // dict lives.
        auto *members = new PyMemberDef[2]{{"__dictoffset__", MEMBER_SSIZE, dict_offset, MEMBER_READONLY, nullptr}, {}};
        slots->push_back({Py_tp_members, members});
        // `__dict__` joins the class's own getters and setters.
        auto *getset = new std::vector<PyGetSetDef>();
        // All of the class's getset entries are merged into one table with `__dict__`, and the old
        // slots are dropped, so the type gets a single `Py_tp_getset`.
        for (PyType_Slot &s : *slots) {
            if (s.slot != Py_tp_getset) continue;
            for (auto *g = static_cast<PyGetSetDef *>(s.pfunc); g->name != nullptr; ++g) getset->push_back(*g);
        }
        std::erase_if(*slots, [](const PyType_Slot &s) { return s.slot == Py_tp_getset; });
        getset->push_back({"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr});
        getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        slots->push_back({Py_tp_getset, getset->data()});
        slots->push_back({Py_tp_traverse, reinterpret_cast<void *>(traverse_dict)});
        slots->push_back({Py_tp_clear, reinterpret_cast<void *>(clear_dict)});
        // An instance dict can form reference cycles, so these types take part in garbage
        // collection through the traverse and clear slots above.
        flags |= Py_TPFLAGS_HAVE_GC;
    }
    slots->push_back({0, nullptr});
    // The flags never include `Py_TPFLAGS_BASETYPE`, so the class cannot be subclassed;
    // `is_instance` relies on that when it compares exact types.
    auto *spec = new PyType_Spec{full_name->c_str(), basicsize, 0, flags, slots->data()};
    PyObject *type = PyType_FromSpec(spec);
    if (type == nullptr) throw PyErrSet{};
    return reinterpret_cast<PyTypeObject *>(type);
}

void add_type(PyObject *module, PyTypeObject *type, const char *name) {
    PyRef all;
    // An `__all__` missing from the module starts as an empty list; names are appended in
    // registration order.
    if (PyObject_HasAttrString(module, "__all__")) {
        all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    } else {
        all = PyRef::steal(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyErrSet{};
    }
    PyRef pyname = PyRef::steal(PyUnicode_FromString(name));
    // An existing `__all__` that is not a list is refused rather than replaced.
    if (!PyList_Check(all.get())) raise(PyExc_TypeError, "__all__ must be a list");
    if (PyList_Append(all.get(), pyname.get()) < 0) throw PyErrSet{};
    // The module attribute takes its own reference; the caller keeps its reference to the type.
    if (PyObject_SetAttr(module, pyname.get(), reinterpret_cast<PyObject *>(type)) < 0) throw PyErrSet{};
}

}  // namespace tarnwick::py
