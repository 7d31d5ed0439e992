// The class DeviceVector: predictions that stay on the device.
//
// A 1-D float64 vector in device memory of one CUDA device, owned by the
// object and freed with it. It is a DLPack producer (`__dlpack__`,
// `__dlpack_device__`), so CuPy, PyTorch and every other consumer take it
// without a copy; `to_numpy()` is the one explicit way to the host. It has
// no `__array__`: NumPy never copies it behind the caller's back.
#include "module.hpp"

#include "binding.hpp"
#include "dlpack.h"
#include "errors.hpp"
#include "numpy_api.hpp"
#include "vlm_cuda_engine.h"

#include <cstdint>
#include <new>

namespace vlm_python {

namespace {

// The instance owns `data`, which lies on `device_id`. new_device_vector sets all three fields and
// they stay fixed until deallocation, so the methods read them without a borrow guard.
struct DeviceVectorObject {
  PyObject_HEAD
  void* data;
  // Counts values, not bytes; the buffer calls multiply it by 8.
  int64_t length;
  int32_t device_id;
};

DeviceVectorObject* as_vector(PyObject* self) { return reinterpret_cast<DeviceVectorObject*>(self); }

// What one exported tensor owns: its shape and a reference to the vector
// whose memory it shows.
struct ExportedTensor {
  // The capsule and the consumer see only this member. Its manager_ctx points back to the whole
  // struct, so one delete frees the tensor record and the shape together.
  DLManagedTensor managed;
  int64_t shape[1];
  PyObject* owner;
};

// The consumer's call; it may come without the GIL.
void exported_deleter(DLManagedTensor* managed) {
  // Dropping the owner may run vector_dealloc and free the device memory, which is why the GIL is
  // taken first. `managed` lies inside `exported` and is gone after the delete.
  auto* exported = static_cast<ExportedTensor*>(managed->manager_ctx);
  const PyGILState_STATE gil = PyGILState_Ensure();
  Py_DECREF(exported->owner);
  PyGILState_Release(gil);
  delete exported;
}

// A capsule nobody consumed hands its tensor back itself.
void capsule_destructor(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, "dltensor")) return;  // consumed: the consumer deletes it
  auto* managed = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, "dltensor"));
  if (managed != nullptr && managed->deleter != nullptr) managed->deleter(managed);
}

// Not wrapped in guarded(), so no C++ exception may leave: the allocation uses nothrow new, and
// errors return null with a Python exception set.
PyObject* vector_dlpack(PyObject* object, PyObject* const*, Py_ssize_t nargs, PyObject*) {
  // Keywords (stream, max_version, dl_device, copy) are accepted and need
  // nothing: the values were complete when the prediction returned.
  if (nargs > 0) {
    PyErr_SetString(PyExc_TypeError, "__dlpack__() takes keyword arguments only");
    return nullptr;
  }
  DeviceVectorObject* self = as_vector(object);
  auto* exported = new (std::nothrow) ExportedTensor{};
  if (exported == nullptr) return PyErr_NoMemory();
  exported->shape[0] = self->length;
  // This strong reference keeps the device memory alive while a consumer holds the tensor, even
  // after Python code has dropped the vector.
  exported->owner = Py_NewRef(object);
  DLTensor& tensor = exported->managed.dl_tensor;
  tensor.data = self->data;
  tensor.device.device_type = kDLCUDA;
  tensor.device.device_id = self->device_id;
  tensor.ndim = 1;
  tensor.dtype.code = kDLFloat;
  tensor.dtype.bits = 64;
  tensor.dtype.lanes = 1;
  tensor.shape = exported->shape;
  tensor.strides = nullptr;
  tensor.byte_offset = 0;
  exported->managed.manager_ctx = exported;
  exported->managed.deleter = exported_deleter;
  PyObject* capsule = PyCapsule_New(&exported->managed, "dltensor", capsule_destructor);
  if (capsule == nullptr) {
    // Without a capsule no destructor will run, so the reference and the struct are given back
    // here.
    Py_DECREF(exported->owner);
    delete exported;
  }
  return capsule;
}

// The DLPack pair (device type, device id): (2, 0) for a vector on CUDA device 0.
PyObject* vector_dlpack_device(PyObject* object, PyObject*) {
  return Py_BuildValue("(ii)", static_cast<int>(kDLCUDA), as_vector(object)->device_id);
}

PyObject* vector_to_numpy(PyObject* object, PyObject*) {
  return guarded([&]() -> PyObject* {
    DeviceVectorObject* self = as_vector(object);
    npy_intp dims[1] = {static_cast<npy_intp>(self->length)};
    // Created while the GIL is still held. Its storage starts uninitialised and the read below
    // covers all of it, 8 bytes a value: 1000 values take 8000 bytes. If the read fails, `array`
    // frees it.
    Ref array(checked(PyArray_SimpleNew(1, dims, NPY_FLOAT64)));
    int32_t status = 0;
    {
      GilRelease unlocked;
      status = vlm_cuda_device_buffer_read(
          self->device_id, self->data,
          PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())),
          static_cast<uint64_t>(self->length) * sizeof(double));
    }
    // Thrown after the inner scope has taken the GIL back. The read is given no engine handle, so
    // the error is built from the status and this text.
    if (status != VLM_CUDA_OK) throw engine_less_error(status, "device vector read failed");
    return array.release();
  });
}

PyObject* vector_shape(PyObject* object, void*) {
  // The parentheses in the format make a one-element tuple, like the shape of a 1-D NumPy array.
  return Py_BuildValue("(L)", static_cast<long long>(as_vector(object)->length));
}

// A plain string, not a NumPy dtype object.
PyObject* vector_dtype(PyObject*, void*) { return PyUnicode_FromString("float64"); }

PyObject* vector_device_id(PyObject* object, void*) {
  return PyLong_FromLong(as_vector(object)->device_id);
}

Py_ssize_t vector_length(PyObject* object) {
  return static_cast<Py_ssize_t>(as_vector(object)->length);
}

PyObject* vector_repr(PyObject* object) {
  DeviceVectorObject* self = as_vector(object);
  return PyUnicode_FromFormat("DeviceVector(length=%lld, dtype=float64, device=cuda:%d)",
                              static_cast<long long>(self->length), self->device_id);
}

// `data` is null when new_device_vector failed before it had a buffer. An exported tensor holds a
// reference to the vector, so this cannot run while a consumer still has the memory. The instance
// also owns a reference to its heap type, dropped last because tp_free is reached through the
// type.
void vector_dealloc(PyObject* object) {
  DeviceVectorObject* self = as_vector(object);
  PyTypeObject* type = Py_TYPE(object);
  if (self->data != nullptr) (void)vlm_cuda_device_buffer_destroy(self->device_id, self->data);
  self->data = nullptr;
  type->tp_free(object);
  Py_DECREF(type);
}

// The detour through void (*)() avoids compiler warnings about mismatched function types; CPython
// picks the real calling convention from the METH flags in the table.
#define VLM_FASTCALL(function) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))

PyMethodDef vector_methods[] = {
    {"__dlpack__", VLM_FASTCALL(vector_dlpack), METH_FASTCALL | METH_KEYWORDS,
     "__dlpack__($self, *, stream=None, max_version=None, dl_device=None, copy=None)\n--\n\n"
     "Export the vector as a DLPack capsule without a copy."},
    {"__dlpack_device__", vector_dlpack_device, METH_NOARGS, "__dlpack_device__($self)\n--\n\n"},
    {"to_numpy", vector_to_numpy, METH_NOARGS,
     "to_numpy($self)\n--\n\nCopy the values to the host, as a new NumPy array."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef vector_properties[] = {
    {"shape", vector_shape, nullptr, nullptr, nullptr},
    {"dtype", vector_dtype, nullptr, nullptr, nullptr},
    {"device_id", vector_device_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot vector_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(vector_dealloc)},
    {Py_tp_methods, vector_methods},
    {Py_tp_getset, vector_properties},
    {Py_tp_repr, reinterpret_cast<void*>(vector_repr)},
    {Py_sq_length, reinterpret_cast<void*>(vector_length)},
    {Py_tp_doc, const_cast<char*>(
                    "Float64 values in device memory of one CUDA device (predictions that\n"
                    "stay on the device). A DLPack producer; to_numpy() copies to the host.")},
    {0, nullptr},
};

// Python code cannot instantiate the type; new_device_vector goes through tp_alloc instead.
PyType_Spec vector_spec = {
    "velomar._native_cuda.DeviceVector",
    sizeof(DeviceVectorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    vector_slots,
};

PyObject* g_vector_type = nullptr;  // created once, kept for the process

}  // namespace

// Returns a new reference, or null with a Python exception set. A failed creation leaves the
// global null, so a later call tries again.
PyObject* device_vector_type() {
  if (g_vector_type == nullptr) {
    g_vector_type = PyType_FromSpec(&vector_spec);
    if (g_vector_type == nullptr) return nullptr;
  }
  return Py_NewRef(g_vector_type);
}

// Returns a new reference or throws, and needs the GIL on entry. It writes no values itself; the
// caller has them filled in through device_vector_data.
PyObject* new_device_vector(int32_t device_id, int64_t length) {
  Ref type(checked(device_vector_type()));
  auto* self = reinterpret_cast<DeviceVectorObject*>(
      reinterpret_cast<PyTypeObject*>(type.get())->tp_alloc(reinterpret_cast<PyTypeObject*>(type.get()), 0));
  if (self == nullptr) throw_python_error();
  // Null until the buffer exists, so that dropping `owned` after a failed allocation finds nothing
  // to destroy.
  self->data = nullptr;
  self->length = length;
  self->device_id = device_id;
  Ref owned(reinterpret_cast<PyObject*>(self));
  void* pointer = nullptr;
  int32_t status = 0;
  {
    GilRelease unlocked;
    status = vlm_cuda_device_buffer_create(device_id,
                                           static_cast<uint64_t>(length) * sizeof(double), &pointer);
  }
  if (status != VLM_CUDA_OK) throw engine_less_error(status, "device vector allocation failed");
  self->data = pointer;
  return owned.release();
}

// A borrowed device address, valid while the vector lives.
void* device_vector_data(PyObject* vector) { return as_vector(vector)->data; }

}  // namespace vlm_python
