// Predictions through the engine ABI: refused requests in the order of their
// checks, device inputs that are not on the engine's device, the four ways
// of forming the design, workspace growth and the labels of failed steps.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine.h"
#include "engine_test_support.h"
#include "update_stage_support.h"

namespace vlm_cuda::testing {
namespace {

// Drives the engine's predict entry point on a four-parameter engine under an emulated CUDA
// runtime. The fixture creates the engine before each test, loads coefficients through a restore,
// and builds request records that by default describe host rows of a three-feature model. Refusal
// tests compare the status and the last-error text, and use the emulator's call counters and the
// engine's batch_capacity to show that a request stopped before it did any work. Accepted requests
// are compared with X beta summed here. The same bodies run for float and double.
constexpr int64_t kP = 4;  // three features and the intercept
constexpr int64_t kFeatures = 3;

template <class T>
class PredictionTest : public EngineTest<T> {
 protected:
  // The base fixture is set up first and the engine created on top of it, so a test body starts
  // with a new engine whose coefficients have not been restored.
  void SetUp() override {
    EngineTest<T>::SetUp();
    this->create(kP);
  }

  // Puts coefficients into the engine through a restore.
  void restore(const std::vector<T>& coefficients) {
    // The state record holds writable pointers, since updates also use it for output, so the const
    // argument is copied rather than cast.
    std::vector<T> coefficient_copy = coefficients;
    // Predictions depend on the coefficients alone, so a zero information matrix and zero counts
    // are enough to complete the record.
    std::vector<T> information(kP * kP, T(0));
    vlm_cuda_host_state state{VLM_CUDA_ABI_VERSION,
                              sizeof(vlm_cuda_host_state),
                              coefficient_copy.data(),
                              information.data(),
                              0,
                              0,
                              0.0,
                              0.0};
    // A fatal assertion leaves only this helper. The calling test carries on after it, with the
    // failure recorded.
    ASSERT_EQ(vlm_cuda_engine_restore(&this->engine(), &state), VLM_CUDA_OK)
        << vlm_cuda_last_error();
  }

  // The initialiser is positional and must follow the field order of the record; the last zero is
  // the reserved field. Location 0 means host memory and 1 device memory, and x is untyped so that
  // either kind of pointer fits.
  static vlm_cuda_prediction_request request(const void* x, T* output, int64_t rows, int64_t cols,
                                             int64_t n_features_in = kFeatures,
                                             int32_t location = 0) {
    return {VLM_CUDA_ABI_VERSION,
            sizeof(vlm_cuda_prediction_request),
            x,
            output,
            rows,
            cols,
            n_features_in,
            location,
            0};
  }

  // Hands back the bare status, so refusal tests can compare it; predictions() is the wrapper that
  // expects success.
  int32_t predict(const vlm_cuda_prediction_request& r) {
    return vlm_cuda_engine_predict(&this->engine(), &r);
  }

  // Predicts `rows` rows given in `x` and fails the test on a refusal.
  std::vector<T> predictions(const void* x, int64_t rows, int64_t cols, int32_t location,
                             int64_t n_features_in = kFeatures) {
    // An element the engine fails to write stays NaN, which no later comparison with an expected
    // value accepts.
    std::vector<T> output(rows, std::numeric_limits<T>::quiet_NaN());
    // A non-fatal expectation, because a gtest ASSERT can only be used in a function returning
    // void.
    EXPECT_EQ(predict(request(x, output.data(), rows, cols, n_features_in, location)), VLM_CUDA_OK)
        << vlm_cuda_last_error();
    return output;
  }

  // Raw features of `rows` rows and the same rows with the intercept column.
  void make_rows(int64_t rows, uint32_t seed) {
    // Row i takes raw_[3i] to raw_[3i + 2] and expanded_[4i] to expanded_[4i + 3], the last of
    // which is the 1 of the intercept. Two rows thus give 6 raw and 8 expanded values. The
    // expanded buffer is cleared first because a test may call this more than once.
    raw_ = RandomValues<T>(seed).uniform(rows * kFeatures, -2, 2);
    expanded_.clear();
    for (int64_t i = 0; i < rows; ++i) {
      expanded_.insert(expanded_.end(), raw_.begin() + i * kFeatures,
                       raw_.begin() + (i + 1) * kFeatures);
      expanded_.push_back(T(1));
    }
  }

  std::vector<T> raw_, expanded_;
};

using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PredictionTest, ElementTypes);

// Each refusal names the first failing check and leaves the engine as it
// was: no workspace, no copy.
TYPED_TEST(PredictionTest, RefusedRequests) {
  using T = TypeParam;
  using Request = vlm_cuda_prediction_request;
  const std::string malformed = "prediction request is malformed";
  const std::string columns =
      "prediction columns must match n_features_in or the expanded engine parameters";
  const std::string features = "n_features_in is incompatible with engine state";
  const std::string location = "prediction input_location is unknown";
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::string message;
  };
  // The expected messages fix the order of the checks: malformed record, then location, then
  // features, then columns. With four parameters only 3 features (intercept appended) or 4
  // features (no intercept) are compatible, so 0, 2 and 5 are all refused.
  const Case cases[] = {
      {"null rows", [](Request& r) { r.x_design = nullptr; }, malformed},
      {"null output", [](Request& r) { r.output = nullptr; }, malformed},
      {"no rows", [](Request& r) { r.n_rows = 0; }, malformed},
      {"2^31 rows", [](Request& r) { r.n_rows = int64_t(1) << 31; }, malformed},
      {"reserved set", [](Request& r) { r.reserved = 1; }, malformed},
      {"location 2 before features",
       [](Request& r) {
         // Two faults at once: zero features alone gives the features message, so getting the
         // location message proves that the location is checked earlier.
         r.input_location = 2;
         r.n_features_in = 0;
       },
       location},
      {"negative location", [](Request& r) { r.input_location = -1; }, location},
      {"no features", [](Request& r) { r.n_features_in = 0; }, features},
      {"more features than parameters", [](Request& r) { r.n_features_in = kP + 1; }, features},
      {"two features short", [](Request& r) { r.n_features_in = kP - 2; }, features},
      {"raw columns without intercept",
       [](Request& r) {
         // Four features already fill all four parameters, so there is no intercept to append and
         // a three-column design cannot be completed.
         r.n_features_in = kP;
         r.n_cols = kP - 1;
       },
       columns},
      {"too many columns", [](Request& r) { r.n_cols = kP + 1; }, columns},
      {"2^31 - 1 rows pass the row check",
       [](Request& r) {
         // The largest row count that fits a signed 32-bit integer must get past the first check.
         // The wrong column count then stops the request, which matters because x holds a single
         // row and could not back so many.
         r.n_rows = (int64_t(1) << 31) - 1;
         r.n_cols = kP + 2;
       },
       columns},
  };
  std::vector<T> x(kP, T(1));
  std::vector<T> output(1, T(0));
  for (const Case& kase : cases) {
    SCOPED_TRACE(kase.name);
    // Each case starts again from a valid one-row expanded request, so the change made next is the
    // sole cause of the refusal.
    Request r = this->request(x.data(), output.data(), 1, kP);
    kase.change(r);
    // Read just before the call, so that equality afterwards means this request queued no copy.
    const uint64_t copies = vlm_emu_call_count("cudaMemcpyAsync");
    EXPECT_EQ(this->predict(r), VLM_CUDA_INVALID_ARGUMENT);
    EXPECT_EQ(std::string(vlm_cuda_last_error()), kase.message);
    EXPECT_EQ(vlm_emu_call_count("cudaMemcpyAsync"), copies);
    // The engine is shared by all the cases, so one request that got as far as sizing a workspace
    // would leave this nonzero from then on.
    EXPECT_EQ(this->engine().batch_capacity, 0);
  }
}

// A device input must be device memory of the engine's own device.
TYPED_TEST(PredictionTest, DeviceInputElsewhereIsRefused) {
  using T = TypeParam;
  // Exactly one expanded row, which is what makes the overstated shapes further down run past the
  // allocation.
  const size_t bytes = kP * sizeof(T);
  std::vector<T> pageable(kP, T(1));
  void* pinned = nullptr;
  void* managed = nullptr;
  void* other_device = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, bytes), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&managed, bytes, cudaMemAttachGlobal), cudaSuccess);
  vlm_emu_set_device_count(2);
  // cudaMalloc allocates on the current device, so device 1 is selected for this one allocation.
  // Device 0, the engine's, must be current again before the predictions.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&other_device, bytes), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);

  std::vector<T> output(1, T(0));
  // Managed and pinned memory are refused as well as pageable memory, although kernels can reach
  // them: the check asks for plain device memory of the engine's device. The casts give the list
  // one element type.
  for (const void* x :
       {static_cast<const void*>(pageable.data()), static_cast<const void*>(pinned),
        static_cast<const void*>(managed), static_cast<const void*>(other_device)}) {
    EXPECT_EQ(this->predict(this->request(x, output.data(), 1, kP, kFeatures, 1)),
              VLM_CUDA_INVALID_ARGUMENT);
    EXPECT_STREQ(vlm_cuda_last_error(), "device batch pointer is not on the engine CUDA device");
  }
  EXPECT_EQ(this->engine().batch_capacity, 0);

  // Device memory of the engine's device that holds one row, given as two
  // rows (expanded) or as three raw ones: the range must end inside the
  // allocation. So must one that runs from an allocation into its
  // neighbour, though every byte of it is device memory.
  // The closest two of a few allocations (each in pages of its own where
  // the emulated device protects them, so earlier tests' frees leave holes).
  void* one_row = nullptr;
  void* neighbour = nullptr;
  std::vector<void*> candidates(4, nullptr);
  for (void*& candidate : candidates) ASSERT_EQ(cudaMalloc(&candidate, bytes), cudaSuccess);
  // Starts at the largest address difference, so the first pair compared is taken. Four candidates
  // give six pairs.
  uintptr_t gap = ~uintptr_t{0};
  for (size_t a = 0; a < candidates.size(); ++a) {
    for (size_t b = a + 1; b < candidates.size(); ++b) {
      // Subtracts the lower address from the higher, since the order in which the allocations were
      // made says nothing about their addresses.
      const uintptr_t between = reinterpret_cast<uintptr_t>(std::max(candidates[a], candidates[b])) -
                                reinterpret_cast<uintptr_t>(std::min(candidates[a], candidates[b]));
      if (between < gap) {
        gap = between;
        one_row = candidates[a];
        neighbour = candidates[b];
      }
    }
  }
  for (void* candidate : candidates) {
    if (candidate != one_row && candidate != neighbour) (void)cudaFree(candidate);
  }
  ASSERT_EQ(cudaMemset(one_row, 0, bytes), cudaSuccess);
  ASSERT_LT(gap, uintptr_t{1} << 20) << "allocations of one size lie close together";
  // The smallest number of raw rows whose bytes go beyond the gap. For float with a gap of 256
  // bytes, 256 / 12 + 1 = 22 rows cover 264 bytes and so end 8 bytes into the neighbour. The added
  // row also covers a gap that is an exact multiple of the row size.
  const int64_t reaching = static_cast<int64_t>(gap / (kFeatures * sizeof(T))) + 1;
  const size_t row_bytes = kFeatures * sizeof(T);
  struct Overstated {
    const void* x;
    int64_t rows, cols;
    size_t overrun;
  };
  // The overrun is counted from the end of the allocation in which the range starts. In elements,
  // two expanded rows need 8 where 4 exist, so 4 are over; three raw rows need 9, so 5 are over,
  // or 20 bytes for float. In the third case the bytes that fall inside the neighbour still count
  // as overrun.
  const Overstated overstated[] = {
      {one_row, 2, kP, sizeof(T) * kP},
      {one_row, 3, kFeatures, sizeof(T) * (3 * kFeatures - kP)},
      {std::min(one_row, neighbour), reaching, kFeatures, reaching * row_bytes - bytes},
  };
  std::vector<T> outputs(reaching, T(0));
  for (const Overstated& c : overstated) {
    // Serves as the trace and as the shape quoted in the expected message, so the two cannot drift
    // apart.
    const std::string shape = std::to_string(c.rows) + ", " + std::to_string(c.cols);
    SCOPED_TRACE(shape);
    // An unchanged count shows that the refusal comes before any kernel could read past the
    // allocation.
    const uint64_t launches = vlm_emu_call_count("kernel.launch");
    EXPECT_EQ(this->predict(this->request(c.x, outputs.data(), c.rows, c.cols, kFeatures, 1)),
              VLM_CUDA_INVALID_ARGUMENT);
    EXPECT_EQ(std::string(vlm_cuda_last_error()),
              "device prediction X of shape (" + shape + ") extends " +
                  std::to_string(c.overrun) + " bytes past the end of its device allocation");
    EXPECT_EQ(vlm_emu_call_count("kernel.launch"), launches);
  }
  EXPECT_EQ(this->engine().batch_capacity, 0);
  (void)cudaFree(neighbour);
  // The same pointer with its true shape is accepted, so the refusals above were due to the shape
  // and not to the memory.
  EXPECT_EQ(this->predict(this->request(one_row, outputs.data(), 1, kP, kFeatures, 1)),
            VLM_CUDA_OK)
      << vlm_cuda_last_error();
  (void)cudaFree(one_row);

  // Makes the next attribute query fail once, with no call skipped. The pointer is on the wrong
  // device, yet the result must be a runtime error and not a refusal, because a failed query says
  // nothing about where the memory is.
  vlm_emu_fail_call("cudaPointerGetAttributes", cudaErrorUnknown, 0, 1);
  EXPECT_EQ(this->predict(this->request(other_device, output.data(), 1, kP, kFeatures, 1)),
            VLM_CUDA_RUNTIME_ERROR);
  EXPECT_EQ(std::string(vlm_cuda_last_error()),
            std::string("inspect device prediction X: ") + cudaGetErrorString(cudaErrorUnknown));

  (void)cudaFreeHost(pinned);
  (void)cudaFree(managed);
  (void)cudaFree(other_device);
}

// Host or device rows, raw or with the intercept column: the same
// predictions bit for bit, equal to X beta.
TYPED_TEST(PredictionTest, RawAndExpandedDesignsAgree) {
  using T = TypeParam;
  // The last coefficient belongs to the intercept column. All four values are exact in float, so
  // the reference below uses the very coefficients the engine holds.
  const std::vector<T> beta = {T(0.5), T(-1.25), T(2), T(0.75)};
  this->restore(beta);
  const int64_t rows = 37;
  this->make_rows(rows, 3);
  DeviceArray<T> device_raw(this->raw_);
  DeviceArray<T> device_expanded(this->expanded_);

  // Serves as the reference: checked against X beta first, then compared byte by byte with the
  // other four forms.
  const std::vector<T> host_raw = this->predictions(this->raw_.data(), rows, kFeatures, 0);
  std::vector<Real> expected(rows), tolerance(rows);
  for (int64_t i = 0; i < rows; ++i) {
    Real sum = 0, magnitude = 0;
    for (int64_t j = 0; j < kP; ++j) {
      const Real term = Real(this->expanded_[i * kP + j]) * Real(beta[j]);
      sum += term;
      // The tolerance follows the sum of the absolute terms because the terms may cancel. Features
      // (1, 1, 0) give 0.5 - 1.25 + 0 + 0.75 = 0, where a tolerance relative to the sum would be
      // zero; the magnitude 2.5 allows 20 epsilon.
      magnitude += std::fabs(term);
    }
    expected[i] = sum;
    tolerance[i] = 8 * epsilon_of<T>() * magnitude;
  }
  expect_near_all(host_raw, expected, tolerance, "host raw");

  // The last form declares four features, so the column of ones is taken as an ordinary feature
  // and nothing is appended.
  const std::vector<T> others[] = {
      this->predictions(this->expanded_.data(), rows, kP, 0),
      this->predictions(device_raw.get(), rows, kFeatures, 1),
      this->predictions(device_expanded.get(), rows, kP, 1),
      this->predictions(device_expanded.get(), rows, kP, 1, kP),  // no intercept in the model
  };
  for (const std::vector<T>& other : others) {
    EXPECT_EQ(std::memcmp(other.data(), host_raw.data(), rows * sizeof(T)), 0);
  }
}

TYPED_TEST(PredictionTest, FreshEnginePredictsZeros) {
  using T = TypeParam;
  // No restore happens here, so this checks the coefficients an engine has right after creation.
  this->make_rows(5, 8);
  for (const T value : this->predictions(this->raw_.data(), 5, kFeatures, 0)) {
    EXPECT_EQ(value, T(0));
  }
}

// Workspaces grow to the largest request and never shrink.
TYPED_TEST(PredictionTest, LargerPredictionGrowsWorkspaces) {
  using T = TypeParam;
  this->restore({T(1), T(2), T(3), T(4)});
  // Two growing requests and then a small one: the capacity should read 10, 40 and again 40.
  for (const int64_t rows : {10, 40, 5}) {
    SCOPED_TRACE(rows);
    this->make_rows(rows, static_cast<uint32_t>(rows));
    const std::vector<T> out = this->predictions(this->raw_.data(), rows, kFeatures, 0);
    for (int64_t i = 0; i < rows; ++i) {
      const T* row = this->raw_.data() + i * kFeatures;
      // The coefficients are 1, 2, 3 and 4, the last for the intercept. Features lie within -2 and
      // 2, so the absolute terms sum to at most 16 and one fixed tolerance serves for every row.
      const double expected = double(row[0]) + 2.0 * double(row[1]) + 3.0 * double(row[2]) + 4.0;
      EXPECT_NEAR(double(out[i]), expected, 64 * double(epsilon_of<T>()) * 10);
    }
    EXPECT_EQ(this->engine().batch_capacity, rows == 5 ? 40 : rows);
  }
}

// A failed step reports its label with the runtime's or cuBLAS's code.
TYPED_TEST(PredictionTest, FailuresNameTheirStep) {
  using T = TypeParam;
  const std::string unknown = std::string(": ") + cudaGetErrorString(cudaErrorUnknown);
  // Failures are injected by symbol name, and the cuBLAS header maps the plain gemv names to the
  // _v2 symbols.
  const char* gemv = std::is_same_v<T, float> ? "cublasSgemv_v2" : "cublasDgemv_v2";
  struct Case {
    int32_t location;
    bool raw;
    const char* call;
    int code;
    // The number of matching calls that go through before the one that fails.
    int skip;
    int32_t status;
    std::string message;
  };
  // Each case picks the path on which its step is reached. A host design makes two asynchronous
  // copies, the input and then the result, so skipping one call moves the failure to the copy
  // back. Expanded device input needs neither upload nor appended column, which leaves the product
  // and the final synchronisation.
  const Case cases[] = {
      {0, false, "cudaMemcpyAsync", cudaErrorUnknown, 0, VLM_CUDA_RUNTIME_ERROR,
       "copy prediction design to device" + unknown},
      {0, true, "cudaMemcpyAsync", cudaErrorUnknown, 0, VLM_CUDA_RUNTIME_ERROR,
       "copy prediction features to device" + unknown},
      {0, true, "cudaLaunchKernel", cudaErrorUnknown, 0, VLM_CUDA_RUNTIME_ERROR,
       "append prediction intercept column on device" + unknown},
      {1, true, "cudaLaunchKernel", cudaErrorUnknown, 0, VLM_CUDA_RUNTIME_ERROR,
       "append prediction intercept column on device" + unknown},
      {1, false, gemv, CUBLAS_STATUS_EXECUTION_FAILED, 0, VLM_CUDA_CUBLAS_ERROR,
       "compute prediction: cuBLAS status " + std::to_string(CUBLAS_STATUS_EXECUTION_FAILED)},
      {0, false, "cudaMemcpyAsync", cudaErrorUnknown, 1, VLM_CUDA_RUNTIME_ERROR,
       "copy prediction to host" + unknown},
      {1, false, "cudaStreamSynchronize", cudaErrorUnknown, 0, VLM_CUDA_RUNTIME_ERROR,
       "complete prediction" + unknown},
  };
  this->make_rows(6, 4);
  DeviceArray<T> device_raw(this->raw_);
  DeviceArray<T> device_expanded(this->expanded_);
  std::vector<T> output(6);
  for (const Case& kase : cases) {
    SCOPED_TRACE(kase.message);
    // Selects one of four buffers holding the same rows; the column count passed below must follow
    // the same raw flag.
    const void* x = kase.location == 1
                        ? (kase.raw ? static_cast<const void*>(device_raw.get())
                                    : static_cast<const void*>(device_expanded.get()))
                        : (kase.raw ? static_cast<const void*>(this->raw_.data())
                                    : static_cast<const void*>(this->expanded_.data()));
    vlm_emu_fail_call(kase.call, kase.code, kase.skip, 1);
    EXPECT_EQ(this->predict(this->request(x, output.data(), 6, kase.raw ? kFeatures : kP, kFeatures,
                                          kase.location)),
              kase.status);
    EXPECT_EQ(std::string(vlm_cuda_last_error()), kase.message);
    // The engine is reused, so nothing may leak into the next case: an injected failure still
    // pending, work left on the stream by the aborted request, or the runtime's sticky last error,
    // which reading it resets.
    vlm_emu_clear_failures();
    (void)cudaStreamSynchronize(this->engine().stream);
    (void)cudaGetLastError();
  }
}

}  // namespace
}  // namespace vlm_cuda::testing
