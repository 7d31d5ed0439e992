// Proximal-gradient iterations for the L1-penalized renewable objective.
//
// Each iteration assembles the gradient g of the smooth part F_s at the
// iterate and tries the soft-thresholded steps S(beta - g / L, lambda / L)
// for the inverse steps L, 2L, 4L, ..., 2^39 L in line-search rounds of up to
// four, accepting the first one under the quadratic upper bound
//
//   F_s(beta_c) <= F_s(beta) + g'(beta_c - beta) + (L_c / 2) ||beta_c - beta||^2
//
// with an absolute slack of 1e-12. The next iteration starts at half the
// accepted inverse step. Coefficients from n_penalized on (the intercept)
// move by plain gradient steps.
#include <algorithm>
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

// Inverse steps tried per iteration.
constexpr uint32_t kProximalCandidates = 40;
// Floor of the inverse step an iteration starts from.
constexpr double kMinimumInverseStep = 1e-8;
constexpr double kBoundSlack = 1e-12;

// The quadratic upper bound, evaluated in this order; NaN on either side
// rejects the candidate.
bool under_quadratic_bound(const CandidateSummary& candidate, double inverse_step,
                           double current_objective) {
  const double s = candidate.step_norm;
  return candidate.objective <=
         (s * (0.5 * inverse_step)) * s + (candidate.directional + current_objective) + kBoundSlack;
}

}  // namespace

template <class T>
void run_proximal_iterations(IterationResult<T>& result, vlm_cuda_engine& engine, int32_t n,
                             const T* weights, const vlm_cuda_update_config& config,
                             double cumulative_weight, T tau, double lambda,
                             double subgradient_weight, int64_t n_penalized, const T* subgradient) {
  LineSearchRound<T> round(engine);
  const CandidateRoundContext<T> context{typed<const T>(engine.gradient), subgradient,
                                         subgradient_weight, n_penalized};
  // The iterate, which start_iterations and commit_candidate write.
  const T* iterate = typed<const T>(engine.trial_coefficients);
  const T* current_residuals =
      start_iterations(result, engine, round, n, weights, context, tau, cumulative_weight,
                       "initialize proximal coefficients");
  CandidateRoundRequest request{};
  CandidateSummary summaries[4]{};

  // Inverse step of the next round's first candidate.
  double inverse_step = 1.0;

  for (int64_t it = 1; it <= config.max_iter; ++it) {
    assemble_l1_gradient<T>(engine, n, iterate, current_residuals, weights, subgradient, tau,
                            cumulative_weight, subgradient_weight);

    uint32_t tried = 0;
    int32_t accepted = -1;
    double inverse_steps[4] = {};
    while (accepted < 0) {
      // Two candidates open the search, then rounds of four (two at the end).
      const uint32_t width = tried == 0 ? 2u : std::min(4u, kProximalCandidates - tried);
      inverse_steps[0] = inverse_step;
      for (uint32_t c = 1; c < width; ++c) inverse_steps[c] = inverse_steps[c - 1] * 2.0;
      inverse_step = inverse_steps[width - 1] * 2.0;

      request = CandidateRoundRequest{};
      request.width = width;
      request.mode = 2;
      for (uint32_t c = 0; c < width; ++c) {
        request.step[c] = 1.0 / inverse_steps[c];
        request.threshold[c] = lambda / inverse_steps[c];
      }
      round.run(n, weights, context, request, summaries, tau, cumulative_weight);

      for (uint32_t c = 0; c < width; ++c) {
        if (under_quadratic_bound(summaries[c], inverse_steps[c], result.objective)) {
          accepted = static_cast<int32_t>(c);
          break;
        }
      }
      if (accepted >= 0) break;
      tried += width;
      if (tried >= kProximalCandidates) {
        result.iterations = it;
        result.final_residuals = nullptr;
        return;
      }
    }

    const bool converged =
        commit_candidate(result, engine, round, n, accepted, summaries[accepted], it,
                         config.tolerance, "commit accepted proximal candidate to workspace");
    if (converged) return;
    current_residuals = result.final_residuals;
    inverse_step = std::max(kMinimumInverseStep, 0.5 * inverse_steps[accepted]);
  }

  result.iterations = config.max_iter;
}

template void run_proximal_iterations<float>(IterationResult<float>&, vlm_cuda_engine&, int32_t,
                                             const float*, const vlm_cuda_update_config&, double,
                                             float, double, double, int64_t, const float*);
template void run_proximal_iterations<double>(IterationResult<double>&, vlm_cuda_engine&, int32_t,
                                              const double*, const vlm_cuda_update_config&, double,
                                              double, double, double, int64_t, const double*);

}  // namespace vlm_cuda::engine
