// The one place where kernels are launched: `<<<>>>` under nvcc, the emulated
// device's launcher otherwise, so every kernel source compiles for both.
#ifndef VLM_CUDA_KERNEL_LAUNCH_H
#define VLM_CUDA_KERNEL_LAUNCH_H

#include <cuda_runtime.h>

// A block's shared array, `__shared__ type name[count]`: on the emulated
// device every access to it is checked for races between the threads of the
// block (see vlm_emu::SharedArray).
#if defined(__CUDACC__)
#define VLM_SHARED_ARRAY(type, name, count) __shared__ type name[count]
#else
#define VLM_SHARED_ARRAY(type, name, count) VLM_EMU_SHARED_ARRAY(type, name, count)
#endif

namespace vlm_cuda {

// Queues kernel(args...) on `stream` and returns cudaGetLastError() taken
// right after the launch, which reports an invalid launch configuration.
template <class... Params, class... Args>
inline cudaError_t launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block,
                                 cudaStream_t stream, Args... args) {
#if defined(__CUDACC__)
  kernel<<<grid, block, 0, stream>>>(args...);
#else
  ::vlm_emu::launch_kernel(kernel, grid, block, 0, stream, args...);
#endif
  return cudaGetLastError();
}

}  // namespace vlm_cuda

#endif  // VLM_CUDA_KERNEL_LAUNCH_H
