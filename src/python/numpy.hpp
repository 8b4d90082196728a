#pragma once
// Gate matrices as NumPy complex128 arrays, through NumPy's C API table (the `_ARRAY_API` capsule),
// loaded at the first use; no NumPy headers are needed.

#include <Eigen/Dense>

#include "python/bind.hpp"

namespace tarnwick::py {

/// A two-dimensional complex128 array, or anything `numpy.asarray` turns into one, copied element by
/// element through its strides. Fails with TypeError naming "PyArray<T, D>" for anything else.
Eigen::MatrixXcd matrix_from_array(PyObject *obj);
/// A new complex128 array of the matrix's shape in column-major (Fortran) order.
PyObject *matrix_to_array(const Eigen::MatrixXcd &m);

template <>
struct Conv<Eigen::MatrixXcd> {
    static Eigen::MatrixXcd from_py(PyObject *o) { return matrix_from_array(o); }
    static PyObject *to_py(const Eigen::MatrixXcd &m) { return matrix_to_array(m); }
};

}  // namespace tarnwick::py
