// The smoothed quantile loss: its device functions, updates against a
// reference minimiser computed here in double, the creation options that
// choose it (and the 32-byte record that keeps the Huber loss), and the L1
// penalty it refuses.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "engine_test_support.h"
#include "huber_kernels.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::testing {
namespace {

// Checks the engine's smoothed quantile loss against formulas and a Newton minimiser written here
// in double. Generated batches go through a new engine from host or device memory, and each
// estimate is compared with the minimiser of an objective that combines the batch's loss with a
// quadratic term around the previous estimate. Anchor and information matrix are carried from
// batch to batch, so the comparisons must run in stream order. Other tests call the residual
// kernel directly, compare Huber engines made from different option records, and check that
// refused options and the refused L1 penalty leave nothing changed.
constexpr int64_t kRows = 240;
constexpr int64_t kFeatures = 3;
constexpr int64_t kParameters = kFeatures + 1;
constexpr double kQuantile = 0.8;
constexpr double kBandwidth = 0.3;

template <class Record>
Record header() {
  // Value initialisation zeroes the fields a caller does not set, so an untouched sample_weight is
  // null, which means an unweighted batch.
  Record record{};
  record.abi_version = VLM_CUDA_ABI_VERSION;
  record.struct_size = sizeof(Record);
  return record;
}

// A valid quantile record for either element type; refusal tests start from it and spoil one
// field.
vlm_cuda_engine_options quantile_options(int32_t dtype, double q = kQuantile) {
  auto options = engine_options(dtype, kParameters);
  options.loss = VLM_CUDA_LOSS_QUANTILE;
  options.quantile = q;
  return options;
}

vlm_cuda_update_config config(double tolerance) {
  auto c = header<vlm_cuda_update_config>();
  c.n_features_in = kFeatures;
  c.max_iter = 100;
  // With the quantile loss this field carries the smoothing bandwidth. With a scale of 1 the
  // engine is expected to report exactly this value in its diagnostics.
  c.tau = kBandwidth;
  c.bandwidth_scale = 1.0;
  c.tolerance = tolerance;
  // The reference objective has no ridge term, so a nonzero ridge here would move the engine's
  // minimiser away from it.
  c.ridge = 0.0;
  c.penalty = VLM_CUDA_PENALTY_NONE;
  c.lambda_scale = 0.0;
  return c;
}

// Skewed, heteroscedastic rows: the quantile fit differs from the median's.
struct Data {
  std::vector<double> x, y, w;
};

Data make_data(int batches) {
  Data d;
  // A fixed seed and a hand-written generator give the same rows on every platform. Rows are drawn
  // in order, so a shorter data set is a prefix of a longer one.
  uint64_t state = 2026;
  auto uniform = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The shift keeps the top 53 of 64 bits, as many as a double holds exactly, and dividing by
    // 2^53 gives values from 0 up to but not including 1.
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (int64_t i = 0; i < kRows * batches; ++i) {
    double fit = 0.5;
    double spread = 0.4;
    for (int64_t j = 0; j < kFeatures; ++j) {
      const double v = 2.0 * (uniform() - 0.5);
      d.x.push_back(v);
      fit += (j + 1.0) * v;
      // Only the first feature widens the noise, from 0.4 up to 0.7, so the quantiles are not just
      // shifted copies of one line.
      if (j == 0) spread += 0.3 * std::fabs(v);
    }
    // The small constant keeps the logarithm finite when the draw is exactly 0. The negative
    // logarithm is practically never below zero, so the responses lie above the line and the noise
    // is skewed upwards.
    d.y.push_back(fit - spread * std::log(uniform() + 1e-12));  // exponential noise
    // Weights run from 0.25 to 1.25, so no row is dropped.
    d.w.push_back(0.25 + uniform());
  }
  return d;
}

// ---------------------------------------------------- reference in double

double upper_tail(double z) { return 0.5 * std::erfc(z / std::sqrt(2.0)); }
double density(double z) { return std::exp(-0.5 * z * z) / std::sqrt(2.0 * M_PI); }
// The check loss smoothed by a Gaussian of width h. Far to the right it approaches q r and far to
// the left (q - 1) r; at r = 0 with h = 0.3 it is 0.3 * 0.3989, about 0.12. The tail goes through
// erfc, which stays accurate where one minus the distribution function would cancel.
double loss(double r, double q, double h) { return r * (q - upper_tail(r / h)) + h * density(r / h); }
// The derivative of the loss in r. It rises from q - 1 to q and equals q - 0.5 at zero, so 0.3 for
// q = 0.8.
double score(double r, double q, double h) { return q - upper_tail(r / h); }
double curvature(double r, double h) { return density(r / h) / h; }

using Vector = std::array<double, kParameters>;
using Matrix = std::array<double, kParameters * kParameters>;

// The rows of one batch in double (their values as the engine holds them).
struct Rows {
  std::vector<double> x, y, w;  // x with the intercept column appended
  // Expects x to hold kParameters values per row, the intercept's 1 included, so the last
  // coefficient needs no special case.
  double residual(const Vector& beta, size_t i) const {
    double fitted = 0.0;
    for (int64_t j = 0; j < kParameters; ++j) fitted += x[i * kParameters + j] * beta[j];
    return y[i] - fitted;
  }
};

// sum w l(r) + (1/2) delta' J delta, with delta = beta - anchor.
double objective(const Rows& rows, const Vector& beta, const Vector& anchor, const Matrix& J) {
  // A plain weighted sum, not an average; the test divides it by the accumulated weight before
  // comparing it with the engine's figure.
  double value = 0.0;
  for (size_t i = 0; i < rows.y.size(); ++i) {
    value += rows.w[i] * loss(rows.residual(beta, i), kQuantile, kBandwidth);
  }
  for (int64_t a = 0; a < kParameters; ++a) {
    for (int64_t b = 0; b < kParameters; ++b) {
      value += 0.5 * (beta[a] - anchor[a]) * J[a * kParameters + b] * (beta[b] - anchor[b]);
    }
  }
  return value;
}

// J + X' diag(w psi'(r)) X at beta.
Matrix renewed_information(const Rows& rows, const Vector& beta, const Matrix& J) {
  // Starting from J keeps the curvature of earlier batches. The same matrix is the Hessian of the
  // objective at beta, because the quadratic term contributes exactly J, so the Newton step uses
  // it too.
  Matrix out = J;
  for (size_t i = 0; i < rows.y.size(); ++i) {
    const double k = rows.w[i] * curvature(rows.residual(beta, i), kBandwidth);
    for (int64_t a = 0; a < kParameters; ++a) {
      for (int64_t b = 0; b < kParameters; ++b) {
        out[a * kParameters + b] += k * rows.x[i * kParameters + a] * rows.x[i * kParameters + b];
      }
    }
  }
  return out;
}

// Solves m d = g by Gaussian elimination with partial pivoting.
Vector solve(Matrix m, Vector g) {
  for (int64_t c = 0; c < kParameters; ++c) {
    // Takes the largest remaining entry of the column as pivot, which limits error growth and
    // avoids a zero pivot that a row exchange can cure. Both arguments are taken by value, so the
    // caller's matrix and vector survive the elimination.
    int64_t pivot = c;
    for (int64_t r = c + 1; r < kParameters; ++r) {
      if (std::fabs(m[r * kParameters + c]) > std::fabs(m[pivot * kParameters + c])) pivot = r;
    }
    for (int64_t k = 0; k < kParameters; ++k) {
      std::swap(m[c * kParameters + k], m[pivot * kParameters + k]);
    }
    std::swap(g[c], g[pivot]);
    for (int64_t r = c + 1; r < kParameters; ++r) {
      // Needs a non-singular matrix. For the first batch J is zero, so that rests entirely on the
      // curvature of the batch's own rows.
      const double f = m[r * kParameters + c] / m[c * kParameters + c];
      for (int64_t k = c; k < kParameters; ++k) m[r * kParameters + k] -= f * m[c * kParameters + k];
      g[r] -= f * g[c];
    }
  }
  Vector d{};
  // Back substitution runs from the last unknown upwards, because row c needs every d[k] with k >
  // c.
  for (int64_t c = kParameters - 1; c >= 0; --c) {
    double s = g[c];
    for (int64_t k = c + 1; k < kParameters; ++k) s -= m[c * kParameters + k] * d[k];
    d[c] = s / m[c * kParameters + c];
  }
  return d;
}

// The minimiser of the renewable objective of one batch from the committed
// (anchor, J), by Newton with step halving, and the information it renews.
struct Reference {
  Vector beta;
  Matrix information;
};

Reference reference_update(const Rows& rows, const Vector& anchor, const Matrix& J) {
  // Starting at the anchor makes the quadratic term and its gradient zero in the first iteration.
  Vector beta = anchor;
  for (int it = 0; it < 200; ++it) {
    Vector g{};
    for (int64_t a = 0; a < kParameters; ++a) {
      for (int64_t b = 0; b < kParameters; ++b) g[a] += J[a * kParameters + b] * (beta[b] - anchor[b]);
    }
    for (size_t i = 0; i < rows.y.size(); ++i) {
      const double s = rows.w[i] * score(rows.residual(beta, i), kQuantile, kBandwidth);
      // Subtracted because a residual falls as its fitted value grows: the loss part of the
      // gradient is -X' (w score).
      for (int64_t a = 0; a < kParameters; ++a) g[a] -= s * rows.x[i * kParameters + a];
    }
    const Vector d = solve(renewed_information(rows, beta, J), g);
    const double current = objective(rows, beta, anchor, J);
    double step = 1.0;
    Vector next{};
    // Tries the full step first and halves it until the objective no longer rises. Accepting
    // equality matters near the minimum, where the step may be too small to change the objective
    // in double precision.
    for (int halving = 0; halving < 60; ++halving, step *= 0.5) {
      for (int64_t a = 0; a < kParameters; ++a) next[a] = beta[a] - step * d[a];
      if (objective(rows, next, anchor, J) <= current) break;
    }
    double change = 0.0;
    // The largest move of any coefficient, taken before beta is overwritten. The iteration ends
    // once it falls below 1e-15, or after 200 rounds.
    for (int64_t a = 0; a < kParameters; ++a) change = std::max(change, std::fabs(next[a] - beta[a]));
    beta = next;
    if (change < 1e-15) break;
  }
  // The information is evaluated again at the final beta, since the matrix used for the last step
  // belonged to the point before it.
  return {beta, renewed_information(rows, beta, J)};
}

// Reads values already rounded to T and widens them, so for float the reference sees the numbers
// the engine got and not the original doubles. Batch 1 covers rows 240 to 479, and each row gets
// its intercept appended.
template <class T>
Rows rows_of(const std::vector<T>& x, const std::vector<T>& y, const std::vector<T>& w,
             int batch) {
  Rows rows;
  for (int64_t i = batch * kRows; i < (batch + 1) * kRows; ++i) {
    for (int64_t j = 0; j < kFeatures; ++j) rows.x.push_back(x[i * kFeatures + j]);
    rows.x.push_back(1.0);
    rows.y.push_back(y[i]);
    rows.w.push_back(w[i]);
  }
  return rows;
}

template <class T>
struct DeviceVector {
  T* data = nullptr;
  explicit DeviceVector(const T* host, size_t count) {
    // Non-fatal expectations, since a gtest ASSERT cannot be used in a constructor.
    EXPECT_EQ(cudaMalloc(&data, count * sizeof(T)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(data, host, count * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  ~DeviceVector() { cudaFree(data); }
  // The destructor frees the pointer, so a copy would free the same memory a second time.
  DeviceVector(const DeviceVector&) = delete;
  DeviceVector& operator=(const DeviceVector&) = delete;
};

// What one engine reports over a stream of batches.
template <class T>
struct StreamRun {
  // One entry per batch, while the matrices below are overwritten by each update and end up with
  // the values of the last one.
  std::vector<std::vector<T>> coefficients;
  std::vector<T> information = std::vector<T>(kParameters * kParameters);
  std::vector<T> meat = std::vector<T>(kParameters * kParameters);
  std::vector<T> previous_score = std::vector<T>(kParameters);
  std::vector<vlm_cuda_diagnostics> diagnostics;
  vlm_cuda_update_extras extras{};  // of the last update
};

// Feeds the batches to a new quantile engine, from host or device memory,
// asking the last update for the score sums, K and the residual summary.
template <class T>
StreamRun<T> run_stream(const std::vector<T>& x, const std::vector<T>& y, const std::vector<T>& w,
                        int batches, bool device, bool weighted, double tolerance) {
  StreamRun<T> run;
  EngineHandle engine = create_engine(quantile_options(dtype_of<T>()));
  const auto c = config(tolerance);
  for (int b = 0; b < batches; ++b) {
    std::vector<T> coefficients(kParameters);
    auto state = header<vlm_cuda_host_state>();
    state.coefficients = coefficients.data();
    state.information = run.information.data();
    auto diagnostics = header<vlm_cuda_diagnostics>();
    // Renewed for each batch, so what remains after the loop belongs to the last update alone.
    run.extras = header<vlm_cuda_update_extras>();
    // Only the last update sets the flags. The two output buffers are attached every time, but
    // nothing is requested of them before then.
    if (b == batches - 1) {
      run.extras.flags = VLM_CUDA_EXTRAS_SCORE_SUMS | VLM_CUDA_EXTRAS_SCORE_MEAT |
                         VLM_CUDA_EXTRAS_RESIDUAL_SUMMARY;
    }
    run.extras.meat = run.meat.data();
    run.extras.previous_score = run.previous_score.data();
    const T* xb = x.data() + b * kRows * kFeatures;
    const T* yb = y.data() + b * kRows;
    const T* wb = weighted ? w.data() + b * kRows : nullptr;
    // The total weight of the batch: 240 when unweighted, otherwise the sum of the weights,
    // accumulated in double even for float data.
    double batch_weight = kRows;
    if (weighted) {
      batch_weight = 0.0;
      for (int64_t i = 0; i < kRows; ++i) batch_weight += wb[i];
    }
    int32_t status;
    if (device) {
      const DeviceVector<T> dx(xb, kRows * kFeatures), dy(yb, kRows);
      // Without weights wb is null and cannot be copied from, so yb stands in to fill the array.
      // That copy is not used, because the batch then gets a null weight pointer.
      const DeviceVector<T> dw(weighted ? wb : yb, kRows);
      auto batch = header<vlm_cuda_device_batch>();
      batch.x_design = dx.data;
      batch.y = dy.data;
      batch.sample_weight = weighted ? dw.data : nullptr;
      batch.n_rows = kRows;
      batch.n_cols = kFeatures;
      batch.batch_weight = batch_weight;
      // The device arrays live until the end of this block, so they outlast the call that reads
      // them.
      status = vlm_cuda_engine_update_device_ex(engine.get(), &batch, &c, &diagnostics, &state,
                                                &run.extras);
    } else {
      auto batch = header<vlm_cuda_host_batch>();
      batch.x_design = xb;
      batch.y = yb;
      batch.sample_weight = wb;
      batch.n_rows = kRows;
      batch.n_cols = kFeatures;
      batch.batch_weight = batch_weight;
      status = vlm_cuda_engine_update_ex(engine.get(), &batch, &c, &diagnostics, &state, &run.extras);
    }
    EXPECT_EQ(status, VLM_CUDA_OK) << vlm_cuda_last_error();
    run.coefficients.push_back(coefficients);
    run.diagnostics.push_back(diagnostics);
  }
  return run;
}

// ------------------------------------------------------------ updates

template <class T>
class QuantileUpdateTest : public EmulatedDeviceTest {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(QuantileUpdateTest, ElementTypes);

// Three batches, weighted and not: every update lands on the minimiser of
// the renewable objective from the state before it, computed here in double
// from the same rows, and the information renews with the curvature at that
// minimiser. The last update's score sums, K and residual summary are those
// of the reference at the estimates around it. Device batches give the host
// batches' numbers bit for bit.
TYPED_TEST(QuantileUpdateTest, ConvergesToTheReferenceMinimiser) {
  using T = TypeParam;
  constexpr int kBatches = 3;
  const bool single = std::is_same_v<T, float>;
  // The engine's stopping tolerance and the allowed distance from the reference both depend on the
  // element type: float is held to 2e-3 and double to 1e-8, scaled below by the size of the value
  // compared.
  const double tolerance = single ? 1e-6 : 1e-10;
  const double close = single ? 2e-3 : 1e-8;
  const Data d = make_data(kBatches);
  const std::vector<T> x(d.x.begin(), d.x.end()), y(d.y.begin(), d.y.end()),
      w(d.w.begin(), d.w.end());

  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "unweighted");
    const StreamRun<T> host = run_stream(x, y, w, kBatches, false, weighted, tolerance);
    const StreamRun<T> device = run_stream(x, y, w, kBatches, true, weighted, tolerance);
    // Exact equality, not closeness: the place the input comes from may not change a single
    // coefficient, matrix entry or sum.
    EXPECT_EQ(device.coefficients, host.coefficients);
    EXPECT_EQ(device.information, host.information);
    EXPECT_EQ(device.meat, host.meat);
    EXPECT_EQ(device.previous_score, host.previous_score);
    EXPECT_EQ(device.extras.score_psi_deriv, host.extras.score_psi_deriv);
    EXPECT_EQ(device.extras.previous_abs_error, host.extras.previous_abs_error);

    // A new engine starts from zero coefficients and zero information, so the first batch is
    // fitted without any pull towards an anchor.
    Vector anchor{};
    Matrix J{};
    Rows rows;
    for (int b = 0; b < kBatches; ++b) {
      SCOPED_TRACE("batch " + std::to_string(b));
      // Unit weights reproduce the unweighted case, so one reference serves both runs.
      rows = rows_of(x, y, weighted ? w : std::vector<T>(w.size(), T(1)), b);
      // The anchor is overwritten further down, but the objective and the residual summary need
      // the estimate as it was before this update.
      const Vector before = anchor;
      const Reference ref = reference_update(rows, anchor, J);
      const auto& diagnostics = host.diagnostics[b];
      EXPECT_TRUE(diagnostics.converged);
      EXPECT_EQ(diagnostics.bandwidth, kBandwidth);
      // The engine reports its objective divided by the weight of all batches so far, not of the
      // current one: after the third unweighted batch the divisor is 720.
      double weight_sum = 0.0;
      for (int c = 0; c <= b; ++c) {
        for (int64_t i = 0; i < kRows; ++i) weight_sum += weighted ? static_cast<double>(w[c * kRows + i]) : 1.0;
      }
      EXPECT_NEAR(diagnostics.objective, objective(rows, ref.beta, before, J) / weight_sum,
                  close * 10);
      for (int64_t j = 0; j < kParameters; ++j) {
        EXPECT_NEAR(host.coefficients[b][j], ref.beta[j], close * (1.0 + std::fabs(ref.beta[j])))
            << j;
      }
      // The next update starts from the engine's own state, as the stream
      // does: the reference follows it, not itself.
      for (int64_t j = 0; j < kParameters; ++j) anchor[j] = host.coefficients[b][j];
      // Evaluated at the engine's estimate, which is now the anchor, while J is still the matrix
      // from before this batch.
      const Matrix renewed = renewed_information(rows, anchor, J);
      // The stream run keeps the information and the extras of the last update only, so they have
      // nothing to be compared with in earlier batches.
      if (b == kBatches - 1) {
        for (size_t k = 0; k < renewed.size(); ++k) {
          EXPECT_NEAR(host.information[k], renewed[k], close * 10 * (1.0 + std::fabs(renewed[k])))
              << k;
        }
        // Score sums and K at the new estimate; the residual summary at the
        // one before.
        double psi_sq = 0.0, psi_deriv = 0.0, check = 0.0;
        Matrix meat{};
        Vector previous{};
        for (size_t i = 0; i < rows.y.size(); ++i) {
          const double r = rows.residual(anchor, i);
          const double s = score(r, kQuantile, kBandwidth);
          // The weight enters once here but squared in the matrix below, where each row
          // contributes the outer product of its weighted score vector w s x.
          psi_sq += rows.w[i] * s * s;
          psi_deriv += rows.w[i] * curvature(r, kBandwidth);
          for (int64_t a = 0; a < kParameters; ++a) {
            for (int64_t c = 0; c < kParameters; ++c) {
              meat[a * kParameters + c] += rows.w[i] * rows.w[i] * s * s *
                                           rows.x[i * kParameters + a] * rows.x[i * kParameters + c];
            }
          }
          const double r0 = rows.residual(before, i);
          // The unsmoothed check loss: with q = 0.8 a residual of 1 costs 0.8 and one of -1 costs
          // 0.2.
          check += rows.w[i] * r0 * (kQuantile - (r0 < 0 ? 1.0 : 0.0));
          for (int64_t a = 0; a < kParameters; ++a) {
            previous[a] += rows.w[i] * score(r0, kQuantile, kBandwidth) * rows.x[i * kParameters + a];
          }
        }
        const auto& e = host.extras;
        EXPECT_EQ(e.score_rows, kRows);
        EXPECT_NEAR(e.score_psi_sq, psi_sq, close * psi_sq);
        EXPECT_NEAR(e.score_psi_deriv, psi_deriv, close * psi_deriv);
        EXPECT_NEAR(e.previous_abs_error, check, close * check);
        for (int64_t a = 0; a < kParameters; ++a) {
          // The score sums add terms of both signs and may come out near zero, so the tolerance
          // grows with the number of rows and not with the expected value.
          EXPECT_NEAR(host.previous_score[a], previous[a], close * 10 * kRows) << a;
          for (int64_t c = 0; c < kParameters; ++c) {
            const double expected = meat[a * kParameters + c];
            EXPECT_NEAR(host.meat[a * kParameters + c], expected, close * 10 * (1.0 + std::fabs(expected)));
          }
        }
      }
      // Moves on last, because the reference fit, the objective and the renewed matrix of this
      // batch all need the old J.
      J = renewed;
    }
  }
}

// The device functions against their closed forms in double, a NaN residual
// passing through, and residuals far in the tails, where the score reaches q
// or q - 1 and the curvature vanishes without overflow.
TYPED_TEST(QuantileUpdateTest, KernelGivesTheClosedForms) {
  using T = TypeParam;
  // The positions matter to the checks at the end: index 6 is the far left tail, 7 the far right
  // one, and the NaN must stay last because the loop leaves the last element out.
  const std::vector<T> residuals = {T(0),    T(0.1),  T(-0.1), T(0.45),
                                    T(-2.0), T(3.5),  T(-40),  T(1e30),
                                    std::numeric_limits<T>::quiet_NaN()};
  const size_t n = residuals.size();
  T *in = nullptr, *out = nullptr, *psi = nullptr, *kappa = nullptr;
  ASSERT_EQ(cudaMalloc(&in, n * sizeof(T)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&out, n * sizeof(T)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&psi, n * sizeof(T)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&kappa, n * sizeof(T)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(in, residuals.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  // The bandwidth is rounded to T here, so the expected values below use the rounded value as
  // well; 0.3 is not exact in either type, and the float differs from the double.
  const LossParameters<T> parameters{VLM_CUDA_LOSS_QUANTILE, T(kBandwidth), kQuantile};
  ASSERT_EQ(launch_residual_score_curvature(in, out, psi, kappa, int64_t(n), parameters,
                                            T(0.01), nullptr),
            cudaSuccess);
  std::vector<T> scores(n), curvatures(n), copied(n);
  ASSERT_EQ(cudaMemcpy(scores.data(), psi, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(curvatures.data(), kappa, n * sizeof(T), cudaMemcpyDeviceToHost),
            cudaSuccess);
  ASSERT_EQ(cudaMemcpy(copied.data(), out, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  const double eps = std::is_same_v<T, float> ? 1e-6 : 1e-15;
  for (size_t i = 0; i + 1 < n; ++i) {
    SCOPED_TRACE(i);
    const double r = static_cast<double>(residuals[i]);
    // The kernel also writes the residuals to its second array, unchanged when no weights or other
    // inputs alter them.
    EXPECT_EQ(copied[i], residuals[i]);
    EXPECT_NEAR(scores[i], score(r, kQuantile, static_cast<double>(T(kBandwidth))), 8 * eps);
    const double expected = curvature(r, static_cast<double>(T(kBandwidth)));
    EXPECT_NEAR(curvatures[i], expected, 8 * eps * (1.0 + expected));
    EXPECT_GE(curvatures[i], T(0));
  }
  // At -40 the scaled residual is about -133, where the upper tail is exactly 1 in either
  // precision. The subtraction is done in T so that it rounds as the score does.
  EXPECT_EQ(scores[6], static_cast<T>(kQuantile) - T(1));
  EXPECT_EQ(scores[7], T(kQuantile));
  // The square of 1e30 / 0.3 is beyond the range of float, so this also checks that an overflow
  // inside the exponent ends in zero and not in NaN.
  EXPECT_EQ(curvatures[7], T(0));
  // A NaN equals nothing, itself included, so it needs its own test outside the loop.
  EXPECT_TRUE(std::isnan(scores[n - 1]));
  EXPECT_TRUE(std::isnan(curvatures[n - 1]));
  cudaFree(in);
  cudaFree(out);
  cudaFree(psi);
  cudaFree(kappa);
}

// ------------------------------------------------------------ options

class QuantileOptionsTest : public EmulatedDeviceTest {};

struct StreamBits {
  std::vector<double> coefficients, information;
};

// Two Huber updates of the same batches through an engine made from these
// options.
StreamBits huber_stream(const vlm_cuda_engine_options& options) {
  // The data are generated anew from the same seed, so results of different calls can be compared
  // exactly.
  const Data d = make_data(2);
  EngineHandle engine = create_engine(options);
  StreamBits bits;
  bits.information.assign(kParameters * kParameters, 0.0);
  auto c = config(1e-9);
  // Replaces the quantile bandwidth that config() puts here. One configuration serves all the
  // option records, so a difference in the results can come only from the engine options.
  c.tau = 1.345;
  c.ridge = 1e-8;
  for (int b = 0; b < 2; ++b) {
    std::vector<double> coefficients(kParameters);
    auto state = header<vlm_cuda_host_state>();
    state.coefficients = coefficients.data();
    state.information = bits.information.data();
    auto diagnostics = header<vlm_cuda_diagnostics>();
    auto batch = header<vlm_cuda_host_batch>();
    batch.x_design = d.x.data() + b * kRows * kFeatures;
    batch.y = d.y.data() + b * kRows;
    batch.sample_weight = d.w.data() + b * kRows;
    batch.n_rows = kRows;
    batch.n_cols = kFeatures;
    batch.batch_weight = 100.0;
    EXPECT_EQ(vlm_cuda_engine_update(engine.get(), &batch, &c, &diagnostics, &state), VLM_CUDA_OK)
        << vlm_cuda_last_error();
    // Keeps the estimates of both updates, so a difference in the first batch shows even if the
    // second one evened it out.
    bits.coefficients.insert(bits.coefficients.end(), coefficients.begin(), coefficients.end());
  }
  return bits;
}

// A record of the size before the loss was appended is a Huber engine
// whatever follows it in memory; the Huber loss ignores the quantile. Both
// fit exactly as an engine that asks for the Huber loss.
TEST_F(QuantileOptionsTest, OldSizeAndHuberOptionsFitTheHuberLoss) {
  const StreamBits huber = huber_stream(engine_options(VLM_CUDA_DTYPE_FLOAT64, kParameters));
  // The record still says quantile loss and 0.8, but the declared size ends before those fields,
  // so the engine must not act on them.
  auto old_size = quantile_options(VLM_CUDA_DTYPE_FLOAT64);
  old_size.struct_size = VLM_CUDA_ENGINE_OPTIONS_HUBER_SIZE;
  const StreamBits old = huber_stream(old_size);
  EXPECT_EQ(old.coefficients, huber.coefficients);
  EXPECT_EQ(old.information, huber.information);
  auto ignored = engine_options(VLM_CUDA_DTYPE_FLOAT64, kParameters);
  // The same NaN is refused under the quantile loss, so success here shows that the field is not
  // validated for the Huber loss.
  ignored.quantile = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(huber_stream(ignored).coefficients, huber.coefficients);
  // The quantile loss fits something else.
  EXPECT_NE(huber_stream(quantile_options(VLM_CUDA_DTYPE_FLOAT64, 0.5)).coefficients,
            huber.coefficients);
}

struct OptionsCase {
  const char* name;
  // A plain function pointer is enough, as the lambdas in the table capture nothing.
  void (*change)(vlm_cuda_engine_options&);
  const char* message;
};

class QuantileOptionsRefusalTest : public EmulatedDeviceTest,
                                   public ::testing::WithParamInterface<OptionsCase> {};

// Each refused record creates nothing and leaves no device object behind.
TEST_P(QuantileOptionsRefusalTest, CreatesNothing) {
  auto options = quantile_options(VLM_CUDA_DTYPE_FLOAT32);
  GetParam().change(options);
  // Counted before the attempt, so that equality afterwards shows that a refused creation released
  // whatever it had made.
  const LiveObjects before = LiveObjects::now();
  vlm_cuda_engine* engine = nullptr;
  EXPECT_EQ(vlm_cuda_engine_create(&options, &engine), VLM_CUDA_INVALID_ARGUMENT);
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(std::string(vlm_cuda_last_error()), GetParam().message);
  EXPECT_EQ(LiveObjects::now(), before);
}

// Each entry changes one field of an otherwise valid quantile record. The sizes 40 and 24 lie on
// either side of the accepted 32-byte record: one cuts into the appended fields, the other is too
// short even for the old layout. The entry names become test names, which allow only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, QuantileOptionsRefusalTest,
    ::testing::Values(
        OptionsCase{"unknown_loss", [](vlm_cuda_engine_options& o) { o.loss = 2; },
                    "engine options name an unknown loss"},
        OptionsCase{"negative_loss", [](vlm_cuda_engine_options& o) { o.loss = -1; },
                    "engine options name an unknown loss"},
        OptionsCase{"reserved", [](vlm_cuda_engine_options& o) { o.reserved1 = 1; },
                    "engine options reserved1 must be zero"},
        OptionsCase{"zero", [](vlm_cuda_engine_options& o) { o.quantile = 0.0; },
                    "quantile must be finite and strictly between 0 and 1"},
        OptionsCase{"one", [](vlm_cuda_engine_options& o) { o.quantile = 1.0; },
                    "quantile must be finite and strictly between 0 and 1"},
        OptionsCase{"nan",
                    [](vlm_cuda_engine_options& o) {
                      o.quantile = std::numeric_limits<double>::quiet_NaN();
                    },
                    "quantile must be finite and strictly between 0 and 1"},
        OptionsCase{"infinite",
                    [](vlm_cuda_engine_options& o) {
                      o.quantile = std::numeric_limits<double>::infinity();
                    },
                    "quantile must be finite and strictly between 0 and 1"},
        OptionsCase{"partial_record", [](vlm_cuda_engine_options& o) { o.struct_size = 40; },
                    "engine options has an unsupported ABI header"},
        OptionsCase{"short_record", [](vlm_cuda_engine_options& o) { o.struct_size = 24; },
                    "engine options has an unsupported ABI header"}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

// The L1 penalty with the quantile loss: refused before any device work,
// the state and the diagnostics record as they were.
TEST_F(QuantileOptionsTest, RefusesTheL1Penalty) {
  const Data d = make_data(1);
  EngineHandle engine = create_engine(quantile_options(VLM_CUDA_DTYPE_FLOAT64));
  auto c = config(1e-9);
  c.penalty = VLM_CUDA_PENALTY_L1;
  c.lambda_scale = 1.0;
  auto batch = header<vlm_cuda_host_batch>();
  batch.x_design = d.x.data();
  batch.y = d.y.data();
  batch.n_rows = kRows;
  batch.n_cols = kFeatures;
  batch.batch_weight = kRows;
  auto diagnostics = header<vlm_cuda_diagnostics>();
  // A count no update would report, so finding it afterwards shows that the record was not
  // written.
  diagnostics.iterations = -7;
  const uint64_t launches = vlm_emu_call_count("cudaLaunchKernel");
  EXPECT_EQ(vlm_cuda_engine_update(engine.get(), &batch, &c, &diagnostics, nullptr),
            VLM_CUDA_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(vlm_cuda_last_error()), "the L1 penalty is available for the Huber loss only");
  // The refusal has to be readable through the engine's own error as well as through the global
  // one.
  EXPECT_EQ(std::string(vlm_cuda_engine_error(engine.get())),
            "the L1 penalty is available for the Huber loss only");
  EXPECT_EQ(vlm_emu_call_count("cudaLaunchKernel"), launches);
  EXPECT_EQ(diagnostics.iterations, -7);
  // Filled with ones so that the zeros expected below must have been written by the state call and
  // cannot be left over from the initial values.
  std::vector<double> coefficients(kParameters, 1.0), information(kParameters * kParameters, 1.0);
  auto state = header<vlm_cuda_host_state>();
  state.coefficients = coefficients.data();
  state.information = information.data();
  ASSERT_EQ(vlm_cuda_engine_state(engine.get(), &state), VLM_CUDA_OK);
  EXPECT_EQ(state.batch_count, 0);
  EXPECT_EQ(coefficients, std::vector<double>(kParameters, 0.0));
  EXPECT_EQ(information, std::vector<double>(kParameters * kParameters, 0.0));
  // Without the penalty the same engine fits the batch.
  c.penalty = VLM_CUDA_PENALTY_NONE;
  // The refusal must leave the engine usable: the same batch succeeds once the penalty is off. The
  // null state pointer shows that asking for the state is optional.
  EXPECT_EQ(vlm_cuda_engine_update(engine.get(), &batch, &c, &diagnostics, nullptr), VLM_CUDA_OK)
      << vlm_cuda_last_error();
}

}  // namespace
}  // namespace vlm_cuda::testing
