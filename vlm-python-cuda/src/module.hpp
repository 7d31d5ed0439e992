// Pieces of the extension module shared between its source files.
#ifndef VLM_PYTHON_MODULE_HPP
#define VLM_PYTHON_MODULE_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace vlm_python {

// The engine library's ABI version, read once per process.
uint32_t cached_abi_version();

// The NativeCudaEngine type, created on first use and kept for the process.
// Returns a new reference, or null with an exception set.
PyObject* engine_type();

// DeviceVector (device_vector.cpp): the type, and a new vector of `length`
// doubles of uninitialised device memory on `device_id` (raises on failure).
PyObject* device_vector_type();
PyObject* new_device_vector(int32_t device_id, int64_t length);
void* device_vector_data(PyObject* vector);

}  // namespace vlm_python

#endif  // VLM_PYTHON_MODULE_HPP
