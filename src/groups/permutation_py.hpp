#pragma once
// Permut32 as Python sees it: an argument from any non-string sequence of integers 0 to 255, packed
// with the checks of Permut32::from_iter; a result as a tuple of the images. Also its plain-data
// form, the dict {"raw": n}.

#include <vector>

#include "groups/permutation.hpp"
#include "python/bind.hpp"

namespace tarnwick::py {

template <>
struct Conv<Permut32> {
    static Permut32 from_py(PyObject *o) { return Permut32::from_iter(Conv<std::vector<uint8_t>>::from_py(o)); }
    static PyObject *to_py(Permut32 p) {
        PyRef tuple = PyRef::steal(PyTuple_New(p.len()));
        Py_ssize_t i = 0;
        for (uint8_t v : p.iter()) PyTuple_SET_ITEM(tuple.get(), i++, Conv<uint8_t>::to_py(v));
        return tuple.release();
    }
};

namespace plain {

/// Reads the fields `names` of a plain-data dict into `out` (borrowed references, null when
/// absent); other string keys are skipped. TypeError for a non-dict or a non-string key;
/// ValueError "duplicate field `{}`" / "missing field `{}`".
template <size_t N>
void read_fields(PyObject *obj, const std::array<const char *, N> &names, std::array<PyObject *, N> &out) {
    if (!PyDict_Check(obj)) raise_cannot_convert(obj, "PyDict");
    out.fill(nullptr);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "dict keys must be strings");
        for (size_t i = 0; i < N; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, names[i]) != 0) continue;
            if (out[i] != nullptr) raise(PyExc_ValueError, fmt::format("duplicate field `{}`", names[i]));
            out[i] = value;
        }
    }
    for (size_t i = 0; i < N; ++i) {
        if (out[i] == nullptr) raise(PyExc_ValueError, fmt::format("missing field `{}`", names[i]));
    }
}

/// {"raw": n}.
inline PyObject *permut_to_py(Permut32 p) {
    PyRef dict = PyRef::steal(PyDict_New());
    PyRef raw = PyRef::steal(Conv<uint32_t>::to_py(p.raw));
    if (PyDict_SetItemString(dict.get(), "raw", raw.get()) < 0) throw PyErrSet{};
    return dict.release();
}

/// The dict {"raw": n}; a value that is no permutation (length above 8, repeated or too large
/// images, stray bits) is refused with ValueError, so later operations never index beyond it.
inline Permut32 permut_from_py(PyObject *obj) {
    std::array<PyObject *, 1> fields;
    read_fields(obj, std::array<const char *, 1>{"raw"}, fields);
    uint32_t raw = Conv<uint32_t>::from_py(fields[0]);
    if (auto defect = Permut32::raw_defect(raw)) raise(PyExc_ValueError, *defect);
    return Permut32{raw};
}

}  // namespace plain

}  // namespace tarnwick::py
