// The update extras: standardized ingestion, the score sums at the final
// estimate, device predictions in the units of the data, the inspection of
// a device batch, and callers built against the previous header.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "previous_abi_caller.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::testing {
namespace {

// Sends reproducible data along two routes that must agree exactly: old records against the `_ex`
// entry points, rows standardized on ingestion against rows standardized on the host, device
// memory against host memory. For the score sums and the residual summary, plain loops then
// recompute the numbers from the exported estimates, so a mistake common to both routes would
// still show. make_data supplies the rows, while header, config and batch_of fill the records. The
// last tests alter one valid extras record per case to provoke a refusal, and plant bad values in
// a device batch to check the counts.
constexpr int64_t kRows = 60;
constexpr int64_t kFeatures = 3;
// One coefficient per feature plus the intercept, which comes last: the direct computations below
// use 1 for column kFeatures.
constexpr int64_t kParameters = kFeatures + 1;

// Value initialisation zeroes the rest of the record, so flags start clear and optional pointers
// start null. Tests then set just the fields they need.
template <class Record>
Record header() {
  Record record{};
  record.abi_version = VLM_CUDA_ABI_VERSION;
  record.struct_size = sizeof(Record);
  return record;
}

// Features near 5 with spread 2, heavy-tailed targets far from 0: units that
// matter.
struct Data {
  std::vector<double> x, y, w;
};

// The generator starts from a fixed state and draws row by row, so results repeat between runs and
// make_data(1) equals the first 60 rows of make_data(2).
Data make_data(int batches) {
  Data d;
  uint64_t state = 12345;
  auto uniform = [&] {
    // Unsigned arithmetic wraps modulo 2^64, which the sequence relies on.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves 53 bits, as many as a double's significand holds, and the divisor is 2^53.
    // The result is exact and lies in [0, 1).
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (int64_t i = 0; i < kRows * batches; ++i) {
    double fit = 40.0;
    for (int64_t j = 0; j < kFeatures; ++j) {
      // Uniform in [3, 7).
      const double v = 5.0 + 4.0 * (uniform() - 0.5);
      d.x.push_back(v);
      // The slopes are 1, 2 and 3, so a row with all features at 5 has the noiseless target 40 + 5
      // + 10 + 15 = 70, the value of kYCenter.
      fit += (j + 1.0) * v;
    }
    const double u = uniform();
    // The argument stays within [-1.5, 1.5], short of pi/2 where the tangent diverges, so the
    // noise is finite and reaches about 14 in size.
    d.y.push_back(fit + std::tan(3.0 * (u - 0.5)));  // heavy tails
    // Weights lie in [0.25, 1.25). None is zero or negative unless a test overwrites it.
    d.w.push_back(0.25 + uniform());
  }
  return d;
}

// A device allocation that lives as long as the object. Records take the raw data pointer, so the
// object has to outlive the call that uses it. The length is not kept, which is why read asks for
// a count.
template <class T>
struct DeviceVector {
  T* data = nullptr;
  explicit DeviceVector(const std::vector<T>& host) {
    EXPECT_EQ(cudaMalloc(&data, host.size() * sizeof(T)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(data, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  // Allocates without filling: the contents are undefined until something on the device writes
  // them.
  explicit DeviceVector(size_t count) { EXPECT_EQ(cudaMalloc(&data, count * sizeof(T)), cudaSuccess); }
  ~DeviceVector() { cudaFree(data); }
  std::vector<T> read(size_t count) const {
    std::vector<T> host(count);
    EXPECT_EQ(cudaMemcpy(host.data(), data, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
  }
};

vlm_cuda_update_config config() {
  auto c = header<vlm_cuda_update_config>();
  c.n_features_in = kFeatures;
  c.max_iter = 50;
  c.tau = 1.345;
  c.bandwidth_scale = 1.0;
  c.tolerance = 1e-9;
  c.ridge = 1e-8;
  c.penalty = VLM_CUDA_PENALTY_NONE;
  c.lambda_scale = 1.0;
  return c;
}

// The columns have different centres and scales, so applying one column's values to another
// changes the result.
const double kCenter[kFeatures] = {5.0, 4.9, 5.1};
const double kScale[kFeatures] = {1.2, 1.1, 1.3};
constexpr double kYCenter = 70.0;
// A target of 71.7 becomes (71.7 - 70) / 1.7 = 1 in standardized units.
constexpr double kYUnit = 1.7;

// A batch record of kRows rows of kFeatures columns, batch weight 50.
template <class Record>
Record batch_of(const void* x, const void* y, const void* w) {
  // Host and device records share these field names, so one template fills both. No field set here
  // names the element type: the pointers must refer to the type the engine was created with. The
  // weights may be null.
  auto batch = header<Record>();
  batch.x_design = x;
  batch.y = y;
  batch.sample_weight = w;
  batch.n_rows = kRows;
  batch.n_cols = kFeatures;
  batch.batch_weight = 50.0;
  return batch;
}

// The iterator constructor converts element by element: it rounds for float and copies unchanged
// for double.
template <class T>
std::vector<T> rounded(const std::vector<double>& values) {
  return std::vector<T>(values.begin(), values.end());
}

// ---------------------------------------------------------------- old callers

class PreviousCallerTest : public EmulatedDeviceTest {};

// A caller compiled against the previous header (records without the extras)
// runs a stream of host and device batches and a device prediction; the same
// stream through the current header's `_ex` entry points, asking for the score
// sums, gives the same numbers bit for bit: the extras change nothing an old
// caller sees.
TEST_F(PreviousCallerTest, SeesTheSameEngine) {
  // Even batches go in from host memory and odd ones from device memory, two of each.
  constexpr int kBatches = 4;
  const Data d = make_data(kBatches);
  const PreviousCallerRun old = run_previous_caller(d.x, d.y, kRows, kFeatures, kBatches);
  ASSERT_EQ(old.status, VLM_CUDA_OK) << old.error;
  // Pins the record layouts the old caller was built with. If these sizes moved, the comparison
  // would no longer stand for an old caller.
  EXPECT_EQ(old.record_sizes, (std::vector<uint32_t>{56, 56, 72, 48, 56, 56}));
  EXPECT_EQ(old.batch_count, kBatches);
  EXPECT_EQ(old.n_samples_seen, kRows * kBatches);

  EngineHandle engine = create_engine(VLM_CUDA_DTYPE_FLOAT64, kParameters);
  const auto c = config();
  std::vector<double> coefficients(kParameters), information(kParameters * kParameters);
  for (int b = 0; b < kBatches; ++b) {
    // Batch 1, for example, takes x elements 180 to 359 and y elements 60 to 119.
    const std::vector<double> xb(d.x.begin() + b * kRows * kFeatures,
                                 d.x.begin() + (b + 1) * kRows * kFeatures);
    const std::vector<double> yb(d.y.begin() + b * kRows, d.y.begin() + (b + 1) * kRows);
    auto diagnostics = header<vlm_cuda_diagnostics>();
    auto state = header<vlm_cuda_host_state>();
    state.coefficients = coefficients.data();
    state.information = information.data();
    auto extras = header<vlm_cuda_update_extras>();
    extras.flags = VLM_CUDA_EXTRAS_SCORE_SUMS;
    int32_t status;
    if (b % 2 == 0) {
      auto batch = header<vlm_cuda_host_batch>();
      batch.x_design = xb.data();
      batch.y = yb.data();
      batch.n_rows = kRows;
      batch.n_cols = kFeatures;
      // There are no sample weights and the batch weight is 60, unlike the 50 of batch_of. The old
      // caller's inputs have to be the same for the bits to agree.
      batch.batch_weight = kRows;
      status = vlm_cuda_engine_update_ex(engine.get(), &batch, &c, &diagnostics, &state, &extras);
    } else {
      // Both buffers are freed at the end of this branch, so the test relies on the update having
      // finished with them when it returns.
      const DeviceVector<double> dx(xb), dy(yb);
      auto batch = header<vlm_cuda_device_batch>();
      batch.x_design = dx.data;
      batch.y = dy.data;
      batch.n_rows = kRows;
      batch.n_cols = kFeatures;
      batch.batch_weight = kRows;
      status =
          vlm_cuda_engine_update_device_ex(engine.get(), &batch, &c, &diagnostics, &state, &extras);
    }
    ASSERT_EQ(status, VLM_CUDA_OK) << vlm_cuda_last_error();
    EXPECT_EQ(extras.score_rows, kRows);
    // Exact comparison on purpose: a tolerance would hide a change in the order of the arithmetic.
    EXPECT_EQ(diagnostics.objective, old.objectives[b]);
    // The old run stores the estimates of all batches one after another, four values each, so
    // batch 2 starts at index 8.
    const std::vector<double> expected(old.coefficients.begin() + b * kParameters,
                                       old.coefficients.begin() + (b + 1) * kParameters);
    EXPECT_EQ(coefficients, expected) << "batch " << b;
  }
  // The buffer is overwritten by each update, so this compares the matrix after the last batch.
  EXPECT_EQ(information, old.information);
}

// ------------------------------------------------ standardized ingestion

template <class T>
class StandardizedIngestionTest : public EmulatedDeviceTest {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(StandardizedIngestionTest, ElementTypes);

// A device batch in the units of the data, standardized by the engine on
// ingestion, lands exactly where the same batch standardized on the host in
// double and rounded to T does: state, diagnostics, score sums and K. The
// device prediction in data units equals the host's mapping of the host
// prediction. The weighted score sums agree with a direct computation at the
// new state.
TYPED_TEST(StandardizedIngestionTest, MatchesTheHostStandardizedBatch) {
  using T = TypeParam;
  const Data d = make_data(1);
  // Rounding to T comes first, because the device batch holds values of type T. Standardizing the
  // original doubles on the host would start from other numbers in the float case.
  const std::vector<T> x = rounded<T>(d.x), y = rounded<T>(d.y), w = rounded<T>(d.w);
  std::vector<T> xs(x.size()), ys(y.size());
  for (int64_t i = 0; i < kRows; ++i) {
    for (int64_t j = 0; j < kFeatures; ++j) {
      const size_t k = static_cast<size_t>(i * kFeatures + j);
      // Widened to double, centred, scaled, then rounded to T once. Doing the steps in float would
      // round more often and break the exact equality checked below.
      xs[k] = static_cast<T>((static_cast<double>(x[k]) - kCenter[j]) / kScale[j]);
    }
    ys[i] = static_cast<T>((static_cast<double>(y[i]) - kYCenter) / kYUnit);
  }
  const auto c = config();
  // Holds the output buffers together with the records that point at them. run takes it by
  // reference, so the pointers it stores refer to the buffers the checks read later.
  struct Result {
    std::vector<T> coefficients = std::vector<T>(kParameters);
    std::vector<T> information = std::vector<T>(kParameters * kParameters);
    std::vector<T> meat = std::vector<T>(kParameters * kParameters);
    vlm_cuda_diagnostics diagnostics = header<vlm_cuda_diagnostics>();
    vlm_cuda_update_extras extras = header<vlm_cuda_update_extras>();
  };
  auto run = [&](EngineHandle& engine, Result& r, bool device) {
    auto state = header<vlm_cuda_host_state>();
    state.coefficients = r.coefficients.data();
    state.information = r.information.data();
    // The matrix is accepted only together with the score sums and a host buffer, so both flags
    // and the pointer are set.
    r.extras.flags = VLM_CUDA_EXTRAS_SCORE_SUMS | VLM_CUDA_EXTRAS_SCORE_MEAT;
    r.extras.meat = r.meat.data();
    const DeviceVector<T> dw(w);
    // The host route passes rows that are already standardized and leaves the flag off. The device
    // route passes the raw rows and the four unit fields. The weights are the same in both, as
    // they have no units to remove.
    if (!device) {
      const auto batch = batch_of<vlm_cuda_host_batch>(xs.data(), ys.data(), w.data());
      return vlm_cuda_engine_update_ex(engine.get(), &batch, &c, &r.diagnostics, &state, &r.extras);
    }
    r.extras.flags |= VLM_CUDA_EXTRAS_STANDARDIZE;
    r.extras.x_center = kCenter;
    r.extras.x_scale = kScale;
    r.extras.y_center = kYCenter;
    r.extras.y_unit = kYUnit;
    const DeviceVector<T> dx(x), dy(y);
    const auto batch = batch_of<vlm_cuda_device_batch>(dx.data, dy.data, dw.data);
    const int32_t status = vlm_cuda_engine_update_device_ex(engine.get(), &batch, &c,
                                                            &r.diagnostics, &state, &r.extras);
    // The caller's targets are read, never written.
    EXPECT_EQ(dy.read(y.size()), y);
    return status;
  };
  // Two fresh engines, so both fits start from the empty state and any difference comes from the
  // ingestion.
  EngineHandle host_engine = create_engine(dtype_of<T>(), kParameters);
  EngineHandle device_engine = create_engine(dtype_of<T>(), kParameters);
  Result host, device;
  ASSERT_EQ(run(host_engine, host, false), VLM_CUDA_OK) << vlm_cuda_last_error();
  ASSERT_EQ(run(device_engine, device, true), VLM_CUDA_OK) << vlm_cuda_last_error();
  // The estimates of both engines are in standardized units, so they can be compared without any
  // mapping, and exactly, for float too.
  EXPECT_EQ(device.coefficients, host.coefficients);
  EXPECT_EQ(device.information, host.information);
  EXPECT_EQ(device.meat, host.meat);
  EXPECT_EQ(device.diagnostics.objective, host.diagnostics.objective);
  EXPECT_EQ(device.diagnostics.iterations, host.diagnostics.iterations);
  EXPECT_EQ(device.extras.score_psi_sq, host.extras.score_psi_sq);
  EXPECT_EQ(device.extras.score_psi_deriv, host.extras.score_psi_deriv);

  // The sums at the committed estimate, computed here in double.
  double weight = 0, psi_sq = 0, psi_deriv = 0;
  std::vector<double> meat(kParameters * kParameters, 0.0);
  for (int64_t i = 0; i < kRows; ++i) {
    // The fit is summed in T and the residual widened afterwards, so the double sums below start
    // from residuals with the rounding of the element type.
    T fitted = T(0);
    for (int64_t j = 0; j < kParameters; ++j) {
      const T value = j < kFeatures ? xs[i * kFeatures + j] : T(1);
      fitted += value * host.coefficients[j];
    }
    const double r = static_cast<double>(ys[i] - fitted);
    // The clipped magnitude. The sign is dropped because just the square is used: a residual of -2
    // gives 1.345, squared about 1.809.
    const double psi = std::fmin(std::fabs(r), c.tau);
    weight += w[i];
    psi_sq += w[i] * psi * psi;
    // The clipped residual has slope 1 within tau and 0 beyond it, so this adds up the weights of
    // the unclipped rows. A residual of exactly tau counts as unclipped.
    if (std::fabs(r) <= c.tau) psi_deriv += w[i];
    for (int64_t a = 0; a < kParameters; ++a) {
      for (int64_t b = 0; b < kParameters; ++b) {
        const double xa = a < kFeatures ? xs[i * kFeatures + a] : 1.0;
        const double xb = b < kFeatures ? xs[i * kFeatures + b] : 1.0;
        // A row's score is w * psi * x, and its product with itself carries the weight squared,
        // unlike psi_sq above, which carries it once.
        meat[a * kParameters + b] += w[i] * w[i] * psi * psi * xa * xb;
      }
    }
  }
  const double tolerance = std::is_same_v<T, float> ? 1e-4 : 1e-10;
  EXPECT_EQ(host.extras.score_rows, kRows);
  EXPECT_NEAR(host.extras.score_weight, weight, tolerance * weight);
  EXPECT_NEAR(host.extras.score_psi_sq, psi_sq, tolerance * psi_sq);
  // This sum covers part of the weights and may be small, so the bound is scaled by the total
  // weight instead.
  EXPECT_NEAR(host.extras.score_psi_deriv, psi_deriv, tolerance * weight);
  for (size_t k = 0; k < meat.size(); ++k) {
    // Off-diagonal entries can cancel to nearly zero, where a relative bound would be too tight.
    // The bound comes from meat[0], a sum of squares.
    EXPECT_NEAR(host.meat[k], meat[k], tolerance * 10 * (1.0 + std::fabs(meat[0]))) << k;
  }

  // Predictions from raw device rows, kept on the device in data units.
  std::vector<T> predicted_host(kRows);
  auto request = header<vlm_cuda_prediction_request>();
  // The host prediction takes standardized rows and returns standardized values of type T. They
  // serve as the reference for the device prediction.
  request.x_design = xs.data();
  request.output = predicted_host.data();
  request.n_rows = kRows;
  request.n_cols = kFeatures;
  request.n_features_in = kFeatures;
  request.input_location = VLM_CUDA_INPUT_HOST;
  ASSERT_EQ(vlm_cuda_engine_predict(host_engine.get(), &request), VLM_CUDA_OK);
  const DeviceVector<T> dx(x);
  // Output in data units is double for both element types, so the buffer is not sized by T.
  DeviceVector<double> out(static_cast<size_t>(kRows));
  // The same request is reused with its dimensions kept. Both pointers and the location have to
  // change together, since the location tells the engine how to read x_design.
  request.x_design = dx.data;
  request.output = out.data;
  request.input_location = VLM_CUDA_INPUT_DEVICE;
  auto units = header<vlm_cuda_update_extras>();
  // With both flags, the rows are standardized on the way in, the result is mapped back with
  // y_center and y_unit, and it stays in device memory.
  units.flags = VLM_CUDA_EXTRAS_STANDARDIZE | VLM_CUDA_EXTRAS_DEVICE_OUTPUT;
  units.x_center = kCenter;
  units.x_scale = kScale;
  units.y_center = kYCenter;
  units.y_unit = kYUnit;
  ASSERT_EQ(vlm_cuda_engine_predict_ex(device_engine.get(), &request, &units), VLM_CUDA_OK)
      << vlm_cuda_last_error();
  const std::vector<double> predicted_device = out.read(kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    // A standardized prediction of 1 maps to 70 + 1.7 = 71.7. Equality is exact, so the mapping
    // has to work in double from a prediction already rounded to T.
    EXPECT_EQ(predicted_device[i], kYCenter + kYUnit * static_cast<double>(predicted_host[i]));
  }
}

// ------------------------------------------------------ residual summary

template <class T>
class ResidualSummaryTest : public EmulatedDeviceTest {};
TYPED_TEST_SUITE(ResidualSummaryTest, ElementTypes);

// The second batch's summary against a direct computation from the states
// before and after it: the score X^T diag(w) psi(r) and sum w |r| at the
// first batch's estimate, the median |r| at the new estimate over the rows
// with w > 0 (two rows weigh nothing, leaving an even count). The same
// batches from device memory give the host batches' summary exactly.
TYPED_TEST(ResidualSummaryTest, MatchesTheStatesAroundTheUpdate) {
  using T = TypeParam;
  const Data d = make_data(2);
  std::vector<T> xs(d.x.size()), ys(d.y.size()), w = rounded<T>(d.w);
  for (size_t i = 0; i < ys.size(); ++i) {
    for (int64_t j = 0; j < kFeatures; ++j) {
      const size_t k = i * kFeatures + static_cast<size_t>(j);
      // The inner cast rounds to T before standardizing, as a T batch would hold the value, and
      // the outer one rounds the result.
      xs[k] = static_cast<T>((static_cast<double>(static_cast<T>(d.x[k])) - kCenter[j]) / kScale[j]);
    }
    ys[i] = static_cast<T>((static_cast<double>(static_cast<T>(d.y[i])) - kYCenter) / kYUnit);
  }
  // Rows 3 and 10 of the second batch. That leaves 58 rows with weight, and the median must ignore
  // these two.
  w[kRows + 3] = T(0);
  w[kRows + 10] = T(0);
  const auto c = config();
  struct Run {
    // before receives the estimate after the first batch and after the one after the second. The
    // summary mixes both, so the direct computation needs them apart.
    std::vector<T> before = std::vector<T>(kParameters), after = std::vector<T>(kParameters);
    std::vector<T> score = std::vector<T>(kParameters);
    vlm_cuda_update_extras extras = header<vlm_cuda_update_extras>();
  };
  auto run = [&](bool device) {
    Run r;
    EngineHandle engine = create_engine(dtype_of<T>(), kParameters);
    std::vector<T> information(kParameters * kParameters);
    for (int b = 0; b < 2; ++b) {
      auto state = header<vlm_cuda_host_state>();
      state.coefficients = (b == 0 ? r.before : r.after).data();
      state.information = information.data();
      auto diagnostics = header<vlm_cuda_diagnostics>();
      // A new record per batch keeps results of the first update from being taken for those of the
      // second.
      r.extras = header<vlm_cuda_update_extras>();
      // The first batch just creates the earlier estimate, so no summary is requested for it.
      r.extras.flags = b == 1 ? VLM_CUDA_EXTRAS_RESIDUAL_SUMMARY : 0u;
      r.extras.previous_score = r.score.data();
      const T* xb = xs.data() + b * kRows * kFeatures;
      const T* yb = ys.data() + b * kRows;
      const T* wb = w.data() + b * kRows;
      int32_t status;
      if (device) {
        const DeviceVector<T> dx(std::vector<T>(xb, xb + kRows * kFeatures));
        const DeviceVector<T> dy(std::vector<T>(yb, yb + kRows)), dw(std::vector<T>(wb, wb + kRows));
        const auto batch = batch_of<vlm_cuda_device_batch>(dx.data, dy.data, dw.data);
        status = vlm_cuda_engine_update_device_ex(engine.get(), &batch, &c, &diagnostics, &state,
                                                  &r.extras);
      } else {
        const auto batch = batch_of<vlm_cuda_host_batch>(xb, yb, wb);
        status = vlm_cuda_engine_update_ex(engine.get(), &batch, &c, &diagnostics, &state, &r.extras);
      }
      // Not an ASSERT, because that returns without a value and this lambda returns a Run.
      EXPECT_EQ(status, VLM_CUDA_OK) << vlm_cuda_last_error();
    }
    return r;
  };
  const Run host = run(false), device = run(true);
  EXPECT_EQ(device.score, host.score);
  EXPECT_EQ(device.extras.previous_abs_error, host.extras.previous_abs_error);
  EXPECT_EQ(device.extras.final_abs_median, host.extras.final_abs_median);

  // The row index runs over both batches, so the second batch begins at row 60.
  auto residual = [&](const std::vector<T>& beta, int64_t i) {
    T fitted = T(0);
    for (int64_t j = 0; j < kParameters; ++j) {
      fitted += (j < kFeatures ? xs[i * kFeatures + j] : T(1)) * beta[j];
    }
    return static_cast<double>(ys[i] - fitted);
  };
  std::vector<double> score(kParameters, 0.0), magnitudes;
  double abs_error = 0.0;
  for (int64_t i = kRows; i < 2 * kRows; ++i) {
    // The score and the absolute error belong to the estimate the batch met, the median further
    // down to the estimate it produced.
    const double r = residual(host.before, i);
    // Here the sign is kept, since the score is linear in psi: -2 becomes -1.345 and 0.4 stays
    // 0.4.
    const double psi = std::fmax(-c.tau, std::fmin(c.tau, r));
    for (int64_t j = 0; j < kParameters; ++j) {
      score[j] += w[i] * psi * (j < kFeatures ? xs[i * kFeatures + j] : 1.0);
    }
    // The residual enters unclipped, and rows of weight zero add nothing.
    abs_error += w[i] * std::fabs(r);
    if (w[i] > 0) magnitudes.push_back(std::fabs(residual(host.after, i)));
  }
  std::sort(magnitudes.begin(), magnitudes.end());
  // Guards the median formula, which is valid for an even, non-zero count. With 58 values it
  // averages the sorted elements 28 and 29.
  ASSERT_EQ(magnitudes.size(), static_cast<size_t>(kRows - 2));
  const size_t half = magnitudes.size() / 2;
  const double median = (magnitudes[half - 1] + magnitudes[half]) / 2.0;
  const double tolerance = std::is_same_v<T, float> ? 1e-4 : 1e-11;
  for (int64_t j = 0; j < kParameters; ++j) {
    // Score entries can be close to zero at a good estimate, so the bound is absolute and grows
    // with the row count.
    EXPECT_NEAR(host.score[j], score[j], tolerance * kRows) << j;
  }
  EXPECT_NEAR(host.extras.previous_abs_error, abs_error, tolerance * abs_error);
  EXPECT_NEAR(host.extras.final_abs_median, median, tolerance * median);
  // Rules out agreement on a trivial zero, for which the relative bound above would be zero as
  // well.
  EXPECT_GT(median, 0.0);
}

// ------------------------------------------------------------ refusals

struct ExtrasCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. Bad arrays
  // therefore live at namespace scope.
  void (*change)(vlm_cuda_update_extras&);
  const char* message;
};

class ExtrasRefusalTest : public EmulatedDeviceTest,
                          public ::testing::WithParamInterface<ExtrasCase> {};

// Each malformed extras record is refused before any device work: status 1,
// its message, and the state exactly as it was.
TEST_P(ExtrasRefusalTest, RefusesBeforeAnyWork) {
  const Data d = make_data(1);
  EngineHandle engine = create_engine(VLM_CUDA_DTYPE_FLOAT64, kParameters);
  const auto c = config();
  auto extras = header<vlm_cuda_update_extras>();
  // The record is filled in completely and validly first, so the refusal can be traced to the
  // single change made by the case.
  extras.flags = VLM_CUDA_EXTRAS_STANDARDIZE;
  extras.x_center = kCenter;
  extras.x_scale = kScale;
  extras.y_center = kYCenter;
  extras.y_unit = kYUnit;
  GetParam().change(extras);
  const auto batch = batch_of<vlm_cuda_host_batch>(d.x.data(), d.y.data(), nullptr);
  auto diagnostics = header<vlm_cuda_diagnostics>();
  // Read after the engine exists, so launches made while creating it do not count against the
  // refused update.
  const uint64_t launches = vlm_emu_call_count("cudaLaunchKernel");
  EXPECT_EQ(vlm_cuda_engine_update_ex(engine.get(), &batch, &c, &diagnostics, nullptr, &extras),
            VLM_CUDA_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(vlm_cuda_last_error()), GetParam().message);
  EXPECT_EQ(vlm_emu_call_count("cudaLaunchKernel"), launches);
  // The coefficients start at 1, so the zeros expected below must have been written by the export.
  std::vector<double> coefficients(kParameters, 1.0), information(kParameters * kParameters);
  auto state = header<vlm_cuda_host_state>();
  state.coefficients = coefficients.data();
  state.information = information.data();
  ASSERT_EQ(vlm_cuda_engine_state(engine.get(), &state), VLM_CUDA_OK);
  EXPECT_EQ(state.batch_count, 0);
  EXPECT_EQ(coefficients, std::vector<double>(kParameters, 0.0));
}

// The bad element sits in the middle in both arrays, where a check of just the first or last one
// would miss it.
const double kBadScale[kFeatures] = {1.0, 0.0, 1.0};
const double kNanCenter[kFeatures] = {0.0, NAN, 0.0};

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtrasRefusalTest,
    ::testing::Values(
        ExtrasCase{"old_version", [](vlm_cuda_update_extras& e) { e.abi_version = 1; },
                   "update extras has an unsupported ABI header"},
        ExtrasCase{"short", [](vlm_cuda_update_extras& e) { e.struct_size = 87; },
                   "update extras has an unsupported ABI header"},
        ExtrasCase{"unknown_flag", [](vlm_cuda_update_extras& e) { e.flags |= 64u; },
                   "update extras name unknown flags or reserved0 is not zero"},
        ExtrasCase{"reserved", [](vlm_cuda_update_extras& e) { e.reserved0 = 1; },
                   "update extras name unknown flags or reserved0 is not zero"},
        ExtrasCase{"device_output",
                   [](vlm_cuda_update_extras& e) { e.flags |= VLM_CUDA_EXTRAS_DEVICE_OUTPUT; },
                   "device output is a prediction's, not an update's"},
        ExtrasCase{"meat_without_buffer",
                   [](vlm_cuda_update_extras& e) {
                     // Sets the score sums flag too, so that the missing buffer is the reason left
                     // for the refusal.
                     e.flags |= VLM_CUDA_EXTRAS_SCORE_SUMS | VLM_CUDA_EXTRAS_SCORE_MEAT;
                   },
                   "the score matrix needs the score sums and a host buffer"},
        ExtrasCase{"summary_in_old_record",
                   [](vlm_cuda_update_extras& e) {
                     // The record claims the shorter size while asking for a result that needs the
                     // longer one.
                     e.struct_size = VLM_CUDA_UPDATE_EXTRAS_SCORE_SIZE;
                     e.flags |= VLM_CUDA_EXTRAS_RESIDUAL_SUMMARY;
                   },
                   "the residual summary needs the 112-byte update extras and a host score buffer"},
        ExtrasCase{"summary_without_buffer",
                   [](vlm_cuda_update_extras& e) { e.flags |= VLM_CUDA_EXTRAS_RESIDUAL_SUMMARY; },
                   "the residual summary needs the 112-byte update extras and a host score buffer"},
        ExtrasCase{"no_center", [](vlm_cuda_update_extras& e) { e.x_center = nullptr; },
                   "standardization needs x_center and x_scale"},
        ExtrasCase{"zero_scale", [](vlm_cuda_update_extras& e) { e.x_scale = kBadScale; },
                   "standardization needs finite centres and finite positive scales"},
        ExtrasCase{"nan_center", [](vlm_cuda_update_extras& e) { e.x_center = kNanCenter; },
                   "standardization needs finite centres and finite positive scales"},
        ExtrasCase{"negative_unit", [](vlm_cuda_update_extras& e) { e.y_unit = -1.0; },
                   "standardization needs a finite target centre and a finite positive unit"}),
    [](const ::testing::TestParamInfo<ExtrasCase>& info) { return std::string(info.param.name); });

// ----------------------------------------------------------- inspection

class InspectionTest : public EmulatedDeviceTest {};

// NaNs and infinities are counted per array, the weights' signs and their
// sum taken on the device; the engine's state is not touched.
TEST_F(InspectionTest, CountsOnTheDevice) {
  Data d = make_data(1);
  // One NaN and two infinities of opposite sign: the infinities are expected in one count whatever
  // their sign, and the NaN in its own.
  d.x[7] = NAN;
  d.x[8] = INFINITY;
  d.x[100] = -INFINITY;
  d.y[3] = NAN;
  // Covers the three special kinds of weight. -1 counts as negative, 0 as neither sign, and
  // infinity just as infinite, which leaves 60 - 3 = 57 positive weights.
  d.w[0] = -1.0;
  d.w[1] = 0.0;
  d.w[2] = INFINITY;
  double sum = 0.0;
  // The expected sum takes the finite weights: elements 3 onwards, then the -1. The zero adds
  // nothing and the infinity is left out, otherwise the sum would be infinite.
  for (size_t i = 3; i < d.w.size(); ++i) sum += d.w[i];
  sum += -1.0;
  EngineHandle engine = create_engine(VLM_CUDA_DTYPE_FLOAT64, kParameters);
  const DeviceVector<double> dx(d.x), dy(d.y), dw(d.w);
  // batch_weight stays zero, which inspection accepts.
  auto batch = header<vlm_cuda_device_batch>();
  batch.x_design = dx.data;
  batch.y = dy.data;
  batch.sample_weight = dw.data;
  batch.n_rows = kRows;
  batch.n_cols = kFeatures;
  auto inspection = header<vlm_cuda_batch_inspection>();
  ASSERT_EQ(vlm_cuda_engine_inspect_device_batch(engine.get(), &batch, &inspection), VLM_CUDA_OK)
      << vlm_cuda_last_error();
  EXPECT_EQ(inspection.x_nan, 1);
  EXPECT_EQ(inspection.x_inf, 2);
  EXPECT_EQ(inspection.y_nan, 1);
  EXPECT_EQ(inspection.y_inf, 0);
  EXPECT_EQ(inspection.weight_nan, 0);
  EXPECT_EQ(inspection.weight_inf, 1);
  EXPECT_EQ(inspection.weight_negative, 1);
  EXPECT_EQ(inspection.weight_positive, kRows - 3);
  // A relative bound works because the sum is well above zero: 57 weights of at least 0.25, less
  // 1, give at least 13.25.
  EXPECT_NEAR(inspection.weight_sum, sum, 1e-12 * sum);

  // Without weights the sum is the row count; a host pointer is refused.
  batch.sample_weight = nullptr;
  ASSERT_EQ(vlm_cuda_engine_inspect_device_batch(engine.get(), &batch, &inspection), VLM_CUDA_OK);
  EXPECT_EQ(inspection.weight_sum, static_cast<double>(kRows));
  // This is ordinary host memory behind a device batch record. The call has to notice where the
  // pointer lives and return an error.
  batch.x_design = d.x.data();
  EXPECT_EQ(vlm_cuda_engine_inspect_device_batch(engine.get(), &batch, &inspection),
            VLM_CUDA_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace vlm_cuda::testing
