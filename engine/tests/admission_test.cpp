// Admission of an update: the configuration, batch, record and counter
// checks in order with their messages, none of which touches the engine;
// the per-update scalars; the device-pointer checks of ingestion; and the
// device-batch target substitution, undone on every path.
#include <cuda.h>
#include <cuda_runtime.h>
#include <cusolverDn.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine.h"
#include "engine_test_support.h"
#include "update_stage_support.h"
#include "update_stages.h"

namespace vlm_cuda::testing {
namespace {

constexpr int64_t kP = 4;  // n_features_in 3 with an intercept, or 4
constexpr int64_t kRows = 5;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Everything one admission reads, starting from an acceptable update of an
// engine that holds a state of 10 rows from 2 batches.
struct Admission {
  vlm_cuda_update_config config = update_config(kP - 1);
  std::vector<double> x = std::vector<double>(kRows * (kP - 1), 0.5);
  std::vector<double> y = std::vector<double>(kRows, 1.0);
  engine::BatchDescriptor batch = batch_descriptor(x.data(), y.data(), nullptr, kRows, kP - 1);
  vlm_cuda_diagnostics diagnostics{
      VLM_CUDA_ABI_VERSION, sizeof(vlm_cuda_diagnostics), 0, 0, 0, 0.0, 0.0, 0.0};
  std::vector<double> state_coefficients = std::vector<double>(kP);
  std::vector<double> state_information = std::vector<double>(kP * kP);
  vlm_cuda_host_state host_state{VLM_CUDA_ABI_VERSION,
                                 sizeof(vlm_cuda_host_state),
                                 state_coefficients.data(),
                                 state_information.data(),
                                 0,
                                 0,
                                 0.0,
                                 0.0};
  const vlm_cuda_update_config* config_record = &config;
  const vlm_cuda_diagnostics* diagnostics_record = &diagnostics;
  const vlm_cuda_host_state* host_state_record = &host_state;
  int64_t n_samples_seen = 10;
  int64_t batch_count = 2;
  double weight_sum = 3.0;

  Admission() = default;
  Admission(const Admission&) = delete;
};

struct AdmissionCase {
  const char* name;
  void (*change)(Admission&);
  const char* message;  // null: admitted
};

const AdmissionCase kAdmissionCases[] = {
    // Configuration, steps 1 to 9.
    {"config_null", [](Admission& a) { a.config_record = nullptr; },
     "update config must not be null"},
    {"config_version", [](Admission& a) { a.config.abi_version = 1; },
     "update config has an unsupported ABI header"},
    {"config_size", [](Admission& a) { a.config.struct_size = 71; },
     "update config has an unsupported ABI header"},
    {"config_larger_size", [](Admission& a) { a.config.struct_size = 80; }, nullptr},
    {"features_zero", [](Admission& a) { a.config.n_features_in = 0; },
     "n_features_in is incompatible with engine state"},
    {"features_negative", [](Admission& a) { a.config.n_features_in = -1; },
     "n_features_in is incompatible with engine state"},
    {"features_two_short", [](Admission& a) { a.config.n_features_in = kP - 2; },
     "n_features_in is incompatible with engine state"},
    {"features_above_p_before_max_iter",
     [](Admission& a) {
       a.config.n_features_in = kP + 1;
       a.config.max_iter = 0;
     },
     "n_features_in is incompatible with engine state"},
    {"features_equal_p",
     [](Admission& a) {
       a.config.n_features_in = kP;
       a.batch.n_cols = kP;
     },
     nullptr},
    {"max_iter_zero", [](Admission& a) { a.config.max_iter = 0; },
     "max_iter must be in the CUDA solver range"},
    {"max_iter_above_int32", [](Admission& a) { a.config.max_iter = 2147483648LL; },
     "max_iter must be in the CUDA solver range"},
    {"max_iter_int32_max", [](Admission& a) { a.config.max_iter = 2147483647LL; }, nullptr},
    {"max_iter_before_tau",
     [](Admission& a) {
       a.config.max_iter = -1;
       a.config.tau = kNaN;
     },
     "max_iter must be in the CUDA solver range"},
    {"tau_zero", [](Admission& a) { a.config.tau = 0.0; },
     "update config contains an invalid numerical value"},
    {"tau_nan", [](Admission& a) { a.config.tau = kNaN; },
     "update config contains an invalid numerical value"},
    {"bandwidth_scale_zero", [](Admission& a) { a.config.bandwidth_scale = 0.0; },
     "update config contains an invalid numerical value"},
    {"bandwidth_scale_infinite", [](Admission& a) { a.config.bandwidth_scale = kInf; },
     "update config contains an invalid numerical value"},
    {"tolerance_zero", [](Admission& a) { a.config.tolerance = 0.0; },
     "update config contains an invalid numerical value"},
    {"tolerance_negative", [](Admission& a) { a.config.tolerance = -1e-6; },
     "update config contains an invalid numerical value"},
    {"ridge_negative", [](Admission& a) { a.config.ridge = -1e-12; },
     "update config contains an invalid numerical value"},
    {"ridge_nan", [](Admission& a) { a.config.ridge = kNaN; },
     "update config contains an invalid numerical value"},
    {"ridge_infinite", [](Admission& a) { a.config.ridge = kInf; },
     "update config contains an invalid numerical value"},
    {"ridge_zero", [](Admission& a) { a.config.ridge = 0.0; }, nullptr},
    {"penalty_before_lambda",
     [](Admission& a) {
       a.config.penalty = 2;
       a.config.lambda_scale = kNaN;
     },
     "update config names an unknown penalty"},
    {"reserved_set", [](Admission& a) { a.config.reserved0 = 1; },
     "update config reserved0 must be zero"},
    {"lambda_nan_without_penalty", [](Admission& a) { a.config.lambda_scale = kNaN; },
     "lambda_scale must be finite and non-negative"},
    {"lambda_negative", [](Admission& a) { a.config.lambda_scale = -0.5; },
     "lambda_scale must be finite and non-negative"},
    {"lambda_infinite_l1",
     [](Admission& a) {
       a.config.penalty = VLM_CUDA_PENALTY_L1;
       a.config.lambda_scale = kInf;
     },
     "lambda_scale must be finite and non-negative"},
    {"lambda_zero_l1",
     [](Admission& a) {
       a.config.penalty = VLM_CUDA_PENALTY_L1;
       a.config.lambda_scale = 0.0;
     },
     nullptr},
    // Batch, steps 1 to 4.
    {"x_null", [](Admission& a) { a.batch.x_design = nullptr; }, "x_design and y must not be null"},
    {"y_null_before_rows",
     [](Admission& a) {
       a.batch.y = nullptr;
       a.batch.n_rows = 0;
     },
     "x_design and y must not be null"},
    {"rows_zero", [](Admission& a) { a.batch.n_rows = 0; },
     "n_rows must be in the CUDA BLAS range"},
    {"rows_above_int32", [](Admission& a) { a.batch.n_rows = 2147483648LL; },
     "n_rows must be in the CUDA BLAS range"},
    {"columns_neither", [](Admission& a) { a.batch.n_cols = kP - 2; },
     "feature columns must match n_features_in or the expanded engine parameters"},
    {"columns_above_p", [](Admission& a) { a.batch.n_cols = kP + 1; },
     "feature columns must match n_features_in or the expanded engine parameters"},
    {"columns_expanded", [](Admission& a) { a.batch.n_cols = kP; }, nullptr},
    {"batch_weight_zero", [](Admission& a) { a.batch.batch_weight = 0.0; },
     "batch_weight must be finite and positive"},
    {"batch_weight_nan", [](Admission& a) { a.batch.batch_weight = kNaN; },
     "batch_weight must be finite and positive"},
    {"batch_weight_infinite", [](Admission& a) { a.batch.batch_weight = kInf; },
     "batch_weight must be finite and positive"},
    // Records and counters.
    {"diagnostics_null", [](Admission& a) { a.diagnostics_record = nullptr; },
     "diagnostics must not be null"},
    {"diagnostics_size", [](Admission& a) { a.diagnostics.struct_size = 47; },
     "diagnostics has an unsupported ABI header"},
    {"host_state_version", [](Admission& a) { a.host_state.abi_version = 3; },
     "host state has an unsupported ABI header"},
    {"host_state_buffer_null", [](Admission& a) { a.host_state.information = nullptr; },
     "host state output buffers must not be null"},
    {"host_state_absent", [](Admission& a) { a.host_state_record = nullptr; }, nullptr},
    {"rows_counter_overflow", [](Admission& a) { a.n_samples_seen = kInt64Max - kRows + 1; },
     "state counters would overflow"},
    {"rows_counter_full", [](Admission& a) { a.n_samples_seen = kInt64Max - kRows; }, nullptr},
    {"batch_counter_full", [](Admission& a) { a.batch_count = kInt64Max; },
     "state counters would overflow"},
    // Cumulative weight.
    {"cumulative_weight_zero", [](Admission& a) { a.weight_sum = -a.batch.batch_weight; },
     "cumulative sample weight must be finite and positive"},
    {"cumulative_weight_overflows",
     [](Admission& a) {
       a.weight_sum = DBL_MAX;
       a.batch.batch_weight = DBL_MAX;
     },
     "cumulative sample weight must be finite and positive"},
};

void PrintTo(const AdmissionCase& c, std::ostream* out) { *out << c.name; }

class AdmissionTest : public EmulatedDeviceTest,
                      public ::testing::WithParamInterface<AdmissionCase> {
 protected:
  void SetUp() override {
    EmulatedDeviceTest::SetUp();
    handle_ = create_engine(VLM_CUDA_DTYPE_FLOAT64, kP);
    ASSERT_NE(handle_, nullptr);
    // A state with a non-symmetric information matrix.
    std::vector<double> coefficients = {0.5, -1.0, 0.25, 2.0};
    std::vector<double> information(kP * kP);
    for (size_t i = 0; i < information.size(); ++i) information[i] = 0.125 * static_cast<double>(i);
    vlm_cuda_host_state state{VLM_CUDA_ABI_VERSION,
                              sizeof(state),
                              coefficients.data(),
                              information.data(),
                              10,
                              2,
                              0.25,
                              3.0};
    ASSERT_EQ(vlm_cuda_engine_restore(handle_.get(), &state), VLM_CUDA_OK) << vlm_cuda_last_error();
  }
  void TearDown() override {
    handle_.reset();
    EmulatedDeviceTest::TearDown();
  }

  struct Export {
    std::vector<double> coefficients = std::vector<double>(kP);
    std::vector<double> information = std::vector<double>(kP * kP);
    vlm_cuda_host_state record{VLM_CUDA_ABI_VERSION,
                               sizeof(vlm_cuda_host_state),
                               coefficients.data(),
                               information.data(),
                               0,
                               0,
                               0.0,
                               0.0};
    bool operator==(const Export& other) const {
      return coefficients == other.coefficients && information == other.information &&
             record.n_samples_seen == other.record.n_samples_seen &&
             record.batch_count == other.record.batch_count &&
             record.previous_lambda == other.record.previous_lambda &&
             record.weight_sum == other.record.weight_sum;
    }
  };

  void export_state(Export* out) {
    ASSERT_EQ(vlm_cuda_engine_state(handle_.get(), &out->record), VLM_CUDA_OK)
        << vlm_cuda_last_error();
  }

  EngineHandle handle_;
};

// Work queued or waited for on the device, by kind.
std::vector<uint64_t> device_activity() {
  std::vector<uint64_t> counts;
  for (const char* name : {"kernel.launch", "memcpy.h2d", "memcpy.d2h", "memcpy.d2d", "stream.wait",
                           "cudaMemsetAsync", "cudaMallocFromPoolAsync"}) {
    counts.push_back(vlm_emu_call_count(name));
  }
  return counts;
}

// Each case runs the whole admission of an update. A refusal reports the
// first failing check and leaves the engine exactly as it was: no member
// changed, no device work queued, the exported state the same.
TEST_P(AdmissionTest, ChecksInOrderWithoutSideEffects) {
  const AdmissionCase& c = GetParam();
  vlm_cuda_engine& engine = *handle_;
  Admission admission;
  c.change(admission);
  engine.n_samples_seen = admission.n_samples_seen;
  engine.batch_count = admission.batch_count;
  engine.weight_sum = admission.weight_sum;

  Export before, after;
  export_state(&before);
  std::vector<unsigned char> members(sizeof(vlm_cuda_engine));
  std::memcpy(members.data(), &engine, sizeof(vlm_cuda_engine));
  const std::vector<uint64_t> activity = device_activity();

  const auto admit = [&] {
    return engine::admit_update(engine, admission.batch, admission.config_record,
                                admission.diagnostics_record, admission.host_state_record);
  };
  if (c.message == nullptr) {
    EXPECT_NO_THROW(admit());
  } else {
    expect_failure(admit, VLM_CUDA_INVALID_ARGUMENT, c.message);
  }

  EXPECT_EQ(device_activity(), activity);
  EXPECT_EQ(0, std::memcmp(members.data(), &engine, sizeof(vlm_cuda_engine)));
  export_state(&after);
  EXPECT_TRUE(after == before);
}

INSTANTIATE_TEST_SUITE_P(Table, AdmissionTest, ::testing::ValuesIn(kAdmissionCases),
                         [](const ::testing::TestParamInfo<AdmissionCase>& info) {
                           return std::string(info.param.name);
                         });

class AdmissionFunctionsTest : public EmulatedDeviceTest {};

// A one-parameter engine has no intercept: only n_features_in = 1 fits.
TEST_F(AdmissionFunctionsTest, OneParameterEngineTakesOneFeature) {
  EngineHandle handle = create_engine(VLM_CUDA_DTYPE_FLOAT32, 1);
  ASSERT_NE(handle, nullptr);
  EXPECT_NO_THROW(engine::check_n_features_in(1, *handle));
  for (const int64_t features : {int64_t{0}, int64_t{2}}) {
    expect_failure([&] { engine::check_n_features_in(features, *handle); },
                   VLM_CUDA_INVALID_ARGUMENT, "n_features_in is incompatible with engine state");
  }
}

// h = min(tau, scale / (ln(max(n_features_in, 2)) sqrt(W))) and
// lambda = sqrt(ln(max(n_features_in, 2)) / W) (lambda_scale tau), with W
// the cumulative batch weight, not the number of rows.
TEST_F(AdmissionFunctionsTest, BandwidthAndPenaltyWeightFollowTheCumulativeWeight) {
  EngineHandle handle = create_engine(VLM_CUDA_DTYPE_FLOAT64, kP);
  ASSERT_NE(handle, nullptr);
  vlm_cuda_engine& engine = *handle;
  engine.weight_sum = 3.0;
  vlm_cuda_update_config config = update_config(kP - 1);
  config.tau = 1.345;
  config.bandwidth_scale = 2.0;
  config.lambda_scale = 0.5;

  EXPECT_DOUBLE_EQ(engine::update_bandwidth(engine, config, 1.0),
                   2.0 / (std::log(3.0) * std::sqrt(4.0)));
  EXPECT_DOUBLE_EQ(engine::update_bandwidth(engine, config, 13.0),
                   2.0 / (std::log(3.0) * std::sqrt(16.0)));
  config.tau = 0.25;
  EXPECT_EQ(engine::update_bandwidth(engine, config, 1.0), 0.25);

  config.tau = 1.345;
  EXPECT_EQ(engine::update_lambda_value(engine, config, 1.0), 0.0);
  config.penalty = VLM_CUDA_PENALTY_L1;
  EXPECT_DOUBLE_EQ(engine::update_lambda_value(engine, config, 1.0),
                   std::sqrt(std::log(3.0) / 4.0) * (0.5 * 1.345));
  config.n_features_in = 1;  // ln 2, never ln 1
  config.bandwidth_scale = 1.0;
  EXPECT_DOUBLE_EQ(engine::update_lambda_value(engine, config, 1.0),
                   std::sqrt(std::log(2.0) / 4.0) * (0.5 * 1.345));
  EXPECT_DOUBLE_EQ(engine::update_bandwidth(engine, config, 1.0),
                   1.0 / (std::log(2.0) * std::sqrt(4.0)));

  // Without the L1 penalty the weight is not even checked.
  engine.weight_sum = -1.0;
  expect_failure([&] { engine::update_lambda_value(engine, config, 1.0); },
                 VLM_CUDA_INVALID_ARGUMENT, "cumulative sample weight must be finite and positive");
  config.penalty = VLM_CUDA_PENALTY_NONE;
  EXPECT_EQ(engine::update_lambda_value(engine, config, 1.0), 0.0);
  expect_failure([&] { engine::update_bandwidth(engine, config, 1.0); }, VLM_CUDA_INVALID_ARGUMENT,
                 "cumulative sample weight must be finite and positive");
}

// Every pointer of a device batch must be device memory of the engine's
// device; a refused one queues nothing and leaves batch_target alone.
TEST_F(AdmissionFunctionsTest, DeviceBatchPointersMustBeOnTheEngineDevice) {
  vlm_emu_set_device_count(2);
  EngineHandle handle = create_engine(VLM_CUDA_DTYPE_FLOAT64, kP);
  ASSERT_NE(handle, nullptr);
  vlm_cuda_engine& engine = *handle;
  const size_t bytes = kRows * kP * sizeof(double);
  DeviceArray<double> x(kRows * kP), y(kRows), w(kRows);
  std::vector<double> pageable(kRows * kP, 1.0);
  void* pinned = nullptr;
  void* managed = nullptr;
  void* elsewhere = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, bytes), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&managed, bytes, cudaMemAttachGlobal), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&elsewhere, bytes), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  engine::ensure_batch_capacity<double>(engine, kRows);
  void* const own_target = engine.batch_target;


  const char* const kNotOnDevice = "device batch pointer is not on the engine CUDA device";
  struct PointerCase {
    const char* name;
    const void *x, *y, *w;
    int64_t cols = kP;
  };
  const PointerCase cases[] = {
      {"y pageable", x.get(), pageable.data(), nullptr},
      {"y pinned", x.get(), pinned, nullptr},
      {"y managed", x.get(), managed, nullptr},
      {"y on another device", x.get(), elsewhere, nullptr},
      {"x on another device", elsewhere, y.get(), w.get()},
      {"sample_weight pinned", x.get(), y.get(), pinned},
  };
  for (const PointerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t copies = vlm_emu_call_count("memcpy.d2d");
    const uint64_t launches = vlm_emu_call_count("kernel.launch");
    expect_failure(
        [&] {
          engine::ingest_batch<double>(
              engine, batch_descriptor(c.x, c.y, c.w, kRows, c.cols, 1.0, /*device=*/true));
        },
        VLM_CUDA_INVALID_ARGUMENT, kNotOnDevice);
    EXPECT_EQ(vlm_emu_call_count("memcpy.d2d"), copies);
    EXPECT_EQ(vlm_emu_call_count("kernel.launch"), launches);
    EXPECT_EQ(engine.batch_target, own_target);
  }

  // A failed pointer query names the pointer it inspected (one query per
  // pointer).
  vlm_emu_fail_call("cudaPointerGetAttributes", cudaErrorInvalidValue, 1, 1);
  expect_failure(
      [&] {
        engine::ingest_batch<double>(
            engine, batch_descriptor(x.get(), y.get(), nullptr, kRows, kP, 1.0, true));
      },
      VLM_CUDA_RUNTIME_ERROR,
      std::string("inspect device y: ") + cudaGetErrorString(cudaErrorInvalidValue));
  vlm_emu_clear_failures();
  (void)cudaGetLastError();

  // Device memory of the engine's device, without sample weights, is taken.
  EXPECT_NO_THROW(engine::ingest_batch<double>(
      engine, batch_descriptor(x.get(), y.get(), nullptr, kRows, kP, 1.0, true)));
  sync(engine);

  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaFree(managed), cudaSuccess);
  EXPECT_EQ(cudaFree(elsewhere), cudaSuccess);
}

// A device input must end inside the allocation that holds its first byte,
// as the driver reports it. A shape that reaches past that allocation is
// refused with the shape and the overrun, queueing nothing, whether its last
// byte lies in no allocation or in a neighbouring one, which is device
// memory of the engine's device as well.
TEST_F(AdmissionFunctionsTest, DeviceBatchRangesEndInsideTheirAllocation) {
  EngineHandle handle = create_engine(VLM_CUDA_DTYPE_FLOAT64, kP);
  ASSERT_NE(handle, nullptr);
  vlm_cuda_engine& engine = *handle;

  // Two allocations of one size, ordered by address: a range that starts in
  // the lower one and ends in the first element of the upper one has both
  // its first and its last byte in device memory of this device. The
  // closest two of a few (each in pages of its own where the emulated device
  // protects them, so earlier tests' frees leave holes between them).
  constexpr size_t kNeighbourElements = 64;
  std::vector<std::unique_ptr<DeviceArray<double>>> candidates;
  for (int i = 0; i < 8; ++i) candidates.push_back(std::make_unique<DeviceArray<double>>(kNeighbourElements));
  double* lower = nullptr;
  uintptr_t gap = ~uintptr_t{0};
  for (size_t a = 0; a < candidates.size(); ++a) {
    for (size_t b = a + 1; b < candidates.size(); ++b) {
      double* const low = std::min(candidates[a]->get(), candidates[b]->get());
      const uintptr_t between =
          reinterpret_cast<uintptr_t>(std::max(candidates[a]->get(), candidates[b]->get())) -
          reinterpret_cast<uintptr_t>(low);
      if (between < gap) {
        gap = between;
        lower = low;
      }
    }
  }
  ASSERT_LT(gap, uintptr_t{1} << 20) << "allocations of one size lie close together";
  const size_t lower_bytes = kNeighbourElements * sizeof(double);
  // The fewest rows of `cols` doubles (0: a vector) that reach the upper one.
  const auto reaching_rows = [&](int64_t cols) {
    return static_cast<int64_t>(gap / (std::max<int64_t>(cols, 1) * sizeof(double))) + 1;
  };
  const int64_t vector_rows = reaching_rows(0), feature_rows = reaching_rows(kP - 1);
  const std::string vector_overrun = std::to_string(vector_rows * 8 - lower_bytes);
  const std::string feature_overrun = std::to_string(feature_rows * (kP - 1) * 8 - lower_bytes);

  // Batch inputs long enough for any of the rows below.
  DeviceArray<double> x(vector_rows * kP), y(vector_rows);
  // Allocations one element shorter than the batch claims: their last byte
  // lies in no allocation at all.
  DeviceArray<double> short_x(kRows * kP - 1), short_features(kRows * (kP - 1) - 1),
      short_vector(kRows - 1);
  engine::ensure_batch_capacity<double>(engine, vector_rows);
  void* const own_target = engine.batch_target;

  struct RangeCase {
    const char* name;
    const void *x, *y, *w;
    int64_t rows, cols;
    std::string message;
  };
  const std::string past = " bytes past the end of its device allocation";
  const RangeCase cases[] = {
      {"x shorter than its shape", short_x.get(), y.get(), nullptr, kRows, kP,
       "device X of shape (5, 4) extends 8" + past},
      {"raw features shorter than their shape", short_features.get(), y.get(), nullptr, kRows,
       kP - 1, "device X of shape (5, 3) extends 8" + past},
      {"y shorter than the rows", x.get(), short_vector.get(), nullptr, kRows, kP,
       "device y of shape (5,) extends 8" + past},
      {"sample_weight shorter than the rows", x.get(), y.get(), short_vector.get(), kRows, kP,
       "device sample_weight of shape (5,) extends 8" + past},
      {"raw features into the neighbouring allocation", lower, y.get(), nullptr, feature_rows,
       kP - 1,
       "device X of shape (" + std::to_string(feature_rows) + ", 3) extends " + feature_overrun +
           past},
      {"y into the neighbouring allocation", x.get(), lower, nullptr, vector_rows, kP,
       "device y of shape (" + std::to_string(vector_rows) + ",) extends " + vector_overrun + past},
      {"sample_weight into the neighbouring allocation", x.get(), y.get(), lower, vector_rows, kP,
       "device sample_weight of shape (" + std::to_string(vector_rows) + ",) extends " +
           vector_overrun + past},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t copies = vlm_emu_call_count("memcpy.d2d");
    const uint64_t launches = vlm_emu_call_count("kernel.launch");
    expect_failure(
        [&] {
          engine::ingest_batch<double>(
              engine, batch_descriptor(c.x, c.y, c.w, c.rows, c.cols, 1.0, /*device=*/true));
        },
        VLM_CUDA_INVALID_ARGUMENT, c.message);
    EXPECT_EQ(vlm_emu_call_count("memcpy.d2d"), copies);
    EXPECT_EQ(vlm_emu_call_count("kernel.launch"), launches);
    EXPECT_EQ(engine.batch_target, own_target);
  }

  // Exactly the allocation is taken, from its start or from inside it.
  EXPECT_NO_THROW(engine::ingest_batch<double>(
      engine, batch_descriptor(lower, y.get(), nullptr, kNeighbourElements / 4, 4, 1.0, true)));
  EXPECT_NO_THROW(engine::ingest_batch<double>(
      engine,
      batch_descriptor(x.get(), lower + 1, nullptr, kNeighbourElements - 1, kP, 1.0, true)));
  sync(engine);

  // A failed range query names the pointer it inspected, with the driver's
  // result code.
  vlm_emu_fail_call("cuMemGetAddressRange", CUDA_ERROR_INVALID_VALUE, 1, 1);
  expect_failure(
      [&] {
        engine::ingest_batch<double>(
            engine, batch_descriptor(x.get(), y.get(), nullptr, kRows, kP, 1.0, true));
      },
      VLM_CUDA_RUNTIME_ERROR, "inspect device y: CUDA driver error 1");
  vlm_emu_clear_failures();
}

// A device batch is refused before any device work of the update: the
// workspaces do not grow for it, and a growth that would fail cannot turn
// the refusal into an allocation error.
TEST_F(AdmissionFunctionsTest, RefusedDeviceBatchGrowsNothing) {
  EngineHandle handle = create_engine(VLM_CUDA_DTYPE_FLOAT64, kP);
  ASSERT_NE(handle, nullptr);
  vlm_cuda_engine& engine = *handle;
  constexpr int64_t kLargeRows = 1000;
  DeviceArray<double> x(kLargeRows * kP);
  std::vector<double> pageable_y(kLargeRows, 1.0);
  const vlm_cuda_update_config config = update_config(kP);
  vlm_cuda_diagnostics diagnostics{
      VLM_CUDA_ABI_VERSION, sizeof(diagnostics), 0, 0, 0, 0.0, 0.0, 0.0};
  const vlm_cuda_device_batch batch{VLM_CUDA_ABI_VERSION,
                                    sizeof(batch),
                                    x.get(),
                                    pageable_y.data(),
                                    nullptr,
                                    kLargeRows,
                                    kP,
                                    1.0};

  vlm_emu_counters counters{};
  vlm_emu_get_counters(&counters);
  for (const bool memory_short : {true, false}) {
    SCOPED_TRACE(memory_short ? "no memory to grow into" : "memory to spare");
    // No room for a single further byte of workspace, then no limit.
    vlm_emu_set_memory_limit(0, memory_short ? counters.device_bytes : 0);
    const std::vector<uint64_t> activity = device_activity();
    const uint64_t frees = vlm_emu_call_count("cudaFreeAsync");
    EXPECT_EQ(vlm_cuda_engine_update_device(&engine, &batch, &config, &diagnostics, nullptr),
              VLM_CUDA_INVALID_ARGUMENT);
    EXPECT_STREQ(vlm_cuda_engine_error(&engine),
                 "device batch pointer is not on the engine CUDA device");
    EXPECT_EQ(device_activity(), activity);
    EXPECT_EQ(vlm_emu_call_count("cudaFreeAsync"), frees);
    EXPECT_EQ(engine.batch_capacity, 0);
  }
}

// The caller's device targets stand in for batch_target only while the
// substitution lives: it is undone when a later stage throws, a host batch
// substitutes nothing, and the next host batch lands in the engine's own
// buffer, not in the caller's memory.
TEST_F(AdmissionFunctionsTest, TargetSubstitutionIsAlwaysUndone) {
  EngineHandle handle = create_engine(VLM_CUDA_DTYPE_FLOAT64, kP);
  ASSERT_NE(handle, nullptr);
  vlm_cuda_engine& engine = *handle;
  const std::vector<double> x(kRows * kP, 0.5), device_targets = {1, 2, 3, 4, 5},
                                                host_targets = {-1, -2, -3, -4, -5};
  DeviceArray<double> device_x(x), device_y(device_targets);
  const engine::BatchDescriptor device_batch =
      batch_descriptor(device_x.get(), device_y.get(), nullptr, kRows, kP, 1.0, true);
  engine::ensure_batch_capacity<double>(engine, kRows);
  void* const own_target = engine.batch_target;

  {
    const engine::BatchTargetSubstitution substitution(engine, device_batch);
    EXPECT_EQ(engine.batch_target, device_y.get());
  }
  EXPECT_EQ(engine.batch_target, own_target);

  // The update's stages after ingestion fail: the substitution is undone
  // while the failure leaves.
  vlm_emu_fail_call("cudaLaunchKernel", cudaErrorLaunchOutOfResources, 0, 1);
  expect_failure(
      [&] {
        engine::ingest_batch<double>(engine, device_batch);
        const engine::BatchTargetSubstitution substitution(engine, device_batch);
        engine::form_next_information<double>(engine, kRows, nullptr, nullptr, 1.0, 0.5);
      },
      VLM_CUDA_RUNTIME_ERROR,
      std::string("launch final curvature: ") + cudaGetErrorString(cudaErrorLaunchOutOfResources));
  vlm_emu_clear_failures();
  (void)cudaGetLastError();
  EXPECT_EQ(engine.batch_target, own_target);

  const engine::BatchDescriptor host_batch =
      batch_descriptor(x.data(), host_targets.data(), nullptr, kRows, kP);
  {
    const engine::BatchTargetSubstitution substitution(engine, host_batch);
    EXPECT_EQ(engine.batch_target, own_target);
    engine::ingest_batch<double>(engine, host_batch);
  }
  sync(engine);
  EXPECT_EQ(download<double>(own_target, kRows), host_targets);
  EXPECT_EQ(download<double>(device_y.get(), kRows), device_targets);
}

// The same through the entry points: a device update that fails after
// ingestion hands batch_target back, so the next host update copies its
// targets into the engine's buffer and leaves the caller's memory alone.
TEST_F(AdmissionFunctionsTest, FailedDeviceUpdateRestoresBatchTarget) {
  EngineHandle handle = create_engine(VLM_CUDA_DTYPE_FLOAT64, kP);
  ASSERT_NE(handle, nullptr);
  vlm_cuda_engine& engine = *handle;
  std::vector<double> x(kRows * kP);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(static_cast<double>(i));
  const std::vector<double> device_targets = {1, 2, 3, 4, 5}, host_targets = {-1, -2, -3, -4, -5};
  DeviceArray<double> device_x(x), device_y(device_targets);
  vlm_cuda_update_config config = update_config(kP);
  config.ridge = 0.0;  // straight to LU
  vlm_cuda_diagnostics diagnostics{
      VLM_CUDA_ABI_VERSION, sizeof(diagnostics), 0, 0, 0, 0.0, 0.0, 0.0};

  const vlm_cuda_device_batch device_batch{VLM_CUDA_ABI_VERSION,
                                           sizeof(device_batch),
                                           device_x.get(),
                                           device_y.get(),
                                           nullptr,
                                           kRows,
                                           kP,
                                           1.0};
  vlm_emu_fail_call("cusolverDnDgetrf", CUSOLVER_STATUS_EXECUTION_FAILED, 0, 1);
  EXPECT_EQ(vlm_cuda_engine_update_device(&engine, &device_batch, &config, &diagnostics, nullptr),
            VLM_CUDA_CUSOLVER_ERROR);
  EXPECT_STREQ(vlm_cuda_engine_error(&engine), "cusolverDn*getrf: cuSOLVER status 6");
  vlm_emu_clear_failures();
  ASSERT_NE(engine.batch_target, nullptr);
  EXPECT_NE(engine.batch_target, static_cast<void*>(device_y.get()));

  const vlm_cuda_host_batch host_batch{VLM_CUDA_ABI_VERSION,
                                       sizeof(host_batch),
                                       x.data(),
                                       host_targets.data(),
                                       nullptr,
                                       kRows,
                                       kP,
                                       1.0};
  ASSERT_EQ(vlm_cuda_engine_update(&engine, &host_batch, &config, &diagnostics, nullptr),
            VLM_CUDA_OK)
      << vlm_cuda_engine_error(&engine);
  EXPECT_EQ(download<double>(engine.batch_target, kRows), host_targets);
  EXPECT_EQ(download<double>(device_y.get(), kRows), device_targets);
}

}  // namespace
}  // namespace vlm_cuda::testing
