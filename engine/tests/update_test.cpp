// Whole updates through the flat entry points with host batches: the
// iteration drivers' search patterns and exits, the commit and its
// atomicity, CUDA graphs, determinism and the host-state record.
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cusolverDn.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine.h"
#include "engine_test_support.h"
#include "huber_kernels.h"
#include "update_stage_support.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::testing {
namespace {

// ------------------------------------------------------------- records --

// y = X truth (with truth's last entry as intercept when `features` < p)
// plus uniform noise of the given size.
template <class T>
HostBatch<T> linear_batch(uint32_t seed, int64_t rows, int64_t features,
                          const std::vector<double>& truth, double noise) {
  RandomValues<T> random(seed);
  HostBatch<T> batch;
  batch.rows = rows;
  batch.cols = features;
  batch.x = random.uniform(static_cast<size_t>(rows * features), -1.0, 1.0);
  const std::vector<T> disturbance = random.uniform(static_cast<size_t>(rows), -1.0, 1.0);
  batch.y.resize(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    double value = features < static_cast<int64_t>(truth.size()) ? truth.back() : 0.0;
    for (int64_t c = 0; c < features; ++c) {
      value += truth[c] * static_cast<double>(batch.x[r * features + c]);
    }
    batch.y[r] = static_cast<T>(value + noise * static_cast<double>(disturbance[r]));
  }
  return batch;
}

vlm_cuda_features features_of(vlm_cuda_engine* engine) {
  vlm_cuda_features features{};
  features.abi_version = VLM_CUDA_ABI_VERSION;
  features.struct_size = sizeof(features);
  EXPECT_EQ(vlm_cuda_engine_features(engine, &features), VLM_CUDA_OK);
  return features;
}

// Huber loss of one residual.
inline Real huber_loss(Real r, Real tau) {
  const Real a = std::fabs(r);
  return a <= tau ? Real(0.5) * r * r : tau * a - Real(0.5) * tau * tau;
}

// -------------------------------------------------------------- fixture --

template <class T>
class UpdateTest : public EmulatedDeviceTest {
 protected:
  static constexpr int64_t kFeatures = 3;
  static constexpr int64_t kParameters = 4;  // three features and the intercept

  EngineHandle make_engine(uint64_t flags = 0) {
    EngineHandle engine = create_engine(engine_options(dtype_of<T>(), kParameters, 0, flags));
    EXPECT_NE(engine, nullptr);
    return engine;
  }

  static vlm_cuda_update_config config(uint32_t penalty = VLM_CUDA_PENALTY_NONE) {
    vlm_cuda_update_config result = update_config(kFeatures);
    result.penalty = penalty;
    return result;
  }

  static HostBatch<T> batch(uint32_t seed, double noise = 0.3, int64_t rows = 48) {
    return linear_batch<T>(seed, rows, kFeatures, {1.5, -2.0, 0.75, 0.5}, noise);
  }

  // One update; the status is returned, the diagnostics and (optionally)
  // the host-state record are written into the given objects.
  static int32_t update(vlm_cuda_engine* engine, const HostBatch<T>& batch,
                        const vlm_cuda_update_config& config, vlm_cuda_diagnostics* diagnostics,
                        vlm_cuda_host_state* host_state = nullptr) {
    const vlm_cuda_host_batch record = batch.record();
    return vlm_cuda_engine_update(engine, &record, &config, diagnostics, host_state);
  }

  static State<T> state(vlm_cuda_engine* engine) { return read_state<T>(engine, kParameters); }
  static void restore(vlm_cuda_engine* engine, State<T> state) {
    restore_state<T>(engine, std::move(state));
  }

  // The smooth objective of a first update (J = 0, no historical term) at
  // beta, in long double.
  static Real first_objective(const HostBatch<T>& batch, const std::vector<T>& beta, Real tau,
                              Real weight) {
    Real loss = 0;
    for (int64_t r = 0; r < batch.rows; ++r) {
      Real fitted = 0;
      for (int64_t c = 0; c < kParameters; ++c) {
        fitted += batch.expanded(r, c, kParameters) * static_cast<Real>(beta[c]);
      }
      loss += batch.weight(r) * huber_loss(static_cast<Real>(batch.y[r]) - fitted, tau);
    }
    return loss / weight;
  }

  static Real tolerance() { return std::is_same_v<T, float> ? Real(2e-5) : Real(1e-11); }
};

using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(UpdateTest, ElementTypes);

// ---------------------------------------------------------------- tests --

// A noiseless linear batch is fitted on a fresh engine, weighted or not,
// with the intercept appended by the engine or supplied in the design; the
// diagnostics and counters describe that one batch.
TYPED_TEST(UpdateTest, FitsNoiselessLinearBatch) {
  using T = TypeParam;
  const std::vector<double> truth = {1.5, -2.0, 0.75, 0.5};
  struct Case {
    const char* name;
    bool weighted;
    bool expanded;
  };
  for (const Case& c : {Case{"unweighted", false, false}, Case{"weighted, expanded", true, true}}) {
    SCOPED_TRACE(c.name);
    EngineHandle engine = this->make_engine();
    HostBatch<T> batch = this->batch(11, 0.0, 40);
    if (c.weighted) batch.weights = RandomValues<T>(5).uniform(40, 0.5, 2.0);
    if (c.expanded) {
      std::vector<T> design;
      for (int64_t r = 0; r < batch.rows; ++r) {
        for (int64_t k = 0; k < 3; ++k) design.push_back(batch.x[r * 3 + k]);
        design.push_back(T(1));
      }
      batch.x = design;
      batch.cols = 4;
    }
    batch.batch_weight = 2.5;
    const vlm_cuda_update_config config = this->config();
    const vlm_cuda_diagnostics diagnostics = must_update(engine.get(), batch, config);
    const State<T> state = this->state(engine.get());

    const double closeness = std::is_same_v<T, float> ? 1e-3 : 1e-8;
    for (size_t k = 0; k < truth.size(); ++k) {
      EXPECT_NEAR(static_cast<double>(state.coefficients[k]), truth[k], closeness) << k;
    }
    EXPECT_EQ(diagnostics.converged, 1);
    EXPECT_GE(diagnostics.iterations, 1);
    EXPECT_LE(diagnostics.iterations, 20);
    EXPECT_EQ(diagnostics.used_regularized_fallback, 0);
    EXPECT_EQ(diagnostics.lambda_value, 0.0);
    const double scaled = config.bandwidth_scale / (std::log(3.0) * std::sqrt(2.5));
    EXPECT_EQ(diagnostics.bandwidth, config.tau < scaled ? config.tau : scaled);
    const Real fitted_objective =
        this->first_objective(batch, state.coefficients, static_cast<T>(config.tau), 2.5);
    EXPECT_NEAR(diagnostics.objective, static_cast<double>(fitted_objective),
                (std::is_same_v<T, float> ? 1e-6 : 1e-14));
    EXPECT_EQ(state.n_samples_seen, 40);
    EXPECT_EQ(state.batch_count, 1);
    EXPECT_EQ(state.previous_lambda, 0.0);
    EXPECT_EQ(state.weight_sum, 2.5);
  }
}

// max_iter bounds the iterations: without convergence the count is max_iter
// and the last accepted step is committed, with the objective reported at
// the committed coefficients.
TYPED_TEST(UpdateTest, MaxIterEndsTheIterationsUnconverged) {
  using T = TypeParam;
  const HostBatch<T> batch = this->batch(21, 2.0);
  for (const int64_t max_iter : {int64_t{1}, int64_t{3}}) {
    SCOPED_TRACE(max_iter);
    for (const uint32_t penalty : {VLM_CUDA_PENALTY_NONE, VLM_CUDA_PENALTY_L1}) {
      SCOPED_TRACE(penalty);
      EngineHandle engine = this->make_engine();
      vlm_cuda_update_config config = this->config(penalty);
      config.max_iter = max_iter;
      config.tolerance = 1e-300;
      config.lambda_scale = 0.0;
      const vlm_cuda_diagnostics diagnostics = must_update(engine.get(), batch, config);
      const State<T> state = this->state(engine.get());
      EXPECT_EQ(diagnostics.iterations, max_iter);
      EXPECT_EQ(diagnostics.converged, 0);
      const Real tau = static_cast<T>(config.tau);
      const Real start = this->first_objective(batch, std::vector<T>(4, T(0)), tau, 1.0);
      const Real reached = this->first_objective(batch, state.coefficients, tau, 1.0);
      EXPECT_LT(reached, start);
      EXPECT_NEAR(diagnostics.objective, static_cast<double>(reached),
                  static_cast<double>(this->tolerance() * (1 + reached)));
    }
  }
}

// A Cholesky factorisation that finds the Hessian not positive definite
// costs the round that ran with its direction and the two waits of the LU
// solve; the search then restarts and the update ends as it would have.
TYPED_TEST(UpdateTest, FailedCholeskyDiscardsOneRound) {
  using T = TypeParam;
  const HostBatch<T> batch = this->batch(25, 0.0);
  uint64_t waits[2];
  vlm_cuda_diagnostics diagnostics[2];
  State<T> states[2];
  for (int run = 0; run < 2; ++run) {
    EngineHandle engine = this->make_engine();
    if (run == 1) vlm_emu_fail_call("cusolverDnXpotrf.info", 3, 0, 1);
    const uint64_t before = vlm_emu_call_count("cudaStreamSynchronize");
    diagnostics[run] = must_update(engine.get(), batch, this->config());
    waits[run] = vlm_emu_call_count("cudaStreamSynchronize") - before;
    vlm_emu_clear_failures();
    states[run] = this->state(engine.get());
  }
  EXPECT_EQ(waits[1], waits[0] + 3);
  EXPECT_EQ(diagnostics[1].iterations, diagnostics[0].iterations);
  EXPECT_EQ(diagnostics[1].converged, 1);
  EXPECT_EQ(diagnostics[1].used_regularized_fallback, 0);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(static_cast<double>(states[1].coefficients[k]),
                static_cast<double>(states[0].coefficients[k]),
                (std::is_same_v<T, float> ? 1e-4 : 1e-10));
  }
}

// Under the L1 penalty the intercept is never thresholded: a penalty large
// enough to zero every feature coefficient still moves the intercept, and
// the reported objective adds lambda times the L1 norm of the penalized
// coefficients only.
TYPED_TEST(UpdateTest, L1PenaltySparesTheIntercept) {
  using T = TypeParam;
  HostBatch<T> batch = this->batch(31, 0.2);
  for (T& y : batch.y) y += T(4);
  struct Case {
    double lambda_scale;
    bool all_zero;
  };
  for (const Case c : {Case{50.0, true}, Case{0.05, false}}) {
    SCOPED_TRACE(c.lambda_scale);
    EngineHandle engine = this->make_engine();
    vlm_cuda_update_config config = this->config(VLM_CUDA_PENALTY_L1);
    config.lambda_scale = c.lambda_scale;
    config.max_iter = 500;
    const vlm_cuda_diagnostics diagnostics = must_update(engine.get(), batch, config);
    const State<T> state = this->state(engine.get());
    const double lambda = std::sqrt(std::log(3.0) / 1.0) * (c.lambda_scale * config.tau);
    EXPECT_EQ(diagnostics.lambda_value, lambda);
    EXPECT_EQ(state.previous_lambda, lambda);
    EXPECT_GT(std::fabs(static_cast<double>(state.coefficients[3])), 1.0);
    Real norm = 0;
    for (int k = 0; k < 3; ++k) {
      if (c.all_zero) {
        EXPECT_EQ(state.coefficients[k], T(0)) << k;
      }
      norm += std::fabs(static_cast<Real>(state.coefficients[k]));
    }
    if (!c.all_zero) {
      EXPECT_GT(norm, 1.0);
    }
    const Real smooth =
        this->first_objective(batch, state.coefficients, static_cast<T>(config.tau), 1.0);
    EXPECT_NEAR(diagnostics.objective, static_cast<double>(smooth + lambda * norm),
                static_cast<double>(this->tolerance() * (1 + smooth)));
  }
}

// An L1 update after a penalty-none update forms the historical subgradient
// but weighs it with the previous lambda, 0: it computes exactly what an
// engine without that history term computes. After an L1 update the term
// is present and changes the result.
TYPED_TEST(UpdateTest, HistoricalSubgradientIsWeightedByThePreviousLambda) {
  using T = TypeParam;
  const HostBatch<T> first = this->batch(41);
  const HostBatch<T> second = this->batch(42);
  vlm_cuda_update_config l1 = this->config(VLM_CUDA_PENALTY_L1);
  l1.lambda_scale = 0.3;

  for (const uint32_t first_penalty : {VLM_CUDA_PENALTY_NONE, VLM_CUDA_PENALTY_L1}) {
    SCOPED_TRACE(first_penalty);
    vlm_cuda_update_config first_config = this->config(first_penalty);
    first_config.lambda_scale = l1.lambda_scale;
    EngineHandle producer = this->make_engine();
    must_update(producer.get(), first, first_config);
    // Both engines start from the produced state through a restore; the
    // reference has seen no samples, so it has no historical subgradient.
    const State<T> history = this->state(producer.get());
    State<T> without_history = history;
    without_history.n_samples_seen = 0;
    EngineHandle engine = this->make_engine();
    this->restore(engine.get(), history);
    EngineHandle reference = this->make_engine();
    this->restore(reference.get(), without_history);

    const vlm_cuda_diagnostics with = must_update(engine.get(), second, l1);
    const vlm_cuda_diagnostics without = must_update(reference.get(), second, l1);
    State<T> a = this->state(engine.get());
    State<T> b = this->state(reference.get());
    b.n_samples_seen = a.n_samples_seen;
    if (first_penalty == VLM_CUDA_PENALTY_NONE) {
      EXPECT_EQ(a, b);
      EXPECT_TRUE(same_bits(with, without));
    } else {
      EXPECT_FALSE(same_bits(a.coefficients, b.coefficients));
      EXPECT_NE(with.objective, without.objective);
    }
  }
}

// Successive L1 iterations start at half the accepted inverse step, never
// below 1e-8: on a very flat objective (huge cumulative weight) every first
// candidate is accepted, L halves from 1 down to the floor and stays there.
TYPED_TEST(UpdateTest, ProximalInverseStepHasAFloor) {
  using T = TypeParam;
  EngineHandle engine = this->make_engine();
  HostBatch<T> batch = this->batch(51, 0.1, 8);
  batch.batch_weight = 1e10;
  vlm_cuda_update_config config = this->config(VLM_CUDA_PENALTY_L1);
  config.lambda_scale = 0.0;
  config.tolerance = 1e-300;
  config.max_iter = 40;
  const vlm_cuda_diagnostics diagnostics = must_update(engine.get(), batch, config);
  EXPECT_EQ(diagnostics.iterations, 40);
  EXPECT_EQ(diagnostics.converged, 0);
  // The last round: the first candidate at L = 1e-8, the second at 2e-8.
  const auto* parameters =
      static_cast<const CandidateRoundParameters<T>*>(engine->pinned_round_parameters);
  EXPECT_EQ(parameters->mode, 2);
  EXPECT_EQ(parameters->width, 2);
  EXPECT_EQ(parameters->step[0], static_cast<T>(1.0 / 1e-8));
  EXPECT_EQ(parameters->step[1], static_cast<T>(1.0 / 2e-8));
}

// The counters refuse an update whose rows would take n_samples_seen past
// 2^63 - 1 or whose batch would take batch_count past it; the last row that
// fits is accepted.
TYPED_TEST(UpdateTest, CounterHeadroom) {
  using T = TypeParam;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const HostBatch<T> batch = this->batch(61, 0.3, 10);
  struct Case {
    int64_t n_samples_seen;
    int64_t batch_count;
    bool accepted;
  };
  for (const Case c : {Case{kMax - 10, 3, true}, Case{kMax - 9, 3, false}, Case{5, kMax - 1, true},
                       Case{5, kMax, false}}) {
    SCOPED_TRACE(c.n_samples_seen);
    SCOPED_TRACE(c.batch_count);
    EngineHandle engine = this->make_engine();
    State<T> start;
    start.coefficients.assign(4, T(0));
    start.information.assign(16, T(0));
    start.n_samples_seen = c.n_samples_seen;
    start.batch_count = c.batch_count;
    start.weight_sum = 1.0;
    this->restore(engine.get(), start);
    vlm_cuda_diagnostics diagnostics = sentinel_diagnostics();
    const int32_t status = this->update(engine.get(), batch, this->config(), &diagnostics);
    if (c.accepted) {
      EXPECT_EQ(status, VLM_CUDA_OK) << vlm_cuda_engine_error(engine.get());
      const State<T> after = this->state(engine.get());
      EXPECT_EQ(after.n_samples_seen, c.n_samples_seen + 10);
      EXPECT_EQ(after.batch_count, c.batch_count + 1);
    } else {
      EXPECT_EQ(status, VLM_CUDA_INVALID_ARGUMENT);
      EXPECT_STREQ(vlm_cuda_engine_error(engine.get()), "state counters would overflow");
      EXPECT_TRUE(same_bits(diagnostics, sentinel_diagnostics()));
      EXPECT_EQ(this->state(engine.get()), start);
    }
  }
}

// The host-state record of an update equals a state export right after it,
// for symmetric information and for information restored slightly
// asymmetric (exported through a transposition).
TYPED_TEST(UpdateTest, HostStateRecordEqualsTheExport) {
  using T = TypeParam;
  for (const bool restored_asymmetric : {false, true}) {
    SCOPED_TRACE(restored_asymmetric);
    EngineHandle engine = this->make_engine();
    must_update(engine.get(), this->batch(71), this->config());
    State<T> start = this->state(engine.get());
    if (restored_asymmetric) {
      start.information[1] = std::nextafter(start.information[1], T(10));
      this->restore(engine.get(), start);
    }
    for (const uint32_t penalty : {VLM_CUDA_PENALTY_NONE, VLM_CUDA_PENALTY_L1}) {
      State<T> recorded;
      vlm_cuda_host_state record = recorded.record(4);
      vlm_cuda_diagnostics diagnostics = sentinel_diagnostics();
      ASSERT_EQ(this->update(engine.get(), this->batch(72 + penalty), this->config(penalty),
                             &diagnostics, &record),
                VLM_CUDA_OK)
          << vlm_cuda_engine_error(engine.get());
      recorded.take_counters(record);
      EXPECT_EQ(recorded, this->state(engine.get()));
    }
  }
}

// The same stream of batches gives bit-identical states and diagnostics on
// two fresh engines, whatever order the emulated device runs blocks in.
TYPED_TEST(UpdateTest, UpdatesAreDeterministic) {
  using T = TypeParam;
  const std::vector<std::pair<HostBatch<T>, vlm_cuda_update_config>> stream = {
      {this->batch(81), this->config()},
      {this->batch(82, 3.0), this->config(VLM_CUDA_PENALTY_L1)},
      {this->batch(83), this->config(VLM_CUDA_PENALTY_L1)},
      {this->batch(84, 0.3, 200), this->config()},
  };
  std::vector<vlm_cuda_diagnostics> diagnostics[2];
  State<T> states[2];
  for (int run = 0; run < 2; ++run) {
    vlm_emu_set_block_order(run == 0 ? 0 : 2);
    EngineHandle engine = this->make_engine();
    for (const auto& [batch, config] : stream) {
      diagnostics[run].push_back(must_update(engine.get(), batch, config));
    }
    states[run] = this->state(engine.get());
  }
  EXPECT_EQ(states[0], states[1]);
  for (size_t k = 0; k < stream.size(); ++k) {
    EXPECT_TRUE(same_bits(diagnostics[0][k], diagnostics[1][k])) << k;
  }
}

// With CUDA graphs an update of k rounds captures once and replays k - 1
// times, with the same numbers as plain launches. A capture that fails
// falls back for good: same numbers, one fallback, bit 0 cleared, and no
// later capture.
TYPED_TEST(UpdateTest, GraphsReplayRoundsAndFallBack) {
  using T = TypeParam;
  const HostBatch<T> first = this->batch(91);
  const HostBatch<T> second = this->batch(92, 1.0);
  const vlm_cuda_update_config none = this->config();
  const vlm_cuda_update_config l1 = this->config(VLM_CUDA_PENALTY_L1);

  EngineHandle plain = this->make_engine();
  const vlm_cuda_diagnostics plain_first = must_update(plain.get(), first, none);
  const uint64_t waits_before = vlm_emu_call_count("cudaStreamSynchronize");
  const vlm_cuda_diagnostics plain_second = must_update(plain.get(), second, l1);
  // Every wait of an L1 update is a round except the final one.
  const uint64_t rounds = vlm_emu_call_count("cudaStreamSynchronize") - waits_before - 1;
  ASSERT_GE(rounds, 2u);
  const State<T> plain_state = this->state(plain.get());

  EngineHandle graphed = this->make_engine(VLM_CUDA_FLAG_CUDA_GRAPHS);
  EXPECT_TRUE(same_bits(must_update(graphed.get(), first, none), plain_first));
  const vlm_cuda_features before = features_of(graphed.get());
  EXPECT_TRUE(same_bits(must_update(graphed.get(), second, l1), plain_second));
  const vlm_cuda_features after = features_of(graphed.get());
  EXPECT_EQ(after.graph_captures - before.graph_captures, 1u);
  EXPECT_EQ(after.graph_replays - before.graph_replays, rounds - 1);
  EXPECT_EQ(after.graph_fallbacks, 0u);
  EXPECT_EQ(after.enabled_flags, VLM_CUDA_FLAG_CUDA_GRAPHS);
  EXPECT_EQ(this->state(graphed.get()), plain_state);

  EngineHandle failing = this->make_engine(VLM_CUDA_FLAG_CUDA_GRAPHS);
  vlm_emu_fail_call("cudaStreamBeginCapture", cudaErrorNotSupported, 0, 1);
  EXPECT_TRUE(same_bits(must_update(failing.get(), first, none), plain_first));
  vlm_emu_clear_failures();
  EXPECT_TRUE(same_bits(must_update(failing.get(), second, l1), plain_second));
  const vlm_cuda_features fallen = features_of(failing.get());
  EXPECT_EQ(fallen.graph_captures, 0u);
  EXPECT_EQ(fallen.graph_replays, 0u);
  EXPECT_EQ(fallen.graph_fallbacks, 1u);
  EXPECT_EQ(fallen.requested_flags, VLM_CUDA_FLAG_CUDA_GRAPHS);
  EXPECT_EQ(fallen.enabled_flags, 0u);
  EXPECT_EQ(this->state(failing.get()), plain_state);
}

// A failure at any stage of an update leaves the exported state bit for bit
// as it was, writes neither diagnostics nor host-state counters, and the
// next successful update computes what an engine that never saw the failed
// one computes.
TYPED_TEST(UpdateTest, FailedUpdatesCommitNothing) {
  using T = TypeParam;
  constexpr bool kFloat = std::is_same_v<T, float>;
  const HostBatch<T> first = this->batch(101);
  const HostBatch<T> second = this->batch(102, 1.0);

  struct Case {
    const char* name;
    uint32_t penalty;
    const char* call;
    int code;
    int skip;  // -1: the final wait of the update
    int32_t status;
    std::string message;
  };
  const std::string runtime_text = cudaGetErrorString(cudaErrorLaunchFailure);
  const std::vector<Case> cases = {
      {"target copy", VLM_CUDA_PENALTY_NONE, "cudaMemcpyAsync", cudaErrorLaunchFailure, 1,
       VLM_CUDA_RUNTIME_ERROR, "copy y into engine workspace: " + runtime_text},
      {"gradient", VLM_CUDA_PENALTY_NONE, kFloat ? "cublasSgemv_v2" : "cublasDgemv_v2",
       CUBLAS_STATUS_EXECUTION_FAILED, 0, VLM_CUDA_CUBLAS_ERROR,
       "compute current gradient: cuBLAS status 13"},
      {"Cholesky", VLM_CUDA_PENALTY_NONE, kFloat ? "cusolverDnSpotrf" : "cusolverDnDpotrf",
       CUSOLVER_STATUS_EXECUTION_FAILED, 0, VLM_CUDA_CUSOLVER_ERROR,
       "cusolverDn*potrf: cuSOLVER status 6"},
      {"search round", VLM_CUDA_PENALTY_NONE, "cudaStreamSynchronize", cudaErrorLaunchFailure, 1,
       VLM_CUDA_RUNTIME_ERROR, "wait for line-search round: " + runtime_text},
      {"final wait", VLM_CUDA_PENALTY_NONE, "cudaStreamSynchronize", cudaErrorLaunchFailure, -1,
       VLM_CUDA_RUNTIME_ERROR, "complete renewable CUDA update: " + runtime_text},
      {"L1 norm", VLM_CUDA_PENALTY_L1, kFloat ? "cublasSasum_v2" : "cublasDasum_v2",
       CUBLAS_STATUS_EXECUTION_FAILED, 0, VLM_CUDA_CUBLAS_ERROR,
       "reduce final L1 norm: cuBLAS status 13"},
      {"final wait", VLM_CUDA_PENALTY_L1, "cudaStreamSynchronize", cudaErrorLaunchFailure, -1,
       VLM_CUDA_RUNTIME_ERROR, "complete renewable CUDA update: " + runtime_text},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(c.penalty);
    const vlm_cuda_update_config config = this->config(c.penalty);

    // The engine that never sees the failure, and the waits of the update.
    EngineHandle reference = this->make_engine();
    must_update(reference.get(), first, this->config());
    const uint64_t waits_before = vlm_emu_call_count("cudaStreamSynchronize");
    const vlm_cuda_diagnostics expected = must_update(reference.get(), second, config);
    const int waits = static_cast<int>(vlm_emu_call_count("cudaStreamSynchronize") - waits_before);
    const State<T> expected_state = this->state(reference.get());

    EngineHandle engine = this->make_engine();
    must_update(engine.get(), first, this->config());
    const State<T> before = this->state(engine.get());

    State<T> recorded;
    vlm_cuda_host_state record = recorded.record(4);
    record.n_samples_seen = -7;
    record.batch_count = -7;
    record.previous_lambda = -7.0;
    record.weight_sum = -7.0;
    vlm_cuda_diagnostics diagnostics = sentinel_diagnostics();
    vlm_emu_fail_call(c.call, c.code, c.skip < 0 ? waits - 1 : c.skip, 1);
    const int32_t status = this->update(engine.get(), second, config, &diagnostics, &record);
    vlm_emu_clear_failures();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(std::string(vlm_cuda_engine_error(engine.get())), c.message);
    EXPECT_TRUE(same_bits(diagnostics, sentinel_diagnostics()));
    EXPECT_EQ(record.n_samples_seen, -7);
    EXPECT_EQ(record.batch_count, -7);
    EXPECT_EQ(record.previous_lambda, -7.0);
    EXPECT_EQ(record.weight_sum, -7.0);
    EXPECT_EQ(this->state(engine.get()), before);

    EXPECT_TRUE(same_bits(must_update(engine.get(), second, config), expected));
    EXPECT_EQ(this->state(engine.get()), expected_state);
  }
}

// ----------------------------------------- searches that accept nothing --

// Information restored as -1000 I makes the Newton direction an ascent
// direction of the objective for every step 2^-k, so the first search
// accepts nothing. Double only: in float the smallest steps vanish in the
// rounding of the residuals.
class RejectingSearchTest : public EmulatedDeviceTest {
 protected:
  using T = double;
  static State<T> rejecting_state(int64_t n_samples_seen) {
    State<T> state;
    state.coefficients = {0.5, -0.25, 0.125, 1.0};
    state.information.assign(16, 0.0);
    for (int k = 0; k < 4; ++k) state.information[k * 5] = -1000.0;
    state.n_samples_seen = n_samples_seen;
    state.batch_count = n_samples_seen != 0 ? 1 : 0;
    state.weight_sum = 1.0;
    return state;
  }
};

// A search that accepts nothing commits beta-hat unchanged but still adds
// the batch's curvature information and counts the batch, with converged 0
// after one iteration and the start point's objective. Its rounds show the
// width rule: 4, 4, 4, 4, 4, 4, 3 on an engine without samples, and 1, 4, 4,
// 4, 4, 4, 4, 2 after earlier batches, each after the evaluation round.
TEST_F(RejectingSearchTest, CommitsTheStartPointAndCountsTheBatch) {
  const HostBatch<T> batch = linear_batch<T>(111, 16, 3, {1.0, 0.5, -1.0, 0.25}, 0.2);
  vlm_cuda_update_config config = update_config(3);
  config.ridge = 0.0;
  for (const int64_t seen : {int64_t{0}, int64_t{5}}) {
    SCOPED_TRACE(seen);
    EngineHandle engine =
        create_engine(engine_options(VLM_CUDA_DTYPE_FLOAT64, 4, 0, VLM_CUDA_FLAG_CUDA_GRAPHS));
    const State<T> start = rejecting_state(seen);
    restore_state<T>(engine.get(), start);
    vlm_cuda_diagnostics diagnostics = sentinel_diagnostics();
    const vlm_cuda_host_batch record = batch.record();
    ASSERT_EQ(vlm_cuda_engine_update(engine.get(), &record, &config, &diagnostics, nullptr),
              VLM_CUDA_OK)
        << vlm_cuda_engine_error(engine.get());
    const vlm_cuda_features features = features_of(engine.get());
    EXPECT_EQ(features.graph_captures, 1u);
    EXPECT_EQ(features.graph_replays, seen == 0 ? 7u : 8u);

    EXPECT_EQ(diagnostics.iterations, 1);
    EXPECT_EQ(diagnostics.converged, 0);
    const State<T> after = read_state<T>(engine.get(), 4);
    EXPECT_TRUE(same_bits(after.coefficients, start.coefficients));
    EXPECT_EQ(after.n_samples_seen, seen + 16);
    EXPECT_EQ(after.batch_count, start.batch_count + 1);
    EXPECT_EQ(after.weight_sum, 2.0);

    // Objective and information at beta-hat, in long double.
    const Real tau = config.tau;
    const Real bandwidth = diagnostics.bandwidth;
    Real loss = 0;
    std::vector<Real> information(16, 0);
    for (int k = 0; k < 4; ++k) information[k * 5] = -1000;
    for (int64_t r = 0; r < batch.rows; ++r) {
      Real fitted = 0;
      for (int64_t c = 0; c < 4; ++c) fitted += batch.expanded(r, c, 4) * start.coefficients[c];
      const Real residual = batch.y[r] - fitted;
      loss += huber_loss(residual, tau);
      const Real kappa = smoothed_curvature(residual, tau, bandwidth);
      for (int64_t i = 0; i < 4; ++i) {
        for (int64_t j = 0; j < 4; ++j) {
          information[i * 4 + j] += kappa * batch.expanded(r, i, 4) * batch.expanded(r, j, 4);
        }
      }
    }
    EXPECT_NEAR(diagnostics.objective, static_cast<double>(loss / 2), 1e-13);
    expect_near_all(after.information, information, std::vector<Real>(16, 1e-11), "information");
  }
}

}  // namespace
}  // namespace vlm_cuda::testing
