// The engine's one exception type and the checks that raise it.
//
// Inside the engine every failure is a thrown Failure carrying a status code
// and a message; the entry points in abi.cpp turn it into a status and the
// stored message text. The helpers here build the fixed message forms:
//   "{label}: {error text}"           CUDA runtime calls
//   "{label}: cuBLAS status {n}"      cuBLAS calls
//   "{label}: cuSOLVER status {n}"    cuSOLVER calls
//   "{label} must not be null", "{label} has an unsupported ABI header"
//   "{label} has a negative shape", "{label} shape overflows address space"
//   "{label} allocation overflows"
#ifndef VLM_CUDA_ENGINE_FAILURE_H
#define VLM_CUDA_ENGINE_FAILURE_H

#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cusolverDn.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "vlm_cuda_engine.h"

namespace vlm_cuda::engine {

class Failure : public std::exception {
 public:
  Failure(int32_t status, std::string message) : status_(status), message_(std::move(message)) {}

  int32_t status() const noexcept { return status_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int32_t status_;
  std::string message_;
};

// The one place that throws a Failure; copies `message` into the exception.
[[noreturn]] void throw_failure(int32_t status, std::string_view message);

// A failed runtime call: "{label}: {cudaGetErrorString(error)}" with
// `status` (4 unless the call was a device allocation, which is 3).
inline void check_cuda(cudaError_t error, std::string_view label,
                       int32_t status = VLM_CUDA_RUNTIME_ERROR) {
  if (error != cudaSuccess) {
    std::string message(label);
    message += ": ";
    message += cudaGetErrorString(error);
    throw_failure(status, message);
  }
}

inline void check_cublas(cublasStatus_t result, std::string_view label) {
  if (result != CUBLAS_STATUS_SUCCESS) {
    std::string message(label);
    message += ": cuBLAS status ";
    message += std::to_string(static_cast<int>(result));
    throw_failure(VLM_CUDA_CUBLAS_ERROR, message);
  }
}

inline void check_cusolver(cusolverStatus_t result, std::string_view label) {
  if (result != CUSOLVER_STATUS_SUCCESS) {
    std::string message(label);
    message += ": cuSOLVER status ";
    message += std::to_string(static_cast<int>(result));
    throw_failure(VLM_CUDA_CUSOLVER_ERROR, message);
  }
}

// Every record starts with {abi_version, struct_size}; `minimum_size` is the
// record's size in this ABI version. Larger callers' records are accepted.
template <class Record>
void check_record(const Record* record, std::string_view label,
                  uint32_t minimum_size = sizeof(Record)) {
  if (record == nullptr) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT, std::string(label) + " must not be null");
  }
  if (record->abi_version != VLM_CUDA_ABI_VERSION || record->struct_size < minimum_size) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT,
                  std::string(label) + " has an unsupported ABI header");
  }
}

// Checks a rows x cols extent before a buffer or a copy of that many
// elements and returns the element count.
inline uint64_t check_extents(int64_t rows, int64_t cols, std::string_view label) {
  if (rows < 0 || cols < 0) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT, std::string(label) + " has a negative shape");
  }
  uint64_t count = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(rows), static_cast<uint64_t>(cols), &count)) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT,
                  std::string(label) + " shape overflows address space");
  }
  return count;
}

// Byte count of `count` elements of `element_size` bytes.
inline size_t allocation_bytes(uint64_t count, size_t element_size, std::string_view label) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, static_cast<uint64_t>(element_size), &bytes) ||
      bytes > SIZE_MAX) {
    throw_failure(VLM_CUDA_ALLOCATION_FAILED, std::string(label) + " allocation overflows");
  }
  return static_cast<size_t>(bytes);
}

}  // namespace vlm_cuda::engine

#endif  // VLM_CUDA_ENGINE_FAILURE_H
