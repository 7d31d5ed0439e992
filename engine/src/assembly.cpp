// Assembly of the renewable objective's derivatives on the engine stream:
// residual, score and curvature of the engine's loss, the gradient, the weighted
// curvature Gram matrix, the Hessian with ridge, the proximal gradient, and
// the information matrix renewed with the batch's curvature.
//
// Everything here is queued; nothing waits for the device.
#include <cublas_v2.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "engine.h"
#include "failure.h"
#include "huber_kernels.h"
#include "typed_blas.h"
#include "update_stages.h"

namespace vlm_cuda::engine {
namespace {

// Smallest p for which a tall batch's Gram matrix is formed as one triangle
// by SYRKX and then mirrored instead of by a full GEMM.
template <class T>
constexpr int32_t symmetric_gram_threshold() {
  return std::is_same_v<T, float> ? 192 : 128;
}

// gradient = -(1/W) X^T score, the batch part of the gradient.
template <class T>
void queue_batch_gradient(vlm_cuda_engine& engine, int32_t n, double cumulative_weight,
                          const char* label) {
  const int p = static_cast<int>(engine.n_parameters);
  const T alpha = static_cast<T>(-1.0 / cumulative_weight);
  const T beta = T(0);
  check_cublas_status(
      typed_blas::gemv(engine.blas, CUBLAS_OP_N, p, n, &alpha, typed<const T>(engine.batch_design),
                       p, typed<const T>(engine.score), 1, &beta, typed<T>(engine.gradient), 1),
      label);
}

// gradient += (1/W) J (current - coefficients), the historical part.
template <class T>
void queue_historical_gradient(vlm_cuda_engine& engine, const T* current, double cumulative_weight,
                               const char* delta_label, const char* gradient_label) {
  const int64_t p = engine.n_parameters;
  check_cuda(launch_subtract(current, typed<const T>(engine.coefficients),
                             typed<T>(engine.coefficient_delta), p, engine.stream),
             delta_label);
  const T alpha = static_cast<T>(1.0 / cumulative_weight);
  const T beta = T(1);
  const int dimension = static_cast<int>(p);
  check_cublas_status(typed_blas::gemv(engine.blas, CUBLAS_OP_N, dimension, dimension, &alpha,
                                       typed<const T>(engine.information), dimension,
                                       typed<const T>(engine.coefficient_delta), 1, &beta,
                                       typed<T>(engine.gradient), 1),
                      gradient_label);
}

}  // namespace

void check_cublas_status(cublasStatus_t status, const char* label) { check_cublas(status, label); }

template <class T>
void compute_weighted_gram(vlm_cuda_engine& engine, int32_t n, int32_t p) {
  const T one = T(1);
  const T zero = T(0);
  const T* design = typed<const T>(engine.batch_design);
  const T* weighted = typed<const T>(engine.weighted_design);
  T* gram = typed<T>(engine.weighted_gram);
  // cuBLAS sees both designs as p x n column-major matrices (X^T and
  // (diag(w k) X)^T), so X^T diag(w k) X is A B^T.
  if (n >= p && p >= symmetric_gram_threshold<T>()) {
    check_cublas_status(typed_blas::syrkx(engine.blas, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_N, p, n,
                                          &one, design, p, weighted, p, &zero, gram, p),
                        "compute weighted Gram matrix with SYRKX");
  } else {
    check_cublas_status(typed_blas::gemm(engine.blas, CUBLAS_OP_N, CUBLAS_OP_T, p, p, n, &one,
                                         design, p, weighted, p, &zero, gram, p),
                        "compute weighted Gram matrix with GEMM");
  }
  // SYRKX leaves the upper triangle unset and GEMM computes it with its own
  // rounding; either way the lower triangle is copied over it, so the Gram
  // matrix, and every information matrix built from it, is exactly
  // symmetric and keeps information_symmetric true.
  check_cuda(launch_mirror_lower_triangle(gram, p, engine.stream), "mirror weighted Gram matrix");
}

template <class T>
void assemble_gradient_and_hessian(vlm_cuda_engine& engine, int32_t n, const T* current,
                                   const T* residual_in, const T* weights, T tau, T bandwidth,
                                   double cumulative_weight, T ridge) {
  const int64_t p = engine.n_parameters;
  T* score = typed<T>(engine.score);
  check_cuda(
      launch_residual_score_curvature(residual_in, typed<T>(engine.residual), score,
                                      typed<T>(engine.curvature), n, loss_parameters(engine, tau),
                                      bandwidth, engine.stream),
      "launch residual, score, and curvature");
  if (weights != nullptr) {
    check_cuda(launch_weight_score(score, weights, n, engine.stream),
               "apply sample weight to score");
  }
  queue_batch_gradient<T>(engine, n, cumulative_weight, "compute current gradient");
  queue_historical_gradient<T>(engine, current, cumulative_weight,
                               "form gradient coefficient delta", "add historical gradient");

  check_cuda(
      launch_weight_design(typed<const T>(engine.batch_design), typed<const T>(engine.curvature),
                           weights, typed<T>(engine.weighted_design), n, p, engine.stream),
      "form weighted design");
  compute_weighted_gram<T>(engine, n, static_cast<int32_t>(p));
  T* hessian = typed<T>(engine.hessian);
  check_cuda(launch_add_matrix(typed<const T>(engine.weighted_gram),
                               typed<const T>(engine.information), hessian, p * p, engine.stream),
             "add historical information to Hessian");
  check_cuda(launch_scale_and_add_identity(hessian, p, static_cast<T>(1.0 / cumulative_weight),
                                           ridge, engine.stream),
             "scale Hessian and add ridge");
}

template <class T>
void assemble_l1_gradient(vlm_cuda_engine& engine, int32_t n, const T* current,
                          const T* residual_in, const T* weights, const T* subgradient, T tau,
                          double cumulative_weight, double subgradient_weight) {
  check_cuda(launch_weighted_huber_score(residual_in, weights, typed<T>(engine.score), n, tau,
                                         engine.stream),
             "launch weighted Huber score");
  queue_batch_gradient<T>(engine, n, cumulative_weight, "compute current L1 gradient");
  queue_historical_gradient<T>(engine, current, cumulative_weight,
                               "form L1 gradient coefficient delta", "add historical L1 gradient");
  if (subgradient != nullptr) {
    T* gradient = typed<T>(engine.gradient);
    check_cuda(launch_axpby(typed<const T>(gradient), subgradient, gradient, engine.n_parameters,
                            T(1), static_cast<T>(-subgradient_weight), engine.stream),
               "subtract L1 historical subgradient");
  }
}

template <class T>
void queue_batch_residual(vlm_cuda_engine& engine, int32_t n, const T* beta, const char* copy_label,
                          const char* label) {
  T* residual = typed<T>(engine.residual);
  check_cublas_status(
      typed_blas::copy(engine.blas, n, typed<const T>(engine.batch_target), 1, residual, 1),
      copy_label);
  const T minus_one = T(-1);
  const T one = T(1);
  const int dimension = static_cast<int>(engine.n_parameters);
  check_cublas_status(typed_blas::gemv(engine.blas, CUBLAS_OP_T, dimension, n, &minus_one,
                                       typed<const T>(engine.batch_design), dimension, beta, 1,
                                       &one, residual, 1),
                      label);
}

template <class T>
void form_next_information(vlm_cuda_engine& engine, int32_t n, const T* residual_in,
                           const T* weights, T tau, T bandwidth) {
  const int64_t p = engine.n_parameters;
  T* residual = typed<T>(engine.residual);
  if (residual_in == nullptr) {
    // residual = y - X trial_coefficients, then read and rewritten in place.
    queue_batch_residual<T>(engine, n, typed<const T>(engine.trial_coefficients),
                            "copy y into residual", "compute residual");
    residual_in = residual;
  }
  // The score stays unweighted here; only the weighted design carries w.
  check_cuda(
      launch_residual_score_curvature(residual_in, residual, typed<T>(engine.score),
                                      typed<T>(engine.curvature), n, loss_parameters(engine, tau),
                                      bandwidth, engine.stream),
      "launch final curvature");
  check_cuda(
      launch_weight_design(typed<const T>(engine.batch_design), typed<const T>(engine.curvature),
                           weights, typed<T>(engine.weighted_design), n, p, engine.stream),
      "form final weighted design");
  compute_weighted_gram<T>(engine, n, static_cast<int32_t>(p));
  check_cuda(
      launch_add_matrix(typed<const T>(engine.information), typed<const T>(engine.weighted_gram),
                        typed<T>(engine.next_information), p * p, engine.stream),
      "form next renewable information");
}

#define VLM_INSTANTIATE_ASSEMBLY(T)                                                              \
  template void compute_weighted_gram<T>(vlm_cuda_engine&, int32_t, int32_t);                    \
  template void queue_batch_residual<T>(vlm_cuda_engine&, int32_t, const T*, const char*,        \
                                        const char*);                                            \
  template void assemble_gradient_and_hessian<T>(vlm_cuda_engine&, int32_t, const T*, const T*,  \
                                                 const T*, T, T, double, T);                     \
  template void assemble_l1_gradient<T>(vlm_cuda_engine&, int32_t, const T*, const T*, const T*, \
                                        const T*, T, double, double);                            \
  template void form_next_information<T>(vlm_cuda_engine&, int32_t, const T*, const T*, T, T);

VLM_INSTANTIATE_ASSEMBLY(float)
VLM_INSTANTIATE_ASSEMBLY(double)

#undef VLM_INSTANTIATE_ASSEMBLY

}  // namespace vlm_cuda::engine
