#pragma once
// The binding layer: everything a Python class needs between the interpreter and the core, on the raw
// CPython C API. A class file (`src/**/x_py.cpp`, worked example: src/circ/gate_py.cpp) holds only:
//
//   1. the object struct, in a small header `x_py.hpp` when other class files take or return it:
//          struct StateVecObject {
//              PyObject ob_base;            // PyObject_HEAD, first
//              StateVec value;              // owned, dropped with the object
//              BorrowWord borrow;           // only for classes whose value can change
//              // PyObject *dict;           // only for a class whose instances take new attributes
//              static constexpr const char *NAME = "StateVec";
//              static PyTypeObject *type(); // defined as `return py::type_once<StateVecObject>(CLASS);`
//          };
//          template <> struct ClassOf<StateVec> { using type = StateVecObject; };  // value <-> class
//   2. one `Sig` per member with parameters:  py::sig("Gate.from_name", py::Arg<std::string>("name"));
//      `Arg<T>("x")` is required, `Arg<T>("x", value)` optional with that default (optional ones last).
//   3. member functions of a few lines, each a call of one helper below:
//          construct<Obj>(type, args, kwargs, SIG, fn)       tp_new: fn(args...) -> value
//          function(SIG, args, nargs, kwnames, fn)           static method (METH_FASTCALL|METH_KEYWORDS|METH_STATIC)
//          method<Obj, Access>(self, SIG, args, nargs, kwnames, fn)   fn(value, args...) -> result
//          with_self<Obj, Access>(self, fn)                  getters, METH_NOARGS methods, __str__, __repr__
//          set_property<Obj, T>(self, value, "name", fn)     setters: fn(value&, T&&)
//          hash_slot<Obj>, richcompare_eq<Obj>, richcompare_ordered<Obj>, richcompare<Obj>(..., cmp)
//          sequence slots: define Py_mp_subscript etc.; the type answers sq_item with the same function
//          binary_slot<A, B>(a, b, fn)                       __add__, __imul__: NotImplemented unless a is an
//                                                            A and b a B, then fn(A *, B *)
//      Each runs the steps of a call in order: bind the arguments (exact TypeError texts), borrow self
//      (shared or exclusive), convert the arguments (TypeError prefixed "argument '{}': "), run the core
//      function, convert its result to a new Python object. Every failure becomes a Python exception at
//      the helper's one catch-all boundary: `tarnwick::Panic` -> PanicException, PyErrSet and
//      `tarnwick::Interrupted` -> the error already set, std::bad_alloc -> MemoryError, any other C++
//      exception -> PanicException. Inside the boundary, `check_interrupt()` runs pending signal handlers.
//      Inside a member, `raise(PyExc_IndexError, "...")` raises an ordinary Python exception and
//      `tarnwick::panic("...")` an internal failure; `Ref<Obj>::hard` / `RefMut<Obj>::hard` borrow with
//      a hard check (a conflict is an internal failure).
//   4. the slot table, the PyMethodDef and PyGetSetDef tables (docstrings with their text signatures),
//      a `ClassDef`, and `int add_x_class(PyObject *m) { return py::add_class<XObject>(m); }`, listed
//      in src/lib.cpp in registration order.
//
// Conversions live in `Conv<T>` (from_py for arguments, to_py for results); add a specialisation for
// a new kind of value. The kinds of the conversion table:
//      std::string                 str ("'{}' object cannot be converted to 'PyString'")
//      uint8_t, uint16_t, uint32_t int via PyLong_AsLong, then "out of range integral type conversion
//                                  attempted" (OverflowError) outside the type's range
//      uint64_t (= size_t)         int via PyNumber_Index + PyLong_AsUnsignedLongLong
//      int64_t (= Py_ssize_t)      int via PyLong_AsLong ("signed size"); int32_t range-checked as above
//      double, std::complex<double>  PyFloat_AsDouble, PyComplex_AsCComplex
//      std::vector<T>              any sequence but str ("Can't extract `str` to `Vec`", "... 'Sequence'")
//      std::tuple<...>, std::pair  a tuple of that length ("... 'PyTuple'", ValueError on the length)
//      std::optional<T>            None or a T
//      a value with ClassOf        an object of that class ("... to 'Gate'"), copied out under a shared
//                                  borrow; `Ref<Obj>` / `RefMut<Obj>` keep it borrowed for the call
//      Eigen::MatrixXcd            complex128 2-D array (python/numpy.hpp)
// Results: the same types back (a ClassOf value becomes a new object owning a copy), plus bool,
// `Bytes` -> bytes, std::set / std::unordered_set -> set, void -> None, PyObject * passed through.

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <algorithm>
#include <array>
#include <complex>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "python/plain.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"
#include "utils/stable_hash.hpp"

namespace tarnwick::py {

// ---------------------------------------------------------------------------------------------------
// Errors

/// Thrown after a Python exception has been set; the boundary returns the error value.
struct PyErrSet {};

/// Sets `type` with `message` and throws PyErrSet.
[[noreturn]] void raise(PyObject *type, const char *message);
[[noreturn]] void raise(PyObject *type, const std::string &message);
/// Throws PyErrSet when a Python exception is set (after a C API call that may have failed).
inline void throw_if_error() {
    if (PyErr_Occurred()) throw PyErrSet{};
}
/// TypeError "'{}' object cannot be converted to '{}'" with the qualified type name of `obj`.
[[noreturn]] void raise_cannot_convert(PyObject *obj, const char *target);
/// The qualified name of the type of `obj` ("int", "ndarray").
std::string type_qualname(PyObject *obj);

/// The class PanicException, created at its first use (BaseException subclass).
PyObject *panic_exception_type();
/// Turns the exception being handled into a Python exception; call only inside a catch block.
void set_error_from_current_exception() noexcept;

/// The interrupt hook of calls from Python: true when a signal handler raised (the error is set).
bool signal_raised();

/// The one catch-all boundary of an entry point: runs `f`, returns `on_error` when it fails. Long
/// calls inside may be interrupted by a signal handler that raises; so may the report of a failure.
template <class R, class F>
R boundary(R on_error, F &&f) noexcept {
    // The failure is turned into a Python error inside the scope: its report still answers an interrupt, and an
    // interrupted call is known as such.
    InterruptScope interruptible(signal_raised);
    try {
        return f();
    } catch (...) {
        set_error_from_current_exception();
        return on_error;
    }
}

// ---------------------------------------------------------------------------------------------------
// Owned references and one-time initialisation

/// An owned (strong) reference.
class PyRef {
public:
    PyRef() = default;
    /// Takes ownership of a new reference; throws PyErrSet when it is null (the call failed).
    static PyRef steal(PyObject *o) {
        if (o == nullptr) throw PyErrSet{};
        return PyRef(o);
    }
    static PyRef borrow(PyObject *o) {
        Py_XINCREF(o);
        return PyRef(o);
    }
    PyRef(PyRef &&o) noexcept : o_(std::exchange(o.o_, nullptr)) {}
    PyRef &operator=(PyRef &&o) noexcept {
        std::swap(o_, o.o_);
        return *this;
    }
    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    ~PyRef() { Py_XDECREF(o_); }

    PyObject *get() const { return o_; }
    PyObject *release() { return std::exchange(o_, nullptr); }
    explicit operator bool() const { return o_ != nullptr; }

private:
    explicit PyRef(PyObject *o) : o_(o) {}
    PyObject *o_ = nullptr;
};

/// A value built once per process by the first thread that needs it. A thread that finds it under
/// construction by another thread waits with the interpreter released. A failed build (it throws)
/// leaves the cell empty, so the next use tries again.
template <class T>
class OnceCell {
public:
    template <class F>
    T get(F &&build) {
        if (state_.load(std::memory_order_acquire) == DONE) return value_;
        for (;;) {
            int s = EMPTY;
            if (state_.compare_exchange_strong(s, RUNNING, std::memory_order_acquire)) {
                owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
                try {
                    value_ = build();
                } catch (...) {
                    finish(EMPTY);
                    throw;
                }
                finish(DONE);
                return value_;
            }
            if (s == DONE) return value_;
            if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
                panic("one-time initialisation re-entered from its own thread");
            }
            wait_detached();
        }
    }

private:
    enum : int { EMPTY, RUNNING, DONE };
    void finish(int s) {
        {
            std::lock_guard lock(mu_);
            owner_.store(std::thread::id{}, std::memory_order_relaxed);
            state_.store(s, std::memory_order_release);
        }
        cv_.notify_all();
    }
    void wait_detached() {
        Py_BEGIN_ALLOW_THREADS;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return state_.load(std::memory_order_acquire) != RUNNING; });
        }
        Py_END_ALLOW_THREADS;
    }

    std::atomic<int> state_{EMPTY};
    std::atomic<std::thread::id> owner_{};
    T value_{};
    std::mutex mu_;
    std::condition_variable cv_;
};

// ---------------------------------------------------------------------------------------------------
// Classes and their objects

/// Maps a value type to the object struct of its Python class (specialised next to each class).
template <class T>
struct ClassOf {};
template <class T>
concept SystemValue = requires {
    typename ClassOf<T>::type;
};

template <class Obj>
concept HasBorrow = requires(Obj o) {
    { o.borrow } -> std::same_as<BorrowWord &>;
};
template <class Obj>
concept HasDict = requires(Obj o) {
    { o.dict } -> std::same_as<PyObject *&>;
};
template <class Obj>
using ValueOf = decltype(Obj::value);

template <class Obj>
Obj *as_obj(PyObject *o) {
    return reinterpret_cast<Obj *>(o);
}
template <class Obj>
bool is_instance(PyObject *o) {
    // Classes cannot be subclassed, so the exact type is the only one.
    return Py_TYPE(o) == Obj::type();
}

/// A new object of class Obj owning `value`.
template <class Obj>
PyObject *new_object(ValueOf<Obj> value) {
    PyTypeObject *tp = Obj::type();
    PyObject *o = tp->tp_alloc(tp, 0);
    if (o == nullptr) throw PyErrSet{};
    try {
        new (&as_obj<Obj>(o)->value) ValueOf<Obj>(std::move(value));
    } catch (...) {
        tp->tp_free(o);  // no value to drop yet
        Py_DECREF(tp);
        throw;
    }
    if constexpr (HasBorrow<Obj>) new (&as_obj<Obj>(o)->borrow) BorrowWord();
    return o;
}

template <class Obj>
void dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    if constexpr (HasDict<Obj>) {
        PyObject_GC_UnTrack(self);
        Py_CLEAR(as_obj<Obj>(self)->dict);
    }
    using V = ValueOf<Obj>;
    as_obj<Obj>(self)->value.~V();
    tp->tp_free(self);
    Py_DECREF(tp);
}

enum class Access { Shared, Exclusive };

/// Shared borrow of an object for the length of a call (plain access for classes without borrow word).
template <class Obj>
class Ref {
public:
    explicit Ref(Obj *o) {
        if constexpr (HasBorrow<Obj>) {
            if (!o->borrow.try_shared()) raise(PyExc_RuntimeError, "Already mutably borrowed");
        }
        obj_ = o;
    }
    /// Borrow with a hard check: a conflict is an internal failure.
    static Ref hard(Obj *o) {
        if constexpr (HasBorrow<Obj>) {
            if (!o->borrow.try_shared()) panic("Already mutably borrowed");
        }
        return Ref(o, 0);
    }
    /// Borrow, or nothing on a conflict.
    static std::optional<Ref> try_borrow(Obj *o) {
        if constexpr (HasBorrow<Obj>) {
            if (!o->borrow.try_shared()) return std::nullopt;
        }
        return Ref(o, 0);
    }
    Ref(Ref &&o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() {
        if constexpr (HasBorrow<Obj>) {
            if (obj_ != nullptr) obj_->borrow.release_shared();
        }
    }
    const ValueOf<Obj> &operator*() const { return obj_->value; }
    const ValueOf<Obj> *operator->() const { return &obj_->value; }
    PyObject *object() const { return reinterpret_cast<PyObject *>(obj_); }

private:
    Ref(Obj *o, int) : obj_(o) {}
    Obj *obj_ = nullptr;
};

/// Exclusive borrow of an object for the length of a call.
template <class Obj>
class RefMut {
    static_assert(HasBorrow<Obj>, "immutable classes are never borrowed exclusively");

public:
    explicit RefMut(Obj *o) {
        if (!o->borrow.try_exclusive()) raise(PyExc_RuntimeError, "Already borrowed");
        obj_ = o;
    }
    /// Borrow with a hard check: a conflict is an internal failure.
    static RefMut hard(Obj *o) {
        if (!o->borrow.try_exclusive()) panic("Already borrowed");
        return RefMut(o, 0);
    }
    RefMut(RefMut &&o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
    RefMut(const RefMut &) = delete;
    RefMut &operator=(const RefMut &) = delete;
    ~RefMut() {
        if (obj_ != nullptr) obj_->borrow.release_exclusive();
    }
    ValueOf<Obj> &operator*() const { return obj_->value; }
    ValueOf<Obj> *operator->() const { return &obj_->value; }
    PyObject *object() const { return reinterpret_cast<PyObject *>(obj_); }

private:
    RefMut(Obj *o, int) : obj_(o) {}
    Obj *obj_ = nullptr;
};

template <class Obj, Access A>
using Borrow = std::conditional_t<A == Access::Shared, Ref<Obj>, RefMut<Obj>>;

// ---------------------------------------------------------------------------------------------------
// Conversions: Conv<T>::from_py(PyObject *) -> T (throws PyErrSet), Conv<T>::to_py(const T &) -> new
// reference (throws PyErrSet). Error texts are the system's own.

template <class T>
struct Conv;

template <class T>
PyObject *to_py(const T &v) {
    return Conv<T>::to_py(v);
}

/// `bytes` result.
struct Bytes {
    std::vector<uint8_t> data;
};

template <>
struct Conv<bool> {
    static PyObject *to_py(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
};

namespace detail {
template <class T>
T small_unsigned_from_py(PyObject *o) {
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    if (v < 0 || static_cast<unsigned long>(v) > std::numeric_limits<T>::max()) {
        raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    return static_cast<T>(v);
}
}  // namespace detail

template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)struct Conv<T> {
    static T from_py(PyObject *o) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) <= 4) {
            return detail::small_unsigned_from_py<T>(o);
        } else if constexpr (std::is_unsigned_v<T>) {
            static_assert(sizeof(T) == sizeof(unsigned long long));
            unsigned long long v;
            if (PyLong_Check(o)) {
                v = PyLong_AsUnsignedLongLong(o);
            } else {
                PyRef idx = PyRef::steal(PyNumber_Index(o));
                v = PyLong_AsUnsignedLongLong(idx.get());
            }
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
            return static_cast<T>(v);
        } else {
            static_assert(sizeof(long) == 8, "signed sizes are read as long");
            long v = PyLong_AsLong(o);
            if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
            if constexpr (sizeof(T) < sizeof(long)) {
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
                    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
                }
            }
            return static_cast<T>(v);
        }
    }
    static PyObject *to_py(T v) {
        if constexpr (std::is_unsigned_v<T>) {
            return PyRef::steal(PyLong_FromUnsignedLongLong(v)).release();
        } else {
            return PyRef::steal(PyLong_FromLongLong(v)).release();
        }
    }
};

template <>
struct Conv<double> {
    static double from_py(PyObject *o) {
        double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
        return v;
    }
    static PyObject *to_py(double v) { return PyRef::steal(PyFloat_FromDouble(v)).release(); }
};

template <>
struct Conv<std::complex<double>> {
    static std::complex<double> from_py(PyObject *o) {
        Py_complex c = PyComplex_AsCComplex(o);
        if (c.real == -1.0 && PyErr_Occurred()) throw PyErrSet{};
        return {c.real, c.imag};
    }
    static PyObject *to_py(std::complex<double> v) {
        return PyRef::steal(PyComplex_FromDoubles(v.real(), v.imag())).release();
    }
};

template <>
struct Conv<std::string> {
    static std::string from_py(PyObject *o) {
        if (!PyUnicode_Check(o)) raise_cannot_convert(o, "PyString");
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(o, &n);
        if (s == nullptr) throw PyErrSet{};
        return std::string(s, static_cast<size_t>(n));
    }
    static PyObject *to_py(std::string_view v) {
        return PyRef::steal(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()))).release();
    }
};

template <>
struct Conv<Bytes> {
    static PyObject *to_py(const Bytes &b) {
        return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(b.data.data()),
                                                      static_cast<Py_ssize_t>(b.data.size())))
            .release();
    }
};

template <class T>
struct Conv<std::vector<T>> {
    static std::vector<T> from_py(PyObject *o) {
        if (PyUnicode_Check(o)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
        if (!PySequence_Check(o)) raise_cannot_convert(o, "Sequence");
        std::vector<T> out;
        // The length is only a hint: a sequence may report more items than it yields. As with
        // operator.length_hint, a TypeError means no hint; any other exception is the caller's.
        Py_ssize_t n = PySequence_Size(o);
        if (n < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrSet{};
            PyErr_Clear();
        } else {
            out.reserve(std::min(static_cast<size_t>(n), size_t{1} << 16));
        }
        PyRef it = PyRef::steal(PyObject_GetIter(o));
        while (PyObject *raw = PyIter_Next(it.get())) {
            PyRef item = PyRef::steal(raw);
            out.push_back(Conv<T>::from_py(item.get()));
        }
        throw_if_error();
        return out;
    }
    static PyObject *to_py(const std::vector<T> &v) {
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
        for (size_t i = 0; i < v.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Conv<T>::to_py(v[i]));
        }
        return list.release();
    }
};

namespace detail {
template <class Set>
PyObject *set_to_py(const Set &s) {
    PyRef set = PyRef::steal(PySet_New(nullptr));
    for (const auto &e : s) {
        PyRef item = PyRef::steal(Conv<typename Set::value_type>::to_py(e));
        if (PySet_Add(set.get(), item.get()) < 0) throw PyErrSet{};
    }
    return set.release();
}
}  // namespace detail

template <class T, class H, class E, class A>
struct Conv<std::unordered_set<T, H, E, A>> {
    static PyObject *to_py(const std::unordered_set<T, H, E, A> &s) { return detail::set_to_py(s); }
};
template <class T, class C, class A>
struct Conv<std::set<T, C, A>> {
    static PyObject *to_py(const std::set<T, C, A> &s) { return detail::set_to_py(s); }
};

template <class... T>
struct Conv<std::tuple<T...>> {
    static std::tuple<T...> from_py(PyObject *o) {
        constexpr Py_ssize_t N = sizeof...(T);
        if (!PyTuple_Check(o)) raise_cannot_convert(o, "PyTuple");
        if (PyTuple_GET_SIZE(o) != N) {
            raise(PyExc_ValueError,
                  fmt::format("expected tuple of length {}, but got tuple of length {}", N, PyTuple_GET_SIZE(o)));
        }
        return [&]<size_t... I>(std::index_sequence<I...>) {
            return std::tuple<T...>{Conv<T>::from_py(PyTuple_GET_ITEM(o, I))...};
        }
        (std::index_sequence_for<T...>{});
    }
    static PyObject *to_py(const std::tuple<T...> &t) {
        constexpr Py_ssize_t N = sizeof...(T);
        PyRef tuple = PyRef::steal(PyTuple_New(N));
        [&]<size_t... I>(std::index_sequence<I...>) {
            (PyTuple_SET_ITEM(tuple.get(), I, Conv<T>::to_py(std::get<I>(t))), ...);
        }
        (std::index_sequence_for<T...>{});
        return tuple.release();
    }
};

template <class A, class B>
struct Conv<std::pair<A, B>> {
    static std::pair<A, B> from_py(PyObject *o) {
        auto [a, b] = Conv<std::tuple<A, B>>::from_py(o);
        return {std::move(a), std::move(b)};
    }
    static PyObject *to_py(const std::pair<A, B> &p) {
        PyRef a = PyRef::steal(Conv<A>::to_py(p.first));
        PyRef b = PyRef::steal(Conv<B>::to_py(p.second));
        return PyRef::steal(PyTuple_Pack(2, a.get(), b.get())).release();
    }
};

template <class T>
struct Conv<std::optional<T>> {
    static std::optional<T> from_py(PyObject *o) {
        if (o == Py_None) return std::nullopt;
        return Conv<T>::from_py(o);
    }
    static PyObject *to_py(const std::optional<T> &v) {
        if (!v) return Py_NewRef(Py_None);
        return Conv<T>::to_py(*v);
    }
};

/// Checks that `o` is an object of class Obj: TypeError naming the class otherwise.
template <class Obj>
Obj *object_arg(PyObject *o) {
    if (!is_instance<Obj>(o)) raise_cannot_convert(o, Obj::NAME);
    return as_obj<Obj>(o);
}

/// A value of a system class: copied out of the object (under a shared borrow) / a new object, which a
/// call's own result moves into (a copy of a large set or prover would take long, and nothing polls).
template <SystemValue T>
struct Conv<T> {
    using Obj = typename ClassOf<T>::type;
    static T from_py(PyObject *o) { return *Ref<Obj>(object_arg<Obj>(o)); }
    static PyObject *to_py(const T &v) { return new_object<Obj>(T(v)); }
    static PyObject *to_py(T &&v) { return new_object<Obj>(std::move(v)); }
};
template <class Obj>
struct Conv<Ref<Obj>> {
    static Ref<Obj> from_py(PyObject *o) { return Ref<Obj>(object_arg<Obj>(o)); }
};
template <class Obj>
struct Conv<RefMut<Obj>> {
    static RefMut<Obj> from_py(PyObject *o) { return RefMut<Obj>(object_arg<Obj>(o)); }
};

/// Result conversion of a member's return value: void -> None, PyObject * passed through (a new
/// reference, null when an error is set), anything else through Conv.
template <class F, class... A>
PyObject *invoke_to_py(F &&f, A &&...a) {
    using R = std::invoke_result_t<F, A...>;
    if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)(std::forward<A>(a)...);
        return Py_NewRef(Py_None);
    } else if constexpr (std::is_same_v<R, PyObject *>) {
        PyObject *r = std::forward<F>(f)(std::forward<A>(a)...);
        if (r == nullptr) throw PyErrSet{};
        return r;
    } else {
        return Conv<std::remove_cvref_t<R>>::to_py(std::forward<F>(f)(std::forward<A>(a)...));
    }
}

// ---------------------------------------------------------------------------------------------------
// Signatures and argument binding

/// One parameter: its name, how it converts (`T` is a Conv type) and, for an optional one, its default.
template <class T>
struct Arg {
    using type = T;
    const char *name;
    std::optional<T> def;
    explicit Arg(const char *n) : name(n) {}
    Arg(const char *n, T d) : name(n), def(std::move(d)) {}
};

/// The parameters of one member and the name its messages use ("Gate.from_name").
template <class... A>
struct Sig {
    const char *fname;
    std::tuple<A...> args;
    std::array<const char *, sizeof...(A)> names;
    size_t nrequired;
};

template <class... A>
Sig<A...> sig(const char *fname, A... args) {
    Sig<A...> s{fname, std::tuple<A...>{std::move(args)...}, {}, 0};
    bool optional_seen = false;
    size_t i = 0;
    auto add = [&](const auto &a) {
        s.names[i++] = a.name;
        if (a.def) {
            optional_seen = true;
        } else {
            TW_ASSERT(!optional_seen);  // required parameters come first
            ++s.nrequired;
        }
    };
    std::apply([&](const auto &...a) { (add(a), ...); }, s.args);
    return s;
}

/// Binds positional and keyword arguments to `n` parameters (`out`, borrowed references, null when
/// not given); raises the binding TypeErrors. `kwnames`/`kwvalues` hold `nkw` keyword arguments.
void bind_arguments(const char *fname, const char *const *names, size_t n, size_t nrequired, PyObject *const *pos,
                    size_t npos, PyObject *const *kwnames, PyObject *const *kwvalues, size_t nkw, PyObject **out);
/// Replaces a pending TypeError (that exact type) by "argument '{name}': {message}" with the old one as
/// its cause; leaves any other pending exception alone.
void prefix_type_error(const char *name) noexcept;

namespace detail {
template <class A>
typename A::type convert_arg(const A &arg, PyObject *o) {
    if (o == nullptr) {
        // Unbound only when optional (binding checked that).
        if constexpr (std::is_copy_constructible_v<typename A::type>) {
            return *arg.def;
        } else {
            panic(fmt::format("parameter '{}' has no default", arg.name));
        }
    }
    try {
        return Conv<typename A::type>::from_py(o);
    } catch (const PyErrSet &) {
        prefix_type_error(arg.name);
        throw;
    }
}

template <class... A>
struct Bound {
    const Sig<A...> &sig;
    std::array<PyObject *, sizeof...(A)> slots{};

    /// Converts in parameter order (braced initialisation evaluates left to right).
    std::tuple<typename A::type...> convert() const {
        return [&]<size_t... I>(std::index_sequence<I...>) {
            return std::tuple<typename A::type...>{convert_arg(std::get<I>(sig.args), slots[I])...};
        }
        (std::index_sequence_for<A...>{});
    }
};

template <class... A>
Bound<A...> bind_fast(const Sig<A...> &s, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Bound<A...> b{s};
    size_t npos = static_cast<size_t>(PyVectorcall_NARGS(nargs));
    size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    bind_arguments(s.fname, s.names.data(), sizeof...(A), s.nrequired, args, npos,
                   nkw ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr, args + npos, nkw, b.slots.data());
    return b;
}

template <class... A>
Bound<A...> bind_tuple(const Sig<A...> &s, PyObject *args, PyObject *kwargs) {
    Bound<A...> b{s};
    std::vector<PyObject *> kwn, kwv;
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(kwargs, &pos, &k, &v)) {
            kwn.push_back(k);
            kwv.push_back(v);
        }
    }
    size_t npos = static_cast<size_t>(PyTuple_GET_SIZE(args));
    bind_arguments(s.fname, s.names.data(), sizeof...(A), s.nrequired, npos ? &PyTuple_GET_ITEM(args, 0) : nullptr,
                   npos, kwn.data(), kwv.data(), kwn.size(), b.slots.data());
    return b;
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------------
// Member helpers: each is the whole body of one entry point.

/// Any entry point returning an object: boundary + result conversion.
template <class F>
PyObject *call(F &&f) noexcept {
    return boundary<PyObject *>(nullptr, [&] { return invoke_to_py(f); });
}

/// tp_new: binds and converts the arguments, `fn(args...)` returns the value of the new object.
template <class Obj, class... A, class F>
PyObject *construct(PyTypeObject *, PyObject *args, PyObject *kwargs, const Sig<A...> &s, F &&fn) noexcept {
    return call([&] {
        auto bound = detail::bind_tuple(s, args, kwargs);
        return new_object<Obj>(std::apply(fn, bound.convert()));
    });
}

/// Static method with parameters (METH_FASTCALL | METH_KEYWORDS | METH_STATIC).
template <class... A, class F>
PyObject *function(const Sig<A...> &s, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, F &&fn) noexcept {
    return call([&] {
        auto bound = detail::bind_fast(s, args, nargs, kwnames);
        return std::apply([&](auto &&...a) { return invoke_to_py(fn, std::forward<decltype(a)>(a)...); },
                          bound.convert());
    });
}

/// Instance method with parameters (METH_FASTCALL | METH_KEYWORDS): `fn(value, args...)`, where value is
/// `const Value &` for Access::Shared and `Value &` for Access::Exclusive.
template <class Obj, Access M = Access::Shared, class... A, class F>
PyObject *method(PyObject *self, const Sig<A...> &s, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                 F &&fn) noexcept {
    return call([&] {
        auto bound = detail::bind_fast(s, args, nargs, kwnames);
        Borrow<Obj, M> me(as_obj<Obj>(self));
        return std::apply([&](auto &&...a) { return invoke_to_py(fn, *me, std::forward<decltype(a)>(a)...); },
                          bound.convert());
    });
}

/// Getter, method without parameters (METH_NOARGS), __str__, __repr__: `fn(value)`.
template <class Obj, Access M = Access::Shared, class F>
PyObject *with_self(PyObject *self, F &&fn) noexcept {
    return call([&] {
        Borrow<Obj, M> me(as_obj<Obj>(self));
        return invoke_to_py(fn, *me);
    });
}

/// Setter: converts the new value first (TypeError prefixed with the property name), then borrows the
/// object exclusively and runs `fn(value &, T &&)`. Deleting the property is refused.
template <class Obj, class T, class F>
int set_property(PyObject *self, PyObject *value, const char *name, F &&fn) noexcept {
    return boundary<int>(-1, [&] {
        if (value == nullptr) raise(PyExc_AttributeError, "can't delete attribute");
        T v = detail::convert_arg(Arg<T>(name), value);
        RefMut<Obj> me(as_obj<Obj>(self));
        fn(*me, std::move(v));
        return 0;
    });
}

/// __hash__ from the value's stable content hash.
template <class Obj>
Py_hash_t hash_slot(PyObject *self) noexcept {
    return boundary<Py_hash_t>(-1, [&] {
        Ref<Obj> me(as_obj<Obj>(self));
        return static_cast<Py_hash_t>(python_hash(hash_value(*me)));
    });
}

/// Rich comparison: `defined` says whether the class has operator `op`; `cmp(a, b, op)` compares.
/// NotImplemented when self cannot be borrowed, for a missing operator, and for a foreign operand; the
/// other operand is borrowed with a hard check.
template <class Obj, class F>
PyObject *richcompare(PyObject *self, PyObject *other, int op, bool defined, F &&cmp) noexcept {
    return boundary<PyObject *>(nullptr, [&]() -> PyObject * {
        if (!is_instance<Obj>(self)) Py_RETURN_NOTIMPLEMENTED;
        std::optional<Ref<Obj>> me = Ref<Obj>::try_borrow(as_obj<Obj>(self));
        if (!me || !defined || !is_instance<Obj>(other)) Py_RETURN_NOTIMPLEMENTED;
        bool r;
        {
            Ref<Obj> them = Ref<Obj>::hard(as_obj<Obj>(other));
            r = cmp(**me, *them, op);
        }
        return Py_NewRef(r ? Py_True : Py_False);
    });
}

/// == and != by the value's operator==.
template <class Obj>
PyObject *richcompare_eq(PyObject *self, PyObject *other, int op) noexcept {
    return richcompare<Obj>(self, other, op, op == Py_EQ || op == Py_NE,
                            [](const auto &a, const auto &b, int o) { return (a == b) == (o == Py_EQ); });
}

/// All six comparisons by the value's operator<=>.
template <class Obj>
PyObject *richcompare_ordered(PyObject *self, PyObject *other, int op) noexcept {
    return richcompare<Obj>(self, other, op, true, [](const auto &a, const auto &b, int o) {
        switch (o) {
            case Py_LT:
                return a < b;
            case Py_LE:
                return a <= b;
            case Py_EQ:
                return a == b;
            case Py_NE:
                return !(a == b);
            case Py_GT:
                return a > b;
            default:
                return a >= b;
        }
    });
}

/// Binary operator slot: NotImplemented unless `a` is an object of class A and `b` one of class B;
/// then `fn(A *, B *)`, which borrows as its operator needs and returns the result.
template <class A, class B, class F>
PyObject *binary_slot(PyObject *a, PyObject *b, F &&fn) noexcept {
    return call([&]() -> PyObject * {
        if (!is_instance<A>(a) || !is_instance<B>(b)) Py_RETURN_NOTIMPLEMENTED;
        return invoke_to_py(fn, as_obj<A>(a), as_obj<B>(b));
    });
}

// ---------------------------------------------------------------------------------------------------
// Type objects and registration

/// What a class file declares about its type besides the object struct.
struct ClassDef {
    /// For a class with a constructor: "Gate(name, params, matrix)\n--\n\n<description>"; else plain.
    const char *doc;
    /// The class's own slots, {0, nullptr}-terminated. A Py_tp_new slot makes the class instantiable;
    /// Py_mp_subscript / Py_mp_ass_subscript / Py_mp_length also answer the sequence protocol.
    const PyType_Slot *slots;
};

/// Builds the heap type "builtins.<name>" (not subclassable, no weak references, a dict only when the
/// object struct has one) from `def`.
PyTypeObject *create_type(const char *name, const ClassDef &def, int basicsize, Py_ssize_t dict_offset,
                          destructor dealloc_fn);

/// The type object of Obj, created at its first need.
template <class Obj>
PyTypeObject *type_once(const ClassDef &def) {
    static OnceCell<PyTypeObject *> cell;
    return cell.get([&] {
        Py_ssize_t dict_offset = 0;
        if constexpr (HasDict<Obj>) dict_offset = offsetof(Obj, dict);
        return create_type(Obj::NAME, def, static_cast<int>(sizeof(Obj)), dict_offset, dealloc<Obj>);
    });
}

/// Adds `type` to `module` under its name and appends the name to `__all__`.
void add_type(PyObject *module, PyTypeObject *type, const char *name);

/// Registration of one class (0, or -1 with an exception set).
template <class Obj>
int add_class(PyObject *module) noexcept {
    return boundary<int>(-1, [&] {
        add_type(module, Obj::type(), Obj::NAME);
        return 0;
    });
}

/// Casts a member function to the PyCFunction a PyMethodDef stores.
template <class F>
PyCFunction cfunc(F *f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace tarnwick::py
