// Assembly of the Newton system, the proximal gradient and the renewed
// information matrix, checked against dense long double reference math on
// both sides of the Gram route thresholds, and the intercept column appended
// on the device against a design that already carries it.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "engine.h"
#include "engine_test_support.h"
#include "update_stage_support.h"
#include "update_stages.h"

namespace vlm_cuda::testing {
namespace {

using engine::typed;

// Kept as doubles and cast to T at each call. A bandwidth of 0.3 is not exact in binary, so the
// reference must be given the same cast value as the device or the two curvatures would differ for
// no real reason.
constexpr double kTau = 1.0;
constexpr double kBandwidth = 0.3;  // below tau: the curvature has a flat top
// Both 3.75 and the ridge 0.125 are exact in float and double, so the references can use these
// constants directly without adding a rounding of their own.
constexpr double kCumulativeWeight = 3.75;
constexpr double kRidge = 0.125;

// A batch and a renewable state around it. The design's last column is the
// intercept; residuals spread over every branch of the score and curvature.
template <class T>
struct Problem {
  // p counts the intercept column too. x is row-major, n rows of p values, while information is
  // indexed column-major.
  int64_t p = 0, n = 0;
  std::vector<T> x, y, w;  // w empty: unweighted
  std::vector<T> coefficients, trial, information;

  // Members are filled in dependency order: y needs x and trial through fitted(), so the intercept
  // column and the trial point must be final before the targets are formed.
  Problem(int64_t parameters, int64_t rows, bool weighted, uint32_t seed) : p(parameters), n(rows) {
    RandomValues<T> random(seed);
    x = random.uniform(static_cast<size_t>(n * p), -1.0, 1.0);
    // Overwrites the last random value of each row. With p = 7, row 2 gets its 1 at x[2 * 7 + 6] =
    // x[20].
    for (int64_t i = 0; i < n; ++i) x[static_cast<size_t>(i * p + p - 1)] = T(1);
    coefficients = random.uniform(static_cast<size_t>(p), -0.5, 0.5);
    trial = coefficients;
    const std::vector<T> step = random.uniform(static_cast<size_t>(p), -0.1, 0.1);
    // The trial point lies within 0.1 of the previous estimate in each coefficient but differs
    // from it, so the historical term J (beta - beta_hat) contributes to the gradients under test.
    for (int64_t j = 0; j < p; ++j) trial[j] = static_cast<T>(trial[j] + step[j]);
    const std::vector<T> noise = random.uniform(static_cast<size_t>(n), -2.5, 2.5);
    y.resize(static_cast<size_t>(n));
    // Since y is the fit at the trial point plus noise, the residual there is the noise itself up
    // to rounding. Noise in [-2.5, 2.5] with tau = 1 reaches the quadratic middle and both linear
    // tails.
    for (int64_t i = 0; i < n; ++i) y[i] = static_cast<T>(fitted(i) + noise[i]);
    if (weighted) w = random.uniform(static_cast<size_t>(n), 0.25, 2.0);
    // Symmetric, so the column-major device copy is the same array.
    information.assign(static_cast<size_t>(p * p), T(0));
    const std::vector<T> entries = random.uniform(static_cast<size_t>(p * p), -0.2, 0.2);
    for (int64_t r = 0; r < p; ++r) {
      for (int64_t c = 0; c <= r; ++c) {
        // The diagonal lands in [1, 1.2] and the rest in [-0.2, 0.2]. Reading entries only at c <=
        // r gives each symmetric pair one value.
        const T value =
            r == c ? static_cast<T>(1 + std::fabs(entries[r * p + c])) : entries[r * p + c];
        // Both triangles get the same value, so symmetry is exact and not just close. On the
        // diagonal the two writes hit the same slot.
        information[r + c * p] = value;
        information[c + r * p] = value;
      }
    }
  }

  // Row i of X times the trial coefficients, summed in Real so that the reference's own rounding
  // stays far below the tolerance for T.
  Real fitted(int64_t i) const {
    Real sum = 0;
    for (int64_t j = 0; j < p; ++j) sum += static_cast<Real>(x[i * p + j]) * trial[j];
    return sum;
  }
  // Unweighted rows count as weight 1, which lets the reference loops use one formula for both
  // kinds of batch.
  Real weight(int64_t i) const { return w.empty() ? Real(1) : static_cast<Real>(w[i]); }
  // An explicit null marks the unweighted batch, because data() of an empty vector is not
  // guaranteed to be null.
  const T* host_weights() const { return w.empty() ? nullptr : w.data(); }
};

// Loads the problem's state into the engine and ingests its batch.
template <class T>
engine::BatchDescriptor load(vlm_cuda_engine& engine, const Problem<T>& problem) {
  // The descriptor returned here is built from pointers into the problem's vectors, so the problem
  // should outlive its use.
  upload(engine.coefficients, problem.coefficients);
  upload(engine.trial_coefficients, problem.trial);
  upload(engine.information, problem.information);
  const engine::BatchDescriptor batch = batch_descriptor(
      problem.x.data(), problem.y.data(), problem.host_weights(), problem.n, problem.p);
  engine::ingest_batch<T>(engine, batch);
  return batch;
}

// X^T diag(w * kappa(r)) X and the matching sums of magnitudes.
template <class T>
void reference_gram(const Problem<T>& problem, const std::vector<T>& residual, T tau, T bandwidth,
                    std::vector<Real>* gram, std::vector<Real>* magnitude) {
  // Each row adds its outer product x_i x_i^T scaled by one factor, in the column-major layout of
  // the device buffer. The magnitudes run alongside because cancellation hides rounding: terms 5
  // and -4.9 sum to 0.1, yet their error scales with 9.9.
  const int64_t p = problem.p;
  // Both outputs are reset here, so a caller can pass the same vectors again, as check() does for
  // the recomputed residual.
  gram->assign(static_cast<size_t>(p * p), 0);
  magnitude->assign(static_cast<size_t>(p * p), 0);
  for (int64_t i = 0; i < problem.n; ++i) {
    // The curvature is evaluated at the residual already rounded to T, the value the kernel sees.
    // Only the arithmetic after that point is left to the tolerance.
    const Real factor = problem.weight(i) * smoothed_curvature(residual[i], tau, bandwidth);
    for (int64_t c = 0; c < p; ++c) {
      const Real left = factor * problem.x[i * p + c];
      for (int64_t r = 0; r < p; ++r) {
        const Real term = left * problem.x[i * p + r];
        (*gram)[r + c * p] += term;
        (*magnitude)[r + c * p] += std::fabs(term);
      }
    }
  }
}

// Error allowance for a value accumulated from `terms` products whose
// magnitudes sum to `magnitude`.
template <class T>
Real allowance(Real magnitude, int64_t terms) {
  // Rounding errors of mixed sign grow roughly with the square root of the number of terms. For
  // 100 terms the factor is 16 * (10 + 4) = 224 epsilons of the magnitude. The smallest normal
  // number keeps the allowance above zero when all terms are zero.
  return 16 * epsilon_of<T>() * (std::sqrt(static_cast<Real>(terms)) + 4) * magnitude +
         std::numeric_limits<T>::min();
}

// Applies one term count to every element, so pass the count of the longest sum among them.
template <class T>
std::vector<Real> allowances(const std::vector<Real>& magnitudes, int64_t terms) {
  std::vector<Real> result(magnitudes.size());
  for (size_t i = 0; i < magnitudes.size(); ++i) result[i] = allowance<T>(magnitudes[i], terms);
  return result;
}

// These must be the linked symbol names, since calls are counted by name. The cuBLAS header maps
// gemm to a _v2 symbol, while syrkx has no such suffix.
template <class T>
const char* syrkx_name() {
  return std::is_same_v<T, float> ? "cublasSsyrkx" : "cublasDsyrkx";
}
template <class T>
const char* gemm_name() {
  return std::is_same_v<T, float> ? "cublasSgemm_v2" : "cublasDgemm_v2";
}

// One shape and the route it must take. The expected route is stated in the table and not computed
// from p and n, so a moved threshold shows up as a failure.
struct GramCase {
  const char* name;
  int32_t dtype;
  int64_t p, n;
  bool weighted;
  bool symmetric_route;  // SYRKX, else GEMM (both then mirrored)
};

// The cases sit right at the switch. Float turns to SYRKX between p = 191 and 192, double between
// 127 and 128, and in both types a batch with fewer rows than columns (192 by 150, 128 by 90)
// stays on GEMM. The square 192 by 192 case pins n = p to the SYRKX side.
const GramCase kGramCases[] = {
    {"float_p191_gemm", VLM_CUDA_DTYPE_FLOAT32, 191, 200, true, false},
    {"float_p192_syrkx", VLM_CUDA_DTYPE_FLOAT32, 192, 200, true, true},
    {"float_p192_square_syrkx", VLM_CUDA_DTYPE_FLOAT32, 192, 192, false, true},
    {"float_p192_wide_gemm", VLM_CUDA_DTYPE_FLOAT32, 192, 150, false, false},
    {"float_small_unweighted", VLM_CUDA_DTYPE_FLOAT32, 7, 40, false, false},
    {"double_p127_gemm", VLM_CUDA_DTYPE_FLOAT64, 127, 140, false, false},
    {"double_p128_syrkx", VLM_CUDA_DTYPE_FLOAT64, 128, 140, true, true},
    {"double_p128_wide_gemm", VLM_CUDA_DTYPE_FLOAT64, 128, 90, true, false},
    {"double_small_weighted", VLM_CUDA_DTYPE_FLOAT64, 7, 40, true, false},
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// GramCase. Without it a failing parameter is printed as raw bytes.
void PrintTo(const GramCase& c, std::ostream* out) { *out << c.name; }

// The element type is a run-time parameter here, so the typed work sits in a member template and
// the test body picks the instance from dtype.
class GramRouteTest : public EmulatedDeviceTest, public ::testing::WithParamInterface<GramCase> {
 protected:
  // Newton assembly at the trial coefficients from a given residual, then
  // the next information from that residual and from a recomputed one.
  template <class T>
  void check() {
    const GramCase& c = GetParam();
    EngineHandle handle = create_engine(dtype_of<T>(), c.p);
    ASSERT_NE(handle, nullptr);
    vlm_cuda_engine& engine = *handle;
    const int64_t p = c.p, n = c.n;
    // The seed follows from the shape alone, for example 7 + 191 + 200 = 398, so a failing case
    // repeats with the same data.
    const Problem<T> problem(p, n, c.weighted, 7u + static_cast<uint32_t>(p + n));
    const engine::BatchDescriptor batch = load(engine, problem);
    const T* weights = engine::ingested_weights<T>(engine, batch);
    const T tau = static_cast<T>(kTau), bandwidth = static_cast<T>(kBandwidth);

    std::vector<T> residual(static_cast<size_t>(n));
    // Rounded to T once, then used by both the device and the reference. Errors in X times the
    // trial coefficients therefore stay out of the score, curvature and Gram checks.
    for (int64_t i = 0; i < n; ++i) residual[i] = static_cast<T>(problem.y[i] - problem.fitted(i));
    DeviceArray<T> residual_in(residual);

    // The counters are running totals, so only their rise across the assembly is compared and
    // earlier calls do not matter.
    const uint64_t syrkx_before = vlm_emu_call_count(syrkx_name<T>());
    const uint64_t gemm_before = vlm_emu_call_count(gemm_name<T>());
    engine::assemble_gradient_and_hessian<T>(
        engine, static_cast<int32_t>(n), typed<const T>(engine.trial_coefficients),
        residual_in.get(), weights, tau, bandwidth, kCumulativeWeight, static_cast<T>(kRidge));
    sync(engine);
    // Exactly one Gram product on the expected route and none on the other; running both would
    // fail even with a correct matrix.
    EXPECT_EQ(vlm_emu_call_count(syrkx_name<T>()) - syrkx_before, c.symmetric_route ? 1u : 0u);
    EXPECT_EQ(vlm_emu_call_count(gemm_name<T>()) - gemm_before, c.symmetric_route ? 0u : 1u);

    // Per-row outputs.
    const auto residual_out = download<T>(engine.residual, n);
    // The given residual must arrive bit for bit. A floating-point comparison would accept -0 for
    // 0.
    EXPECT_EQ(0, std::memcmp(residual_out.data(), residual.data(), n * sizeof(T)));
    const auto score = download<T>(engine.score, n);
    const auto curvature = download<T>(engine.curvature, n);
    std::vector<Real> score_ref(n), curvature_ref(n), row_tolerance(n);
    for (int64_t i = 0; i < n; ++i) {
      // After the Newton assembly the score already carries the sample weight but the curvature
      // does not. The weight joins the curvature only in the weighted design, which is why
      // reference_gram multiplies it in itself.
      score_ref[i] = problem.weight(i) * huber_score(residual[i], tau);
      curvature_ref[i] = smoothed_curvature(residual[i], tau, bandwidth);
      // An absolute bound suffices because the values are of order one: a score is at most 2 * tau
      // = 2 with the largest weight.
      row_tolerance[i] = 16 * epsilon_of<T>();
    }
    expect_near_all(score, score_ref, row_tolerance, "score");
    expect_near_all(curvature, curvature_ref, row_tolerance, "curvature");

    // Gradient: (J (beta - beta_hat) - X^T (w psi)) / W.
    std::vector<Real> delta(p), gradient_ref(p, 0), gradient_magnitude(p, 0);
    for (int64_t j = 0; j < p; ++j) {
      // Widening before the subtraction keeps the reference difference free of rounding in T.
      delta[j] = static_cast<Real>(problem.trial[j]) - problem.coefficients[j];
    }
    for (int64_t r = 0; r < p; ++r) {
      for (int64_t k = 0; k < p; ++k) {
        // The index r + k * p walks along row r of the column-major information matrix.
        const Real term = problem.information[r + k * p] * delta[k];
        gradient_ref[r] += term;
        gradient_magnitude[r] += std::fabs(term);
      }
      for (int64_t i = 0; i < n; ++i) {
        const Real term = problem.x[i * p + r] * score_ref[i];
        // The data term enters with a minus sign because the residual is y - X beta, while its
        // magnitude is still added. Near a minimum the two parts cancel, and the tolerance must
        // follow their size, not their difference.
        gradient_ref[r] -= term;
        gradient_magnitude[r] += std::fabs(term);
      }
      // The magnitude is divided as well, so the allowance stays in proportion to the scaled
      // gradient.
      gradient_ref[r] /= kCumulativeWeight;
      gradient_magnitude[r] /= kCumulativeWeight;
    }
    const auto delta_out = download<T>(engine.coefficient_delta, p);
    // A single subtraction with a result of about 0.1 at most, so one epsilon as an absolute bound
    // is ample.
    expect_near_all(delta_out, delta, std::vector<Real>(p, epsilon_of<T>()), "coefficient delta");
    // Each gradient entry sums p information products and n design products, hence n + p terms.
    expect_near_all(download<T>(engine.gradient, p), gradient_ref,
                    allowances<T>(gradient_magnitude, n + p), "gradient");

    // Gram matrix and Hessian (G + J) / W + ridge I.
    std::vector<Real> gram_ref, gram_magnitude;
    reference_gram(problem, residual, tau, bandwidth, &gram_ref, &gram_magnitude);
    const auto gram = download<T>(engine.weighted_gram, p * p);
    expect_near_all(gram, gram_ref, allowances<T>(gram_magnitude, n), "weighted gram");
    // Both routes end with the mirror: the matrix is exactly symmetric.
    for (int64_t r = 0; r < p; ++r) {
      for (int64_t k = 0; k < r; ++k) {
        // Compared exactly, since a tolerance would also accept two triangles that were computed
        // separately and differ by rounding.
        ASSERT_EQ(gram[r + k * p], gram[k + r * p]) << "weighted gram (" << r << ", " << k << ")";
      }
    }
    std::vector<Real> hessian_ref(p * p), hessian_magnitude(p * p);
    for (int64_t i = 0; i < p * p; ++i) {
      // In column-major order i % p is the row and i / p the column. With p = 7, i = 16 gives row
      // 2 and column 2, so it is on the diagonal.
      const bool diagonal = i % p == i / p;
      hessian_ref[i] = (gram_ref[i] + problem.information[i]) / kCumulativeWeight +
                       (diagonal ? Real(kRidge) : Real(0));
      hessian_magnitude[i] =
          (gram_magnitude[i] + std::fabs(static_cast<Real>(problem.information[i]))) /
              kCumulativeWeight +
          (diagonal ? Real(kRidge) : Real(0));
    }
    expect_near_all(download<T>(engine.hessian, p * p), hessian_ref,
                    allowances<T>(hessian_magnitude, n), "Hessian");

    // Next information from the given residual: J + G exactly as assembled,
    // without touching the (poisoned) batch target.
    ASSERT_EQ(cudaMemset(engine.batch_target, 0xff, n * sizeof(T)), cudaSuccess);
    // Bytes of 0xff form a NaN in both types, so a residual taken from the target would be NaN.
    // Passing a residual selects the given values.
    engine::form_next_information<T>(engine, static_cast<int32_t>(n), residual_in.get(), weights,
                                     tau, bandwidth);
    sync(engine);
    const auto next = download<T>(engine.next_information, p * p);
    for (int64_t i = 0; i < p * p; ++i) {
      // No tolerance here: the information is added to the Gram matrix downloaded after the Newton
      // step, so this stage must reproduce that matrix bit for bit.
      ASSERT_EQ(next[i], static_cast<T>(problem.information[i] + gram[i]))
          << "next information " << i;
    }
    const auto final_score = download<T>(engine.score, n);
    for (int64_t i = 0; i < n; ++i) {
      // Unlike the Newton assembly, this stage leaves the score without its sample weight, so it
      // is compared with the plain Huber score rounded to T.
      ASSERT_EQ(final_score[i], static_cast<T>(huber_score(residual[i], tau)))
          << "unweighted score " << i;
    }

    // Next information with the residual recomputed from y and the trial
    // coefficients.
    upload(engine.batch_target, problem.y);
    // A null residual asks for y - X beta at the engine's trial coefficients. The true target has
    // to be back in place first, because the previous step overwrote it.
    engine::form_next_information<T>(engine, static_cast<int32_t>(n), nullptr, weights, tau,
                                     bandwidth);
    sync(engine);
    const auto recomputed = download<T>(engine.residual, n);
    std::vector<Real> residual_ref(n), residual_tolerance(n);
    for (int64_t i = 0; i < n; ++i) {
      residual_ref[i] = static_cast<Real>(problem.y[i]) - problem.fitted(i);
      Real magnitude = std::fabs(static_cast<Real>(problem.y[i]));
      for (int64_t j = 0; j < p; ++j) {
        // The residual is a small difference of larger terms, so its tolerance grows with |y| plus
        // every |x * beta| and not with the residual itself.
        magnitude += std::fabs(static_cast<Real>(problem.x[i * p + j]) * problem.trial[j]);
      }
      residual_tolerance[i] = allowance<T>(magnitude, p);
    }
    expect_near_all(recomputed, residual_ref, residual_tolerance, "recomputed residual");
    // Uses the residual downloaded from the device, not residual_ref. Its rounding was checked
    // just above and must not be charged again to the Gram matrix.
    reference_gram(problem, recomputed, tau, bandwidth, &gram_ref, &gram_magnitude);
    std::vector<Real> next_ref(p * p), next_magnitude(p * p);
    for (int64_t i = 0; i < p * p; ++i) {
      next_ref[i] = gram_ref[i] + problem.information[i];
      next_magnitude[i] = gram_magnitude[i] + std::fabs(static_cast<Real>(problem.information[i]));
    }
    expect_near_all(download<T>(engine.next_information, p * p), next_ref,
                    allowances<T>(next_magnitude, n), "next information");
    const auto information = download<T>(engine.information, p * p);
    // The stage writes its result to a separate buffer, and the current information must survive
    // it unchanged to the last bit.
    EXPECT_EQ(0, std::memcmp(information.data(), problem.information.data(), p * p * sizeof(T)));
  }
};

TEST_P(GramRouteTest, MatchesDenseReference) {
  if (GetParam().dtype == VLM_CUDA_DTYPE_FLOAT32) {
    check<float>();
  } else {
    check<double>();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, GramRouteTest, ::testing::ValuesIn(kGramCases),
                         [](const ::testing::TestParamInfo<GramCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and needs them to be unique, which binds the name column of the
                           // table.
                           return std::string(info.param.name);
                         });

// The base class depends on T, so test bodies must reach its members through this->.
template <class T>
class AssemblyTest : public EngineTest<T> {};

using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(AssemblyTest, ElementTypes);

// The proximal gradient with and without the historical subgradient term;
// it leaves the curvature and every p x p buffer alone.
TYPED_TEST(AssemblyTest, L1GradientMatchesReference) {
  using T = TypeParam;
  const int64_t p = 6, n = 50;
  this->create(p);
  vlm_cuda_engine& engine = this->engine();
  const Problem<T> problem(p, n, true, 11u);
  const engine::BatchDescriptor batch = load(engine, problem);
  const T* weights = engine::ingested_weights<T>(engine, batch);
  std::vector<T> residual(n);
  for (int64_t i = 0; i < n; ++i) residual[i] = static_cast<T>(problem.y[i] - problem.fitted(i));
  DeviceArray<T> residual_in(residual);
  // Holds both signs and zero, with zero for the intercept in the last place, so a wrong sign or a
  // shifted index changes the gradient.
  const std::vector<T> subgradient = {T(1), T(-1), T(0), T(1), T(-1), T(0)};
  DeviceArray<T> subgradient_in(subgradient);
  const double subgradient_weight = 0.37;

  for (const bool with_subgradient : {false, true}) {
    SCOPED_TRACE(with_subgradient ? "with subgradient" : "without subgradient");
    for (void* untouched : {engine.curvature, engine.weighted_gram, engine.hessian}) {
      // The curvature holds one value per row (50), the matrices p * p (36). The fill is repeated
      // in each pass, so both variants are checked for stray writes.
      const size_t count = untouched == engine.curvature ? n : p * p;
      ASSERT_EQ(cudaMemset(untouched, 0x3c, count * sizeof(T)), cudaSuccess);
    }
    // The weight 0.37 is passed in both passes. With a null subgradient it must have no effect.
    engine::assemble_l1_gradient<T>(engine, static_cast<int32_t>(n),
                                    typed<const T>(engine.trial_coefficients), residual_in.get(),
                                    weights, with_subgradient ? subgradient_in.get() : nullptr,
                                    static_cast<T>(kTau), kCumulativeWeight, subgradient_weight);
    sync(engine);

    std::vector<Real> gradient_ref(p, 0), magnitude(p, 0);
    for (int64_t r = 0; r < p; ++r) {
      for (int64_t k = 0; k < p; ++k) {
        const Real term = problem.information[r + k * p] *
                          (static_cast<Real>(problem.trial[k]) - problem.coefficients[k]);
        gradient_ref[r] += term;
        magnitude[r] += std::fabs(term);
      }
      for (int64_t i = 0; i < n; ++i) {
        const Real term = problem.x[i * p + r] * problem.weight(i) *
                          huber_score(residual[i], static_cast<T>(kTau));
        gradient_ref[r] -= term;
        magnitude[r] += std::fabs(term);
      }
      gradient_ref[r] /= kCumulativeWeight;
      magnitude[r] /= kCumulativeWeight;
      if (with_subgradient) {
        // Subtracted after the division by the cumulative weight, so this term is not scaled by
        // it. Entry 0, with subgradient 1, drops by 0.37, and entry 1, with -1, rises by 0.37.
        gradient_ref[r] -= Real(subgradient_weight) * subgradient[r];
        // Entries of the subgradient are at most 1 in size, so the weight alone bounds the term.
        magnitude[r] += subgradient_weight;
      }
    }
    expect_near_all(download<T>(engine.gradient, p), gradient_ref, allowances<T>(magnitude, n + p),
                    "L1 gradient");
    const auto score = download<T>(engine.score, n);
    for (int64_t i = 0; i < n; ++i) {
      const T psi = static_cast<T>(huber_score(residual[i], static_cast<T>(kTau)));
      // The score is one product in T of the weight and the rounded Huber score, so equality is
      // exact. Reading w directly relies on this problem being weighted.
      ASSERT_EQ(score[i], problem.w[i] * psi) << "weighted score " << i;
    }
    for (void* untouched : {engine.curvature, engine.weighted_gram, engine.hessian}) {
      const size_t count = untouched == engine.curvature ? n : p * p;
      // Read back as raw bytes, so any write that changes even one bit is seen.
      const auto bytes = download<unsigned char>(untouched, count * sizeof(T));
      for (const unsigned char byte : bytes) ASSERT_EQ(byte, 0x3c);
    }
  }
}

// n_features_in = p - 1: a host or device batch without the intercept
// column is expanded on the device into exactly the design a caller who
// appends the column itself sends, so the whole assembly agrees bit for bit.
// Only an unexpanded host design is staged, and a device batch's targets
// are not copied at all.
TYPED_TEST(AssemblyTest, AppendedInterceptMatchesExpandedDesign) {
  using T = TypeParam;
  const int64_t p = 5, n = 37;
  this->create(p);
  vlm_cuda_engine& engine = this->engine();
  const Problem<T> problem(p, n, true, 23u);
  std::vector<T> features(static_cast<size_t>(n * (p - 1)));
  for (int64_t i = 0; i < n; ++i) {
    // Copies all but the last column and packs the rows closer. With p = 5, row 2 moves from
    // x[10..13] to features[8..11].
    for (int64_t j = 0; j + 1 < p; ++j) features[i * (p - 1) + j] = problem.x[i * p + j];
  }
  DeviceArray<T> device_x(problem.x), device_features(features), device_y(problem.y),
      device_w(problem.w);
  DeviceArray<T> residual_in(problem.y);  // any residual will do
  upload(engine.information, problem.information);
  // Must come before the loop, which clears the batch buffers directly before the first ingest.
  engine::ensure_batch_capacity<T>(engine, n);

  struct Variant {
    const char* name;
    engine::BatchDescriptor batch;
    // A host batch makes three copies: design, targets and weights. A device batch copies only
    // design and weights, and when the design is expanded by the device only the weights remain.
    uint64_t host_copies, device_copies;
  };
  const Variant variants[] = {
      {"host expanded",
       batch_descriptor(problem.x.data(), problem.y.data(), problem.w.data(), n, p), 3, 0},
      {"host unexpanded",
       batch_descriptor(features.data(), problem.y.data(), problem.w.data(), n, p - 1), 3, 0},
      {"device expanded",
       batch_descriptor(device_x.get(), device_y.get(), device_w.get(), n, p, 1.0, true), 0, 2},
      {"device unexpanded",
       batch_descriptor(device_features.get(), device_y.get(), device_w.get(), n, p - 1, 1.0, true),
       0, 1},
  };
  std::vector<T> expected_design, expected_gradient, expected_hessian;
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    // Clearing first keeps a variant from passing on the data left by the one before it. The
    // zeroed target also lets the check below tell whether targets were copied.
    ASSERT_EQ(cudaMemset(engine.batch_design, 0, n * p * sizeof(T)), cudaSuccess);
    ASSERT_EQ(cudaMemset(engine.batch_target, 0, n * sizeof(T)), cudaSuccess);
    const uint64_t h2d = vlm_emu_call_count("memcpy.h2d");
    const uint64_t d2d = vlm_emu_call_count("memcpy.d2d");
    engine::ingest_batch<T>(engine, variant.batch);
    EXPECT_EQ(vlm_emu_call_count("memcpy.h2d") - h2d, variant.host_copies);
    EXPECT_EQ(vlm_emu_call_count("memcpy.d2d") - d2d, variant.device_copies);
    engine::assemble_gradient_and_hessian<T>(
        engine, static_cast<int32_t>(n), typed<const T>(engine.trial_coefficients),
        residual_in.get(), engine::ingested_weights<T>(engine, variant.batch), static_cast<T>(kTau),
        static_cast<T>(kBandwidth), kCumulativeWeight, static_cast<T>(kRidge));
    sync(engine);
    const auto design = download<T>(engine.batch_design, n * p);
    // Equal to the full design in every variant, so an appended intercept must be exactly 1 and in
    // the last column.
    EXPECT_EQ(0, std::memcmp(design.data(), problem.x.data(), n * p * sizeof(T)));
    const auto target = download<T>(engine.batch_target, n);
    const bool device_batch = variant.batch.copy_direction == cudaMemcpyDeviceToDevice;
    EXPECT_EQ(target == problem.y, !device_batch) << "targets of a device batch are read in place";
    const auto weights = download<T>(engine.batch_weights, n);
    EXPECT_EQ(weights, problem.w);
    const auto gradient = download<T>(engine.gradient, p);
    const auto hessian = download<T>(engine.hessian, p * p);
    // The first variant, the expanded host design, becomes the baseline; the later ones are
    // compared with it by bits.
    if (expected_design.empty()) {
      expected_design = design;
      expected_gradient = gradient;
      expected_hessian = hessian;
      continue;
    }
    EXPECT_EQ(0, std::memcmp(gradient.data(), expected_gradient.data(), p * sizeof(T)));
    EXPECT_EQ(0, std::memcmp(hessian.data(), expected_hessian.data(), p * p * sizeof(T)));
  }
}

// Every queued step names itself when it fails: kernel launches as runtime
// failures, cuBLAS calls with their status.
enum class Stage { kNewton, kL1, kNextInformation };

// call and skip together pick one step. Only calls of the same name are counted, so cuBLAS calls
// do not move the kernel launch numbers.
struct LabelCase {
  const char* call;  // injected call
  int skip;          // successful calls of that name before the failure
  Stage stage;
  bool symmetric_route;
  const char* label;
};

// The skip values encode the order of steps: adding or moving a kernel launch shifts every later
// entry of that stage. The Gram product is a cuBLAS call, so the mirror is the fifth launch (skip
// 4) on both routes.
const LabelCase kLabelCases[] = {
    {"cudaLaunchKernel", 0, Stage::kNewton, false, "launch residual, score, and curvature"},
    {"cudaLaunchKernel", 1, Stage::kNewton, false, "apply sample weight to score"},
    {"cublasDgemv_v2", 0, Stage::kNewton, false, "compute current gradient"},
    {"cudaLaunchKernel", 2, Stage::kNewton, false, "form gradient coefficient delta"},
    {"cublasDgemv_v2", 1, Stage::kNewton, false, "add historical gradient"},
    {"cudaLaunchKernel", 3, Stage::kNewton, false, "form weighted design"},
    {"cublasDgemm_v2", 0, Stage::kNewton, false, "compute weighted Gram matrix with GEMM"},
    {"cublasDsyrkx", 0, Stage::kNewton, true, "compute weighted Gram matrix with SYRKX"},
    {"cudaLaunchKernel", 4, Stage::kNewton, true, "mirror weighted Gram matrix"},
    {"cudaLaunchKernel", 4, Stage::kNewton, false, "mirror weighted Gram matrix"},
    {"cudaLaunchKernel", 5, Stage::kNewton, false, "add historical information to Hessian"},
    {"cudaLaunchKernel", 6, Stage::kNewton, false, "scale Hessian and add ridge"},
    {"cudaLaunchKernel", 0, Stage::kL1, false, "launch weighted Huber score"},
    {"cublasDgemv_v2", 0, Stage::kL1, false, "compute current L1 gradient"},
    {"cudaLaunchKernel", 1, Stage::kL1, false, "form L1 gradient coefficient delta"},
    {"cublasDgemv_v2", 1, Stage::kL1, false, "add historical L1 gradient"},
    {"cudaLaunchKernel", 2, Stage::kL1, false, "subtract L1 historical subgradient"},
    {"cublasDcopy_v2", 0, Stage::kNextInformation, false, "copy y into residual"},
    {"cublasDgemv_v2", 0, Stage::kNextInformation, false, "compute residual"},
    {"cudaLaunchKernel", 0, Stage::kNextInformation, false, "launch final curvature"},
    {"cudaLaunchKernel", 1, Stage::kNextInformation, false, "form final weighted design"},
    {"cudaLaunchKernel", 2, Stage::kNextInformation, false, "mirror weighted Gram matrix"},
    {"cudaLaunchKernel", 3, Stage::kNextInformation, false, "form next renewable information"},
};

class AssemblyLabelTest : public EmulatedDeviceTest {};

TEST_F(AssemblyLabelTest, FailuresNameTheirStep) {
  for (const bool symmetric_route : {false, true}) {
    // p = 128 with as many rows takes the SYRKX route in double.
    const int64_t p = symmetric_route ? 128 : 4, n = symmetric_route ? 128 : 9;
    EngineHandle handle = create_engine(VLM_CUDA_DTYPE_FLOAT64, p);
    ASSERT_NE(handle, nullptr);
    vlm_cuda_engine& engine = *handle;
    const Problem<double> problem(p, n, true, 31u);
    const engine::BatchDescriptor batch = load(engine, problem);
    const double* weights = engine::ingested_weights<double>(engine, batch);
    // Any finite values will do, since only the reported failure is checked and not the numbers.
    DeviceArray<double> residual_in(problem.y), subgradient(problem.coefficients);
    sync(engine);

    for (const LabelCase& c : kLabelCases) {
      // Each case runs once, on the engine whose shape leads to its route.
      if (c.symmetric_route != symmetric_route) continue;
      SCOPED_TRACE(c.label);
      const bool blas = std::strncmp(c.call, "cublas", 6) == 0;
      // The failure code must fit the API of the failing call. The cuBLAS status chosen here has
      // the value 13, which the expected message spells out.
      const int code = blas ? static_cast<int>(CUBLAS_STATUS_EXECUTION_FAILED)
                            : static_cast<int>(cudaErrorLaunchOutOfResources);
      const std::string message =
          std::string(c.label) +
          (blas ? ": cuBLAS status 13"
                : std::string(": ") + cudaGetErrorString(cudaErrorLaunchOutOfResources));
      // Lets c.skip calls of this name pass and then fails one. It is set right before the stage,
      // so calls made during loading are not counted.
      vlm_emu_fail_call(c.call, code, c.skip, 1);
      const double* current = typed<const double>(engine.trial_coefficients);
      expect_failure(
          [&] {
            switch (c.stage) {
              case Stage::kNewton:
                engine::assemble_gradient_and_hessian<double>(engine, n, current, residual_in.get(),
                                                              weights, kTau, kBandwidth,
                                                              kCumulativeWeight, kRidge);
                break;
              case Stage::kL1:
                // The subgradient must not be null here, or the step that subtracts it would not
                // run and its label could not be tested.
                engine::assemble_l1_gradient<double>(engine, n, current, residual_in.get(), weights,
                                                     subgradient.get(), kTau, kCumulativeWeight,
                                                     0.5);
                break;
              case Stage::kNextInformation:
                // The null residual brings in the steps that copy y and compute the residual,
                // which two of the table's entries make fail.
                engine::form_next_information<double>(engine, n, nullptr, weights, kTau,
                                                      kBandwidth);
                break;
            }
          },
          blas ? VLM_CUDA_CUBLAS_ERROR : VLM_CUDA_RUNTIME_ERROR, message);
      // Restores a clean start for the next case on the same engine: the injection is removed, the
      // pending runtime error is read away, and the sync lets steps queued before the failure
      // finish.
      vlm_emu_clear_failures();
      (void)cudaGetLastError();
      sync(engine);
    }
  }
}

}  // namespace
}  // namespace vlm_cuda::testing
