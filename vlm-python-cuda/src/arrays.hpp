// Host NumPy arrays and DLPack device tensors as the engine methods take
// them, and the result arrays they return.
#ifndef VLM_PYTHON_ARRAYS_HPP
#define VLM_PYTHON_ARRAYS_HPP

#include "binding.hpp"
#include "dlpack.h"

#include <cstdint>
#include <vector>

namespace vlm_python {

// Element type of an engine: 0 float32, 1 float64.
enum class Dtype : uint8_t { float32 = 0, float64 = 1 };

inline const char* dtype_name(Dtype dtype) {
  return dtype == Dtype::float32 ? "float32" : "float64";
}

// A host array argument that passed both host array rules. `object` is the
// caller's array, borrowed for the duration of the call.
struct HostArray {
  PyObject* object = nullptr;
  const void* data = nullptr;
  int64_t dims[2] = {0, 0};
};

// Rule 1: a NumPy array with `ndim` dimensions and the engine's dtype
// (TypeError "{name} must be a C-contiguous NumPy array with the engine dtype").
HostArray host_array_kind(PyObject* object, const char* name, int ndim, Dtype dtype);
// Rule 2: empty, or C-contiguous, aligned and with data (ValueError "{name}
// must be C-contiguous; copy explicitly before native CUDA use").
void host_array_layout(const HostArray& array, const char* name);

// A new zero-filled C-contiguous array of the engine dtype. The engine writes
// results straight into its storage, so the array owns the buffer the engine
// filled and no copy is made.
Ref zero_array(Dtype dtype, int ndim, const int64_t* dims);
void* array_data(PyObject* array);

// n * n when it fits in 64 bits, else ValueError "n_parameters squared
// overflows usize".
uint64_t squared_parameters(uint64_t n_parameters);

// A tensor taken from a producer through the DLPack protocol. It owns the
// managed tensor from the moment its capsule is renamed "used_dltensor" and
// calls the producer's deleter once, when it is released or destroyed (GIL
// held).
class ConsumedTensor {
 public:
  ConsumedTensor() = default;
  ~ConsumedTensor() { release(); }
  ConsumedTensor(const ConsumedTensor&) = delete;
  ConsumedTensor& operator=(const ConsumedTensor&) = delete;

  // Consumes `object` as a CUDA tensor of `ndim` dimensions and the engine's
  // dtype on `device_id`, asking the producer to make `stream` a valid
  // consumer stream. Raises the consumer's errors, first failure first.
  void consume(PyObject* object, const char* name, int ndim, Dtype dtype, int32_t device_id,
               void* stream);
  void release();

  const std::vector<int64_t>& dims() const { return dims_; }
  const void* data() const { return data_; }

 private:
  std::vector<int64_t> dims_;
  Ref capsule_;
  DLManagedTensor* managed_ = nullptr;
  const void* data_ = nullptr;
};

}  // namespace vlm_python

#endif  // VLM_PYTHON_ARRAYS_HPP
