// Elementwise and matrix kernels of the renewable Huber engine.
//
// One thread per output element, 256-thread blocks, a plain ceiling-division
// grid and no shared memory: every kernel here is one memory-bound pass in
// which each thread writes only its own element.
#include "huber_kernels.h"

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

#include "kernel_launch.h"

namespace vlm_cuda {
namespace {

constexpr unsigned int kBlockThreads = 256;
constexpr int64_t kMaxGridBlocks = 2147483647;

// The 64-bit global index of the calling thread.
__device__ __forceinline__ int64_t thread_index() {
  return static_cast<int64_t>(blockIdx.x) * static_cast<int64_t>(blockDim.x) +
         static_cast<int64_t>(threadIdx.x);
}

// One fused multiply-add with a single rounding.
__device__ __forceinline__ float fused(float a, float b, float c) { return fmaf(a, b, c); }
__device__ __forceinline__ double fused(double a, double b, double c) { return fma(a, b, c); }

template <class T>
__device__ __forceinline__ T clamp_to_tau(T r, T tau) {
  if (r < -tau) return -tau;
  if (r > tau) return tau;
  return r;  // NaN passes through
}

template <class T>
__global__ void append_intercept_kernel(const T* in, T* out, int64_t rows, int64_t cols) {
  const int64_t i = thread_index();
  const int64_t width = cols + 1;
  if (i >= rows * width) return;
  const int64_t s = i / width;
  const int64_t c = i % width;
  out[i] = c == cols ? T(1) : in[s * cols + c];
}

template <class T>
__global__ void residual_score_curvature_kernel(const T* residual_in, T* residual_out, T* score,
                                                T* curvature, int64_t n, T tau, T bandwidth) {
  const int64_t i = thread_index();
  if (i >= n) return;
  const T r = residual_in[i];
  residual_out[i] = r;
  // Half-width of the smoothing window; a NaN bandwidth selects tau.
  const T b = bandwidth < tau ? bandwidth : tau;
  score[i] = clamp_to_tau(r, tau);
  // Trapezoid: 0 outside [-tau - b, tau + b], ramps of width 2b around -tau
  // and tau, 1 in between. A NaN residual falls through to the last branch.
  T value;
  if (r < -tau - b || r > tau + b) {
    value = T(0);
  } else if (r <= b - tau) {
    value = (tau + r) / (b + b) + T(0.5);
  } else if (r < tau - b) {
    value = T(1);
  } else {
    value = T(0.5) - (r - tau) / (b + b);
  }
  curvature[i] = value;
}

template <class T>
__global__ void weight_score_kernel(T* score, const T* weights, int64_t n) {
  const int64_t i = thread_index();
  if (i >= n) return;
  score[i] = weights[i] * score[i];
}

template <class T>
__global__ void weight_design_kernel(const T* design, const T* curvature, const T* weights,
                                     T* out, int64_t count, int64_t cols) {
  const int64_t i = thread_index();
  if (i >= count) return;
  const int64_t s = i / cols;
  T factor = curvature[s];
  if (weights != nullptr) factor = factor * weights[s];
  out[i] = factor * design[i];
}

template <class T>
__global__ void subtract_kernel(const T* a, const T* b, T* out, int64_t n) {
  const int64_t i = thread_index();
  if (i >= n) return;
  out[i] = a[i] - b[i];
}

template <class T>
__global__ void add_matrix_kernel(const T* a, const T* b, T* out, int64_t n) {
  const int64_t i = thread_index();
  if (i >= n) return;
  out[i] = a[i] + b[i];
}

template <class T>
__global__ void scale_and_add_identity_kernel(T* m, int64_t p, T scale, T alpha) {
  const int64_t i = thread_index();
  if (i >= p * p) return;
  const T diagonal = i % p == i / p ? alpha : T(0);
  m[i] = fused(scale, m[i], diagonal);
}

template <class T>
__global__ void axpby_kernel(const T* x, T a, const T* y, T b, T* out, int64_t n) {
  const int64_t i = thread_index();
  if (i >= n) return;
  const T scaled_y = b * y[i];
  out[i] = fused(a, x[i], scaled_y);
}

template <class T>
__global__ void pseudoinverse_scale_kernel(T* v, const T* s, int64_t n, T cutoff) {
  const int64_t i = thread_index();
  if (i >= n) return;
  const T sigma = s[i];
  v[i] = sigma > cutoff ? v[i] / sigma : T(0);
}

template <class T>
__global__ void transpose_kernel(const T* in, T* out, int64_t rows, int64_t cols) {
  const int64_t i = thread_index();
  if (i >= rows * cols) return;
  const int64_t r = i / cols;
  const int64_t c = i % cols;
  out[c * rows + r] = in[i];
}

template <class T>
__global__ void mirror_lower_triangle_kernel(T* m, int64_t p) {
  const int64_t i = thread_index();
  if (i >= p * p) return;
  const int64_t c = i / p;
  const int64_t r = i % p;
  if (r < c) m[r + c * p] = m[c + r * p];
}

template <class T>
__global__ void penalty_sign_kernel(const T* beta, T* out, int64_t n_total,
                                    int64_t n_penalized) {
  const int64_t i = thread_index();
  if (i >= n_total) return;
  T sign = T(0);
  if (i < n_penalized) {
    const T value = beta[i];
    if (value > T(0)) {
      sign = T(1);
    } else if (value < T(0)) {
      sign = T(-1);
    }
  }
  out[i] = sign;
}

template <class T>
__global__ void weighted_huber_score_kernel(const T* residual, const T* weights, T* out,
                                            int64_t n, T tau) {
  const int64_t i = thread_index();
  if (i >= n) return;
  T value = clamp_to_tau(residual[i], tau);
  if (weights != nullptr) value = value * weights[i];
  out[i] = value;
}

// The launch geometry of every kernel in this file: one thread per element
// of `count`, 256-thread blocks. A count that needs more blocks than a grid
// can hold gets an empty grid, which the runtime refuses as an invalid
// configuration, as it does for a zero count.
template <class... Params, class... Args>
cudaError_t launch_elementwise(void (*kernel)(Params...), int64_t count, cudaStream_t stream,
                               Args... args) {
  int64_t blocks = count > 0 ? (count + (kBlockThreads - 1)) / kBlockThreads : 0;
  if (blocks > kMaxGridBlocks) blocks = 0;
  return launch_kernel(kernel, dim3(static_cast<unsigned int>(blocks)), dim3(kBlockThreads),
                       stream, args...);
}

}  // namespace

template <class T>
cudaError_t launch_append_intercept(const T* in, T* out, int64_t rows, int64_t cols,
                                    cudaStream_t stream) {
  return launch_elementwise(append_intercept_kernel<T>, rows * (cols + 1), stream, in, out, rows,
                            cols);
}

template <class T>
cudaError_t launch_residual_score_curvature(const T* residual_in, T* residual_out, T* score,
                                            T* curvature, int64_t n, T tau, T bandwidth,
                                            cudaStream_t stream) {
  return launch_elementwise(residual_score_curvature_kernel<T>, n, stream, residual_in,
                            residual_out, score, curvature, n, tau, bandwidth);
}

template <class T>
cudaError_t launch_weight_score(T* score, const T* weights, int64_t n, cudaStream_t stream) {
  return launch_elementwise(weight_score_kernel<T>, n, stream, score, weights, n);
}

template <class T>
cudaError_t launch_weight_design(const T* design, const T* curvature, const T* weights, T* out,
                                 int64_t rows, int64_t cols, cudaStream_t stream) {
  const int64_t count = rows * cols;
  return launch_elementwise(weight_design_kernel<T>, count, stream, design, curvature, weights,
                            out, count, cols);
}

template <class T>
cudaError_t launch_subtract(const T* a, const T* b, T* out, int64_t n, cudaStream_t stream) {
  return launch_elementwise(subtract_kernel<T>, n, stream, a, b, out, n);
}

template <class T>
cudaError_t launch_add_matrix(const T* a, const T* b, T* out, int64_t n, cudaStream_t stream) {
  return launch_elementwise(add_matrix_kernel<T>, n, stream, a, b, out, n);
}

template <class T>
cudaError_t launch_scale_and_add_identity(T* m, int64_t p, T scale, T alpha,
                                          cudaStream_t stream) {
  return launch_elementwise(scale_and_add_identity_kernel<T>, p * p, stream, m, p, scale, alpha);
}

template <class T>
cudaError_t launch_axpby(const T* x, const T* y, T* out, int64_t n, T a, T b,
                         cudaStream_t stream) {
  return launch_elementwise(axpby_kernel<T>, n, stream, x, a, y, b, out, n);
}

template <class T>
cudaError_t launch_pseudoinverse_scale(T* v, const T* s, int64_t n, T cutoff,
                                       cudaStream_t stream) {
  return launch_elementwise(pseudoinverse_scale_kernel<T>, n, stream, v, s, n, cutoff);
}

template <class T>
cudaError_t launch_transpose(const T* in, T* out, int64_t rows, int64_t cols,
                             cudaStream_t stream) {
  return launch_elementwise(transpose_kernel<T>, rows * cols, stream, in, out, rows, cols);
}

template <class T>
cudaError_t launch_mirror_lower_triangle(T* m, int64_t p, cudaStream_t stream) {
  return launch_elementwise(mirror_lower_triangle_kernel<T>, p * p, stream, m, p);
}

template <class T>
cudaError_t launch_penalty_sign(const T* beta, T* out, int64_t n_total, int64_t n_penalized,
                                cudaStream_t stream) {
  return launch_elementwise(penalty_sign_kernel<T>, n_total, stream, beta, out, n_total,
                            n_penalized);
}

template <class T>
cudaError_t launch_weighted_huber_score(const T* residual, const T* weights, T* out, int64_t n,
                                        T tau, cudaStream_t stream) {
  return launch_elementwise(weighted_huber_score_kernel<T>, n, stream, residual, weights, out, n,
                            tau);
}

template <class T>
cudaError_t copy_device_vector(T* dst, const T* src, int64_t n, cudaStream_t stream) {
  return cudaMemcpyAsync(dst, src, static_cast<size_t>(n) * sizeof(T), cudaMemcpyDeviceToDevice,
                         stream);
}

#define VLM_CUDA_INSTANTIATE_ELEMENTWISE(T)                                                    \
  template cudaError_t launch_append_intercept<T>(const T*, T*, int64_t, int64_t,             \
                                                  cudaStream_t);                              \
  template cudaError_t launch_residual_score_curvature<T>(const T*, T*, T*, T*, int64_t, T, T, \
                                                          cudaStream_t);                      \
  template cudaError_t launch_weight_score<T>(T*, const T*, int64_t, cudaStream_t);            \
  template cudaError_t launch_weight_design<T>(const T*, const T*, const T*, T*, int64_t,      \
                                               int64_t, cudaStream_t);                        \
  template cudaError_t launch_subtract<T>(const T*, const T*, T*, int64_t, cudaStream_t);      \
  template cudaError_t launch_add_matrix<T>(const T*, const T*, T*, int64_t, cudaStream_t);    \
  template cudaError_t launch_scale_and_add_identity<T>(T*, int64_t, T, T, cudaStream_t);      \
  template cudaError_t launch_axpby<T>(const T*, const T*, T*, int64_t, T, T, cudaStream_t);   \
  template cudaError_t launch_pseudoinverse_scale<T>(T*, const T*, int64_t, T, cudaStream_t);  \
  template cudaError_t launch_transpose<T>(const T*, T*, int64_t, int64_t, cudaStream_t);      \
  template cudaError_t launch_mirror_lower_triangle<T>(T*, int64_t, cudaStream_t);             \
  template cudaError_t launch_penalty_sign<T>(const T*, T*, int64_t, int64_t, cudaStream_t);   \
  template cudaError_t launch_weighted_huber_score<T>(const T*, const T*, T*, int64_t, T,      \
                                                      cudaStream_t);                          \
  template cudaError_t copy_device_vector<T>(T*, const T*, int64_t, cudaStream_t);

VLM_CUDA_INSTANTIATE_ELEMENTWISE(float)
VLM_CUDA_INSTANTIATE_ELEMENTWISE(double)

#undef VLM_CUDA_INSTANTIATE_ELEMENTWISE

}  // namespace vlm_cuda
