// The candidate kernels of a line-search round against a host reference,
// in every block order the emulator offers, and the round object with its
// graph capture, replay and fallback.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine.h"
#include "engine_test_support.h"
#include "huber_kernels.h"
#include "line_search_round.h"
#include "update_stage_support.h"

namespace vlm_cuda::testing {
namespace {

using engine::CandidateRoundContext;
using engine::CandidateRoundRequest;
using engine::CandidateSummary;
using engine::LineSearchRound;

constexpr double kStaleResult = 7777.25;

// Host inputs of one round. An empty vector stands for a null pointer.
template <class T>
struct RoundInputs {
  int64_t p = 0;
  int64_t rows = 0;
  int64_t n_penalized = 0;
  T tau = T(1);
  std::vector<T> trial, direction, gradient, coefficients, information, subgradient, design, target,
      weights;
};

template <class T>
CandidateRoundParameters<T> round_parameters(int32_t width, int32_t mode) {
  CandidateRoundParameters<T> params{};
  params.width = width;
  params.mode = mode;
  const double steps[4] = {0.5, 0.25, 1.0, 0.125};
  const double thresholds[4] = {0.01, 0.1, 0.3, 0.0};
  for (int c = 0; c < 4; ++c) {
    params.step[c] = static_cast<T>(steps[c]);
    params.threshold[c] = static_cast<T>(thresholds[c]);
  }
  return params;
}

template <class T>
RoundInputs<T> random_inputs(int64_t p, int64_t rows, uint32_t seed, bool weights, bool gradient,
                             bool subgradient) {
  RandomValues<T> random(seed);
  RoundInputs<T> in;
  in.p = p;
  in.rows = rows;
  in.n_penalized = p - 1;
  in.trial = random.uniform(p, -1, 1);
  in.direction = random.uniform(p, -1, 1);
  in.coefficients = random.uniform(p, -1, 1);
  in.information = random.uniform(p * p, -0.5, 0.5);  // not symmetric on purpose
  in.design = random.uniform(rows * p, -1, 1);
  in.target = random.uniform(rows, -3, 3);
  if (weights) in.weights = random.uniform(rows, 0.5, 2);
  if (gradient) in.gradient = random.uniform(p, -1, 1);
  if (subgradient) in.subgradient = random.uniform(p, -1, 1);
  return in;
}

template <class T>
const T* or_null(const std::vector<T>& values) {
  return values.empty() ? nullptr : values.data();
}

// ---------------------------------------------------------- reference --
// Candidates, residuals and the per-row losses are formed in T exactly as
// the kernels define them (same operations, same fused multiply-adds, same
// order); the six sums are then taken in long double.

template <class T>
T reference_candidate(const RoundInputs<T>& in, const CandidateRoundParameters<T>& params, int c,
                      int64_t j) {
  const T beta = in.trial[j];
  if (params.mode == 2) {
    const T z = beta - params.step[c] * in.gradient[j];
    const T t = j < in.n_penalized ? params.threshold[c] : T(0);
    T magnitude = std::fabs(z) - t;
    if (!(magnitude > T(0))) magnitude = T(0);
    return z > T(0) ? magnitude : (z < T(0) ? -magnitude : T(0));
  }
  if (params.mode == 1) return beta - params.step[c] * in.direction[j];
  return beta;
}

// x^T beta: a sequential fused chain up to 64 columns; beyond, 32 lane
// chains over strided columns combined by the shuffle-down tree.
template <class T>
T reference_dot(const T* row, const T* beta, int64_t p) {
  if (p <= 64) {
    T dot = T(0);
    for (int64_t j = 0; j < p; ++j) dot = std::fma(row[j], beta[j], dot);
    return dot;
  }
  T lanes[32];
  for (int64_t l = 0; l < 32; ++l) {
    lanes[l] = T(0);
    for (int64_t j = l; j < p; j += 32) lanes[l] = std::fma(row[j], beta[j], lanes[l]);
  }
  for (int offset = 16; offset > 0; offset /= 2) {
    T next[32];
    for (int l = 0; l < 32; ++l) next[l] = lanes[l] + lanes[l + offset < 32 ? l + offset : l];
    std::memcpy(lanes, next, sizeof(lanes));
  }
  return lanes[0];
}

template <class T>
T reference_row_loss(T r, T weight, bool weighted, T tau) {
  const T magnitude = std::fabs(r);
  T loss = magnitude <= tau ? r * (T(0.5) * r) : tau * magnitude - tau * (T(0.5) * tau);
  if (weighted) loss = weight * loss;
  return std::fabs(loss);
}

template <class T>
struct ReferenceRound {
  std::vector<T> candidates;  // 4p, only the first width candidates
  std::vector<T> residuals;   // 4 rows
  Real value[4][6] = {};
  Real scale[4][6] = {};  // sum of magnitudes of each sum's terms
};

template <class T>
ReferenceRound<T> reference_round(const RoundInputs<T>& in,
                                  const CandidateRoundParameters<T>& params) {
  const int64_t p = in.p;
  ReferenceRound<T> ref;
  ref.candidates.assign(4 * p, T(0));
  ref.residuals.assign(4 * in.rows, T(0));
  auto add = [&](int c, int k, Real term) {
    ref.value[c][k] += term;
    ref.scale[c][k] += std::fabs(term);
  };
  for (int c = 0; c < params.width; ++c) {
    T* beta = ref.candidates.data() + c * p;
    std::vector<T> delta(p);
    for (int64_t j = 0; j < p; ++j) {
      beta[j] = reference_candidate(in, params, c, j);
      delta[j] = beta[j] - in.coefficients[j];
    }
    for (int64_t i = 0; i < in.rows; ++i) {
      const T r = in.target[i] - reference_dot(in.design.data() + i * p, beta, p);
      ref.residuals[c * in.rows + i] = r;
      const bool weighted = !in.weights.empty();
      add(c, 0, reference_row_loss(r, weighted ? in.weights[i] : T(1), weighted, in.tau));
    }
    for (int64_t i = 0; i < p; ++i) {
      T product = T(0);
      for (int64_t k = 0; k < p; ++k)
        product = std::fma(in.information[k * p + i], delta[k], product);
      const T step = beta[i] - in.trial[i];
      add(c, 1, Real(product) * Real(delta[i]));
      add(c, 2, Real(step) * Real(step));
      add(c, 3, Real(beta[i]) * Real(beta[i]));
      if (!in.gradient.empty() && params.mode != 0) add(c, 4, Real(step) * Real(in.gradient[i]));
      if (!in.subgradient.empty()) add(c, 5, Real(delta[i]) * Real(in.subgradient[i]));
    }
  }
  return ref;
}

// The device sums differ from the reference only by double roundings in
// their fixed reduction trees.
template <class T>
void expect_matches_reference(const std::vector<double>& results, const std::vector<T>& candidates,
                              const std::vector<T>& residuals, const ReferenceRound<T>& ref,
                              int width, int64_t p, int64_t rows) {
  for (int c = 0; c < width; ++c) {
    for (int k = 0; k < 6; ++k) {
      const Real tolerance = 64 * Real(DBL_EPSILON) * ref.scale[c][k] + Real(1e-300);
      EXPECT_NEAR(static_cast<double>(results[6 * c + k]), static_cast<double>(ref.value[c][k]),
                  static_cast<double>(tolerance))
          << "candidate " << c << " result " << k;
    }
    for (int64_t j = 0; j < p; ++j) {
      ASSERT_EQ(candidates[c * p + j], ref.candidates[c * p + j])
          << "candidate " << c << "[" << j << "]";
    }
    for (int64_t i = 0; i < rows; ++i) {
      ASSERT_EQ(residuals[c * rows + i], ref.residuals[c * rows + i])
          << "residual " << c << "[" << i << "]";
    }
  }
}

// --------------------------------------------------------- the kernels --

template <class T>
class CandidateKernelTest : public ::testing::Test {
 protected:
  struct Outputs {
    std::vector<double> results;
    std::vector<T> candidates;
    std::vector<T> residuals;
    uint32_t counter = 0;
  };

  void SetUp() override {
    vlm_emu_reset();
    (void)cudaGetLastError();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    for (void* pointer : buffers_) (void)cudaFree(pointer);
    (void)cudaStreamDestroy(stream_);
    vlm_emu_reset();
  }

  template <class U>
  U* device(const std::vector<U>& values) {
    if (values.empty()) return nullptr;
    void* pointer = nullptr;
    EXPECT_EQ(cudaMalloc(&pointer, values.size() * sizeof(U)), cudaSuccess);
    buffers_.push_back(pointer);
    EXPECT_EQ(cudaMemcpy(pointer, values.data(), values.size() * sizeof(U), cudaMemcpyHostToDevice),
              cudaSuccess);
    return static_cast<U*>(pointer);
  }

  // Copies the inputs to the device and makes fresh round buffers, the
  // results filled with a stale marker and the counter zero.
  void load(const RoundInputs<T>& in) {
    in_ = in;
    trial_ = device(in.trial);
    direction_ = device(in.direction);
    gradient_ = device(in.gradient);
    coefficients_ = device(in.coefficients);
    information_ = device(in.information);
    subgradient_ = device(in.subgradient);
    design_ = device(in.design);
    target_ = device(in.target);
    weights_ = device(in.weights);
    parameters_ = device(std::vector<CandidateRoundParameters<T>>(1));
    candidates_ = device(std::vector<T>(4 * in.p, T(-99)));
    residuals_ = device(std::vector<T>(4 * in.rows, T(-99)));
    term_partials_ = device(std::vector<double>(20 * candidate_term_blocks(in.p), -1.0));
    loss_partials_ = device(std::vector<double>(4 * candidate_loss_blocks(in.rows, in.p), -1.0));
    results_ = device(std::vector<double>(24, kStaleResult));
    counter_ = device(std::vector<uint32_t>(1, 0u));
  }

  Outputs launch(const CandidateRoundParameters<T>& params) {
    EXPECT_EQ(
        cudaMemcpyAsync(parameters_, &params, sizeof(params), cudaMemcpyHostToDevice, stream_),
        cudaSuccess);
    EXPECT_EQ(
        launch_candidate_round<T>(parameters_, candidates_, residuals_, term_partials_,
                                  loss_partials_, results_, counter_, trial_, direction_, gradient_,
                                  coefficients_, information_, subgradient_, design_, target_,
                                  weights_, in_.rows, in_.p, in_.n_penalized,
                                  huber_loss_parameters(in_.tau), stream_),
        cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    Outputs out;
    out.results = download<double>(results_, 24);
    out.candidates = download<T>(candidates_, 4 * in_.p);
    out.residuals = download<T>(residuals_, 4 * in_.rows);
    out.counter = download<uint32_t>(counter_, 1)[0];
    return out;
  }

  RoundInputs<T> in_;
  cudaStream_t stream_ = nullptr;
  std::vector<void*> buffers_;
  T *trial_ = nullptr, *direction_ = nullptr, *gradient_ = nullptr, *coefficients_ = nullptr,
    *information_ = nullptr, *subgradient_ = nullptr, *design_ = nullptr, *target_ = nullptr,
    *weights_ = nullptr, *candidates_ = nullptr, *residuals_ = nullptr;
  CandidateRoundParameters<T>* parameters_ = nullptr;
  double *term_partials_ = nullptr, *loss_partials_ = nullptr, *results_ = nullptr;
  uint32_t* counter_ = nullptr;
};

using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CandidateKernelTest, ElementTypes);

struct KernelCase {
  const char* name;
  int64_t p;
  int64_t rows;
  int32_t mode;
  int32_t width;
  bool weights, gradient, subgradient;
};

// Shapes at the edges of both launch geometries: one and two term blocks,
// thread-per-row and warp-per-row losses, a single row, and more rows than
// the capped loss grid covers in one pass (in both loss paths).
const KernelCase kKernelCases[] = {
    {"single coefficient and row", 1, 1, 1, 4, false, false, false},
    {"thread per row at p 64", 64, 300, 2, 3, true, true, true},
    {"warp per row at p 65", 65, 300, 1, 4, true, false, false},
    {"one term block at p 256", 256, 40, 2, 2, false, true, true},
    {"two term blocks at p 257", 257, 70, 1, 4, true, true, true},
    {"current iterate", 5, 500, 0, 2, false, true, true},
    {"rows beyond the thread-per-row grid", 3, 1024 * 256 + 7, 1, 1, true, false, false},
    {"rows beyond the warp-per-row grid", 70, 1024 * 8 + 9, 2, 4, false, true, false},
};

// Each case against the reference, then again in reversed and shuffled
// block order and once more in index order: every run bit-identical, the
// counter back to zero and the slots beyond the width never written.
TYPED_TEST(CandidateKernelTest, MatchReferenceInEveryBlockOrder) {
  using T = TypeParam;
  uint32_t seed = 11;
  for (const KernelCase& kase : kKernelCases) {
    SCOPED_TRACE(kase.name);
    const RoundInputs<T> in =
        random_inputs<T>(kase.p, kase.rows, seed++, kase.weights, kase.gradient, kase.subgradient);
    this->load(in);
    const auto params = round_parameters<T>(kase.width, kase.mode);

    vlm_emu_set_block_order(0);
    const auto first = this->launch(params);
    expect_matches_reference(first.results, first.candidates, first.residuals,
                             reference_round(in, params), kase.width, in.p, in.rows);
    for (int slot = 6 * kase.width; slot < 24; ++slot) {
      EXPECT_EQ(first.results[slot], kStaleResult) << "slot " << slot;
    }
    EXPECT_EQ(first.counter, 0u);

    for (const int order : {1, 2, 0}) {
      vlm_emu_set_block_order(order);
      const auto again = this->launch(params);
      EXPECT_TRUE(same_bits(first.results, again.results)) << "block order " << order;
      EXPECT_TRUE(same_bits(first.candidates, again.candidates)) << "block order " << order;
      EXPECT_TRUE(same_bits(first.residuals, again.residuals)) << "block order " << order;
      EXPECT_EQ(again.counter, 0u) << "block order " << order;
    }
  }
}

// Residuals of exactly +-tau take the quadratic branch (tau^2 / 2), 2 tau the
// linear one (1.5 tau^2), each times its weight; a NaN residual makes the
// loss NaN.
TYPED_TEST(CandidateKernelTest, HuberBranchesAtTheThreshold) {
  using T = TypeParam;
  RoundInputs<T> in;
  in.p = 1;
  in.rows = 4;
  in.tau = T(1.5);
  in.trial = {T(0)};
  in.coefficients = {T(0)};
  in.information = {T(0)};
  in.direction = {T(0)};
  in.design = {T(1), T(1), T(1), T(1)};
  in.target = {T(1.5), T(-1.5), T(3), T(-3)};
  in.weights = {T(1), T(2), T(1), T(0.5)};
  this->load(in);
  auto out = this->launch(round_parameters<T>(1, 0));
  // 1.125 + 2 * 1.125 + 3.375 + 0.5 * 3.375
  EXPECT_EQ(out.results[0], 8.4375);
  EXPECT_EQ(out.residuals[0], T(1.5));
  EXPECT_EQ(out.residuals[3], T(-3));

  in.target[2] = std::numeric_limits<T>::quiet_NaN();
  this->load(in);
  out = this->launch(round_parameters<T>(1, 0));
  EXPECT_TRUE(std::isnan(out.results[0]));
}

// Evaluating the previous estimate itself: every term but the loss and the
// norm is exactly zero, even with a gradient and a subgradient at hand.
TYPED_TEST(CandidateKernelTest, CurrentIterateAtThePreviousEstimate) {
  using T = TypeParam;
  RoundInputs<T> in = random_inputs<T>(7, 20, 5, true, true, true);
  in.coefficients = in.trial;
  this->load(in);
  const auto out = this->launch(round_parameters<T>(4, 0));
  for (int c = 0; c < 4; ++c) {
    EXPECT_GT(out.results[6 * c + 0], 0.0);
    EXPECT_EQ(out.results[6 * c + 1], 0.0) << "quad " << c;
    EXPECT_EQ(out.results[6 * c + 2], 0.0) << "step " << c;
    EXPECT_GT(out.results[6 * c + 3], 0.0);
    EXPECT_EQ(out.results[6 * c + 4], 0.0) << "directional " << c;
    EXPECT_EQ(out.results[6 * c + 5], 0.0) << "linear " << c;
    for (int64_t j = 0; j < in.p; ++j) EXPECT_EQ(out.candidates[c * in.p + j], in.trial[j]);
  }
}

// Proximal candidates: a zero threshold is the plain gradient step, a large
// one zeroes every penalized coefficient, the unpenalized last coefficient
// is never shrunk, and a NaN gradient step gives 0.
TYPED_TEST(CandidateKernelTest, ProximalSoftThreshold) {
  using T = TypeParam;
  RoundInputs<T> in = random_inputs<T>(4, 3, 9, false, true, false);
  in.n_penalized = 3;
  in.trial = {T(1), T(-1), T(0.5), T(2)};
  in.gradient = {T(0.5), T(-0.5), std::numeric_limits<T>::quiet_NaN(), T(1)};
  this->load(in);
  CandidateRoundParameters<T> params = round_parameters<T>(3, 2);
  const T step[3] = {T(1), T(1), T(1)};
  const T threshold[3] = {T(0), T(0.25), T(10)};
  for (int c = 0; c < 3; ++c) {
    params.step[c] = step[c];
    params.threshold[c] = threshold[c];
  }
  const auto out = this->launch(params);
  const std::vector<T> expected = {T(0.5),  T(-0.5),  T(0), T(1),   // plain step
                                   T(0.25), T(-0.25), T(0), T(1),   // shrunk
                                   T(0),    T(-0.0),  T(0), T(1)};  // zeroed
  for (size_t j = 0; j < expected.size(); ++j) {
    EXPECT_EQ(out.candidates[j], expected[j]) << "at " << j;
  }
}

// ------------------------------------------------------ the round object --

template <class T>
class LineSearchRoundTest : public EmulatedDeviceTest {
 protected:
  static constexpr int64_t kP = 6;
  static constexpr int32_t kRows = 90;
  static constexpr double kWeight = 37.5;

  void TearDown() override {
    handles_.clear();
    EmulatedDeviceTest::TearDown();
  }

  // An engine of element type T with the round's inputs in its buffers: the
  // iterate, a Newton direction, the previous estimate and information, a
  // gradient, a subgradient and a weighted batch.
  vlm_cuda_engine& engine(uint64_t flags) {
    handles_.push_back(create_engine(engine_options(dtype_of<T>(), kP, 0, flags)));
    vlm_cuda_engine& live = *handles_.back();
    in_ = random_inputs<T>(kP, kRows, 21, true, true, true);
    in_.n_penalized = kP - 1;
    engine::ensure_batch_capacity<T>(live, 2 * kRows);  // rows below capacity
    upload(live.trial_coefficients, in_.trial);
    upload(live.newton_direction, in_.direction);
    upload(live.coefficients, in_.coefficients);
    upload(live.information, in_.information);
    upload(live.gradient, in_.gradient);
    upload(live.l1_historical_subgradient, in_.subgradient);
    upload(live.batch_design, in_.design);
    upload(live.batch_target, in_.target);
    upload(live.batch_weights, in_.weights);
    return live;
  }

  CandidateRoundContext<T> proximal_context(vlm_cuda_engine& live, bool subgradient) const {
    return {engine::typed<const T>(live.gradient),
            subgradient ? engine::typed<const T>(live.l1_historical_subgradient) : nullptr, 0.75,
            kP - 1};
  }

  void run(vlm_cuda_engine& live, LineSearchRound<T>& round,
           const CandidateRoundContext<T>& context, const CandidateRoundRequest& request,
           CandidateSummary summaries[4]) {
    round.run(kRows, engine::typed<const T>(live.batch_weights), context, request, summaries,
              in_.tau, kWeight);
  }

  static CandidateRoundRequest request(uint32_t width, uint32_t mode, double scale) {
    CandidateRoundRequest r{width, mode, {}, {}};
    for (int c = 0; c < 4; ++c) {
      r.step[c] = scale / (1 << c);
      r.threshold[c] = 0.05 * c;
    }
    return r;
  }

  // The summaries derived from the reference sums.
  void expect_summaries(const CandidateRoundRequest& request, const CandidateSummary summaries[4],
                        bool subgradient) {
    CandidateRoundParameters<T> params{
        static_cast<int32_t>(request.width), static_cast<int32_t>(request.mode), {}, {}};
    for (int c = 0; c < 4; ++c) {
      params.step[c] = static_cast<T>(request.step[c]);
      params.threshold[c] = static_cast<T>(request.threshold[c]);
    }
    RoundInputs<T> in = in_;
    if (!subgradient) in.subgradient.clear();
    const ReferenceRound<T> ref = reference_round(in, params);
    for (uint32_t c = 0; c < request.width; ++c) {
      const Real* v = ref.value[c];
      const Real* s = ref.scale[c];
      const Real objective = (v[1] / 2 + v[0]) / kWeight - (subgradient ? Real(0.75) * v[5] : 0);
      const Real objective_scale = (s[1] + s[0]) / kWeight + s[5];
      const double tolerance = 256 * DBL_EPSILON;
      EXPECT_NEAR(summaries[c].objective, double(objective), tolerance * double(objective_scale));
      EXPECT_NEAR(summaries[c].step_norm, double(std::sqrt(v[2])),
                  tolerance * double(std::sqrt(s[2])));
      EXPECT_NEAR(summaries[c].coefficient_norm, double(std::sqrt(v[3])),
                  tolerance * double(std::sqrt(s[3])));
      EXPECT_NEAR(summaries[c].directional, double(v[4]), tolerance * double(s[4]));
    }
  }

  vlm_cuda_features features(vlm_cuda_engine& live) {
    vlm_cuda_features f{};
    f.abi_version = VLM_CUDA_ABI_VERSION;
    f.struct_size = sizeof(f);
    EXPECT_EQ(vlm_cuda_engine_features(&live, &f), VLM_CUDA_OK) << vlm_cuda_last_error();
    return f;
  }

  static uint64_t live_graphs() {
    vlm_emu_counters counters{};
    vlm_emu_get_counters(&counters);
    return counters.graphs + counters.graph_execs;
  }

  RoundInputs<T> in_;
  std::vector<EngineHandle> handles_;
};

TYPED_TEST_SUITE(LineSearchRoundTest, ElementTypes);

bool same_summary(const CandidateSummary& a, const CandidateSummary& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Five rounds of different widths and modes: the graph engine captures once
// and replays four times, with the plain engine's results bit for bit; the
// next round object captures anew, and nothing of the graphs outlives them.
TYPED_TEST(LineSearchRoundTest, CapturesOnceThenReplays) {
  using T = TypeParam;
  vlm_cuda_engine& graphs = this->engine(1);
  vlm_cuda_engine& plain = this->engine(0);
  const CandidateRoundRequest requests[5] = {this->request(1, 0, 0.0), this->request(4, 2, 1.0),
                                             this->request(3, 1, 0.5), this->request(2, 2, 0.25),
                                             this->request(4, 1, 2.0)};
  {
    LineSearchRound<T> graph_round(graphs);
    LineSearchRound<T> plain_round(plain);
    for (const CandidateRoundRequest& request : requests) {
      CandidateSummary with_graph[4] = {};
      CandidateSummary without[4] = {};
      this->run(graphs, graph_round, this->proximal_context(graphs, true), request, with_graph);
      this->run(plain, plain_round, this->proximal_context(plain, true), request, without);
      for (uint32_t c = 0; c < request.width; ++c) {
        EXPECT_TRUE(same_summary(with_graph[c], without[c])) << "candidate " << c;
      }
      this->expect_summaries(request, with_graph, true);
    }
    EXPECT_EQ(this->live_graphs(), 2u);
  }
  EXPECT_EQ(this->live_graphs(), 0u);
  auto f = this->features(graphs);
  EXPECT_EQ(f.graph_captures, 1u);
  EXPECT_EQ(f.graph_replays, 4u);
  EXPECT_EQ(f.graph_fallbacks, 0u);
  EXPECT_EQ(f.enabled_flags, 1u);
  f = this->features(plain);
  EXPECT_EQ(f.graph_captures + f.graph_replays + f.graph_fallbacks, 0u);

  {
    LineSearchRound<T> next(graphs);
    CandidateSummary summaries[4] = {};
    this->run(graphs, next, this->proximal_context(graphs, true), requests[1], summaries);
    this->expect_summaries(requests[1], summaries, true);
  }
  f = this->features(graphs);
  EXPECT_EQ(f.graph_captures, 2u);
  EXPECT_EQ(f.graph_replays, 4u);
}

// Without a subgradient the objective has no linear term, whatever its
// weight; summaries beyond the width are left alone.
TYPED_TEST(LineSearchRoundTest, SummariesFollowTheObjective) {
  using T = TypeParam;
  vlm_cuda_engine& live = this->engine(0);
  LineSearchRound<T> round(live);
  const CandidateRoundRequest request = this->request(3, 2, 0.5);
  for (const bool subgradient : {true, false}) {
    SCOPED_TRACE(subgradient ? "with subgradient" : "without subgradient");
    CandidateSummary summaries[4] = {};
    summaries[3] = {-1.0, -2.0, -3.0, -4.0};
    this->run(live, round, this->proximal_context(live, subgradient), request, summaries);
    this->expect_summaries(request, summaries, subgradient);
    EXPECT_EQ(summaries[3].objective, -1.0);
    EXPECT_EQ(summaries[3].directional, -4.0);
  }

  // The accessors find the candidates and their residual rows.
  CandidateRoundParameters<T> params{3, 2, {}, {}};
  for (int c = 0; c < 4; ++c) {
    params.step[c] = static_cast<T>(request.step[c]);
    params.threshold[c] = static_cast<T>(request.threshold[c]);
  }
  const ReferenceRound<T> ref = reference_round(this->in_, params);
  for (int32_t c = 0; c < 3; ++c) {
    const auto candidate = download<T>(round.candidate(c), this->kP);
    const auto residuals = download<T>(round.candidate_residuals(c, this->kRows), this->kRows);
    EXPECT_TRUE(same_bits(candidate, std::vector<T>(ref.candidates.begin() + c * this->kP,
                                                    ref.candidates.begin() + (c + 1) * this->kP)));
    EXPECT_TRUE(
        same_bits(residuals, std::vector<T>(ref.residuals.begin() + c * this->kRows,
                                            ref.residuals.begin() + (c + 1) * this->kRows)));
  }
}

// A capture that fails at any step, including a refused launch inside it,
// still yields the round through plain launches; graphs are then off for
// the rest of the engine's life.
TYPED_TEST(LineSearchRoundTest, FailedCaptureFallsBackForGood) {
  using T = TypeParam;
  for (const char* call : {"cudaStreamBeginCapture", "cudaGraphInstantiate", "cudaLaunchKernel"}) {
    SCOPED_TRACE(call);
    vlm_cuda_engine& live = this->engine(1);
    const CandidateRoundRequest request = this->request(4, 2, 1.0);
    vlm_emu_fail_call(call, cudaErrorUnknown, 0, 1);
    {
      LineSearchRound<T> round(live);
      CandidateSummary summaries[4] = {};
      this->run(live, round, this->proximal_context(live, true), request, summaries);
      this->expect_summaries(request, summaries, true);
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
      this->run(live, round, this->proximal_context(live, true), request, summaries);
      this->expect_summaries(request, summaries, true);
    }
    {
      LineSearchRound<T> later(live);
      CandidateSummary summaries[4] = {};
      this->run(live, later, this->proximal_context(live, true), request, summaries);
      this->expect_summaries(request, summaries, true);
    }
    vlm_emu_clear_failures();
    const auto f = this->features(live);
    EXPECT_EQ(f.graph_captures, 0u);
    EXPECT_EQ(f.graph_replays, 0u);
    EXPECT_EQ(f.graph_fallbacks, 1u);
    EXPECT_EQ(f.requested_flags, 1u);
    EXPECT_EQ(f.enabled_flags, 0u);
    EXPECT_EQ(this->live_graphs(), 0u);
  }
}

// A graph or an executable graph that the runtime refuses to destroy is
// kept by the engine and destroyed at the next chance instead of leaking:
// graphs go off, so while the refusals last at most one of each is kept,
// and nothing is left once they end, at the next round or when the engine
// itself is destroyed.
TYPED_TEST(LineSearchRoundTest, RefusedGraphDestructionLeaksNothing) {
  using T = TypeParam;
  const CandidateRoundRequest request = this->request(2, 1, 1.0);
  for (const int times : {1, -1}) {
    SCOPED_TRACE(times == 1 ? "one refusal each" : "refusals until cleared");
    vlm_cuda_engine& live = this->engine(1);
    vlm_emu_fail_call("cudaGraphExecDestroy", cudaErrorUnknown, 0, times);
    vlm_emu_fail_call("cudaGraphDestroy", cudaErrorUnknown, 0, times);
    for (int round_number = 0; round_number < 3; ++round_number) {
      SCOPED_TRACE(round_number);
      {
        LineSearchRound<T> round(live);
        CandidateSummary summaries[4] = {};
        this->run(live, round, this->proximal_context(live, true), request, summaries);
        this->expect_summaries(request, summaries, true);
      }
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
      EXPECT_EQ(this->features(live).enabled_flags, 0u);
      // One refusal each: the kept executable graph goes when the graph is
      // retired right after it, the kept graph at the next round.
      const uint64_t kept = times == 1 ? (round_number == 0 ? 1u : 0u) : 2u;
      EXPECT_EQ(this->live_graphs(), kept);
    }
    EXPECT_EQ(this->features(live).graph_captures, 1u);
    vlm_emu_clear_failures();
    this->handles_.pop_back();
    EXPECT_EQ(this->live_graphs(), 0u);
  }
}

TYPED_TEST(LineSearchRoundTest, WidthOutOfRangeBeforeAnyDeviceWork) {
  using T = TypeParam;
  vlm_cuda_engine& live = this->engine(1);
  LineSearchRound<T> round(live);
  const uint64_t copies = vlm_emu_call_count("cudaMemcpyAsync");
  for (const uint32_t width : {0u, 5u}) {
    CandidateSummary summaries[4] = {};
    expect_failure(
        [&] {
          this->run(live, round, this->proximal_context(live, true), this->request(width, 1, 1.0),
                    summaries);
        },
        VLM_CUDA_INTERNAL_ERROR, "line-search round width is out of range");
  }
  EXPECT_EQ(vlm_emu_call_count("cudaMemcpyAsync"), copies);
  EXPECT_EQ(this->features(live).graph_captures, 0u);
}

// Failures outside a capture carry their step's label and the runtime text.
TYPED_TEST(LineSearchRoundTest, FailuresNameTheirStep) {
  using T = TypeParam;
  struct Case {
    uint64_t flags;
    const char* call;
    int skip;
    const char* label;
  };
  const Case cases[] = {
      {0, "cudaMemcpyAsync", 0, "copy line-search round parameters"},
      {0, "cudaLaunchKernel", 0, "launch line-search round"},
      {0, "cudaLaunchKernel", 1, "launch line-search round"},
      {0, "cudaMemcpyAsync", 1, "read line-search round results"},
      {0, "cudaStreamSynchronize", 0, "wait for line-search round"},
      {1, "cudaGraphLaunch", 0, "launch line-search round graph"},
  };
  for (const Case& kase : cases) {
    SCOPED_TRACE(std::string(kase.call) + " after " + std::to_string(kase.skip));
    vlm_cuda_engine& live = this->engine(kase.flags);
    LineSearchRound<T> round(live);
    CandidateSummary summaries[4] = {};
    vlm_emu_fail_call(kase.call, cudaErrorUnknown, kase.skip, 1);
    expect_failure(
        [&] {
          this->run(live, round, this->proximal_context(live, true), this->request(2, 1, 1.0),
                    summaries);
        },
        VLM_CUDA_RUNTIME_ERROR,
        std::string(kase.label) + ": " + cudaGetErrorString(cudaErrorUnknown));
    vlm_emu_clear_failures();
    (void)cudaGetLastError();
    (void)cudaStreamSynchronize(live.stream);
    (void)cudaGetLastError();
  }
}

}  // namespace
}  // namespace vlm_cuda::testing
