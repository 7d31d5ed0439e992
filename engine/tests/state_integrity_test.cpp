// Integrity of the committed state: every information matrix the engine
// produces is exactly symmetric, so exports need no transposition and a
// checkpoint resumes bit for bit on the Cholesky path; and an update whose
// new state holds a NaN or an infinity commits nothing.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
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

constexpr const char* kNonFiniteMessage =
    "update produced a non-finite state; the batch holds non-finite values or the problem is too "
    "ill-conditioned";

// y = 0.5 + sum_j (-1)^j x_j / (j + 1) plus noise, with sample weights.
template <class T>
HostBatch<T> random_batch(uint32_t seed, int64_t rows, int64_t features) {
  RandomValues<T> random(seed);
  HostBatch<T> batch;
  batch.rows = rows;
  batch.cols = features;
  batch.x = random.uniform(static_cast<size_t>(rows * features), -1.0, 1.0);
  const std::vector<T> noise = random.uniform(static_cast<size_t>(rows), -0.5, 0.5);
  batch.weights = random.uniform(static_cast<size_t>(rows), 0.5, 2.0);
  batch.y.resize(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    double value = 0.5 + static_cast<double>(noise[r]);
    for (int64_t c = 0; c < features; ++c) {
      value += (c % 2 == 0 ? 1.0 : -1.0) * static_cast<double>(batch.x[r * features + c]) / (c + 1);
    }
    batch.y[r] = static_cast<T>(value);
  }
  return batch;
}

template <class T>
const char* potrf_name() {
  return std::is_same_v<T, float> ? "cusolverDnSpotrf" : "cusolverDnDpotrf";
}

template <class T>
class StateIntegrityTest : public EmulatedDeviceTest {
 protected:
  static vlm_cuda_update_config config(int64_t features, uint32_t penalty = VLM_CUDA_PENALTY_NONE) {
    vlm_cuda_update_config result = update_config(features);
    result.penalty = penalty;
    return result;
  }

  static EngineHandle make_engine(int64_t p) {
    EngineHandle engine = create_engine(dtype_of<T>(), p);
    EXPECT_NE(engine, nullptr);
    return engine;
  }

  static State<T> state(vlm_cuda_engine* engine) {
    return read_state<T>(engine, engine->n_parameters);
  }

  static void restore(vlm_cuda_engine* engine, State<T> state) {
    restore_state<T>(engine, std::move(state));
  }
};

using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(StateIntegrityTest, ElementTypes);

// ------------------------------------------------------------ symmetry --

// After updates through the GEMM route (small p, and n < p at the SYRKX
// size) and the SYRKX route, the exported information equals its transpose
// bit for bit and the engine still holds it as exactly symmetric.
TYPED_TEST(StateIntegrityTest, InformationIsExactlySymmetricOnEveryGramRoute) {
  using T = TypeParam;
  constexpr int64_t kThreshold = std::is_same_v<T, float> ? 192 : 128;
  struct Case {
    const char* name;
    int64_t p, rows;
    bool syrkx;
  };
  for (const Case& c : {Case{"small p, GEMM", 8, 40, false},
                        Case{"threshold p, SYRKX", kThreshold, kThreshold + 24, true},
                        Case{"n < p, GEMM", kThreshold, kThreshold / 2, false}}) {
    SCOPED_TRACE(c.name);
    EngineHandle engine = this->make_engine(c.p);
    const vlm_cuda_update_config config = this->config(c.p - 1);
    const char* syrkx = std::is_same_v<T, float> ? "cublasSsyrkx" : "cublasDsyrkx";
    const char* gemm = std::is_same_v<T, float> ? "cublasSgemm_v2" : "cublasDgemm_v2";
    const uint64_t syrkx_before = vlm_emu_call_count(syrkx);
    const uint64_t gemm_before = vlm_emu_call_count(gemm);
    for (uint32_t seed : {1u, 2u}) {
      must_update(engine.get(), random_batch<T>(seed, c.rows, c.p - 1), config);
    }
    EXPECT_EQ(vlm_emu_call_count(syrkx) > syrkx_before, c.syrkx);
    EXPECT_EQ(vlm_emu_call_count(gemm) > gemm_before, !c.syrkx);

    EXPECT_TRUE(engine->information_symmetric);
    const State<T> state = this->state(engine.get());
    for (int64_t r = 0; r < c.p; ++r) {
      for (int64_t k = 0; k < r; ++k) {
        ASSERT_EQ(std::memcmp(&state.information[r * c.p + k], &state.information[k * c.p + r],
                              sizeof(T)),
                  0)
            << "information (" << r << ", " << k << ")";
      }
    }
  }
}

// A stream checkpointed after k batches, restored into a new engine and
// continued ends bit for bit where the uninterrupted engine ends, and the
// restored engine solves with Cholesky exactly as often as the original.
TYPED_TEST(StateIntegrityTest, CheckpointResumesBitForBitOnTheCholeskyPath) {
  using T = TypeParam;
  constexpr int64_t kP = 8, kFeatures = 7;
  const std::vector<std::pair<HostBatch<T>, vlm_cuda_update_config>> stream = {
      {random_batch<T>(11, 40, kFeatures), this->config(kFeatures)},
      {random_batch<T>(12, 5, kFeatures), this->config(kFeatures)},  // n < p
      {random_batch<T>(13, 60, kFeatures), this->config(kFeatures, VLM_CUDA_PENALTY_L1)},
      {random_batch<T>(14, 40, kFeatures), this->config(kFeatures)},
      {random_batch<T>(15, 30, kFeatures), this->config(kFeatures)},
  };

  // The uninterrupted engine, with the Cholesky factorisations and host
  // waits each batch cost.
  EngineHandle whole = this->make_engine(kP);
  std::vector<vlm_cuda_diagnostics> expected;
  std::vector<uint64_t> factorizations, waits;
  for (const auto& [batch, config] : stream) {
    const uint64_t potrf = vlm_emu_call_count(potrf_name<T>());
    const uint64_t wait = vlm_emu_call_count("stream.wait");
    expected.push_back(must_update(whole.get(), batch, config));
    factorizations.push_back(vlm_emu_call_count(potrf_name<T>()) - potrf);
    waits.push_back(vlm_emu_call_count("stream.wait") - wait);
  }
  const State<T> final_state = this->state(whole.get());

  for (const size_t k : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(k);
    EngineHandle first = this->make_engine(kP);
    for (size_t b = 0; b < k; ++b) must_update(first.get(), stream[b].first, stream[b].second);
    const State<T> checkpoint = this->state(first.get());
    first.reset();

    EngineHandle resumed = this->make_engine(kP);
    this->restore(resumed.get(), checkpoint);
    EXPECT_TRUE(resumed->information_symmetric);
    for (size_t b = k; b < stream.size(); ++b) {
      SCOPED_TRACE(b);
      const uint64_t potrf = vlm_emu_call_count(potrf_name<T>());
      const uint64_t wait = vlm_emu_call_count("stream.wait");
      const vlm_cuda_diagnostics diagnostics =
          must_update(resumed.get(), stream[b].first, stream[b].second);
      EXPECT_TRUE(same_bits(diagnostics, expected[b]));
      EXPECT_EQ(vlm_emu_call_count(potrf_name<T>()) - potrf, factorizations[b]);
      EXPECT_EQ(vlm_emu_call_count("stream.wait") - wait, waits[b]);
      if (stream[b].second.penalty == VLM_CUDA_PENALTY_NONE) {
        EXPECT_GT(factorizations[b], 0u);
      }
    }
    EXPECT_EQ(this->state(resumed.get()), final_state);
  }
}

// ---------------------------------------------------------- finiteness --

// The flag kernel finds a single non-finite element at either end of
// either array and ignores the largest finite values.
TYPED_TEST(StateIntegrityTest, FlagKernelFindsEveryNonFiniteElement) {
  using T = TypeParam;
  constexpr int64_t kA = 5, kB = 300;  // two blocks, the second one partial
  const T largest = std::numeric_limits<T>::max();
  struct Plant {
    const char* name;
    bool in_b;
    int64_t index;
    T value;
    uint32_t flag;
  };
  const Plant plants[] = {
      {"none", false, 0, T(0), 0u},
      {"largest finite values", false, 0, largest, 0u},
      {"lowest finite value", true, kB - 1, -largest, 0u},
      {"NaN first in a", false, 0, std::numeric_limits<T>::quiet_NaN(), 1u},
      {"infinity last in a", false, kA - 1, std::numeric_limits<T>::infinity(), 1u},
      {"-infinity first in b", true, 0, -std::numeric_limits<T>::infinity(), 1u},
      {"NaN last in b", true, kB - 1, std::numeric_limits<T>::quiet_NaN(), 1u},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.name);
    std::vector<T> a(kA, T(1.5)), b(kB, T(-2.25));
    (plant.in_b ? b : a)[plant.index] = plant.value;
    DeviceArray<T> device_a(a), device_b(b);
    DeviceArray<uint32_t> flag(std::vector<uint32_t>{0u});
    ASSERT_EQ(
        launch_flag_non_finite<T>(device_a.get(), kA, device_b.get(), kB, flag.get(), nullptr),
        cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(download<uint32_t>(flag.get(), 1)[0], plant.flag);
  }
}

// A batch that makes the new state non-finite fails with status 7 and
// commits nothing: the exported state stays bit for bit, neither the
// diagnostics nor the host-state counters are written, and the next finite
// batch computes what an engine that never saw the bad one computes.
TYPED_TEST(StateIntegrityTest, NonFiniteBatchCommitsNothing) {
  using T = TypeParam;
  constexpr int64_t kP = 4, kFeatures = 3, kRows = 32;
  const HostBatch<T> first = random_batch<T>(21, kRows, kFeatures);
  const HostBatch<T> good = random_batch<T>(22, kRows, kFeatures);
  enum class Poison { kDesignNaN, kTargetInfinity, kWeightNaN };
  struct Case {
    const char* name;
    Poison poison;
    bool device;
    uint32_t penalty;
  };
  const Case cases[] = {
      {"NaN in X", Poison::kDesignNaN, false, VLM_CUDA_PENALTY_NONE},
      {"infinity in y", Poison::kTargetInfinity, false, VLM_CUDA_PENALTY_NONE},
      {"NaN sample weight", Poison::kWeightNaN, false, VLM_CUDA_PENALTY_NONE},
      {"NaN in X, L1", Poison::kDesignNaN, false, VLM_CUDA_PENALTY_L1},
      {"device NaN in X", Poison::kDesignNaN, true, VLM_CUDA_PENALTY_NONE},
      {"device infinity in y", Poison::kTargetInfinity, true, VLM_CUDA_PENALTY_NONE},
      {"device NaN sample weight", Poison::kWeightNaN, true, VLM_CUDA_PENALTY_NONE},
  };

  // The engine that never sees a bad batch.
  EngineHandle reference = this->make_engine(kP);
  must_update(reference.get(), first, this->config(kFeatures));
  const vlm_cuda_diagnostics expected = must_update(reference.get(), good, this->config(kFeatures));
  const State<T> expected_state = this->state(reference.get());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHandle engine = this->make_engine(kP);
    must_update(engine.get(), first, this->config(kFeatures));
    const State<T> before = this->state(engine.get());

    HostBatch<T> bad = random_batch<T>(23, kRows, kFeatures);
    switch (c.poison) {
      case Poison::kDesignNaN:
        bad.x[7 * kFeatures + 1] = std::numeric_limits<T>::quiet_NaN();
        break;
      case Poison::kTargetInfinity:
        bad.y[kRows - 1] = std::numeric_limits<T>::infinity();
        break;
      case Poison::kWeightNaN:
        bad.weights[3] = std::numeric_limits<T>::quiet_NaN();
        break;
    }
    // Device copies of the bad batch, for the device entry point.
    DeviceArray<T> device_x(bad.x), device_y(bad.y), device_w(bad.weights);
    vlm_cuda_device_batch device_batch{};
    device_batch.abi_version = VLM_CUDA_ABI_VERSION;
    device_batch.struct_size = sizeof(device_batch);
    device_batch.x_design = device_x.get();
    device_batch.y = device_y.get();
    device_batch.sample_weight = device_w.get();
    device_batch.n_rows = kRows;
    device_batch.n_cols = kFeatures;
    device_batch.batch_weight = 1.0;
    const vlm_cuda_host_batch host_batch = bad.record();

    State<T> recorded;
    vlm_cuda_host_state record = recorded.record(kP);
    record.n_samples_seen = -7;
    record.batch_count = -7;
    record.previous_lambda = -7.0;
    record.weight_sum = -7.0;
    vlm_cuda_diagnostics diagnostics = sentinel_diagnostics();
    const vlm_cuda_update_config config = this->config(kFeatures, c.penalty);
    const int32_t status = c.device ? vlm_cuda_engine_update_device(engine.get(), &device_batch,
                                                                    &config, &diagnostics, &record)
                                    : vlm_cuda_engine_update(engine.get(), &host_batch, &config,
                                                             &diagnostics, &record);
    EXPECT_EQ(status, VLM_CUDA_NUMERICAL_FAILURE);
    EXPECT_STREQ(vlm_cuda_engine_error(engine.get()), kNonFiniteMessage);
    EXPECT_TRUE(same_bits(diagnostics, sentinel_diagnostics()));
    EXPECT_EQ(record.n_samples_seen, -7);
    EXPECT_EQ(record.batch_count, -7);
    EXPECT_EQ(record.previous_lambda, -7.0);
    EXPECT_EQ(record.weight_sum, -7.0);
    EXPECT_EQ(this->state(engine.get()), before);
    EXPECT_TRUE(engine->information_symmetric);

    EXPECT_TRUE(same_bits(must_update(engine.get(), good, this->config(kFeatures)), expected));
    EXPECT_EQ(this->state(engine.get()), expected_state);
  }
}

// The three queued steps of the check name themselves when they fail, and
// such a failure commits nothing either. The check's memset is the only one
// of an update, and without a host-state record its kernel and its copy are
// the update's last launch and last copy.
TYPED_TEST(StateIntegrityTest, CheckStepsNameTheirFailures) {
  using T = TypeParam;
  constexpr int64_t kP = 4, kFeatures = 3;
  const HostBatch<T> first = random_batch<T>(41, 24, kFeatures);
  const HostBatch<T> second = random_batch<T>(42, 24, kFeatures);
  const vlm_cuda_update_config config = this->config(kFeatures);

  EngineHandle reference = this->make_engine(kP);
  must_update(reference.get(), first, config);
  const uint64_t launches = vlm_emu_call_count("cudaLaunchKernel");
  const uint64_t copies = vlm_emu_call_count("cudaMemcpyAsync");
  const uint64_t memsets = vlm_emu_call_count("cudaMemsetAsync");
  const vlm_cuda_diagnostics expected = must_update(reference.get(), second, config);
  const int last_launch = static_cast<int>(vlm_emu_call_count("cudaLaunchKernel") - launches) - 1;
  const int last_copy = static_cast<int>(vlm_emu_call_count("cudaMemcpyAsync") - copies) - 1;
  ASSERT_EQ(vlm_emu_call_count("cudaMemsetAsync") - memsets, 1u);
  const State<T> expected_state = this->state(reference.get());

  struct Case {
    const char* call;
    int skip;
    const char* label;
  };
  for (const Case& c : {Case{"cudaMemsetAsync", 0, "clear non-finite state flag"},
                        Case{"cudaLaunchKernel", last_launch, "check new state is finite"},
                        Case{"cudaMemcpyAsync", last_copy, "read non-finite state flag"}}) {
    SCOPED_TRACE(c.label);
    EngineHandle engine = this->make_engine(kP);
    must_update(engine.get(), first, config);
    const State<T> before = this->state(engine.get());
    const vlm_cuda_host_batch record = second.record();
    vlm_cuda_diagnostics diagnostics = sentinel_diagnostics();
    vlm_emu_fail_call(c.call, cudaErrorLaunchFailure, c.skip, 1);
    const int32_t status =
        vlm_cuda_engine_update(engine.get(), &record, &config, &diagnostics, nullptr);
    vlm_emu_clear_failures();
    (void)cudaGetLastError();
    EXPECT_EQ(status, VLM_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(std::string(vlm_cuda_engine_error(engine.get())),
              std::string(c.label) + ": " + cudaGetErrorString(cudaErrorLaunchFailure));
    EXPECT_TRUE(same_bits(diagnostics, sentinel_diagnostics()));
    EXPECT_EQ(this->state(engine.get()), before);
    EXPECT_TRUE(same_bits(must_update(engine.get(), second, config), expected));
    EXPECT_EQ(this->state(engine.get()), expected_state);
  }
}

// Finite batch values can still overflow the information. Restored with
// J = max * I and beta-hat = 0, an L1 update whose first column holds
// sqrt(max) / 2 rejects every step (J delta overflows in each candidate's
// objective), so it keeps beta-hat and a finite objective, while its Gram
// matrix pushes J past the largest finite value: only the check of the
// new state can refuse it.
TYPED_TEST(StateIntegrityTest, OverflowingInformationIsRefused) {
  using T = TypeParam;
  constexpr int64_t kP = 4, kFeatures = 3, kRows = 32;
  const T largest = std::numeric_limits<T>::max();
  State<T> start;
  start.coefficients.assign(kP, T(0));
  start.information.assign(kP * kP, T(0));
  for (int64_t k = 0; k < kP; ++k) start.information[k * (kP + 1)] = largest;
  EngineHandle engine = this->make_engine(kP);
  this->restore(engine.get(), start);

  HostBatch<T> batch = random_batch<T>(31, kRows, kFeatures);
  for (int64_t r = 0; r < kRows; ++r) batch.x[r * kFeatures] = std::sqrt(largest) / T(2);
  const vlm_cuda_host_batch record = batch.record();
  const vlm_cuda_update_config config = this->config(kFeatures, VLM_CUDA_PENALTY_L1);
  vlm_cuda_diagnostics diagnostics = sentinel_diagnostics();
  EXPECT_EQ(vlm_cuda_engine_update(engine.get(), &record, &config, &diagnostics, nullptr),
            VLM_CUDA_NUMERICAL_FAILURE);
  EXPECT_STREQ(vlm_cuda_engine_error(engine.get()), kNonFiniteMessage);
  EXPECT_TRUE(same_bits(diagnostics, sentinel_diagnostics()));
  EXPECT_EQ(this->state(engine.get()), start);
}

}  // namespace
}  // namespace vlm_cuda::testing
