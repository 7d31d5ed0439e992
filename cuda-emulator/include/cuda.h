// Host emulation of the few CUDA driver API types velomar uses.
//
// The engine never links the driver: it reaches a driver function through
// cudaGetDriverEntryPointByVersion (or cudaGetDriverEntryPoint on an older
// runtime) and calls it through a pointer. This header therefore declares
// types and result codes only, no functions, so that a direct call of a
// driver function fails to compile on the emulated device as it would fail
// to resolve in the CUDA build. Names and values follow the published CUDA 12
// driver API.
#ifndef VLM_EMU_CUDA_H
#define VLM_EMU_CUDA_H

#include <stddef.h>

#if defined(__CUDACC__)
#error "the emulated cuda.h must not be used by nvcc"
#endif

#define CUDAAPI

typedef enum cudaError_enum {
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_NOT_INITIALIZED = 3,
  CUDA_ERROR_INVALID_CONTEXT = 201,
  CUDA_ERROR_NOT_FOUND = 500
} CUresult;

// A device address in the unified address space.
typedef unsigned long long CUdeviceptr;

#endif  // VLM_EMU_CUDA_H
