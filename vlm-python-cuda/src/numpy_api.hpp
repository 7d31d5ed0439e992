// NumPy's C API, reached through the capsule NumPy publishes. module.cpp
// imports it in the module's exec step; every other file uses the same table.
#ifndef VLM_PYTHON_NUMPY_API_HPP
#define VLM_PYTHON_NUMPY_API_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL vlm_python_numpy_api
#ifndef VLM_PYTHON_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#endif  // VLM_PYTHON_NUMPY_API_HPP
