// Device kernels of the renewable engine: Huber loss, and the smoothed
// quantile loss through its own elementwise and statistics kernels and the
// loss template parameter of the candidate kernel.
//
// The elementwise and matrix kernels use one thread per output element,
// 256-thread blocks, a plain ceiling-division grid and no shared memory:
// each is one memory-bound pass in which each thread writes only its own
// element. The state check has the same geometry, one thread per element
// read, and reports through a single flag. The two candidate kernels of a
// line-search round reduce in double through one fixed tree, so their sums
// do not depend on block scheduling.
#include "huber_kernels.h"

#include <cuda_runtime.h>

#include <cfloat>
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

__device__ __forceinline__ float magnitude_of(float x) { return fabsf(x); }
__device__ __forceinline__ double magnitude_of(double x) { return fabs(x); }

template <class T>
__device__ __forceinline__ T clamp_to_tau(T r, T tau) {
  if (r < -tau) return -tau;
  if (r > tau) return tau;
  return r;  // NaN passes through
}

// ------------------------------------------------ smoothed quantile loss --
// The check loss rho_q(r) = r (q - 1{r < 0}) convolved with the Gaussian
// kernel of bandwidth h. With z = r / h, phi and Phi the standard normal
// density and distribution function and Phi(-z) = erfc(z / sqrt 2) / 2:
//   loss r (q - Phi(-z)) + h phi(z), score q - Phi(-z), curvature phi(z) / h.
// Everything in T; a NaN residual gives NaN throughout.

__device__ __forceinline__ float complementary_error(float x) { return erfcf(x); }
__device__ __forceinline__ double complementary_error(double x) { return erfc(x); }
__device__ __forceinline__ float exponential(float x) { return expf(x); }
__device__ __forceinline__ double exponential(double x) { return exp(x); }

constexpr double kInverseSqrt2 = 0.70710678118654752440;   // 1 / sqrt(2)
constexpr double kInverseSqrt2Pi = 0.39894228040143267794; // 1 / sqrt(2 pi)

template <class T>
struct QuantileLoss {
  T h;  // bandwidth
  T q;  // quantile level

  // Phi(-z)
  __device__ __forceinline__ static T upper_tail(T z) {
    return T(0.5) * complementary_error(z * T(kInverseSqrt2));
  }
  // phi(z)
  __device__ __forceinline__ static T density(T z) {
    return T(kInverseSqrt2Pi) * exponential(T(-0.5) * (z * z));
  }
  __device__ __forceinline__ T score(T r) const { return q - upper_tail(r / h); }
  __device__ __forceinline__ T curvature(T r) const { return density(r / h) / h; }
  __device__ __forceinline__ T value(T r) const {
    const T z = r / h;
    return r * (q - upper_tail(z)) + h * density(z);
  }
};

template <class T>
QuantileLoss<T> quantile_loss_of(const LossParameters<T>& loss) {
  return QuantileLoss<T>{loss.scale, static_cast<T>(loss.quantile)};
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
__global__ void quantile_residual_score_curvature_kernel(const T* residual_in, T* residual_out,
                                                         T* score, T* curvature, int64_t n,
                                                         QuantileLoss<T> loss) {
  const int64_t i = thread_index();
  if (i >= n) return;
  const T r = residual_in[i];
  residual_out[i] = r;
  score[i] = loss.score(r);
  curvature[i] = loss.curvature(r);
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

// w_i clamp(r_i, -tau, tau) in T; w = 1 when weights is null.
template <class T>
__device__ __forceinline__ T weighted_huber_score(const T* residual, const T* weights, int64_t i,
                                                  T tau) {
  T value = clamp_to_tau(residual[i], tau);
  if (weights != nullptr) value = value * weights[i];
  return value;
}

template <class T>
__global__ void weighted_huber_score_kernel(const T* residual, const T* weights, T* out,
                                            int64_t n, T tau) {
  const int64_t i = thread_index();
  if (i >= n) return;
  out[i] = weighted_huber_score(residual, weights, i, tau);
}

// ------------------------------------------------------ state checks --

// Finite: no larger in magnitude than the largest finite value; NaN fails
// the comparison.
__device__ __forceinline__ bool is_finite_element(float x) { return fabsf(x) <= FLT_MAX; }
__device__ __forceinline__ bool is_finite_element(double x) { return fabs(x) <= DBL_MAX; }

// One thread per element of a followed by b; only a thread that finds a
// NaN or an infinity writes, so a finite state costs one read per element.
template <class T>
__global__ void flag_non_finite_kernel(const T* a, int64_t count_a, const T* b, int64_t count_b,
                                       uint32_t* flag) {
  const int64_t i = thread_index();
  if (i >= count_a + count_b) return;
  const T value = i < count_a ? a[i] : b[i - count_a];
  if (!is_finite_element(value)) atomicExch(flag, 1u);
}

// ------------------------------------------------- line-search rounds --

constexpr unsigned int kWarpThreads = 32;
constexpr unsigned int kBlockWarps = kBlockThreads / kWarpThreads;  // 8
constexpr unsigned int kFullMask = 0xffffffffu;

// Sum over the 256 threads of a block, valid in thread 0: shuffle-down steps
// 16, 8, 4, 2, 1 within each warp, the warp sums in `scratch`, and thread 0
// adding them in warp order. Every thread of the block must call it.
template <class Scratch>
__device__ __forceinline__ double block_sum(double value, Scratch& scratch) {
  for (unsigned int offset = kWarpThreads / 2; offset > 0; offset /= 2) {
    value += __shfl_down_sync(kFullMask, value, offset);
  }
  const unsigned int lane = threadIdx.x % kWarpThreads;
  const unsigned int warp = threadIdx.x / kWarpThreads;
  if (lane == 0) scratch[warp] = value;
  __syncthreads();
  double total = 0.0;
  if (threadIdx.x == 0) {
    for (unsigned int k = 0; k < kBlockWarps; ++k) total += scratch[k];
  }
  __syncthreads();
  return total;
}

// Candidate c's coefficient j: the iterate itself (mode 0), a Newton step
// (mode 1) or a soft-thresholded gradient step (mode 2).
template <class T>
__device__ __forceinline__ T candidate_value(const CandidateRoundParameters<T>* params, int c,
                                             const T* trial, const T* direction,
                                             const T* gradient, int64_t j,
                                             int64_t n_penalized) {
  const T beta = trial[j];
  const int mode = params->mode;
  if (mode == 2) {
    const T z = beta - params->step[c] * gradient[j];
    const T t = j < n_penalized ? params->threshold[c] : T(0);
    T magnitude = magnitude_of(z) - t;
    if (!(magnitude > T(0))) magnitude = T(0);  // max(|z| - t, 0)
    if (z > T(0)) return magnitude;
    if (z < T(0)) return -magnitude;
    return T(0);  // zero, and NaN
  }
  if (mode == 1) return beta - params->step[c] * direction[j];
  return beta;
}

// Huber loss of one residual times its weight, as a magnitude. A NaN
// residual takes the linear branch.
template <class T>
__device__ __forceinline__ double weighted_huber_loss(T r, const T* weights, int64_t i, T tau) {
  const T magnitude = magnitude_of(r);
  T loss;
  if (magnitude <= tau) {
    loss = r * (T(0.5) * r);
  } else {
    loss = tau * magnitude - tau * (T(0.5) * tau);
  }
  if (weights != nullptr) loss = weights[i] * loss;
  return static_cast<double>(magnitude_of(loss));
}

// The weighted loss of one row as the candidate kernel adds it up, one type
// per loss: the kernel is instantiated for each, so the Huber arithmetic is
// the same whatever other losses exist.
template <class T>
struct HuberRowLoss {
  T tau;
  __device__ __forceinline__ double operator()(T r, const T* weights, int64_t i) const {
    return weighted_huber_loss(r, weights, i, tau);
  }
};

template <class T>
struct QuantileRowLoss {
  QuantileLoss<T> loss;
  __device__ __forceinline__ double operator()(T r, const T* weights, int64_t i) const {
    T value = loss.value(r);
    if (weights != nullptr) value = weights[i] * value;
    return static_cast<double>(magnitude_of(value));
  }
};

// Grid (term blocks, 4) of 256 threads; block (b, c) handles coefficients
// b * 256 ... b * 256 + 255 of candidate c. Writes the candidate and the five
// partial sums a*delta, s^2, beta_c^2, s*g and delta*v of its coefficients,
// where a = J delta, delta = beta_c - beta_hat and s = beta_c - beta.
template <class T>
__global__ void candidate_terms_kernel(const CandidateRoundParameters<T>* params, const T* trial,
                                       const T* direction, const T* gradient,
                                       const T* coefficients, const T* information,
                                       const T* subgradient, T* candidates,
                                       double* term_partials, int64_t p, int64_t n_penalized) {
  VLM_SHARED_ARRAY(T, delta_tile, kBlockThreads);
  VLM_SHARED_ARRAY(double, scratch, kBlockWarps);

  const int c = static_cast<int>(blockIdx.y);
  if (c >= params->width) return;  // the whole block
  const int64_t i = thread_index();

  // a_i = (J delta)_i, one tile of delta at a time.
  T product = T(0);
  for (int64_t tile = 0; tile < p; tile += kBlockThreads) {
    const int64_t k = tile + threadIdx.x;
    delta_tile[threadIdx.x] =
        k < p ? candidate_value(params, c, trial, direction, gradient, k, n_penalized) -
                    coefficients[k]
              : T(0);
    __syncthreads();
    if (i < p) {
      const int64_t tile_end = p - tile < kBlockThreads ? p - tile : kBlockThreads;
      for (int64_t kk = 0; kk < tile_end; ++kk) {
        product = fused(information[(tile + kk) * p + i], delta_tile[kk], product);
      }
    }
    __syncthreads();
  }

  double terms[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  if (i < p) {
    const T value = candidate_value(params, c, trial, direction, gradient, i, n_penalized);
    candidates[static_cast<int64_t>(c) * p + i] = value;
    const double delta = static_cast<double>(value - coefficients[i]);
    const double step = static_cast<double>(value - trial[i]);
    const double candidate = static_cast<double>(value);
    terms[0] = static_cast<double>(product) * delta;
    terms[1] = step * step;
    terms[2] = candidate * candidate;
    if (gradient != nullptr && params->mode != 0) {
      terms[3] = step * static_cast<double>(gradient[i]);
    }
    if (subgradient != nullptr) terms[4] = delta * static_cast<double>(subgradient[i]);
  }

  const int64_t slot = (static_cast<int64_t>(c) * gridDim.x + blockIdx.x) * 5;
  for (int term = 0; term < 5; ++term) {
    const double sum = block_sum(terms[term], scratch);
    if (threadIdx.x == 0) term_partials[slot + term] = sum;
  }
}

// Residuals r_ci = y_i - x_i^T beta_c and the loss sum of every candidate of
// the round (row_loss gives a row's weighted loss); the last block to finish
// combines the per-block losses and the term partials into `results` and
// resets `counter`.
template <class T, class RowLoss>
__global__ void candidate_residual_loss_kernel(const CandidateRoundParameters<T>* params,
                                               const T* design, const T* target,
                                               const T* weights, const T* candidates,
                                               T* residuals, double* loss_partials,
                                               const double* term_partials, double* results,
                                               uint32_t* counter, int64_t rows, int64_t p,
                                               int32_t term_blocks, RowLoss row_loss) {
  VLM_SHARED_ARRAY(double, scratch, kBlockWarps);
  VLM_SHARED_ARRAY(bool, last_block, 1);

  const int width = params->width;
  double loss[4] = {0.0, 0.0, 0.0, 0.0};

  if (p <= 64) {
    // One thread per row.
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = thread_index(); i < rows; i += stride) {
      const T* row = design + i * p;
      const T y = target[i];
      for (int c = 0; c < width; ++c) {
        const T* beta = candidates + static_cast<int64_t>(c) * p;
        T dot = T(0);
        for (int64_t j = 0; j < p; ++j) dot = fused(row[j], beta[j], dot);
        const T r = y - dot;
        residuals[static_cast<int64_t>(c) * rows + i] = r;
        loss[c] += row_loss(r, weights, i);
      }
    }
  } else {
    // One warp per row; lane l takes the columns l, l + 32, ...
    const unsigned int lane = threadIdx.x % kWarpThreads;
    const int64_t warp = threadIdx.x / kWarpThreads;
    const int64_t stride = static_cast<int64_t>(gridDim.x) * kBlockWarps;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * kBlockWarps + warp; i < rows;
         i += stride) {
      const T* row = design + i * p;
      T partial[4] = {T(0), T(0), T(0), T(0)};
      for (int c = 0; c < width; ++c) {
        const T* beta = candidates + static_cast<int64_t>(c) * p;
        for (int64_t j = lane; j < p; j += kWarpThreads) {
          partial[c] = fused(row[j], beta[j], partial[c]);
        }
        for (unsigned int offset = kWarpThreads / 2; offset > 0; offset /= 2) {
          partial[c] += __shfl_down_sync(kFullMask, partial[c], offset);
        }
      }
      if (lane == 0) {
        const T y = target[i];
        for (int c = 0; c < width; ++c) {
          const T r = y - partial[c];
          residuals[static_cast<int64_t>(c) * rows + i] = r;
          loss[c] += row_loss(r, weights, i);
        }
      }
    }
  }

  for (int c = 0; c < width; ++c) {
    const double sum = block_sum(loss[c], scratch);
    if (threadIdx.x == 0) loss_partials[static_cast<int64_t>(c) * gridDim.x + blockIdx.x] = sum;
  }

  // The last block to finish sees every partial.
  __threadfence();
  __syncthreads();
  if (threadIdx.x == 0) last_block[0] = atomicAdd(counter, 1u) == gridDim.x - 1;
  __syncthreads();
  if (!last_block[0]) return;  // the whole block
  __threadfence();

  for (int c = 0; c < width; ++c) {
    double sum = 0.0;
    for (unsigned int b = threadIdx.x; b < gridDim.x; b += blockDim.x) {
      sum += __ldcg(loss_partials + static_cast<int64_t>(c) * gridDim.x + b);
    }
    const double total = block_sum(sum, scratch);
    if (threadIdx.x == 0) results[6 * c] = total;
  }
  if (threadIdx.x < 5u * static_cast<unsigned int>(width)) {
    const int c = static_cast<int>(threadIdx.x / 5);
    const int k = static_cast<int>(threadIdx.x % 5);
    double sum = 0.0;
    for (int32_t j = 0; j < term_blocks; ++j) {
      sum += __ldcg(term_partials + (static_cast<int64_t>(c) * term_blocks + j) * 5 + k);
    }
    results[6 * c + 1 + k] = sum;
  }
  if (threadIdx.x == 0) *counter = 0;
}


// ------------------------------------------------------ batch units --

// Column c of a row: standardized for c < n_standardized, copied for the
// other input columns, 1 for the appended intercept column.
template <class T>
__global__ void standardize_design_kernel(const T* in, T* out, int64_t rows, int64_t cols_in,
                                          int64_t width, int64_t n_standardized,
                                          const double* center, const double* scale) {
  const int64_t i = thread_index();
  if (i >= rows * width) return;
  const int64_t s = i / width;
  const int64_t c = i % width;
  if (c >= cols_in) {
    out[i] = T(1);
  } else if (c < n_standardized) {
    out[i] = static_cast<T>((static_cast<double>(in[s * cols_in + c]) - center[c]) / scale[c]);
  } else {
    out[i] = in[s * cols_in + c];
  }
}

template <class T>
__global__ void standardize_vector_kernel(const T* in, T* out, int64_t n, double center,
                                          double unit) {
  const int64_t i = thread_index();
  if (i >= n) return;
  out[i] = static_cast<T>((static_cast<double>(in[i]) - center) / unit);
}

// Predictions back in the units of the data, in double.
template <class T>
__global__ void data_units_kernel(const T* in, double* out, int64_t n, double center,
                                  double unit) {
  const int64_t i = thread_index();
  if (i >= n) return;
  out[i] = center + unit * static_cast<double>(in[i]);
}

// out[i] = (w_i psi(r_i))^2, the weights of the sandwich's K.
template <class T>
__global__ void squared_weighted_score_kernel(const T* residual, const T* weights, T* out,
                                              int64_t n, T tau) {
  const int64_t i = thread_index();
  if (i >= n) return;
  T root = clamp_to_tau(residual[i], tau);
  if (weights != nullptr) root = weights[i] * root;
  out[i] = root * root;
}

template <class T>
__global__ void quantile_squared_weighted_score_kernel(const T* residual, const T* weights, T* out,
                                                       int64_t n, QuantileLoss<T> loss) {
  const int64_t i = thread_index();
  if (i >= n) return;
  T root = loss.score(residual[i]);
  if (weights != nullptr) root = weights[i] * root;
  out[i] = root * root;
}

// ------------------------------------------------- batch statistics --
// Block sums of a few terms per row, in double, then one block that adds
// the partials in block order: the same fixed tree whatever the schedule.

__device__ __forceinline__ bool is_nan_element(double x) { return x != x; }

template <class T>
__global__ void inspect_batch_kernel(const T* x, int64_t x_count, const T* y, const T* weights,
                                     int64_t n, double* partials) {
  VLM_SHARED_ARRAY(double, scratch, kBlockWarps);
  double terms[kInspectionTerms] = {};
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t i = thread_index(); i < x_count; i += stride) {
    const double value = static_cast<double>(x[i]);
    if (is_nan_element(value)) {
      terms[0] += 1.0;
    } else if (!is_finite_element(x[i])) {
      terms[1] += 1.0;
    }
  }
  for (int64_t i = thread_index(); i < n; i += stride) {
    const double target = static_cast<double>(y[i]);
    if (is_nan_element(target)) {
      terms[2] += 1.0;
    } else if (!is_finite_element(y[i])) {
      terms[3] += 1.0;
    }
    if (weights == nullptr) {
      terms[8] += 1.0;
      continue;
    }
    const double w = static_cast<double>(weights[i]);
    if (is_nan_element(w)) {
      terms[4] += 1.0;
    } else if (!is_finite_element(weights[i])) {
      terms[5] += 1.0;
    } else {
      if (w < 0.0) terms[6] += 1.0;
      if (w > 0.0) terms[7] += 1.0;
      terms[8] += w;
    }
  }
  for (int k = 0; k < kInspectionTerms; ++k) {
    const double sum = block_sum(terms[k], scratch);
    if (threadIdx.x == 0) partials[blockIdx.x * kInspectionTerms + k] = sum;
  }
}

// Rows with w > 0, sum w, sum w psi^2 and sum w psi' at the residuals r.
template <class T>
__global__ void score_sums_kernel(const T* residual, const T* weights, int64_t n, T tau,
                                  double* partials) {
  VLM_SHARED_ARRAY(double, scratch, kBlockWarps);
  double terms[kScoreTerms] = {};
  const double threshold = static_cast<double>(tau);
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t i = thread_index(); i < n; i += stride) {
    const double w = weights != nullptr ? static_cast<double>(weights[i]) : 1.0;
    const double magnitude = fabs(static_cast<double>(residual[i]));
    const bool inside = magnitude <= threshold;
    const double psi = inside ? magnitude : threshold;
    if (w > 0.0) terms[0] += 1.0;
    terms[1] += w;
    terms[2] += (w * psi) * psi;
    if (inside) terms[3] += w;
  }
  for (int k = 0; k < kScoreTerms; ++k) {
    const double sum = block_sum(terms[k], scratch);
    if (threadIdx.x == 0) partials[blockIdx.x * kScoreTerms + k] = sum;
  }
}

// The same sums for the quantile loss: psi and psi' formed in T as in an
// update, the sums in double.
template <class T>
__global__ void quantile_score_sums_kernel(const T* residual, const T* weights, int64_t n,
                                           QuantileLoss<T> loss, double* partials) {
  VLM_SHARED_ARRAY(double, scratch, kBlockWarps);
  double terms[kScoreTerms] = {};
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t i = thread_index(); i < n; i += stride) {
    const double w = weights != nullptr ? static_cast<double>(weights[i]) : 1.0;
    const T r = residual[i];
    const double psi = static_cast<double>(loss.score(r));
    if (w > 0.0) terms[0] += 1.0;
    terms[1] += w;
    terms[2] += (w * psi) * psi;
    terms[3] += w * static_cast<double>(loss.curvature(r));
  }
  for (int k = 0; k < kScoreTerms; ++k) {
    const double sum = block_sum(terms[k], scratch);
    if (threadIdx.x == 0) partials[blockIdx.x * kScoreTerms + k] = sum;
  }
}

// weighted_score[i] = w_i clamp(r_i, -tau, tau) in T, and the sum of w |r|
// in double; w = 1 when weights is null.
template <class T>
__global__ void previous_residual_kernel(const T* residual, const T* weights, int64_t n, T tau,
                                         T* weighted_score, double* partials) {
  VLM_SHARED_ARRAY(double, scratch, kBlockWarps);
  double term = 0.0;
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t i = thread_index(); i < n; i += stride) {
    weighted_score[i] = weighted_huber_score(residual, weights, i, tau);
    const double w = weights != nullptr ? static_cast<double>(weights[i]) : 1.0;
    term += w * fabs(static_cast<double>(residual[i]));
  }
  const double sum = block_sum(term, scratch);
  if (threadIdx.x == 0) partials[blockIdx.x] = sum;
}

// weighted_score[i] = w_i psi(r_i) in T for the quantile loss, and the sum
// of w rho_q(r), the check loss at level `quantile`, in double.
template <class T>
__global__ void quantile_previous_residual_kernel(const T* residual, const T* weights, int64_t n,
                                                  QuantileLoss<T> loss, double quantile,
                                                  T* weighted_score, double* partials) {
  VLM_SHARED_ARRAY(double, scratch, kBlockWarps);
  double term = 0.0;
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t i = thread_index(); i < n; i += stride) {
    const T r = residual[i];
    T score = loss.score(r);
    if (weights != nullptr) score = weights[i] * score;
    weighted_score[i] = score;
    const double w = weights != nullptr ? static_cast<double>(weights[i]) : 1.0;
    const double magnitude = static_cast<double>(r);
    term += w * (magnitude < 0.0 ? magnitude * (quantile - 1.0) : magnitude * quantile);
  }
  const double sum = block_sum(term, scratch);
  if (threadIdx.x == 0) partials[blockIdx.x] = sum;
}

// out[i] = |r_i| for the rows with w > 0 and +infinity for the others.
template <class T>
__global__ void positive_weight_magnitude_kernel(const T* residual, const T* weights, T* out,
                                                 int64_t n) {
  const int64_t i = thread_index();
  if (i >= n) return;
  const bool counted = weights == nullptr || weights[i] > T(0);
  out[i] = counted ? static_cast<T>(fabs(residual[i])) : static_cast<T>(INFINITY);
}

// One block: results[k] = the sum over blocks of partials[b * terms + k].
__global__ void finish_statistics_kernel(const double* partials, int32_t blocks, int32_t terms,
                                         double* results) {
  VLM_SHARED_ARRAY(double, scratch, kBlockWarps);
  for (int32_t k = 0; k < terms; ++k) {
    double sum = 0.0;
    for (int32_t b = static_cast<int32_t>(threadIdx.x); b < blocks;
         b += static_cast<int32_t>(blockDim.x)) {
      sum += partials[static_cast<int64_t>(b) * terms + k];
    }
    const double total = block_sum(sum, scratch);
    if (threadIdx.x == 0) results[k] = total;
  }
}

// Blocks of a statistics pass over `count` elements.
int64_t statistic_blocks(int64_t count) {
  int64_t blocks = (count + (kBlockThreads - 1)) / kBlockThreads;
  if (blocks < 1) blocks = 1;
  if (blocks > kStatisticBlocks) blocks = kStatisticBlocks;
  return blocks;
}

template <class... Params, class... Args>
cudaError_t launch_statistics(void (*kernel)(Params...), int64_t count, int32_t terms,
                              double* partials, double* results, cudaStream_t stream,
                              Args... args) {
  const int64_t blocks = statistic_blocks(count);
  const cudaError_t first = launch_kernel(kernel, dim3(static_cast<unsigned int>(blocks)),
                                          dim3(kBlockThreads), stream, args..., partials);
  if (first != cudaSuccess) return first;
  return launch_kernel(finish_statistics_kernel, dim3(1), dim3(kBlockThreads), stream,
                       static_cast<const double*>(partials), static_cast<int32_t>(blocks), terms,
                       results);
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
                                            T* curvature, int64_t n,
                                            const LossParameters<T>& loss, T bandwidth,
                                            cudaStream_t stream) {
  if (loss.kind == VLM_CUDA_LOSS_QUANTILE) {
    return launch_elementwise(quantile_residual_score_curvature_kernel<T>, n, stream, residual_in,
                              residual_out, score, curvature, n, quantile_loss_of(loss));
  }
  const T tau = loss.scale;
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
cudaError_t launch_flag_non_finite(const T* a, int64_t count_a, const T* b, int64_t count_b,
                                   uint32_t* flag, cudaStream_t stream) {
  return launch_elementwise(flag_non_finite_kernel<T>, count_a + count_b, stream, a, count_a, b,
                            count_b, flag);
}

template <class T>
cudaError_t copy_device_vector(T* dst, const T* src, int64_t n, cudaStream_t stream) {
  return cudaMemcpyAsync(dst, src, static_cast<size_t>(n) * sizeof(T), cudaMemcpyDeviceToDevice,
                         stream);
}

template <class T>
cudaError_t launch_candidate_round(const CandidateRoundParameters<T>* parameters, T* candidates,
                                   T* residuals, double* term_partials, double* loss_partials,
                                   double* results, uint32_t* counter, const T* trial,
                                   const T* direction, const T* gradient, const T* coefficients,
                                   const T* information, const T* subgradient, const T* design,
                                   const T* target, const T* weights, int64_t rows, int64_t p,
                                   int64_t n_penalized, const LossParameters<T>& loss,
                                   cudaStream_t stream) {
  // Four rows of term blocks whatever the width: the width is read on the
  // device, so the same queued work serves rounds of any width.
  const int64_t term_blocks = candidate_term_blocks(p);
  const cudaError_t terms = launch_kernel(
      candidate_terms_kernel<T>, dim3(static_cast<unsigned int>(term_blocks), 4, 1),
      dim3(kBlockThreads), stream, parameters, trial, direction, gradient, coefficients,
      information, subgradient, candidates, term_partials, p, n_penalized);
  if (terms != cudaSuccess) return terms;
  const int64_t loss_blocks = candidate_loss_blocks(rows, p);
  const dim3 loss_grid(static_cast<unsigned int>(loss_blocks));
  if (loss.kind == VLM_CUDA_LOSS_QUANTILE) {
    return launch_kernel(candidate_residual_loss_kernel<T, QuantileRowLoss<T>>, loss_grid,
                         dim3(kBlockThreads), stream, parameters, design, target, weights,
                         static_cast<const T*>(candidates), residuals, loss_partials,
                         static_cast<const double*>(term_partials), results, counter, rows, p,
                         static_cast<int32_t>(term_blocks),
                         QuantileRowLoss<T>{quantile_loss_of(loss)});
  }
  return launch_kernel(candidate_residual_loss_kernel<T, HuberRowLoss<T>>, loss_grid,
                       dim3(kBlockThreads), stream, parameters, design, target, weights,
                       static_cast<const T*>(candidates), residuals, loss_partials,
                       static_cast<const double*>(term_partials), results, counter, rows, p,
                       static_cast<int32_t>(term_blocks), HuberRowLoss<T>{loss.scale});
}


template <class T>
cudaError_t launch_standardize_design(const T* in, T* out, int64_t rows, int64_t cols_in,
                                      int64_t n_standardized, bool append_intercept,
                                      const double* center, const double* scale,
                                      cudaStream_t stream) {
  const int64_t width = cols_in + (append_intercept ? 1 : 0);
  return launch_elementwise(standardize_design_kernel<T>, rows * width, stream, in, out, rows,
                            cols_in, width, n_standardized, center, scale);
}

template <class T>
cudaError_t launch_standardize_vector(const T* in, T* out, int64_t n, double center,
                                      double unit, cudaStream_t stream) {
  return launch_elementwise(standardize_vector_kernel<T>, n, stream, in, out, n, center, unit);
}

template <class T>
cudaError_t launch_data_units(const T* in, double* out, int64_t n, double center, double unit,
                              cudaStream_t stream) {
  return launch_elementwise(data_units_kernel<T>, n, stream, in, out, n, center, unit);
}

template <class T>
cudaError_t launch_squared_weighted_score(const T* residual, const T* weights, T* out, int64_t n,
                                          const LossParameters<T>& loss, cudaStream_t stream) {
  if (loss.kind == VLM_CUDA_LOSS_QUANTILE) {
    return launch_elementwise(quantile_squared_weighted_score_kernel<T>, n, stream, residual,
                              weights, out, n, quantile_loss_of(loss));
  }
  const T tau = loss.scale;
  return launch_elementwise(squared_weighted_score_kernel<T>, n, stream, residual, weights, out,
                            n, tau);
}

template <class T>
cudaError_t launch_inspect_batch(const T* x, int64_t x_count, const T* y, const T* weights,
                                 int64_t n, double* partials, double* results,
                                 cudaStream_t stream) {
  const int64_t count = x_count > n ? x_count : n;
  return launch_statistics(inspect_batch_kernel<T>, count, kInspectionTerms, partials, results,
                           stream, x, x_count, y, weights, n);
}

template <class T>
cudaError_t launch_score_sums(const T* residual, const T* weights, int64_t n,
                              const LossParameters<T>& loss, double* partials, double* results,
                              cudaStream_t stream) {
  if (loss.kind == VLM_CUDA_LOSS_QUANTILE) {
    return launch_statistics(quantile_score_sums_kernel<T>, n, kScoreTerms, partials, results,
                             stream, residual, weights, n, quantile_loss_of(loss));
  }
  const T tau = loss.scale;
  return launch_statistics(score_sums_kernel<T>, n, kScoreTerms, partials, results, stream,
                           residual, weights, n, tau);
}

template <class T>
cudaError_t launch_previous_residual(const T* residual, const T* weights, int64_t n,
                                     const LossParameters<T>& loss, T* weighted_score,
                                     double* partials, double* results, cudaStream_t stream) {
  if (loss.kind == VLM_CUDA_LOSS_QUANTILE) {
    return launch_statistics(quantile_previous_residual_kernel<T>, n, 1, partials, results,
                             stream, residual, weights, n, quantile_loss_of(loss), loss.quantile,
                             weighted_score);
  }
  const T tau = loss.scale;
  return launch_statistics(previous_residual_kernel<T>, n, 1, partials, results, stream, residual,
                           weights, n, tau, weighted_score);
}

template <class T>
cudaError_t launch_positive_weight_magnitude(const T* residual, const T* weights, T* out,
                                             int64_t n, cudaStream_t stream) {
  return launch_elementwise(positive_weight_magnitude_kernel<T>, n, stream, residual, weights,
                            out, n);
}

#define VLM_CUDA_INSTANTIATE_ELEMENTWISE(T)                                                    \
  template cudaError_t launch_append_intercept<T>(const T*, T*, int64_t, int64_t,             \
                                                  cudaStream_t);                              \
  template cudaError_t launch_residual_score_curvature<T>(                                    \
      const T*, T*, T*, T*, int64_t, const LossParameters<T>&, T, cudaStream_t);              \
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
  template cudaError_t launch_flag_non_finite<T>(const T*, int64_t, const T*, int64_t,         \
                                                 uint32_t*, cudaStream_t);                     \
  template cudaError_t copy_device_vector<T>(T*, const T*, int64_t, cudaStream_t);           \
  template cudaError_t launch_candidate_round<T>(                                              \
      const CandidateRoundParameters<T>*, T*, T*, double*, double*, double*, uint32_t*,        \
      const T*, const T*, const T*, const T*, const T*, const T*, const T*, const T*,          \
      const T*, int64_t, int64_t, int64_t, const LossParameters<T>&, cudaStream_t);           \
  template cudaError_t launch_standardize_design<T>(const T*, T*, int64_t, int64_t, int64_t,  \
                                                    bool, const double*, const double*,       \
                                                    cudaStream_t);                            \
  template cudaError_t launch_standardize_vector<T>(const T*, T*, int64_t, double, double,    \
                                                    cudaStream_t);                            \
  template cudaError_t launch_data_units<T>(const T*, double*, int64_t, double, double,       \
                                            cudaStream_t);                                    \
  template cudaError_t launch_squared_weighted_score<T>(const T*, const T*, T*, int64_t,       \
                                                        const LossParameters<T>&, cudaStream_t); \
  template cudaError_t launch_inspect_batch<T>(const T*, int64_t, const T*, const T*, int64_t, \
                                               double*, double*, cudaStream_t);               \
  template cudaError_t launch_score_sums<T>(const T*, const T*, int64_t,                      \
                                            const LossParameters<T>&, double*, double*,      \
                                            cudaStream_t);                                   \
  template cudaError_t launch_previous_residual<T>(const T*, const T*, int64_t,                \
                                                   const LossParameters<T>&, T*, double*,    \
                                                   double*, cudaStream_t);                  \
  template cudaError_t launch_positive_weight_magnitude<T>(const T*, const T*, T*, int64_t,    \
                                                           cudaStream_t);

VLM_CUDA_INSTANTIATE_ELEMENTWISE(float)
VLM_CUDA_INSTANTIATE_ELEMENTWISE(double)

#undef VLM_CUDA_INSTANTIATE_ELEMENTWISE

}  // namespace vlm_cuda
