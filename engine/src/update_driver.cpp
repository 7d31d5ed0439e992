// One renewable update from admission to commit.
//
// The update writes only the trial coefficients, the next information and
// scratch buffers until its single final stream synchronisation; only then
// does it exchange the double-buffered state and advance the counters. Any
// failure before that point leaves the committed state, the counters, the
// diagnostics record and the host-state counters as they were. A new state
// that holds a NaN or an infinity is such a failure: the device checks it
// ahead of the final synchronisation, so it is never committed.
#include <cublas_v2.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "engine.h"
#include "failure.h"
#include "huber_kernels.h"
#include "iterations.h"
#include "typed_blas.h"
#include "update_stages.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::engine {
namespace {

// Slot of the final L1 norm in device_reduction_results and, viewed as T,
// in pinned_objective_reductions.
constexpr int kL1NormSlot = 6;
// Slot of the non-finite state flag (a uint32 at the start of element 7 of
// the same two buffers).
constexpr int kNonFiniteSlot = 7;

constexpr const char* kNonFiniteMessage =
    "update produced a non-finite state; the batch holds non-finite values or the problem is too "
    "ill-conditioned";

// Penalized coefficients: all but an intercept the engine appends itself.
int64_t penalized_count(const vlm_cuda_engine& engine, const vlm_cuda_update_config& config) {
  return engine.n_parameters == config.n_features_in + 1 ? engine.n_parameters - 1
                                                         : engine.n_parameters;
}

// The batch's score sums at the final residuals (left in `residual`
// by form_next_information), and with the score matrix flag K = X^T
// diag(w^2 psi^2) X in weighted_gram, whose last use by the information
// was queued before. Both reach the host with the final synchronisation.
template <class T>
void queue_score_sums(vlm_cuda_engine& engine, int32_t n, const T* weights, T tau,
                      const vlm_cuda_update_extras* extras) {
  const T* residual = typed<const T>(engine.residual);
  check_cuda(launch_score_sums(residual, weights, n, loss_parameters(engine, tau),
                               engine.statistic_partials, engine.statistic_results + kScoreSumsSlot,
                               engine.stream),
             "sum batch scores");
  check_cuda(cudaMemcpyAsync(engine.pinned_statistic_results + kScoreSumsSlot,
                             engine.statistic_results + kScoreSumsSlot, kScoreTerms * sizeof(double),
                             cudaMemcpyDeviceToHost, engine.stream),
             "read batch score sums");
  if ((extras->flags & VLM_CUDA_EXTRAS_SCORE_MEAT) == 0) return;
  const int64_t p = engine.n_parameters;
  check_cuda(launch_squared_weighted_score(residual, weights, typed<T>(engine.curvature), n,
                                           loss_parameters(engine, tau), engine.stream),
             "form squared weighted scores");
  check_cuda(launch_weight_design(typed<const T>(engine.batch_design),
                                  typed<const T>(engine.curvature), static_cast<const T*>(nullptr),
                                  typed<T>(engine.weighted_design), n, p, engine.stream),
             "form score-weighted design");
  compute_weighted_gram<T>(engine, n, static_cast<int32_t>(p));
  check_cuda(cudaMemcpyAsync(extras->meat, engine.weighted_gram,
                             allocation_bytes(static_cast<uint64_t>(p * p), sizeof(T), "score matrix"),
                             cudaMemcpyDeviceToHost, engine.stream),
             "copy score matrix to host");
}

// The batch's score and absolute error at the estimate committed before the
// update: r = y - X coefficients into `residual` (the iterations overwrite
// it later), w psi(r) into `score`, X^T (w psi(r)) into previous_score and
// its pinned copy, sum w |r| (the check loss sum w rho_q(r) for the quantile
// loss) into its statistic slot.
template <class T>
void queue_previous_residual_summary(vlm_cuda_engine& engine, int32_t n, const T* weights, T tau) {
  const int p = static_cast<int>(engine.n_parameters);
  queue_batch_residual<T>(engine, n, typed<const T>(engine.coefficients),
                          "copy y into previous residual", "compute previous residual");
  const T one = T(1);
  const T zero = T(0);
  check_cuda(launch_previous_residual(typed<const T>(engine.residual), weights, n,
                                      loss_parameters(engine, tau), typed<T>(engine.score),
                                      engine.statistic_partials,
                                      engine.statistic_results + kPreviousResidualSlot,
                                      engine.stream),
             "sum previous absolute errors");
  check_cublas(typed_blas::gemv(engine.blas, CUBLAS_OP_N, p, n, &one,
                                typed<const T>(engine.batch_design), p,
                                typed<const T>(engine.score), 1, &zero,
                                typed<T>(engine.previous_score), 1),
               "compute previous batch score");
  check_cuda(cudaMemcpyAsync(engine.pinned_previous_score, engine.previous_score,
                             static_cast<size_t>(p) * sizeof(T), cudaMemcpyDeviceToHost,
                             engine.stream),
             "read previous batch score");
  check_cuda(cudaMemcpyAsync(engine.pinned_statistic_results + kPreviousResidualSlot,
                             engine.statistic_results + kPreviousResidualSlot, sizeof(double),
                             cudaMemcpyDeviceToHost, engine.stream),
             "read previous absolute error");
}

// |r| of the final residuals (left in `residual` by form_next_information)
// for the rows with w > 0, +infinity for the others, read back into
// pinned_magnitudes for their median after the final synchronisation.
template <class T>
void queue_final_magnitudes(vlm_cuda_engine& engine, int32_t n, const T* weights) {
  T* magnitudes = typed<T>(engine.curvature);
  check_cuda(launch_positive_weight_magnitude(typed<const T>(engine.residual), weights, magnitudes,
                                              n, engine.stream),
             "form final residual magnitudes");
  check_cuda(cudaMemcpyAsync(engine.pinned_magnitudes, magnitudes,
                             static_cast<size_t>(n) * sizeof(T), cudaMemcpyDeviceToHost,
                             engine.stream),
             "read final residual magnitudes");
}

// The median of the finite values among n (the infinities mark rows left
// out), as a double; NaN when none is finite. Reorders the values.
template <class T>
double finite_median(T* values, int64_t n) {
  T* end = std::partition(values, values + n, [](T v) { return v <= std::numeric_limits<T>::max(); });
  const int64_t m = end - values;
  if (m == 0) return std::numeric_limits<double>::quiet_NaN();
  const int64_t upper = m / 2;
  std::nth_element(values, values + upper, end);
  const double high = static_cast<double>(values[upper]);
  if (m % 2 == 1) return high;
  const double low = static_cast<double>(*std::max_element(values, values + upper));
  return (low + high) / 2.0;
}

}  // namespace

template <class T>
void run_update(vlm_cuda_engine& engine, const BatchDescriptor& batch,
                const vlm_cuda_update_config* config, vlm_cuda_diagnostics* diagnostics,
                vlm_cuda_host_state* host_state) {
  const UpdateAdmission admission = admit_update(engine, batch, config, diagnostics, host_state);
  const double weight = admission.cumulative_weight;
  const double lambda = admission.lambda_value;
  const bool l1 = config->penalty == VLM_CUDA_PENALTY_L1;
  const int64_t p = engine.n_parameters;
  const int64_t n_penalized = penalized_count(engine, *config);

  ingest_batch<T>(engine, batch, config->n_features_in);
  const BatchTargetSubstitution substitution(engine, batch);
  const T* weights = ingested_weights<T>(engine, batch);
  const int32_t n = static_cast<int32_t>(batch.n_rows);
  // Device code sees tau and h in the engine's element type.
  const T tau = static_cast<T>(config->tau);
  const T bandwidth = static_cast<T>(admission.bandwidth);

  const vlm_cuda_update_extras* extras = batch.extras;
  const bool summary = batch.summarizes_residuals();
  if (summary) {
    ensure_pinned_magnitudes<T>(engine, n);
    queue_previous_residual_summary<T>(engine, n, weights, tau);
  }

  IterationResult<T> result{};
  if (l1) {
    double subgradient_weight = 0.0;
    const T* subgradient = nullptr;
    if (engine.n_samples_seen >= 1) {
      check_cuda(launch_penalty_sign(typed<const T>(engine.coefficients),
                                     typed<T>(engine.l1_historical_subgradient), p, n_penalized,
                                     engine.stream),
                 "form L1 historical subgradient");
      subgradient_weight = (engine.weight_sum / weight) * engine.previous_lambda;
      subgradient = typed<const T>(engine.l1_historical_subgradient);
    }
    run_proximal_iterations<T>(result, engine, n, weights, *config, weight, tau, lambda,
                               subgradient_weight, n_penalized, subgradient);
  } else {
    run_newton_iterations<T>(result, engine, n, weights, *config, weight, tau, bandwidth);
  }

  form_next_information<T>(engine, n, result.final_residuals, weights, tau, bandwidth);
  const bool score_sums = extras != nullptr && (extras->flags & VLM_CUDA_EXTRAS_SCORE_SUMS) != 0;
  if (score_sums) queue_score_sums<T>(engine, n, weights, tau, extras);
  if (summary) queue_final_magnitudes<T>(engine, n, weights);

  T* device_norm = typed<T>(engine.device_reduction_results) + kL1NormSlot;
  T* pinned_norm = reinterpret_cast<T*>(engine.pinned_objective_reductions) + kL1NormSlot;
  if (l1) {
    // reduction_blas works in device pointer mode: the sum stays on the device.
    check_cublas(typed_blas::asum(engine.reduction_blas, static_cast<int>(n_penalized),
                                  typed<const T>(engine.trial_coefficients), 1, device_norm),
                 "reduce final L1 norm");
    check_cuda(
        cudaMemcpyAsync(pinned_norm, device_norm, sizeof(T), cudaMemcpyDeviceToHost, engine.stream),
        "read final L1 norm");
  }

  // One pass over the new coefficients and information sets a flag that
  // rides to the host with the final synchronisation.
  void* device_flag = typed<T>(engine.device_reduction_results) + kNonFiniteSlot;
  void* pinned_flag = reinterpret_cast<T*>(engine.pinned_objective_reductions) + kNonFiniteSlot;
  check_cuda(cudaMemsetAsync(device_flag, 0, sizeof(uint32_t), engine.stream),
             "clear non-finite state flag");
  check_cuda(launch_flag_non_finite(typed<const T>(engine.trial_coefficients), p,
                                    typed<const T>(engine.next_information), p * p,
                                    static_cast<uint32_t*>(device_flag), engine.stream),
             "check new state is finite");
  check_cuda(cudaMemcpyAsync(pinned_flag, device_flag, sizeof(uint32_t), cudaMemcpyDeviceToHost,
                             engine.stream),
             "read non-finite state flag");

  if (host_state != nullptr) {
    export_host_state<T>(engine, typed<const T>(engine.trial_coefficients),
                         typed<const T>(engine.next_information), host_state);
  }

  check_cuda(cudaStreamSynchronize(engine.stream), "complete renewable CUDA update");

  double objective = result.objective;
  if (l1) objective = result.objective + lambda * static_cast<double>(*pinned_norm);
  // An infinite objective (an infinite target, say) can leave the state
  // finite, but then the searches compared infinities and measured nothing:
  // refused as well.
  uint32_t non_finite = 0;
  std::memcpy(&non_finite, pinned_flag, sizeof(non_finite));
  if (non_finite != 0 || !(std::fabs(objective) <= DBL_MAX)) {
    throw_failure(VLM_CUDA_NUMERICAL_FAILURE, kNonFiniteMessage);
  }
  const double final_median =
      summary ? finite_median(typed<T>(engine.pinned_magnitudes), n) : 0.0;

  // Nothing below can fail.
  std::swap(engine.coefficients, engine.trial_coefficients);
  std::swap(engine.information, engine.next_information);
  engine.n_samples_seen += batch.n_rows;
  engine.batch_count += 1;
  engine.previous_lambda = lambda;
  engine.weight_sum = weight;

  if (host_state != nullptr) {
    host_state->n_samples_seen = engine.n_samples_seen;
    host_state->batch_count = engine.batch_count;
    host_state->previous_lambda = engine.previous_lambda;
    host_state->weight_sum = engine.weight_sum;
  }

  diagnostics->iterations = result.iterations;
  diagnostics->converged = result.converged ? 1 : 0;
  diagnostics->used_regularized_fallback = result.used_regularized_fallback ? 1 : 0;
  diagnostics->objective = objective;
  diagnostics->lambda_value = lambda;
  diagnostics->bandwidth = admission.bandwidth;

  if (score_sums) {
    vlm_cuda_update_extras* out = const_cast<vlm_cuda_update_extras*>(extras);
    const double* sums = engine.pinned_statistic_results + kScoreSumsSlot;
    out->score_rows = static_cast<int64_t>(sums[0]);
    out->score_weight = sums[1];
    out->score_psi_sq = sums[2];
    out->score_psi_deriv = sums[3];
  }
  if (summary) {
    vlm_cuda_update_extras* out = const_cast<vlm_cuda_update_extras*>(extras);
    std::memcpy(out->previous_score, engine.pinned_previous_score,
                static_cast<size_t>(p) * sizeof(T));
    out->previous_abs_error = engine.pinned_statistic_results[kPreviousResidualSlot];
    out->final_abs_median = final_median;
  }
}

template void run_update<float>(vlm_cuda_engine&, const BatchDescriptor&,
                                const vlm_cuda_update_config*, vlm_cuda_diagnostics*,
                                vlm_cuda_host_state*);
template void run_update<double>(vlm_cuda_engine&, const BatchDescriptor&,
                                 const vlm_cuda_update_config*, vlm_cuda_diagnostics*,
                                 vlm_cuda_host_state*);

}  // namespace vlm_cuda::engine
