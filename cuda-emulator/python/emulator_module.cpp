// _velomar_cuda_emulator: the Python face of the emulated CUDA device, for
// tests only.
//
// It exposes the control interface of vlm_emu/control.h as module functions
// and offers `DeviceArray`, a block of emulated device, pinned or managed
// memory that speaks the Python DLPack protocol. It links the same shared
// emulator library as the engine extension, so both see one emulated machine.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cuda_runtime.h>
#include <vlm_emu/control.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "dlpack.h"

namespace {

// ---------------------------------------------------------------------------
// Control functions

PyObject* raise_cuda(const char* what, cudaError_t error) {
  // Hands back null so that a caller can end with `return raise_cuda(step, status)`. It sets a
  // Python exception, so the GIL must be held again by then. The message reads "<call name>: <CUDA
  // error text>".
  PyErr_Format(PyExc_RuntimeError, "%s: %s", what, cudaGetErrorString(error));
  return nullptr;
}

// The two deleter counters live in this module, not in the emulator, so they keep their values
// here; emu_reset_deleter_calls zeroes them.
PyObject* emu_reset(PyObject*, PyObject*) {
  vlm_emu_reset();
  Py_RETURN_NONE;
}

PyObject* emu_set_device_count(PyObject*, PyObject* arg) {
  const int count = PyLong_AsInt(arg);
  // -1 is both a legal int and the error marker of PyLong_AsInt, so only a pending exception tells
  // them apart. A caller's real -1 goes on to the emulator.
  if (count == -1 && PyErr_Occurred()) return nullptr;
  vlm_emu_set_device_count(count);
  Py_RETURN_NONE;
}

PyObject* emu_set_driver_version(PyObject*, PyObject* arg) {
  const int version = PyLong_AsInt(arg);
  if (version == -1 && PyErr_Occurred()) return nullptr;
  vlm_emu_set_driver_version(version);
  Py_RETURN_NONE;
}

PyObject* emu_set_memory_limit(PyObject*, PyObject* args) {
  int device = 0;
  unsigned long long bytes = 0;
  if (!PyArg_ParseTuple(args, "iK:set_memory_limit", &device, &bytes)) return nullptr;
  vlm_emu_set_memory_limit(device, static_cast<uint64_t>(bytes));
  Py_RETURN_NONE;
}

PyObject* emu_set_memory_pools_supported(PyObject*, PyObject* args) {
  int device = 0;
  int supported = 0;
  // "p" takes an object of any type and stores its truth value as 0 or 1. The text after the colon
  // is the function name that Python puts into argument errors.
  if (!PyArg_ParseTuple(args, "ip:set_memory_pools_supported", &device, &supported)) {
    return nullptr;
  }
  vlm_emu_set_memory_pools_supported(device, supported);
  Py_RETURN_NONE;
}

PyObject* emu_fail_call(PyObject*, PyObject* args, PyObject* kwargs) {
  // The order must match the format string "si|ii": name and code are required, skip and times
  // keep the 0 and 1 set below when left out. The null entry ends the list.
  static const char* keywords[] = {"name", "code", "skip", "times", nullptr};
  const char* name = nullptr;
  int code = 0;
  int skip = 0;
  int times = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "si|ii:fail_call", const_cast<char**>(keywords),
                                   &name, &code, &skip, &times)) {
    return nullptr;
  }
  vlm_emu_fail_call(name, code, skip, times);
  Py_RETURN_NONE;
}

PyObject* emu_clear_failures(PyObject*, PyObject*) {
  vlm_emu_clear_failures();
  Py_RETURN_NONE;
}

PyObject* emu_close_gate(PyObject*, PyObject* arg) {
  // The UTF-8 text belongs to the str object, so it is not freed here and stays valid while the
  // caller holds `arg`. Anything but a str gives null with the exception already set.
  const char* name = PyUnicode_AsUTF8(arg);
  if (name == nullptr) return nullptr;
  vlm_emu_close_gate(name);
  Py_RETURN_NONE;
}

PyObject* emu_open_gate(PyObject*, PyObject* arg) {
  const char* name = PyUnicode_AsUTF8(arg);
  if (name == nullptr) return nullptr;
  vlm_emu_open_gate(name);
  Py_RETURN_NONE;
}

PyObject* emu_wait_gate(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"name", "timeout_ms", nullptr};
  const char* name = nullptr;
  int timeout_ms = 5000;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|i:wait_gate", const_cast<char**>(keywords),
                                   &name, &timeout_ms)) {
    return nullptr;
  }
  // Declared outside the unlocked section because Py_BEGIN_ALLOW_THREADS opens a scope of its own,
  // and the result is needed after the GIL is back. `name` points into a string that the call's
  // arguments keep alive meanwhile.
  int held = 0;
  // The thread we wait for is usually a Python thread inside a call that
  // released the GIL; keep the GIL free so it can get there.
  Py_BEGIN_ALLOW_THREADS
  held = vlm_emu_wait_gate(name, timeout_ms);
  Py_END_ALLOW_THREADS
  return PyBool_FromLong(held);
}

PyObject* emu_call_count(PyObject*, PyObject* arg) {
  const char* name = PyUnicode_AsUTF8(arg);
  if (name == nullptr) return nullptr;
  return PyLong_FromUnsignedLongLong(vlm_emu_call_count(name));
}

PyObject* emu_counters(PyObject*, PyObject*) {
  vlm_emu_counters c{};
  vlm_emu_get_counters(&c);
  // Pairs each dict key with its counter, so a further counter takes one more row and no change to
  // the loop.
  const struct {
    const char* key;
    uint64_t value;
  } entries[] = {
      {"device_allocations", c.device_allocations},
      {"device_bytes", c.device_bytes},
      {"pinned_allocations", c.pinned_allocations},
      {"managed_allocations", c.managed_allocations},
      {"streams", c.streams},
      {"blas_handles", c.blas_handles},
      {"solver_handles", c.solver_handles},
      {"gesvdj_infos", c.gesvdj_infos},
      {"graphs", c.graphs},
      {"graph_execs", c.graph_execs},
      {"memory_pools", c.memory_pools},
  };
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const auto& entry : entries) {
    PyObject* value = PyLong_FromUnsignedLongLong(entry.value);
    // PyDict_SetItemString takes its own reference and does not steal ours. `value` must therefore
    // be released on success as well as on failure, where it may also be null, hence the
    // Py_XDECREF.
    if (value == nullptr || PyDict_SetItemString(dict, entry.key, value) < 0) {
      Py_XDECREF(value);
      Py_DECREF(dict);
      return nullptr;
    }
    Py_DECREF(value);
  }
  return dict;
}

// An order given as 0, 1, 2 or "index", "reversed", "random"; -1 (with an
// exception set) when it is neither.
int order_argument(PyObject* arg) {
  // Strings are handled first because PyLong_AsInt would refuse them with a TypeError. The
  // position in `names` is the order's number, so "random" gives 2.
  if (PyUnicode_Check(arg)) {
    static const char* const names[] = {"index", "reversed", "random"};
    for (int order = 0; order < 3; ++order) {
      if (PyUnicode_CompareWithASCIIString(arg, names[order]) == 0) return order;
    }
    PyErr_SetString(PyExc_ValueError, "order must be 'index', 'reversed' or 'random'");
    return -1;
  }
  const int order = PyLong_AsInt(arg);
  // A real -1 raises nothing here and falls through to the range check, which sets a ValueError. A
  // negative result therefore comes with an exception set, and callers need to test only for `<
  // 0`.
  if (order == -1 && PyErr_Occurred()) return -1;
  if (order < 0 || order > 2) {
    PyErr_SetString(PyExc_ValueError, "order must be 0, 1 or 2");
    return -1;
  }
  return order;
}

PyObject* emu_set_block_order(PyObject*, PyObject* arg) {
  const int order = order_argument(arg);
  if (order < 0) return nullptr;
  vlm_emu_set_block_order(order);
  Py_RETURN_NONE;
}

PyObject* emu_set_thread_order(PyObject*, PyObject* arg) {
  const int order = order_argument(arg);
  if (order < 0) return nullptr;
  vlm_emu_set_thread_order(order);
  Py_RETURN_NONE;
}

PyObject* emu_set_seed(PyObject*, PyObject* arg) {
  const unsigned long long seed = PyLong_AsUnsignedLongLong(arg);
  // The largest 64-bit value doubles as the error marker, so 2**64 - 1 is still accepted as a
  // seed. A negative int raises OverflowError in the conversion.
  if (seed == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  vlm_emu_set_seed(seed);
  Py_RETURN_NONE;
}

// set_poison, set_weak_memory, set_overlap: one truth value each.
template <void (*Set)(int)>
PyObject* emu_set_flag(PyObject*, PyObject* arg) {
  // Gives 1 or 0, or -1 when the object's own truth test raises. The setter is a template
  // argument, so each row of the method table gets a function with the plain two-argument
  // signature Python calls.
  const int on = PyObject_IsTrue(arg);
  if (on < 0) return nullptr;
  Set(on);
  Py_RETURN_NONE;
}

PyObject* emu_schedule(PyObject*, PyObject*) {
  vlm_emu_schedule s;
  vlm_emu_get_schedule(&s);
  // Must list the names in the same order as order_argument, so that an order set by name reads
  // back under that name.
  static const char* const names[] = {"index", "reversed", "random"};
  // A number outside the table becomes "?" instead of indexing past its end.
  auto name = [](int order) { return order >= 0 && order < 3 ? names[order] : "?"; };
  // "O" adds its own reference, so the borrowed Py_True and Py_False can be passed as they are.
  // "K" reads an unsigned long long from the variable arguments, which is why the seed is cast.
  return Py_BuildValue("{s:s,s:s,s:K,s:O,s:O,s:O}", "block_order", name(s.block_order), "thread_order",
                       name(s.thread_order), "seed", static_cast<unsigned long long>(s.seed),
                       "poison", s.poison ? Py_True : Py_False, "weak_memory",
                       vlm_emu_weak_memory() ? Py_True : Py_False, "overlap",
                       vlm_emu_overlap() ? Py_True : Py_False);
}

PyObject* emu_last_fault(PyObject*, PyObject*) {
  // The first call passes no buffer and only learns the length. The second fills a buffer one byte
  // longer, and the resize then drops that extra byte so it does not end up in the Python string.
  const size_t length = vlm_emu_last_fault(nullptr, 0);
  std::string text(length + 1, '\0');
  vlm_emu_last_fault(text.data(), text.size());
  text.resize(length);
  // "replace" turns bytes that are not valid UTF-8 into the replacement character, so an odd fault
  // text cannot raise a decoding error of its own.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// ---------------------------------------------------------------------------
// DeviceArray

std::atomic<uint64_t> g_deleter_calls{0};
// Deleter calls made by a thread that did not hold the GIL.
std::atomic<uint64_t> g_deleter_calls_without_gil{0};

PyObject* emu_deleter_calls(PyObject*, PyObject*) {
  // The counter is atomic because exported_tensor_deleter raises it before it takes the GIL,
  // possibly on several threads at once.
  return PyLong_FromUnsignedLongLong(g_deleter_calls.load());
}

PyObject* emu_deleter_calls_without_gil(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(g_deleter_calls_without_gil.load());
}

PyObject* emu_reset_deleter_calls(PyObject*, PyObject*) {
  g_deleter_calls.store(0);
  g_deleter_calls_without_gil.store(0);
  Py_RETURN_NONE;
}

// Where the memory of an array lives. It selects the allocation call, the matching free call, the
// direction of copies and the device type reported by default.
enum class Kind { device, pinned, managed };

// One supported element type under its three descriptions: the buffer-protocol format it is
// recognised by, the NumPy name it is read back with, and the DLPack code and width it is exported
// with.
struct ElementType {
  const char* format;  // buffer-protocol format character(s)
  const char* name;    // NumPy dtype name
  uint8_t code;        // DLDataTypeCode
  // Width of the whole element, both halves of a complex number included: 64 for complex64. Row
  // sizes in bytes are computed from it.
  uint8_t bits;
};

// Arrays keep a pointer to their row of this table, so it must live as long as the process. A type
// missing here is refused by device_array_new.
constexpr ElementType kElementTypes[] = {
    {"f", "float32", kDLFloat, 32},    {"d", "float64", kDLFloat, 64},
    {"e", "float16", kDLFloat, 16},    {"Zf", "complex64", kDLComplex, 64},
    {"Zd", "complex128", kDLComplex, 128},
};

// The Python object behind DeviceArray. An array with a null `base` owns `data` and frees it. A
// slice points into the owner's memory and holds a reference to the owner in `base`, also when it
// was cut from another slice. tp_alloc zeroes the object, so fields not set explicitly start as
// null or 0.
struct DeviceArray {
  PyObject_HEAD
  void* data;
  // Bytes that belong to this array or slice. It stays 0 for an empty array, although its
  // allocation is one byte long.
  size_t nbytes;
  // The ordinal that is made current to allocate, copy and free. It stays the real one even when
  // `reported` claims another device.
  int device;
  Kind kind;
  bool transpose;
  // 1 or 2. With 1, the second entries of `shape` and `strides` stay 0 and are not exported.
  int ndim;
  int64_t shape[2];    // logical shape (swapped when transposed)
  int64_t strides[2];  // logical strides in elements
  const ElementType* element;
  DLDevice reported;      // what __dlpack_device__ and exported tensors report
  PyObject* last_stream;  // the `stream` argument of the last __dlpack__ call
  PyObject* fail_dlpack;  // an exception instance __dlpack__ raises, or None
  // Also counts the calls that then raise `fail_dlpack`, but not those refused for their
  // arguments.
  uint64_t dlpack_calls;
  PyObject* base;  // the array whose memory a row slice views, or null for an owner
};

// What a capsule carries: the managed tensor with room for its shape and
// strides. The context holds a strong reference to the array, so the memory
// outlives every tensor handed out.
struct ExportedTensor {
  // Must stay the first member: the deleter receives a pointer to it and casts that back to the
  // whole ExportedTensor.
  DLManagedTensor managed;
  int64_t shape[2];
  int64_t strides[2];
};

void exported_tensor_deleter(DLManagedTensor* managed) {
  ExportedTensor* tensor = reinterpret_cast<ExportedTensor*>(managed);
  PyObject* owner = static_cast<PyObject*>(managed->manager_ctx);
  g_deleter_calls.fetch_add(1);
  // Has to be asked before PyGILState_Ensure, after which the answer would be yes on every thread.
  if (!PyGILState_Check()) g_deleter_calls_without_gil.fetch_add(1);
  // Consumers may call the deleter without holding the GIL.
  PyGILState_STATE gil = PyGILState_Ensure();
  // May drop the last reference to the array and so run device_array_dealloc, which needs the GIL.
  // The tensor struct itself is plain C++ memory and can be deleted after the GIL is released.
  Py_XDECREF(owner);
  PyGILState_Release(gil);
  delete tensor;
}

void dltensor_capsule_destructor(PyObject* capsule) {
  // Only a tensor nobody consumed is still ours to delete; a consumer renames
  // the capsule "used_dltensor" and takes over that duty.
  if (!PyCapsule_IsValid(capsule, "dltensor")) return;
  // A capsule can be destroyed while an exception is on its way up. The deleter may run further
  // Python deallocation, so the exception is set aside and put back afterwards; a null one is put
  // back as "no exception".
  PyObject* pending = PyErr_GetRaisedException();
  auto* managed = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, "dltensor"));
  if (managed != nullptr && managed->deleter != nullptr) managed->deleter(managed);
  PyErr_SetRaisedException(pending);
}

// Makes `device` current for the lifetime of the guard and restores the
// previous current device afterwards.
class CurrentDevice {
 public:
  explicit CurrentDevice(int device) {
    // -1 records that there is no known device to go back to, and the destructor then leaves the
    // current device alone.
    if (cudaGetDevice(&previous_) != cudaSuccess) previous_ = -1;
    // A constructor has no return value, so the result is kept for status(). Users that allocate
    // or copy check it first, since the wrong device may be current after a failure.
    status_ = cudaSetDevice(device);
  }
  ~CurrentDevice() {
    if (previous_ >= 0) cudaSetDevice(previous_);
  }
  cudaError_t status() const { return status_; }

 private:
  int previous_ = -1;
  cudaError_t status_ = cudaSuccess;
};

// Pinned memory counts as host memory for a copy; device and managed memory both count as the
// device side.
cudaMemcpyKind upload_kind(Kind kind) {
  return kind == Kind::pinned ? cudaMemcpyHostToHost : cudaMemcpyHostToDevice;
}

cudaMemcpyKind download_kind(Kind kind) {
  return kind == Kind::pinned ? cudaMemcpyHostToHost : cudaMemcpyDeviceToHost;
}

void free_memory(DeviceArray* self) {
  // A slice must not free memory that belongs to its base. `data` is null when the constructor
  // failed before or during the allocation.
  if (self->data == nullptr || self->base != nullptr) return;
  void* data = self->data;
  const Kind kind = self->kind;
  const int device = self->device;
  // Cleared while the GIL is still held, so the object no longer offers an address that is about
  // to be freed. The locals above carry what the unlocked section needs.
  self->data = nullptr;
  Py_BEGIN_ALLOW_THREADS
  {
    CurrentDevice current(device);
    if (kind == Kind::pinned) {
      cudaFreeHost(data);
    } else {
      // Device and managed memory share this call; only pinned memory has its own.
      cudaFree(data);
    }
  }
  Py_END_ALLOW_THREADS
}

// Builds an owning array in stages: check the arguments, borrow the source's buffer, fill in the
// fields, then allocate and copy without the GIL. Once the buffer is taken, each way out has to
// release it, and once `self` exists, a failure drops it so that the dealloc function cleans up.
PyObject* device_array_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"array", "device", "kind", "transpose", "dlpack_device",
                                   nullptr};
  PyObject* source = nullptr;
  int device = 0;
  const char* kind_name = "device";
  int transpose = 0;
  PyObject* claimed = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|ispO:DeviceArray",
                                   const_cast<char**>(keywords), &source, &device, &kind_name,
                                   &transpose, &claimed)) {
    return nullptr;
  }
  Kind kind;
  if (std::strcmp(kind_name, "device") == 0) {
    kind = Kind::device;
  } else if (std::strcmp(kind_name, "pinned") == 0) {
    kind = Kind::pinned;
  } else if (std::strcmp(kind_name, "managed") == 0) {
    kind = Kind::managed;
  } else {
    PyErr_Format(PyExc_ValueError, "kind must be 'device', 'pinned' or 'managed', not '%s'",
                 kind_name);
    return nullptr;
  }
  // By default the memory kind decides what the producer reports; a given
  // pair is reported instead, whatever the memory really is.
  DLDevice reported{kDLCUDA, device};
  // Pinned memory is reported with ordinal 0 whatever `device` was given, while managed memory
  // keeps the ordinal.
  if (kind == Kind::pinned) reported = DLDevice{kDLCUDAHost, 0};
  if (kind == Kind::managed) reported = DLDevice{kDLCUDAManaged, device};
  if (claimed != Py_None) {
    // The tuple check comes first because PyArg_ParseTuple accepts nothing but a tuple. The parse
    // writes straight into `reported`, and its own error is replaced by one that names the
    // argument.
    if (!PyTuple_Check(claimed) ||
        !PyArg_ParseTuple(claimed, "ii", &reported.device_type, &reported.device_id)) {
      PyErr_SetString(PyExc_TypeError, "dlpack_device must be a (device_type, device_id) pair");
      return nullptr;
    }
  }

  Py_buffer view;
  // Asking for C-contiguous data lets a single cudaMemcpy of `view.len` bytes move the whole
  // array. A source with gaps, such as every second column of a matrix, is refused here with
  // Python's own exception.
  if (PyObject_GetBuffer(source, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return nullptr;
  const ElementType* element = nullptr;
  // By the buffer protocol a null format means unsigned bytes. "B" is not in the table, so such a
  // source is refused below.
  const char* format = view.format != nullptr ? view.format : "B";
  // Drops one byte-order mark, so "<f" is looked up as "f". Big-endian ">f" keeps its mark,
  // matches no row and is refused.
  if (format[0] == '=' || format[0] == '<' || format[0] == '@') ++format;
  for (const auto& candidate : kElementTypes) {
    if (std::strcmp(format, candidate.format) == 0) element = &candidate;
  }
  if (element == nullptr || (view.ndim != 1 && view.ndim != 2) ||
      (transpose && view.ndim != 2)) {
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_ValueError,
                    "DeviceArray takes a C-contiguous 1-D or 2-D float16, float32, float64, "
                    "complex64 or complex128 array (transpose needs 2-D)");
    return nullptr;
  }

  // The new object is zeroed, so `data` and `base` are null from the start. That is what allows a
  // later failure to drop `self` through the normal dealloc path before anything is allocated.
  auto* self = reinterpret_cast<DeviceArray*>(type->tp_alloc(type, 0));
  if (self == nullptr) {
    PyBuffer_Release(&view);
    return nullptr;
  }
  self->device = device;
  self->kind = kind;
  self->transpose = transpose != 0;
  self->ndim = view.ndim;
  self->element = element;
  self->reported = reported;
  self->nbytes = static_cast<size_t>(view.len);
  // None rather than null: the getters add a reference without a check, and __dlpack__ compares
  // `fail_dlpack` with None.
  self->last_stream = Py_NewRef(Py_None);
  self->fail_dlpack = Py_NewRef(Py_None);
  if (view.ndim == 1) {
    self->shape[0] = view.shape[0];
    self->strides[0] = 1;
  } else if (!self->transpose) {
    self->shape[0] = view.shape[0];
    self->shape[1] = view.shape[1];
    // Strides count elements, not bytes. A 2x3 source gets strides (3, 1), so element [1][2] lies
    // at 1 * 3 + 2 = 5.
    self->strides[0] = view.shape[1];
    self->strides[1] = 1;
  } else {
    // The stored rows become columns: a column-major view of the transpose.
    self->shape[0] = view.shape[1];
    self->shape[1] = view.shape[0];
    // A 2x3 source gets logical shape (3, 2) and strides (1, 3). Element [2][1] then lies at 2 * 1
    // + 1 * 3 = 5, which is where the source keeps its [1][2]. The data itself is not rearranged.
    self->strides[0] = 1;
    self->strides[1] = view.shape[1];
  }

  cudaError_t status = cudaSuccess;
  // Names the call tried last, so each step sets it before calling and the error message can tell
  // which one failed.
  const char* step = "cudaSetDevice";
  // Emulated calls may wait at a gate a test closed: never hold the GIL there.
  Py_BEGIN_ALLOW_THREADS
  {
    CurrentDevice current(device);
    status = current.status();
    // Never a zero-byte allocation: an empty array still gets a valid address.
    const size_t bytes = self->nbytes > 0 ? self->nbytes : 1;
    if (status == cudaSuccess) {
      switch (kind) {
        case Kind::device:
          step = "cudaMalloc";
          status = cudaMalloc(&self->data, bytes);
          break;
        case Kind::pinned:
          step = "cudaMallocHost";
          status = cudaMallocHost(&self->data, bytes);
          break;
        case Kind::managed:
          step = "cudaMallocManaged";
          status = cudaMallocManaged(&self->data, bytes, cudaMemAttachGlobal);
          break;
      }
      // Makes sure that a failed allocation leaves nothing for free_memory to free, whatever the
      // call did to the pointer.
      if (status != cudaSuccess) self->data = nullptr;
    }
    if (status == cudaSuccess && self->nbytes > 0) {
      // `view.buf` can be read without the GIL because the buffer is held until the release below.
      step = "cudaMemcpy";
      status = cudaMemcpy(self->data, view.buf, self->nbytes, upload_kind(kind));
    }
  }
  Py_END_ALLOW_THREADS
  PyBuffer_Release(&view);
  if (status != cudaSuccess) {
    // Runs the dealloc function, which also frees the memory when the allocation worked and only
    // the copy failed. The exception is raised after that, so the clean-up does not run with it
    // pending.
    Py_DECREF(self);
    return raise_cuda(step, status);
  }
  return reinterpret_cast<PyObject*>(self);
}

void device_array_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<DeviceArray*>(object);
  PyTypeObject* type = Py_TYPE(object);
  // Must come before `base` is cleared. free_memory recognises a slice by its base, and without
  // one it would try to free an address inside the owner's allocation.
  free_memory(self);
  Py_CLEAR(self->last_stream);
  Py_CLEAR(self->fail_dlpack);
  // For a slice this may drop the last reference to the owner and so free the shared memory.
  Py_CLEAR(self->base);
  type->tp_free(object);
  // An instance of a heap type holds a reference to its type. It is given back last, through the
  // saved pointer, since `object` is gone after tp_free.
  Py_DECREF(type);
}

PyObject* device_array_dlpack_device(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<DeviceArray*>(object);
  return Py_BuildValue("(ii)", static_cast<int>(self->reported.device_type),
                       static_cast<int>(self->reported.device_id));
}

PyObject* device_array_dlpack(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  auto* self = reinterpret_cast<DeviceArray*>(object);
  // In this calling convention `nargs` counts positional arguments only, and keyword values follow
  // them in `args`. With positional ones refused, keyword i is simply args[i].
  if (nargs != 0) {
    PyErr_SetString(PyExc_TypeError, "__dlpack__() takes only keyword arguments");
    return nullptr;
  }
  PyObject* stream = Py_None;
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    if (PyUnicode_CompareWithASCIIString(key, "stream") == 0) {
      // Only the stream is kept. The other three known keywords are accepted and their values
      // ignored, so asking for a copy still exports the shared memory.
      stream = args[i];
    } else if (PyUnicode_CompareWithASCIIString(key, "max_version") != 0 &&
               PyUnicode_CompareWithASCIIString(key, "dl_device") != 0 &&
               PyUnicode_CompareWithASCIIString(key, "copy") != 0) {
      PyErr_Format(PyExc_TypeError, "__dlpack__() got an unexpected keyword argument '%U'", key);
      return nullptr;
    }
  }
  // The call and its stream are recorded before the forced failure, so a test can see what the
  // consumer passed even when the export raises.
  self->dlpack_calls += 1;
  Py_SETREF(self->last_stream, Py_NewRef(stream));
  if (self->fail_dlpack != Py_None) {
    // Raises the stored instance itself, with its type taken from the object, so the consumer sees
    // exactly the exception the test set.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(self->fail_dlpack)), self->fail_dlpack);
    return nullptr;
  }

  // The nothrow form reports a failure as null, which becomes a MemoryError; a C++ exception must
  // not travel through the interpreter.
  auto* tensor = new (std::nothrow) ExportedTensor{};
  if (tensor == nullptr) return PyErr_NoMemory();
  for (int i = 0; i < self->ndim; ++i) {
    // Shape and strides are copied into the tensor, so the pointers in the DLTensor stay valid
    // until its deleter runs.
    tensor->shape[i] = self->shape[i];
    tensor->strides[i] = self->strides[i];
  }
  DLTensor& dl = tensor->managed.dl_tensor;
  dl.data = self->data;
  dl.device = self->reported;
  dl.ndim = self->ndim;
  dl.dtype = DLDataType{self->element->code, self->element->bits, 1};
  dl.shape = tensor->shape;
  dl.strides = tensor->strides;
  // `data` of a slice already points at its first row, so no further offset is needed.
  dl.byte_offset = 0;
  // This reference keeps the memory alive for the consumer and is given back by
  // exported_tensor_deleter.
  tensor->managed.manager_ctx = Py_NewRef(object);
  tensor->managed.deleter = exported_tensor_deleter;

  PyObject* capsule = PyCapsule_New(&tensor->managed, "dltensor", dltensor_capsule_destructor);
  // Without a capsule no destructor will run, so the reference and the tensor are released by
  // hand. The deleter is not used for this, which keeps its call counters to real deleter calls.
  if (capsule == nullptr) {
    Py_DECREF(object);
    delete tensor;
  }
  return capsule;
}

PyObject* device_array_to_numpy(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<DeviceArray*>(object);
  // Stored layout: row-major in the shape given at construction.
  int64_t stored[2] = {self->shape[0], self->ndim == 2 ? self->shape[1] : 1};
  // Undoes the swap made at construction: logical shape (3, 2) was stored as (2, 3), and the copy
  // needs the stored shape to keep the bytes in order.
  if (self->transpose) {
    stored[0] = self->shape[1];
    stored[1] = self->shape[0];
  }
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (numpy == nullptr) return nullptr;
  PyObject* shape = self->ndim == 1 ? Py_BuildValue("(L)", static_cast<long long>(stored[0]))
                                    : Py_BuildValue("(LL)", static_cast<long long>(stored[0]),
                                                    static_cast<long long>(stored[1]));
  PyObject* array = shape != nullptr
                        ? PyObject_CallMethod(numpy, "empty", "Os", shape, self->element->name)
                        : nullptr;
  // Releases the shape whether or not `empty` worked. It is null when building the tuple failed,
  // and in that case `empty` was not called.
  Py_XDECREF(shape);
  Py_DECREF(numpy);
  if (array == nullptr) return nullptr;

  Py_buffer view;
  if (PyObject_GetBuffer(array, &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) {
    Py_DECREF(array);
    return nullptr;
  }
  cudaError_t status = cudaSuccess;
  // An empty array skips the CUDA calls altogether and returns the empty NumPy array.
  if (self->nbytes > 0) {
    Py_BEGIN_ALLOW_THREADS
    {
      CurrentDevice current(self->device);
      status = current.status();
      if (status == cudaSuccess) {
        // For a slice, `data` and `nbytes` cover just its rows, so only those are copied.
        status = cudaMemcpy(view.buf, self->data, self->nbytes, download_kind(self->kind));
      }
    }
    Py_END_ALLOW_THREADS
  }
  PyBuffer_Release(&view);
  if (status != cudaSuccess) {
    Py_DECREF(array);
    return raise_cuda("cudaMemcpy", status);
  }
  if (!self->transpose) return array;
  // `T` is a view that swaps the axes without moving data. The `copy` below then gives the caller
  // an array of its own, row-major in the logical shape.
  PyObject* transposed = PyObject_GetAttrString(array, "T");
  Py_DECREF(array);
  if (transposed == nullptr) return nullptr;
  PyObject* copy = PyObject_CallMethod(transposed, "copy", nullptr);
  Py_DECREF(transposed);
  return copy;
}

PyObject* device_array_get_shape(PyObject* object, void*) {
  auto* self = reinterpret_cast<DeviceArray*>(object);
  if (self->ndim == 1) return Py_BuildValue("(L)", static_cast<long long>(self->shape[0]));
  return Py_BuildValue("(LL)", static_cast<long long>(self->shape[0]),
                       static_cast<long long>(self->shape[1]));
}

PyObject* device_array_get_dtype(PyObject* object, void*) {
  return PyUnicode_FromString(reinterpret_cast<DeviceArray*>(object)->element->name);
}

PyObject* device_array_get_device(PyObject* object, void*) {
  return PyLong_FromLong(reinterpret_cast<DeviceArray*>(object)->device);
}

PyObject* device_array_get_kind(PyObject* object, void*) {
  switch (reinterpret_cast<DeviceArray*>(object)->kind) {
    case Kind::device:
      return PyUnicode_FromString("device");
    case Kind::pinned:
      return PyUnicode_FromString("pinned");
    case Kind::managed:
      return PyUnicode_FromString("managed");
  }
  Py_RETURN_NONE;
}

PyObject* device_array_get_pointer(PyObject* object, void*) {
  // For a slice this is the address of its first row, not the start of the allocation.
  return PyLong_FromVoidPtr(reinterpret_cast<DeviceArray*>(object)->data);
}

PyObject* device_array_get_last_stream(PyObject* object, void*) {
  return Py_NewRef(reinterpret_cast<DeviceArray*>(object)->last_stream);
}

PyObject* device_array_get_dlpack_calls(PyObject* object, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<DeviceArray*>(object)->dlpack_calls);
}

PyObject* device_array_get_fail_dlpack(PyObject* object, void*) {
  return Py_NewRef(reinterpret_cast<DeviceArray*>(object)->fail_dlpack);
}

int device_array_set_fail_dlpack(PyObject* object, PyObject* value, void*) {
  auto* self = reinterpret_cast<DeviceArray*>(object);
  // Python passes null for `del array.fail_dlpack`, which is treated as setting None and switches
  // the failure off.
  if (value == nullptr) value = Py_None;
  // Exception classes are refused too, because __dlpack__ takes the type from the instance.
  if (value != Py_None && !PyExceptionInstance_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "fail_dlpack must be an exception instance or None");
    return -1;
  }
  Py_SETREF(self->fail_dlpack, Py_NewRef(value));
  return 0;
}

// array[start:stop]: a view of whole rows (step 1, along the first axis) of
// an array that is not transposed, sharing its memory, as CuPy and PyTorch
// slices do. Anything else is refused.
PyObject* device_array_subscript(PyObject* object, PyObject* key) {
  auto* self = reinterpret_cast<DeviceArray*>(object);
  // A plain index such as array[0] is refused here. So are transposed arrays: their logical rows
  // are interleaved in memory, and a slice is described by one start address and one run of bytes.
  if (!PySlice_Check(key) || self->transpose) {
    PyErr_SetString(PyExc_TypeError,
                    "DeviceArray supports row slices [start:stop] of arrays that are not transposed");
    return nullptr;
  }
  Py_ssize_t start = 0, stop = 0, step = 0;
  if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
  if (step != 1) {
    PyErr_SetString(PyExc_ValueError, "DeviceArray row slices take step 1");
    return nullptr;
  }
  // Resolves negative bounds and clamps to the number of rows. With 5 rows, [2:100] gives start 2
  // and count 3, [-2:] gives start 3 and count 2, and [4:1] gives count 0.
  const Py_ssize_t count = PySlice_AdjustIndices(self->shape[0], &start, &stop, step);
  PyTypeObject* type = Py_TYPE(object);
  auto* view = reinterpret_cast<DeviceArray*>(type->tp_alloc(type, 0));
  if (view == nullptr) return nullptr;
  const int64_t row_elements = self->ndim == 2 ? self->shape[1] : 1;
  // For float32 rows of 3 elements this is 3 * 32 / 8 = 12 bytes, so [1:3] starts 12 bytes into
  // the data and covers 24.
  const size_t row_bytes = static_cast<size_t>(row_elements) * self->element->bits / 8;
  view->data = self->data == nullptr ? nullptr : static_cast<char*>(self->data) + start * row_bytes;
  view->nbytes = static_cast<size_t>(count) * row_bytes;
  view->device = self->device;
  view->kind = self->kind;
  view->transpose = false;
  view->ndim = self->ndim;
  view->shape[0] = count;
  view->shape[1] = self->shape[1];
  // The distance between rows does not change when fewer of them are viewed, so the strides are
  // taken over as they are.
  view->strides[0] = self->strides[0];
  view->strides[1] = self->strides[1];
  view->element = self->element;
  view->reported = self->reported;
  // A slice starts with its own export history: no recorded stream, no forced failure and a call
  // count of 0. Only the reported device is inherited.
  view->last_stream = Py_NewRef(Py_None);
  view->fail_dlpack = Py_NewRef(Py_None);
  view->dlpack_calls = 0;
  // The owner of the memory outlives every view of it.
  view->base = Py_NewRef(self->base != nullptr ? self->base : object);
  return reinterpret_cast<PyObject*>(view);
}

// The flags must match the signature of each function. __dlpack__ uses the fast-call form, which
// differs from PyCFunction, so its pointer is cast by way of `void (*)()`.
PyMethodDef device_array_methods[] = {
    {"__dlpack_device__", device_array_dlpack_device, METH_NOARGS,
     "__dlpack_device__($self)\n--\n\nDLPack device type and ordinal of the memory."},
    {"__dlpack__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(device_array_dlpack)),
     METH_FASTCALL | METH_KEYWORDS,
     "__dlpack__($self, /, *, stream=None, max_version=None, dl_device=None, copy=None)\n--\n\n"
     "Export the memory as a \"dltensor\" capsule; records `stream`."},
    {"to_numpy", device_array_to_numpy, METH_NOARGS,
     "to_numpy($self)\n--\n\nCopy the contents back into a new NumPy array."},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes an attribute read-only; only `fail_dlpack` can be assigned.
PyGetSetDef device_array_getset[] = {
    {"shape", device_array_get_shape, nullptr, "Logical shape of the tensor.", nullptr},
    {"dtype", device_array_get_dtype, nullptr, "NumPy name of the element type.", nullptr},
    {"device", device_array_get_device, nullptr, "Device ordinal.", nullptr},
    {"kind", device_array_get_kind, nullptr, "'device', 'pinned' or 'managed'.", nullptr},
    {"pointer", device_array_get_pointer, nullptr, "Address of the memory.", nullptr},
    {"last_stream", device_array_get_last_stream, nullptr,
     "The stream argument of the last __dlpack__ call.", nullptr},
    {"dlpack_calls", device_array_get_dlpack_calls, nullptr, "Number of __dlpack__ calls.",
     nullptr},
    {"fail_dlpack", device_array_get_fail_dlpack, device_array_set_fail_dlpack,
     "An exception instance that __dlpack__ raises, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no length slot, so len() does not work on these arrays; a caller reads `shape` instead.
// The entry with slot 0 ends the list.
PyType_Slot device_array_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(device_array_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(device_array_dealloc)},
    {Py_tp_methods, device_array_methods},
    {Py_tp_getset, device_array_getset},
    {Py_mp_subscript, reinterpret_cast<void*>(device_array_subscript)},
    {Py_tp_doc, const_cast<char*>(
                    "DeviceArray(array, device=0, kind='device', transpose=False, "
                    "dlpack_device=None)\n--\n\n"
                    "A copy of a NumPy array in emulated device, pinned or managed memory.\n"
                    "\n"
                    "`dlpack_device`, a (device_type, device_id) pair, is what the array then\n"
                    "reports through DLPack instead of its real memory kind and ordinal.\n"
                    "\n"
                    "`array[start:stop]` is a view of those rows, sharing the memory.")},
    {0, nullptr},
};

// Without the base-type flag Python code cannot subclass the type, and the immutable flag keeps it
// from replacing attributes of the type. The text before the last dot becomes the type's
// `__module__`.
PyType_Spec device_array_spec = {
    "velomar._velomar_cuda_emulator.DeviceArray",
    sizeof(DeviceArray),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    device_array_slots,
};

// ---------------------------------------------------------------------------
// Module

#define VLM_FN(name) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name))

// METH_NOARGS functions ignore their second parameter, METH_O ones receive the single object
// itself, and METH_VARARGS ones a tuple. Those that also take keywords have a third parameter and
// go through VLM_FN. The null row ends the table.
PyMethodDef module_methods[] = {
    {"reset", emu_reset, METH_NOARGS,
     "reset()\n--\n\nRestore the default machine; live objects stay."},
    {"set_device_count", emu_set_device_count, METH_O, "set_device_count(n)\n--\n\n"},
    {"set_driver_version", emu_set_driver_version, METH_O, "set_driver_version(v)\n--\n\n"},
    {"set_memory_limit", emu_set_memory_limit, METH_VARARGS,
     "set_memory_limit(device, bytes)\n--\n\nDevice memory limit in bytes; 0 removes it."},
    {"set_memory_pools_supported", emu_set_memory_pools_supported, METH_VARARGS,
     "set_memory_pools_supported(device, flag)\n--\n\n"},
    {"fail_call", VLM_FN(emu_fail_call), METH_VARARGS | METH_KEYWORDS,
     "fail_call(name, code, skip=0, times=1)\n--\n\n"
     "Make the named call fail with `code` after `skip` successes, `times` times (-1: always)."},
    {"clear_failures", emu_clear_failures, METH_NOARGS, "clear_failures()\n--\n\n"},
    {"close_gate", emu_close_gate, METH_O,
     "close_gate(name)\n--\n\nHold every call of `name` on entry until the gate opens."},
    {"wait_gate", VLM_FN(emu_wait_gate), METH_VARARGS | METH_KEYWORDS,
     "wait_gate(name, timeout_ms=5000)\n--\n\n"
     "Wait (without the GIL) until a thread is held at the gate; False on timeout."},
    {"open_gate", emu_open_gate, METH_O, "open_gate(name)\n--\n\n"},
    {"call_count", emu_call_count, METH_O,
     "call_count(name)\n--\n\nCalls of `name` (or a named counter) since the last reset."},
    {"counters", emu_counters, METH_NOARGS,
     "counters()\n--\n\nLive emulator objects by kind, as a dict."},
    {"set_block_order", emu_set_block_order, METH_O,
     "set_block_order(order)\n--\n\nOrder of the blocks of a launch: 'index' (0), 'reversed' (1) "
     "or 'random' (2, drawn from the seed)."},
    {"set_thread_order", emu_set_thread_order, METH_O,
     "set_thread_order(order)\n--\n\nOrder of the threads of a block between barriers: 'index' "
     "(0), 'reversed' (1) or 'random' (2, drawn from the seed anew at every barrier)."},
    {"set_seed", emu_set_seed, METH_O, "set_seed(seed)\n--\n\nSeed of the random orders."},
    {"set_poison", emu_set_flag<vlm_emu_set_poison>, METH_O,
     "set_poison(on)\n--\n\nFill fresh and freed device and pinned memory with NaN bytes."},
    {"set_weak_memory", emu_set_flag<vlm_emu_set_weak_memory>, METH_O,
     "set_weak_memory(on)\n--\n\nLet a block's plain stores reach other blocks only at a fence or "
     "the end of the kernel."},
    {"set_overlap", emu_set_flag<vlm_emu_set_overlap>, METH_O,
     "set_overlap(on)\n--\n\nInterleave the blocks of a launch at barriers, atomics and fences."},
    {"schedule", emu_schedule, METH_NOARGS,
     "schedule()\n--\n\nThe current orders, seed and poison setting, as a dict."},
    {"last_fault", emu_last_fault, METH_NOARGS,
     "last_fault()\n--\n\nDescription of the last failed launch, naming the kernel ('' if none)."},
    {"deleter_calls", emu_deleter_calls, METH_NOARGS,
     "deleter_calls()\n--\n\nDLPack deleter calls of exported DeviceArray tensors."},
    {"deleter_calls_without_gil", emu_deleter_calls_without_gil, METH_NOARGS,
     "deleter_calls_without_gil()\n--\n\nThose of the deleter calls made without the GIL."},
    {"reset_deleter_calls", emu_reset_deleter_calls, METH_NOARGS,
     "reset_deleter_calls()\n--\n\nZero both deleter counters."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs when the import system executes a freshly created module. It adds the type and the
// device-type constants; -1 tells Python that an exception is set and the import fails.
int module_exec(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &device_array_spec, nullptr);
  if (type == nullptr) return -1;
  // The module takes its own reference, so the one from the creation is dropped whether or not
  // this worked.
  const int added = PyModule_AddObjectRef(module, "DeviceArray", type);
  Py_DECREF(type);
  if (added < 0) return -1;
  // These let Python code build a `dlpack_device` pair and compare the result of __dlpack_device__
  // without writing the numbers out.
  if (PyModule_AddIntConstant(module, "kDLCUDA", kDLCUDA) < 0 ||
      PyModule_AddIntConstant(module, "kDLCUDAHost", kDLCUDAHost) < 0 ||
      PyModule_AddIntConstant(module, "kDLCUDAManaged", kDLCUDAManaged) < 0) {
    return -1;
  }
  return 0;
}

// Declares that the module relies on the GIL, which guards the plain fields of DeviceArray such as
// `dlpack_calls` and `last_stream`.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// The 0 after the doc string means no per-module state; the deleter counters are globals of the
// process.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_velomar_cuda_emulator",
    "Test controls and DLPack device arrays of the emulated CUDA device.",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the definition, not a finished module: the import system creates the module from it and
// then runs module_exec. The part after `PyInit_` must equal the module's name or the import does
// not find this function.
PyMODINIT_FUNC PyInit__velomar_cuda_emulator(void) { return PyModuleDef_Init(&module_def); }
