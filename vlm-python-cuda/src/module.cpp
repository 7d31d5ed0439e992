// The extension module _velomar_native_cuda (seen by Python code as
// velomar._native_cuda): multi-phase initialisation, the three module
// functions and the ABI version cache.
#define VLM_PYTHON_IMPORTS_NUMPY
#include "numpy_api.hpp"

#include "binding.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "vlm_cuda_engine.h"

namespace vlm_python {

namespace {

constexpr long kPythonApiVersion = 4;
constexpr const char* kEngineVersion = "0.7.1";

// Builds a failed query's error and drops it. Building it may fail for lack
// of memory; that is dropped as well, so device_count() never raises and no
// C++ exception reaches the interpreter.
void discard_engine_less_error(int32_t status, const char* fallback) noexcept {
  try {
    (void)engine_less_error(status, fallback);
  } catch (...) {
  }
}

// Builds no message: a failed query is simply "not available".
bool cuda_available() noexcept {
  // Both the status and the flag must agree: a successful query that leaves available at 0 still
  // gives false.
  int32_t available = 0;
  return vlm_cuda_is_available(&available) == VLM_CUDA_OK && available != 0;
}

PyObject* module_is_available(PyObject*, PyObject*) {
  return Py_NewRef(cuda_available() ? Py_True : Py_False);
}

// A failed query and a machine without devices both give 0; the result does not tell them apart.
PyObject* module_device_count(PyObject*, PyObject*) {
  int32_t count = 0;
  const int32_t status = vlm_cuda_device_count(&count);
  if (status != VLM_CUDA_OK) {
    discard_engine_less_error(status, "unable to query CUDA device count");
    // Resets whatever the failed call may have written to count.
    count = 0;
  }
  return PyLong_FromLong(count);
}

PyObject* module_version(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    const uint32_t abi_version = cached_abi_version();
    const bool available = cuda_available();
    // Zeroed first, then stamped with the version and size this module was compiled with before
    // the query reads it. The "abi_version" entry below is instead the number the library itself
    // reports.
    vlm_cuda_runtime_info info{};
    info.abi_version = VLM_CUDA_ABI_VERSION;
    info.struct_size = sizeof(vlm_cuda_runtime_info);
    const int32_t status = vlm_cuda_query_runtime_info(&info);
    if (status != VLM_CUDA_OK) {
      // The failure is not raised. The status is kept and selects the branch that fills the
      // runtime entries below.
      discard_engine_less_error(status, "unable to query CUDA runtime information");
    }

    // The Ref owns the dictionary until release() hands it to the caller, so an exception thrown
    // in between does not leak it.
    Ref dict(checked(PyDict_New()));
    PyObject* d = dict.get();
    dict_put(d, "abi_version", PyLong_FromUnsignedLong(abi_version));
    dict_put(d, "python_api_version", PyLong_FromLong(kPythonApiVersion));
    dict_put(d, "engine_version", PyUnicode_FromString(kEngineVersion));
    dict_put(d, "initial_state", PyUnicode_FromString("canonical_empty"));
    dict_put(d, "device_input", PyUnicode_FromString("dlpack"));
    dict_put(d, "cuda_graphs", PyUnicode_FromString("opt_in_best_effort"));
    dict_put(d, "fast_math", PyUnicode_FromString("opt_in_float32_tf32"));
    dict_put(d, "supports_cuda_graphs", Py_NewRef(Py_True));
    dict_put(d, "supports_fast_math", Py_NewRef(Py_True));
    dict_put(d, "cuda_available", PyBool_FromLong(available));
    // Both branches set the same three keys, so callers can index them without checking. After a
    // failed query the two versions are None and the count is 0.
    if (status == VLM_CUDA_OK) {
      dict_put(d, "runtime_version", PyLong_FromLong(info.runtime_version));
      dict_put(d, "driver_version", PyLong_FromLong(info.driver_version));
      dict_put(d, "device_count", PyLong_FromLong(info.device_count));
    } else {
      dict_put(d, "runtime_version", Py_NewRef(Py_None));
      dict_put(d, "driver_version", Py_NewRef(Py_None));
      dict_put(d, "device_count", PyLong_FromLong(0));
    }
    dict_put(d, "supported_penalties", checked(Py_BuildValue("[ss]", "none", "l1")));
    dict_put(d, "device_predict", PyUnicode_FromString("dlpack"));
    return dict.release();
  });
}

// CPython reads the text up to "--" as the signature and shows the rest, empty here, as the
// docstring. Function objects keep a pointer to their definition, so these need static storage.
PyMethodDef is_available_def = {"is_available", module_is_available, METH_NOARGS,
                                "is_available()\n--\n\n"};
PyMethodDef device_count_def = {"device_count", module_device_count, METH_NOARGS,
                                "device_count()\n--\n\n"};
PyMethodDef version_def = {"version", module_version, METH_NOARGS, "version()\n--\n\n"};

// Binds the function to the module and takes its __module__ from the module's own name.
// PyModule_AddObjectRef does not steal the reference, so it is released whether or not adding
// succeeded. Returns -1 with an exception set on failure.
int add_function(PyObject* module, PyMethodDef* definition) {
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return -1;
  PyObject* function = PyCFunction_NewEx(definition, module, name);
  Py_DECREF(name);
  if (function == nullptr) return -1;
  const int added = PyModule_AddObjectRef(module, definition->ml_name, function);
  Py_DECREF(function);
  return added;
}

int module_exec(PyObject* module) {
  // Comes first because the other source files share this API table, which is unusable until the
  // import has filled it.
  if (PyArray_ImportNumPyAPI() < 0) return -1;
  PyObject* type = engine_type();
  if (type == nullptr) return -1;
  const int added = PyModule_AddObjectRef(module, "NativeCudaEngine", type);
  // The module holds its own reference after a successful add. Dropping ours before testing the
  // result covers both outcomes.
  Py_DECREF(type);
  if (added < 0) return -1;
  PyObject* vector_type = device_vector_type();
  if (vector_type == nullptr) return -1;
  const int vector_added = PyModule_AddObjectRef(module, "DeviceVector", vector_type);
  Py_DECREF(vector_type);
  if (vector_added < 0) return -1;
  if (add_function(module, &is_available_def) < 0) return -1;
  if (add_function(module, &device_count_def) < 0) return -1;
  if (add_function(module, &version_def) < 0) return -1;
  return 0;
}

// Py_MOD_GIL_USED declares that the module relies on the GIL, so a free-threaded interpreter turns
// it on when importing. The zero entry ends the list.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// The size of 0 means no per-module state. The method table is null because module_exec adds the
// functions itself.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_velomar_native_cuda",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

uint32_t cached_abi_version() {
  // A function-local static is initialised once, even when several threads arrive together; later
  // calls return the stored value.
  static const uint32_t version = vlm_cuda_abi_version();
  return version;
}

}  // namespace vlm_python

// Returns the definition, not a finished module: the interpreter creates the module from it and
// then runs module_exec. The name must be PyInit_ followed by the module name, hence the double
// underscore.
PyMODINIT_FUNC PyInit__velomar_native_cuda(void) {
  return PyModuleDef_Init(&vlm_python::module_definition);
}
