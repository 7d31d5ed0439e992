// State export and restore: the fresh state, exact round trips for symmetric
// and non-symmetric information, every refusal leaving the state as it was,
// and the labels of failed copies.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine.h"
#include "engine_test_support.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::testing {
namespace {

// Round-trips host states through vlm_cuda_engine_restore and vlm_cuda_engine_state and compares
// their floating-point parts byte by byte. HostState owns the buffers and lends them to the engine
// through a record; the StateTest fixture creates a fresh engine for each test and wraps the two
// calls as restore and exported. The refusal and failure tests commit a non-symmetric state first,
// provoke an error with a symmetric one, then export again to see what the engine still holds.
// Emulated call failures are armed just before the call under test and cleared right after it,
// since the checks that follow use the same runtime calls.
constexpr int64_t kP = 4;

// A host state with its own buffers.
template <class T>
struct HostState {
  // The sized vectors start at zero, so a default HostState is the empty state that a fresh engine
  // is compared with.
  std::vector<T> coefficients = std::vector<T>(kP);
  std::vector<T> information = std::vector<T>(kP * kP);
  int64_t n_samples_seen = 0;
  int64_t batch_count = 0;
  double previous_lambda = 0.0;
  double weight_sum = 0.0;

  // The record borrows the vectors' memory but copies the four scalars. Matrix data the engine
  // writes lands in this object, while counters it writes stay in the record until someone copies
  // them back. The initialiser is positional and follows the field order of vlm_cuda_host_state.
  vlm_cuda_host_state record() {
    return {VLM_CUDA_ABI_VERSION, sizeof(vlm_cuda_host_state), coefficients.data(),
            information.data(),   n_samples_seen,              batch_count,
            previous_lambda,      weight_sum};
  }

  // A state an estimator could have produced; not symmetric unless asked.
  static HostState sample(bool symmetric) {
    HostState state;
    // Gives -1/3, -1/12, 1/6 and 5/12 up to rounding. Thirds have no finite binary form, so a
    // double that passed through float on the way would come back with other bits.
    for (int64_t i = 0; i < kP; ++i) state.coefficients[i] = T(0.25) * T(i) - T(1) / T(3);
    for (int64_t r = 0; r < kP; ++r) {
      for (int64_t c = 0; c <= r; ++c) {
        // The diagonal gets an extra 2: (0, 0) is 3 and (1, 0) is 1/2. One computed value goes to
        // both mirror positions, which makes the matrix symmetric to the bit.
        const T value = T(1) / T(r + c + 1) + (r == c ? T(2) : T(0));
        state.information[r * kP + c] = value;
        state.information[c * kP + r] = value;
      }
    }
    if (!symmetric) {
      // Element (0, 1) differs from (1, 0) in the last bit only.
      T& upper = state.information[0 * kP + 1];
      // The entry is 1/2, so this yields the next representable value above it. A comparison with
      // a tolerance would miss the difference; the bitwise ones here do not.
      upper = std::nextafter(upper, T(10));
    }
    // A positive sample count needs a positive weight sum, or restore refuses the state.
    state.n_samples_seen = 1234;
    state.batch_count = 7;
    state.previous_lambda = 0.125;
    state.weight_sum = 987.5;
    return state;
  }

  // memcmp tells 0.0 from -0.0 and lets a NaN match the same NaN, neither of which == does.
  bool same_bits(const HostState& other) const {
    return std::memcmp(coefficients.data(), other.coefficients.data(), sizeof(T) * kP) == 0 &&
           std::memcmp(information.data(), other.information.data(), sizeof(T) * kP * kP) == 0 &&
           n_samples_seen == other.n_samples_seen && batch_count == other.batch_count &&
           std::memcmp(&previous_lambda, &other.previous_lambda, sizeof(double)) == 0 &&
           std::memcmp(&weight_sum, &other.weight_sum, sizeof(double)) == 0;
  }
};

template <class T>
class StateTest : public EmulatedDeviceTest {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use engine_ without
  // checking it.
  void SetUp() override {
    EmulatedDeviceTest::SetUp();
    engine_ = create_engine(dtype_of<T>(), kP);
    ASSERT_NE(engine_, nullptr);
  }

  // Fills everything with -7 before the call, so a field the engine fails to write shows up as a
  // mismatch instead of passing as a plausible zero.
  HostState<T> exported() {
    HostState<T> out;
    std::fill(out.coefficients.begin(), out.coefficients.end(), T(-7));
    std::fill(out.information.begin(), out.information.end(), T(-7));
    out.n_samples_seen = out.batch_count = -7;
    out.previous_lambda = out.weight_sum = -7.0;
    // Taken after the fill because the record copies the scalars at this moment. They are copied
    // back by hand below.
    vlm_cuda_host_state record = out.record();
    EXPECT_EQ(vlm_cuda_engine_state(engine_.get(), &record), VLM_CUDA_OK) << vlm_cuda_last_error();
    out.n_samples_seen = record.n_samples_seen;
    out.batch_count = record.batch_count;
    out.previous_lambda = record.previous_lambda;
    out.weight_sum = record.weight_sum;
    return out;
  }

  // Returns the status unchecked, so the caller decides whether success or refusal is expected.
  int32_t restore(HostState<T>& state) {
    const vlm_cuda_host_state record = state.record();
    return vlm_cuda_engine_restore(engine_.get(), &record);
  }

  EngineHandle engine_;
};

using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(StateTest, ElementTypes);

TYPED_TEST(StateTest, FreshEngineExportsTheEmptyState) {
  EXPECT_TRUE(this->exported().same_bits(HostState<TypeParam>{}));
}

TYPED_TEST(StateTest, RestoreThenExportGivesBackTheExactState) {
  // The order makes the flag of one engine fall and then rise again, so a value left over from the
  // previous restore is caught.
  for (bool symmetric : {true, false, true}) {
    SCOPED_TRACE(symmetric);
    HostState<TypeParam> state = HostState<TypeParam>::sample(symmetric);
    ASSERT_EQ(this->restore(state), VLM_CUDA_OK) << vlm_cuda_last_error();
    EXPECT_EQ(this->engine_->information_symmetric, symmetric);
    EXPECT_TRUE(this->exported().same_bits(state));
  }

  // The device holds the column-major form.
  HostState<TypeParam> state = HostState<TypeParam>::sample(false);
  ASSERT_EQ(this->restore(state), VLM_CUDA_OK);
  std::vector<TypeParam> device(kP * kP);
  // Reads the engine's memory directly: an export that skipped its transposition would hide a
  // restore that skipped it too.
  ASSERT_EQ(cudaMemcpy(device.data(), this->engine_->information, sizeof(TypeParam) * kP * kP,
                       cudaMemcpyDeviceToHost),
            cudaSuccess);
  // Row 0, column 1 is index 4 on the device and index 1 on the host. The two mirror entries
  // differ in their last bit, so a missing transposition fails both exact comparisons.
  EXPECT_EQ(device[0 + 1 * kP], state.information[0 * kP + 1]);
  EXPECT_EQ(device[1 + 0 * kP], state.information[1 * kP + 0]);
}

// Zero weight is valid as long as no samples are counted, even with three batches on record. Five
// samples with zero weight are refused in the next test.
TYPED_TEST(StateTest, EmptyCountersWithZeroWeightAreAccepted) {
  HostState<TypeParam> state = HostState<TypeParam>::sample(true);
  state.n_samples_seen = 0;
  state.weight_sum = 0.0;
  state.batch_count = 3;
  ASSERT_EQ(this->restore(state), VLM_CUDA_OK) << vlm_cuda_last_error();
  EXPECT_TRUE(this->exported().same_bits(state));
}

TYPED_TEST(StateTest, RefusedRestoreLeavesTheStateUnchanged) {
  using T = TypeParam;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  constexpr char kInvariants[] = "host state violates renewable invariants";
  struct Case {
    const char* name;
    // Gets the record for header, pointer and counter faults, and the state for bad elements. The
    // record points into that state's buffers, so a change to an element is seen through it.
    std::function<void(vlm_cuda_host_state&, HostState<T>&)> spoil;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"version", [](auto& r, auto&) { r.abi_version = 1; },
       "host state has an unsupported ABI header"},
      {"size", [](auto& r, auto&) { r.struct_size = 55; }, "host state has an unsupported ABI header"},
      {"null coefficients", [](auto& r, auto&) { r.coefficients = nullptr; }, kInvariants},
      {"null information", [](auto& r, auto&) { r.information = nullptr; }, kInvariants},
      {"negative samples", [](auto& r, auto&) { r.n_samples_seen = -1; }, kInvariants},
      {"negative batches", [](auto& r, auto&) { r.batch_count = -1; }, kInvariants},
      {"nan lambda", [=](auto& r, auto&) { r.previous_lambda = nan; }, kInvariants},
      {"negative lambda", [](auto& r, auto&) { r.previous_lambda = -1.0; }, kInvariants},
      {"infinite lambda", [=](auto& r, auto&) { r.previous_lambda = inf; }, kInvariants},
      {"infinite weight", [=](auto& r, auto&) { r.weight_sum = inf; }, kInvariants},
      {"nan weight", [=](auto& r, auto&) { r.weight_sum = nan; }, kInvariants},
      {"negative weight", [](auto& r, auto&) { r.weight_sum = -0.5; }, kInvariants},
      {"samples without weight", [](auto& r, auto&) { r.n_samples_seen = 5; r.weight_sum = 0.0; },
       kInvariants},
      {"nan in last information element",
       [](auto&, auto& s) { s.information.back() = std::numeric_limits<T>::quiet_NaN(); },
       "restored information must be finite"},
      {"infinite coefficient before nan information",
       [](auto&, auto& s) {
         // Both arrays are bad here, and the expected message names the coefficients: this pins
         // the order of the two finiteness checks.
         s.information[0] = std::numeric_limits<T>::quiet_NaN();
         s.coefficients.back() = -std::numeric_limits<T>::infinity();
       },
       "restored coefficients must be finite"},
  };

  // A non-symmetric committed state: a refusal that touched the symmetry
  // flag would show up as a transposed export.
  HostState<T> committed = HostState<T>::sample(false);
  ASSERT_EQ(this->restore(committed), VLM_CUDA_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostState<T> candidate = HostState<T>::sample(true);
    // The committed value here is -1/3, so a refusal that had already copied coefficients would be
    // visible in the export.
    candidate.coefficients[0] = T(42);
    vlm_cuda_host_state record = candidate.record();
    // Must follow record(), which would otherwise overwrite a nulled pointer or a changed header.
    c.spoil(record, candidate);
    EXPECT_EQ(vlm_cuda_engine_restore(this->engine_.get(), &record), VLM_CUDA_INVALID_ARGUMENT);
    EXPECT_STREQ(vlm_cuda_last_error(), c.message);
    EXPECT_STREQ(vlm_cuda_engine_error(this->engine_.get()), c.message);
    EXPECT_FALSE(this->engine_->information_symmetric);
    EXPECT_TRUE(this->exported().same_bits(committed));
  }
}

// Mirror entries 0.0 and -0.0 are equal values but not the same bits: the
// matrix counts as not symmetric, so the export gives back each one where
// it was.
TYPED_TEST(StateTest, SignOfZeroBreaksSymmetry) {
  using T = TypeParam;
  HostState<T> state = HostState<T>::sample(true);
  // These are mirror entries, at indices 2 and 8. Negating a floating-point zero sets its sign
  // bit, which == ignores.
  state.information[0 * kP + 2] = T(0);
  state.information[2 * kP + 0] = -T(0);
  ASSERT_EQ(this->restore(state), VLM_CUDA_OK) << vlm_cuda_last_error();
  EXPECT_FALSE(this->engine_->information_symmetric);
  EXPECT_TRUE(this->exported().same_bits(state));
}

// A restore that fails after its checks, in a copy, the transposition or
// the final wait, leaves the committed state exactly as it was: the
// coefficients, the information matrix, the counters and the symmetry flag.
TYPED_TEST(StateTest, FailedCopiesCarryTheirLabelsAndChangeNothing) {
  using T = TypeParam;
  const std::string type = std::is_same_v<T, float> ? "float32" : "float64";
  struct Case {
    bool restore;
    const char* call;
    // How many matching calls succeed before the failing one. With cudaMemcpyAsync, 0 hits the
    // coefficients and 1 the information, so the cases depend on the order of the copies.
    int skip;
    std::string label;
  };
  const std::vector<Case> cases = {
      {false, "cudaMemcpyAsync", 0, "copy coefficients to host"},
      {false, "cudaLaunchKernel", 0, "transpose information for host"},
      {false, "cudaMemcpyAsync", 1, "copy information to host"},
      {false, "cudaStreamSynchronize", 0, "complete state copy"},
      {true, "cudaMemcpyAsync", 0, "restore " + type + " coefficients"},
      {true, "cudaMemcpyAsync", 1, "restore " + type + " information"},
      {true, "cudaLaunchKernel", 0, "transpose restored " + type + " information"},
      {true, "cudaStreamSynchronize", 0, "complete state restore"},
  };
  // The committed state is not symmetric, the rejected one is, and every
  // value and counter differs between the two.
  HostState<T> committed = HostState<T>::sample(false);
  HostState<T> rejected = HostState<T>::sample(true);
  for (T& value : rejected.coefficients) value += T(5);
  // Mirror entries are scaled alike, so the matrix stays symmetric.
  for (T& value : rejected.information) value *= T(3);
  rejected.n_samples_seen += 1;
  rejected.batch_count += 1;
  rejected.previous_lambda *= 2.0;
  rejected.weight_sum *= 2.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Comes before the failure is armed, because a restore makes the same runtime calls and would
    // use it up.
    ASSERT_EQ(this->restore(committed), VLM_CUDA_OK);
    HostState<T> buffers;
    vlm_cuda_host_state record = c.restore ? rejected.record() : buffers.record();
    vlm_emu_fail_call(c.call, cudaErrorUnknown, c.skip, 1);
    const int32_t status = c.restore ? vlm_cuda_engine_restore(this->engine_.get(), &record)
                                     : vlm_cuda_engine_state(this->engine_.get(), &record);
    // Clears what is left before the synchronisation and the export below, which must succeed.
    vlm_emu_clear_failures();
    EXPECT_EQ(status, VLM_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(vlm_cuda_last_error(), c.label + ": " + cudaGetErrorString(cudaErrorUnknown));
    ASSERT_EQ(vlm_cuda_engine_synchronize(this->engine_.get()), VLM_CUDA_OK);
    EXPECT_FALSE(this->engine_->information_symmetric);
    EXPECT_TRUE(this->exported().same_bits(committed));
  }
  // The same restore without a failure takes the whole rejected state.
  ASSERT_EQ(this->restore(rejected), VLM_CUDA_OK) << vlm_cuda_last_error();
  EXPECT_TRUE(this->engine_->information_symmetric);
  EXPECT_TRUE(this->exported().same_bits(rejected));
}

}  // namespace
}  // namespace vlm_cuda::testing
