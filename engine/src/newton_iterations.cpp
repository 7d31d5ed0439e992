// Damped Newton iterations for the unpenalized renewable objective.
//
// Each iteration assembles the gradient and the ridge-regularised Hessian at
// the iterate, solves for the direction d and searches beta - t d over
// t = 1, 1/2, ..., 2^-26 in line-search rounds of up to four steps, taking
// the largest step that does not increase the objective.
//
// The Cholesky solve is optimistic: the first round of a search runs behind
// it without a host wait, and its outcome is read after that round. When the
// factorisation failed, the round is discarded and the search restarts at
// the full step with the LU direction.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine.h"
#include "failure.h"
#include "huber_kernels.h"
#include "iteration_steps.h"
#include "iterations.h"
#include "line_search_round.h"
#include "update_stages.h"

namespace vlm_cuda::engine {
namespace {

// Step sizes 2^0 .. 2^-26 per iteration.
constexpr uint32_t kNewtonSteps = 27;

}  // namespace

template <class T>
void run_newton_iterations(IterationResult<T>& result, vlm_cuda_engine& engine, int32_t n,
                           const T* weights, const vlm_cuda_update_config& config,
                           double cumulative_weight, T tau, T bandwidth) {
  LineSearchRound<T> round(engine);
  const CandidateRoundContext<T> context{nullptr, nullptr, 0.0, 0};
  // The iterate, which start_iterations and commit_candidate write.
  const T* iterate = typed<const T>(engine.trial_coefficients);
  const T* current_residuals =
      start_iterations(result, engine, round, n, weights, context, tau, cumulative_weight,
                       "initialize Newton coefficients");
  CandidateRoundRequest request{};
  CandidateSummary summaries[4]{};

  // An engine with earlier batches usually starts close to the optimum.
  bool full_step_first = engine.n_samples_seen != 0;
  const T ridge = static_cast<T>(config.ridge);
  const bool try_cholesky = config.ridge > 0.0;
  // max_iter was admitted to 1 .. 2^31 - 1, so the iteration count fits the
  // int32 range of the solvers.
  for (int64_t it = 1; it <= config.max_iter; ++it) {
    assemble_gradient_and_hessian<T>(engine, n, iterate, current_residuals, weights, tau, bandwidth,
                                     cumulative_weight, ridge);
    bool pending =
        begin_newton_direction<T>(engine, try_cholesky, &result.used_regularized_fallback);

    // Steps tried so far in this search, and the accepted candidate.
    uint32_t tried = 0;
    int32_t accepted = -1;
    while (accepted < 0) {
      uint32_t width = (tried == 0 && full_step_first) ? 1u : 4u;
      width = std::min(width, kNewtonSteps - tried);
      request = CandidateRoundRequest{};
      request.width = width;
      request.mode = 1;
      for (uint32_t k = 0; k < width; ++k) {
        request.step[k] = std::ldexp(1.0, -static_cast<int>(tried + k));
      }
      round.run(n, weights, context, request, summaries, tau, cumulative_weight);

      if (pending) {
        pending = false;
        if (!finish_cholesky_direction<T>(engine, &result.used_regularized_fallback)) {
          // The round ran with a direction that no longer stands.
          tried = 0;
          continue;
        }
      }

      for (uint32_t c = 0; c < width; ++c) {
        // A NaN objective fails the comparison and is never accepted.
        if (result.objective >= summaries[c].objective) {
          accepted = static_cast<int32_t>(c);
          break;
        }
      }
      if (accepted >= 0) break;
      tried += width;
      if (tried >= kNewtonSteps) {
        result.iterations = it;
        result.converged = false;
        result.final_residuals = nullptr;
        return;
      }
    }

    const bool converged =
        commit_candidate(result, engine, round, n, accepted, summaries[accepted], it,
                         config.tolerance, "commit accepted Newton candidate to workspace");
    if (converged) return;
    current_residuals = result.final_residuals;
    full_step_first = tried == 0 && accepted == 0;
  }

  result.iterations = config.max_iter;
  result.converged = false;
}

template void run_newton_iterations<float>(IterationResult<float>&, vlm_cuda_engine&, int32_t,
                                           const float*, const vlm_cuda_update_config&, double,
                                           float, float);
template void run_newton_iterations<double>(IterationResult<double>&, vlm_cuda_engine&, int32_t,
                                            const double*, const vlm_cuda_update_config&, double,
                                            double, double);

}  // namespace vlm_cuda::engine
