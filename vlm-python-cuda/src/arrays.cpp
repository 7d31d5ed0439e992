#include "arrays.hpp"

#include "numpy_api.hpp"

#include <string>

namespace vlm_python {

namespace {

int numpy_type(Dtype dtype) { return dtype == Dtype::float32 ? NPY_FLOAT32 : NPY_FLOAT64; }

[[noreturn]] void raise_named(PyObject* type, const char* name, const char* rest) {
  const std::string message = std::string(name) + rest;
  raise_python(type, message.c_str());
}

}  // namespace

HostArray host_array_kind(PyObject* object, const char* name, int ndim, Dtype dtype) {
  bool accepted = false;
  if (PyArray_Check(object)) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    PyArray_Descr* wanted = PyArray_DescrFromType(numpy_type(dtype));
    if (wanted == nullptr) throw_python_error();
    accepted = PyArray_NDIM(array) == ndim && PyArray_EquivTypes(PyArray_DESCR(array), wanted);
    Py_DECREF(wanted);
  }
  if (!accepted) {
    raise_named(PyExc_TypeError, name, " must be a C-contiguous NumPy array with the engine dtype");
  }
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  HostArray result;
  result.object = object;
  result.data = PyArray_DATA(array);
  for (int i = 0; i < ndim; ++i) result.dims[i] = PyArray_DIM(array, i);
  return result;
}

void host_array_layout(const HostArray& host, const char* name) {
  auto* array = reinterpret_cast<PyArrayObject*>(host.object);
  if (PyArray_SIZE(array) == 0) return;
  if (!PyArray_IS_C_CONTIGUOUS(array) || !PyArray_ISALIGNED(array) || host.data == nullptr) {
    raise_named(PyExc_ValueError, name, " must be C-contiguous; copy explicitly before native CUDA use");
  }
}

Ref zero_array(Dtype dtype, int ndim, const int64_t* dims) {
  npy_intp shape[2] = {0, 0};
  for (int i = 0; i < ndim; ++i) shape[i] = static_cast<npy_intp>(dims[i]);
  return Ref(checked(PyArray_ZEROS(ndim, shape, numpy_type(dtype), 0)));
}

void* array_data(PyObject* array) { return PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)); }

uint64_t squared_parameters(uint64_t n_parameters) {
  uint64_t squared = 0;
  if (__builtin_mul_overflow(n_parameters, n_parameters, &squared)) {
    refuse("n_parameters squared overflows usize");
  }
  return squared;
}

// ---------------------------------------------------------------------------
// DLPack consumer

namespace {

// The (device_type, device_id) pair of `__dlpack_device__()`, or false when
// the object has no such method, it raises, or it returns something else.
bool dlpack_device(PyObject* object, long long* device_type, long long* device_id) {
  Ref result(PyObject_CallMethod(object, "__dlpack_device__", nullptr));
  if (!result) {
    PyErr_Clear();
    return false;
  }
  PyObject* pair = result.get();
  if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 ||
      !PyLong_Check(PyTuple_GET_ITEM(pair, 0)) || !PyLong_Check(PyTuple_GET_ITEM(pair, 1))) {
    return false;
  }
  int overflow_type = 0;
  int overflow_id = 0;
  *device_type = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(pair, 0), &overflow_type);
  *device_id = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(pair, 1), &overflow_id);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  // An int beyond 64 bits names no device we could be on.
  if (overflow_type != 0) *device_type = -1;
  if (overflow_id != 0) *device_id = -1;
  return true;
}

// Drops the last reference to a capsule that was not claimed, with any
// pending exception saved around the capsule's destructor.
void release_unclaimed(Ref& capsule) {
  PyObject* pending = PyErr_GetRaisedException();
  capsule = Ref();
  PyErr_SetRaisedException(pending);
}

// The checks of a tensor before it is claimed, first failure first; returns
// the address the engine reads, data + byte_offset.
uintptr_t checked_tensor(const DLTensor& tensor, const char* name, int ndim, Dtype dtype,
                         int32_t device_id) {
  if (tensor.device.device_type != kDLCUDA || tensor.device.device_id != device_id) {
    raise_named(PyExc_ValueError, name, " DLPack tensor is on the wrong CUDA device");
  }
  const uint8_t bits = dtype == Dtype::float32 ? 32 : 64;
  if (tensor.dtype.code != kDLFloat || tensor.dtype.lanes != 1 || tensor.dtype.bits != bits) {
    const std::string message =
        std::string(name) + " DLPack dtype must exactly match " + dtype_name(dtype);
    raise_python(PyExc_TypeError, message.c_str());
  }
  if (tensor.ndim != ndim || tensor.shape == nullptr) {
    const std::string message =
        std::string(name) + " must be a " + std::to_string(ndim) + "-dimensional tensor";
    raise_python(PyExc_ValueError, message.c_str());
  }
  for (int i = 0; i < ndim; ++i) {
    if (tensor.shape[i] < 0) raise_named(PyExc_ValueError, name, " has an invalid negative dimension");
  }
  for (int i = 0; i < ndim; ++i) {
    if (tensor.shape[i] == 0) raise_named(PyExc_ValueError, name, " must not be empty");
  }
  if (ndim > 0 && tensor.strides != nullptr) {
    int64_t expected = 1;
    for (int i = ndim - 1; i >= 0; --i) {
      if (tensor.strides[i] != expected) {
        raise_named(PyExc_ValueError, name, " must be C-contiguous for native CUDA");
      }
      if (__builtin_mul_overflow(expected, tensor.shape[i], &expected)) {
        raise_named(PyExc_ValueError, name, " shape is too large");
      }
    }
  }
  // The address read is the sum: a null `data` with the whole address in
  // `byte_offset` is as valid as the other way round.
  uintptr_t address = 0;
  if (__builtin_add_overflow(reinterpret_cast<uintptr_t>(tensor.data), tensor.byte_offset,
                             &address) ||
      address == 0) {
    raise_named(PyExc_ValueError, name, " has an invalid data pointer");
  }
  if (address % (bits / 8) != 0) {
    raise_named(PyExc_ValueError, name, " has a data pointer not aligned to its element size");
  }
  return address;
}

}  // namespace

void ConsumedTensor::consume(PyObject* object, const char* name, int ndim, Dtype dtype,
                             int32_t device_id, void* stream) {
  long long reported_type = 0;
  long long reported_id = 0;
  if (!dlpack_device(object, &reported_type, &reported_id)) {
    raise_named(PyExc_TypeError, name, " must implement CUDA DLPack");
  }
  if (reported_type != kDLCUDA || reported_id != device_id) {
    const std::string message =
        std::string(name) + " must be on CUDA device " + std::to_string(device_id);
    raise_python(PyExc_ValueError, message.c_str());
  }

  Ref method(checked(PyObject_GetAttrString(object, "__dlpack__")));
  Ref stream_handle(checked(PyLong_FromVoidPtr(stream)));
  Ref kwnames(checked(Py_BuildValue("(s)", "stream")));
  PyObject* call_args[] = {nullptr, stream_handle.get()};
  Ref capsule(checked(PyObject_Vectorcall(method.get(), call_args + 1,
                                          0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get())));

  auto* managed = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule.get(), "dltensor"));
  if (managed == nullptr) {
    PyErr_Clear();
    release_unclaimed(capsule);
    raise_named(PyExc_TypeError, name, " returned an invalid or already-consumed DLPack capsule");
  }
  // Until the capsule is claimed, a refusal hands the tensor back to its
  // producer through the capsule's own destructor, which may run Python code:
  // it runs with the refusal's exception saved aside.
  std::vector<int64_t> dims;
  uintptr_t address = 0;
  try {
    address = checked_tensor(managed->dl_tensor, name, ndim, dtype, device_id);
    dims.assign(managed->dl_tensor.shape, managed->dl_tensor.shape + ndim);
  } catch (...) {
    release_unclaimed(capsule);
    throw;
  }
  // Once the capsule is renamed, only this object can hand the tensor back.
  if (PyCapsule_SetName(capsule.get(), "used_dltensor") != 0) {
    PyErr_Clear();
    release_unclaimed(capsule);
    const std::string message = std::string("unable to claim ") + name + " DLPack capsule";
    raise_python(PyExc_RuntimeError, message.c_str());
  }

  dims_ = std::move(dims);
  capsule_ = std::move(capsule);
  managed_ = managed;
  data_ = reinterpret_cast<const void*>(address);
}

void ConsumedTensor::release() {
  if (managed_ == nullptr && !capsule_) return;
  // A method may be leaving with an exception set; the producer's deleter
  // and the capsule's destruction run Python code that must not see it.
  PyObject* pending = PyErr_GetRaisedException();
  if (managed_ != nullptr && managed_->deleter != nullptr) managed_->deleter(managed_);
  managed_ = nullptr;
  capsule_ = Ref();
  PyErr_SetRaisedException(pending);
  dims_.clear();
  dims_.shrink_to_fit();
  data_ = nullptr;
}

}  // namespace vlm_python
