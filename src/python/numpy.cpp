#include "python/numpy.hpp"

#include <cstdlib>
#include <cstring>

namespace tarnwick::py {

namespace {

// The few pieces of NumPy's C API in use. Table slots and the array struct prefix are the same in
// NumPy 1.x and 2.x (ABI versions 0x01000009 and 0x02000000).
constexpr int API_GET_ABI_VERSION = 0;
constexpr int API_ARRAY_TYPE = 2;
constexpr int API_DESCR_FROM_TYPE = 45;
constexpr int API_NEW_COPY = 85;
constexpr int API_NEW_FROM_DESCR = 94;
constexpr int NPY_CDOUBLE = 15;
constexpr int NPY_CORDER = 0;
constexpr size_t ELEMENT = 16;  // complex128

using npy_intp = Py_ssize_t;

struct ArrayFields {
    PyObject ob_base;  // PyObject_HEAD
    char *data;
    int nd;
    npy_intp *dimensions;
    npy_intp *strides;
    PyObject *base;
    PyObject *descr;
};

struct NumpyApi {
    void **table = nullptr;
    PyTypeObject *array_type = nullptr;
    PyObject *cdouble = nullptr;  // the complex128 dtype, kept for the life of the process
    PyObject *asarray = nullptr;

    PyObject *new_copy(PyObject *a) const {
        return reinterpret_cast<PyObject *(*)(PyObject *, int)>(table[API_NEW_COPY])(a, NPY_CORDER);
    }
    PyObject *new_fortran_array(npy_intp rows, npy_intp cols) const {
        using Fn =
            PyObject *(*)(PyTypeObject *, PyObject *, int, const npy_intp *, const npy_intp *, void *, int, PyObject *);
        npy_intp dims[2] = {rows, cols};
        Py_INCREF(cdouble);  // stolen by the call
        return reinterpret_cast<Fn>(table[API_NEW_FROM_DESCR])(array_type, cdouble, 2, dims, nullptr, nullptr, 1,
                                                               nullptr);
    }
};

NumpyApi load_numpy() {
    NumpyApi api;
    PyObject *numpy = PyImport_ImportModule("numpy");
    PyObject *version = numpy ? PyObject_GetAttrString(numpy, "__version__") : nullptr;
    const char *vtext = version ? PyUnicode_AsUTF8(version) : nullptr;
    PyObject *multiarray = nullptr;
    PyObject *capsule = nullptr;
    if (vtext != nullptr) {
        bool v2 = std::strtol(vtext, nullptr, 10) >= 2;
        multiarray = PyImport_ImportModule(v2 ? "numpy._core.multiarray" : "numpy.core.multiarray");
        if (multiarray != nullptr) capsule = PyObject_GetAttrString(multiarray, "_ARRAY_API");
        if (capsule == nullptr) {
            // The capsule's own home, in case a release stops re-exporting it.
            PyErr_Clear();
            Py_XDECREF(multiarray);
            multiarray = PyImport_ImportModule(v2 ? "numpy._core._multiarray_umath" : "numpy.core._multiarray_umath");
            if (multiarray != nullptr) capsule = PyObject_GetAttrString(multiarray, "_ARRAY_API");
        }
    }
    if (capsule != nullptr && PyCapsule_CheckExact(capsule)) {
        api.table = static_cast<void **>(PyCapsule_GetPointer(capsule, nullptr));
    }
    if (api.table != nullptr) {
        auto abi = reinterpret_cast<unsigned (*)()>(api.table[API_GET_ABI_VERSION])();
        // Only the ABIs whose array layout and table slots are the ones above.
        if (abi >> 24 != 1 && abi >> 24 != 2) api.table = nullptr;
    }
    if (api.table != nullptr) {
        api.array_type = static_cast<PyTypeObject *>(api.table[API_ARRAY_TYPE]);
        api.cdouble = reinterpret_cast<PyObject *(*)(int)>(api.table[API_DESCR_FROM_TYPE])(NPY_CDOUBLE);
        api.asarray = PyObject_GetAttrString(numpy, "asarray");
    }
    // The capsule's module stays imported (and the table alive) for the life of the process.
    Py_XDECREF(capsule);
    Py_XDECREF(multiarray);
    Py_XDECREF(version);
    Py_XDECREF(numpy);
    if (api.table == nullptr || api.cdouble == nullptr || api.asarray == nullptr) {
        Py_XDECREF(api.cdouble);
        Py_XDECREF(api.asarray);
        PyErr_Clear();
        panic("Failed to access NumPy array API capsule");
    }
    return api;
}

OnceCell<const NumpyApi *> NUMPY;

const NumpyApi &numpy_api() {
    return *NUMPY.get([] { return new NumpyApi(load_numpy()); });
}

ArrayFields *fields(PyObject *a) { return reinterpret_cast<ArrayFields *>(a); }

/// A two-dimensional array whose dtype is equivalent to complex128.
bool is_complex_matrix(const NumpyApi &np, PyObject *o) {
    if (!PyObject_TypeCheck(o, np.array_type) || fields(o)->nd != 2) return false;
    int eq = PyObject_RichCompareBool(fields(o)->descr, np.cdouble, Py_EQ);
    if (eq < 0) throw PyErrSet{};
    return eq == 1;
}

bool whole_nonnegative_strides(PyObject *a) {
    for (int d = 0; d < 2; ++d) {
        npy_intp s = fields(a)->strides[d];
        if (s < 0 || s % static_cast<npy_intp>(ELEMENT) != 0) return false;
    }
    return true;
}

}  // namespace

Eigen::MatrixXcd matrix_from_array(PyObject *obj) {
    const NumpyApi &np = numpy_api();
    PyRef holder;
    if (!is_complex_matrix(np, obj)) {
        holder = PyRef::steal(PyObject_CallOneArg(np.asarray, obj));
        if (!is_complex_matrix(np, holder.get())) raise_cannot_convert(holder.get(), "PyArray<T, D>");
        obj = holder.get();
    }
    if (!whole_nonnegative_strides(obj)) {
        // Reversed or byte-offset views: NumPy copies them, in the same element order, into a
        // C-ordered array that the loop below reads safely.
        holder = PyRef::steal(np.new_copy(obj));
        obj = holder.get();
    }
    const ArrayFields *a = fields(obj);
    npy_intp rows = a->dimensions[0], cols = a->dimensions[1];
    npy_intp s0 = a->strides[0], s1 = a->strides[1];
    Eigen::MatrixXcd m(rows, cols);
    for (npy_intp c = 0; c < cols; ++c) {
        for (npy_intp r = 0; r < rows; ++r) {
            double parts[2];
            std::memcpy(parts, a->data + r * s0 + c * s1, ELEMENT);
            m(r, c) = {parts[0], parts[1]};
        }
    }
    return m;
}

PyObject *matrix_to_array(const Eigen::MatrixXcd &m) {
    const NumpyApi &np = numpy_api();
    PyRef arr = PyRef::steal(np.new_fortran_array(m.rows(), m.cols()));
    size_t bytes = static_cast<size_t>(m.size()) * ELEMENT;
    if (bytes != 0) std::memcpy(fields(arr.get())->data, m.data(), bytes);
    return arr.release();
}

}  // namespace tarnwick::py
