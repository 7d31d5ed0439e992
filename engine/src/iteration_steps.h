// Steps the two iteration drivers share: evaluating the start point and
// committing an accepted candidate as the next iterate.
#ifndef VLM_CUDA_ENGINE_ITERATION_STEPS_H
#define VLM_CUDA_ENGINE_ITERATION_STEPS_H

#include <cstdint>

#include "engine.h"
#include "failure.h"
#include "huber_kernels.h"
#include "iterations.h"
#include "line_search_round.h"

namespace vlm_cuda::engine {

// Starts the iterations of an update: the iterate (the engine's
// trial_coefficients) takes the committed coefficients, `result` is cleared
// and the start point beta-hat is evaluated in a round of one, its objective
// landing in result.objective. Returns the start point's residuals.
template <class T>
const T* start_iterations(IterationResult<T>& result, vlm_cuda_engine& engine,
                          LineSearchRound<T>& round, int32_t n, const T* weights,
                          const CandidateRoundContext<T>& context, T tau, double cumulative_weight,
                          const char* initialize_what) {
  check_cuda(
      copy_device_vector(typed<T>(engine.trial_coefficients), typed<const T>(engine.coefficients),
                         engine.n_parameters, engine.stream),
      initialize_what);
  result.iterations = 0;
  result.converged = false;
  result.objective = 0.0;
  result.used_regularized_fallback = false;
  result.final_residuals = nullptr;

  CandidateRoundRequest request{};
  CandidateSummary summaries[4]{};
  request.width = 1;
  request.mode = 0;
  round.run(n, weights, context, request, summaries, tau, cumulative_weight);
  result.objective = summaries[0].objective;
  return round.candidate_residuals(0, n);
}

// Makes candidate `accepted` of the last round the iterate of iteration
// `it`, its objective and residuals those of `result`. Returns true, with
// result.converged set, when the relative step test
// ||beta_new - beta_old|| <= tol * (1 + ||beta_new||) passes.
template <class T>
bool commit_candidate(IterationResult<T>& result, vlm_cuda_engine& engine,
                      const LineSearchRound<T>& round, int32_t n, int32_t accepted,
                      const CandidateSummary& chosen, int64_t it, double tolerance,
                      const char* commit_what) {
  check_cuda(copy_device_vector(typed<T>(engine.trial_coefficients), round.candidate(accepted),
                                engine.n_parameters, engine.stream),
             commit_what);
  result.final_residuals = round.candidate_residuals(accepted, n);
  result.iterations = it;
  result.objective = chosen.objective;
  if ((1.0 + chosen.coefficient_norm) * tolerance >= chosen.step_norm) {
    result.converged = true;
    return true;
  }
  return false;
}

}  // namespace vlm_cuda::engine

#endif  // VLM_CUDA_ENGINE_ITERATION_STEPS_H
