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

}  // namespace vlm_python

#endif  // VLM_PYTHON_MODULE_HPP
