// Launch functions of the engine's device kernels.
//
// Each launch function computes the launch geometry, queues its kernel on
// the given stream and returns the cudaGetLastError() code taken right after
// the launch. None of them waits, allocates or throws; callers turn a
// non-zero code into a failure with their own label. Pointers are device
// pointers to T unless stated otherwise; counts are element counts and must
// be positive.
#ifndef VLM_CUDA_HUBER_KERNELS_H
#define VLM_CUDA_HUBER_KERNELS_H

#include <cuda_runtime.h>

#include <cstdint>

#include "vlm_cuda_engine.h"

namespace vlm_cuda {

// The loss of an engine as its kernels see it: the kind (VLM_CUDA_LOSS_*),
// its scale in T (the Huber threshold tau, or the bandwidth h of the smoothed
// quantile loss) and the quantile level q.
template <class T>
struct LossParameters {
  int32_t kind;
  T scale;
  double quantile;  // quantile loss only
};

template <class T>
LossParameters<T> huber_loss_parameters(T tau) {
  return LossParameters<T>{VLM_CUDA_LOSS_HUBER, tau, 0.0};
}

// Device parameters of one line-search round: up to four candidates.
template <class T>
struct CandidateRoundParameters {
  int32_t width;  // candidates in the round, 1 to 4
  int32_t mode;   // 0 current iterate, 1 Newton step, 2 proximal-gradient step
  T step[4];
  T threshold[4];
};
static_assert(sizeof(CandidateRoundParameters<float>) == 40, "float round parameters");
static_assert(sizeof(CandidateRoundParameters<double>) == 72, "double round parameters");

// out (rows x (cols + 1), sample-major) = in (rows x cols) with a last
// column of ones.
template <class T>
cudaError_t launch_append_intercept(const T* in, T* out, int64_t rows, int64_t cols,
                                    cudaStream_t stream);

// residual_out = residual_in (may alias), score = psi(r) and curvature.
// Huber: psi = clamp(r, -tau, tau) and the curvature is its second
// derivative smoothed with half-width min(bandwidth, tau). Quantile: psi =
// q - Phi(-r/h) and the curvature phi(r/h) / h; the bandwidth is not used.
template <class T>
cudaError_t launch_residual_score_curvature(const T* residual_in, T* residual_out, T* score,
                                            T* curvature, int64_t n,
                                            const LossParameters<T>& loss, T bandwidth,
                                            cudaStream_t stream);

// score[i] *= weights[i]
template <class T>
cudaError_t launch_weight_score(T* score, const T* weights, int64_t n, cudaStream_t stream);

// out[s, c] = (curvature[s] * weights[s]) * design[s, c]; weights may be null.
template <class T>
cudaError_t launch_weight_design(const T* design, const T* curvature, const T* weights, T* out,
                                 int64_t rows, int64_t cols, cudaStream_t stream);

// out = a - b
template <class T>
cudaError_t launch_subtract(const T* a, const T* b, T* out, int64_t n, cudaStream_t stream);

// out = a + b
template <class T>
cudaError_t launch_add_matrix(const T* a, const T* b, T* out, int64_t n, cudaStream_t stream);

// m = scale * m + alpha * I in place (p x p), one fused multiply-add each.
template <class T>
cudaError_t launch_scale_and_add_identity(T* m, int64_t p, T scale, T alpha,
                                          cudaStream_t stream);

// out = fma(a, x, b * y); out may alias x or y.
template <class T>
cudaError_t launch_axpby(const T* x, const T* y, T* out, int64_t n, T a, T b,
                         cudaStream_t stream);

// v[i] = v[i] / s[i] where s[i] > cutoff, else 0 (also for NaN).
template <class T>
cudaError_t launch_pseudoinverse_scale(T* v, const T* s, int64_t n, T cutoff,
                                       cudaStream_t stream);

// Row-major rows x cols `in` to row-major cols x rows `out`.
template <class T>
cudaError_t launch_transpose(const T* in, T* out, int64_t rows, int64_t cols,
                             cudaStream_t stream);

// Fills the strict upper triangle of a column-major p x p matrix from the
// lower one.
template <class T>
cudaError_t launch_mirror_lower_triangle(T* m, int64_t p, cudaStream_t stream);

// out[i] = sign(beta[i]) for i < n_penalized (0 for zeros and NaN), else 0.
template <class T>
cudaError_t launch_penalty_sign(const T* beta, T* out, int64_t n_total, int64_t n_penalized,
                                cudaStream_t stream);

// out[i] = clamp(residual[i], -tau, tau) * weights[i]; weights may be null.
// The Huber loss only (its L1-penalized update).
template <class T>
cudaError_t launch_weighted_huber_score(const T* residual, const T* weights, T* out, int64_t n,
                                        T tau, cudaStream_t stream);

// Sets *flag to 1 when one of the first count_a elements of a or the first
// count_b elements of b is NaN or infinite, and leaves it alone otherwise;
// the caller clears the flag beforehand. count_a + count_b must be positive.
template <class T>
cudaError_t launch_flag_non_finite(const T* a, int64_t count_a, const T* b, int64_t count_b,
                                   uint32_t* flag, cudaStream_t stream);

// out (rows x width, width = cols_in + append_intercept) from in (rows x
// cols_in): the first n_standardized columns as (x - center[c]) / scale[c]
// computed in double and rounded once to T, the other columns copied, and a
// last column of ones when append_intercept. center and scale are device
// arrays of n_standardized doubles.
template <class T>
cudaError_t launch_standardize_design(const T* in, T* out, int64_t rows, int64_t cols_in,
                                      int64_t n_standardized, bool append_intercept,
                                      const double* center, const double* scale,
                                      cudaStream_t stream);

// out[i] = (in[i] - center) / unit in double, rounded once to T.
template <class T>
cudaError_t launch_standardize_vector(const T* in, T* out, int64_t n, double center,
                                      double unit, cudaStream_t stream);

// out[i] = center + unit * in[i] in double (two roundings, no fused multiply-add).
template <class T>
cudaError_t launch_data_units(const T* in, double* out, int64_t n, double center, double unit,
                              cudaStream_t stream);

// out[i] = (weights[i] * psi(residual[i]))^2 in T; weights may be null.
template <class T>
cudaError_t launch_squared_weighted_score(const T* residual, const T* weights, T* out, int64_t n,
                                          const LossParameters<T>& loss, cudaStream_t stream);

// Statistics passes: at most kStatisticBlocks blocks write their partial
// sums (terms per block) into `partials`, then one block adds them in block
// order into `results`. Sums are in double and do not depend on scheduling.
constexpr int32_t kStatisticBlocks = 256;
constexpr int32_t kInspectionTerms = 9;
constexpr int32_t kScoreTerms = 4;

// results: NaNs and infinities of x (x_count elements), NaNs and infinities
// of y (n), NaNs, infinities, negatives and positives of the weights, and
// the sum of the finite weights (n when weights is null).
template <class T>
cudaError_t launch_inspect_batch(const T* x, int64_t x_count, const T* y, const T* weights,
                                 int64_t n, double* partials, double* results,
                                 cudaStream_t stream);

// results: rows with w > 0, sum w, sum w psi^2 and sum w psi' at the
// residuals (Huber: psi' = 1 for |r| <= tau; quantile: its curvature);
// w = 1 when weights is null.
template <class T>
cudaError_t launch_score_sums(const T* residual, const T* weights, int64_t n,
                              const LossParameters<T>& loss, double* partials, double* results,
                              cudaStream_t stream);

// weighted_score[i] = w_i psi(r_i) in T; results[0] in double: sum w |r| for
// the Huber loss, sum w rho_q(r) (the check loss) for the quantile loss;
// w = 1 when weights is null.
template <class T>
cudaError_t launch_previous_residual(const T* residual, const T* weights, int64_t n,
                                     const LossParameters<T>& loss, T* weighted_score,
                                     double* partials, double* results, cudaStream_t stream);

// out[i] = |r_i| where w_i > 0 (or weights is null), +infinity elsewhere.
template <class T>
cudaError_t launch_positive_weight_magnitude(const T* residual, const T* weights, T* out,
                                             int64_t n, cudaStream_t stream);

// Device-to-device copy of n elements on the stream; no kernel.
template <class T>
cudaError_t copy_device_vector(T* dst, const T* src, int64_t n, cudaStream_t stream);

// Blocks per candidate of the terms kernel: one per 256 coefficients.
inline int64_t candidate_term_blocks(int64_t p) { return p <= 256 ? 1 : (p + 255) / 256; }

// Blocks of the residual-loss kernel for `rows` rows: a thread per row up to
// 64 coefficients, a warp per row beyond, at most 1024 blocks (the stride
// loops cover the rest).
inline int64_t candidate_loss_blocks(int64_t rows, int64_t p) {
  const int64_t rows_per_block = p <= 64 ? 256 : 32;
  int64_t blocks = rows / rows_per_block + (rows % rows_per_block != 0 ? 1 : 0);
  if (blocks < 1) blocks = 1;
  if (blocks > 1024) blocks = 1024;
  return blocks;
}

// Queues one line-search round of up to four candidates (the width and mode
// come from the device record `parameters`):
//   candidate_terms_kernel, grid (term blocks, 4): writes each candidate
//     beta_c into `candidates` (c * p) and five partial sums per term block
//     into `term_partials`;
//   candidate_residual_loss_kernel: writes the residuals y - X beta_c into
//     `residuals` (c * rows), per-block losses into `loss_partials`, and in
//     its last block the six doubles per candidate into `results` (6 * c):
//     loss (of the engine's loss), quad, step^2, norm^2, directional,
//     linear. The last block also resets `counter` to 0.
// `gradient`, `subgradient` and `weights` may be null. Returns the first
// launch error, in which case the second kernel is not queued.
template <class T>
cudaError_t launch_candidate_round(const CandidateRoundParameters<T>* parameters, T* candidates,
                                   T* residuals, double* term_partials, double* loss_partials,
                                   double* results, uint32_t* counter, const T* trial,
                                   const T* direction, const T* gradient, const T* coefficients,
                                   const T* information, const T* subgradient, const T* design,
                                   const T* target, const T* weights, int64_t rows, int64_t p,
                                   int64_t n_penalized, const LossParameters<T>& loss,
                                   cudaStream_t stream);

}  // namespace vlm_cuda

#endif  // VLM_CUDA_HUBER_KERNELS_H
