#include <Python.h>

static PyModuleDef MODULE = {PyModuleDef_HEAD_INIT, "tarnwick", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_tarnwick() { return PyModule_Create(&MODULE); }
