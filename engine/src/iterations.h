// The two iteration drivers of an update: damped Newton iterations for the
// unpenalized objective and proximal-gradient iterations for the L1 penalty.
//
// Both start from the committed coefficients, keep the iterate in the
// engine's trial_coefficients, search with line-search rounds and fill an
// IterationResult. A search that accepts nothing or running out of
// iterations is a normal end (converged false); every error is thrown as a
// Failure and leaves the committed state alone.
#ifndef VLM_CUDA_ENGINE_ITERATIONS_H
#define VLM_CUDA_ENGINE_ITERATIONS_H

#include <cstdint>

#include "engine.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::engine {

// What the iterations of one update report to the update driver.
template <class T>
struct IterationResult {
  int64_t iterations;              // iterations counted
  bool converged;                  // the relative step test passed
  double objective;                // smooth objective at the final iterate
  bool used_regularized_fallback;  // the minimum-norm solve produced a direction
  // Residual y - X beta of the final iterate (a row of round_residuals), or
  // null when the last line search accepted nothing.
  const T* final_residuals;
};

// Damped Newton iterations over the step sizes 1, 1/2, ..., 2^-26.
template <class T>
void run_newton_iterations(IterationResult<T>& result, vlm_cuda_engine& engine, int32_t n,
                           const T* weights, const vlm_cuda_update_config& config,
                           double cumulative_weight, T tau, T bandwidth);

// Proximal-gradient iterations with backtracking over the inverse step L;
// `subgradient` is the L1 historical subgradient buffer or null.
template <class T>
void run_proximal_iterations(IterationResult<T>& result, vlm_cuda_engine& engine, int32_t n,
                             const T* weights, const vlm_cuda_update_config& config,
                             double cumulative_weight, T tau, double lambda,
                             double subgradient_weight, int64_t n_penalized, const T* subgradient);

}  // namespace vlm_cuda::engine

#endif  // VLM_CUDA_ENGINE_ITERATIONS_H
