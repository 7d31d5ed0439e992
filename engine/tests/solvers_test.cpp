// The Newton direction cascade: Cholesky queued without a host wait, LU when
// Cholesky is skipped or meets an indefinite Hessian, the minimum-norm SVD
// solve for an exactly singular one, the lazily created SVD members, and the
// statuses and messages of every failing step.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "engine.h"
#include "engine_test_support.h"
#include "update_stage_support.h"
#include "update_stages.h"

namespace vlm_cuda::testing {
namespace {

constexpr int64_t kP = 6;
constexpr int64_t kZeroColumn = 2;

// "cusolverDn" + S or D + routine.
template <class T>
std::string solver_call(const char* routine) {
  return std::string("cusolverDn") + (std::is_same_v<T, float> ? "S" : "D") + routine;
}

template <class T>
std::string copy_call() {
  return std::is_same_v<T, float> ? "cublasScopy_v2" : "cublasDcopy_v2";
}

uint64_t calls(const std::string& name) { return vlm_emu_call_count(name.c_str()); }

// Column-major p x p matrices built in long double.
using Matrix = std::vector<Real>;

Matrix positive_definite(uint32_t seed) {
  RandomValues<double> random(seed);
  const std::vector<double> a = random.uniform(kP * kP, -1.0, 1.0);
  Matrix h(kP * kP, 0);
  for (int64_t r = 0; r < kP; ++r) {
    for (int64_t c = 0; c < kP; ++c) {
      for (int64_t k = 0; k < kP; ++k) h[r + c * kP] += Real(a[k + r * kP]) * a[k + c * kP] / kP;
      if (r == c) h[r + c * kP] += Real(0.5);
    }
  }
  return h;
}

Matrix indefinite(uint32_t seed) {
  RandomValues<double> random(seed);
  const std::vector<double> noise = random.uniform(kP * kP, -0.1, 0.1);
  const Real diagonal[kP] = {3, -2, 1.5, -1, 2.5, -0.7};
  Matrix h(kP * kP, 0);
  for (int64_t r = 0; r < kP; ++r) {
    for (int64_t c = 0; c < kP; ++c) {
      h[r + c * kP] = noise[r + c * kP] + noise[c + r * kP] + (r == c ? diagonal[r] : 0);
    }
  }
  return h;
}

// Positive definite except for an all-zero row and column.
Matrix singular_with_zero_column(uint32_t seed) {
  Matrix h = positive_definite(seed);
  for (int64_t i = 0; i < kP; ++i) {
    h[kZeroColumn + i * kP] = 0;
    h[i + kZeroColumn * kP] = 0;
  }
  return h;
}

template <class T>
std::vector<T> rounded(const std::vector<Real>& values) {
  std::vector<T> result(values.size());
  for (size_t i = 0; i < values.size(); ++i) result[i] = static_cast<T>(values[i]);
  return result;
}

template <class T>
std::vector<Real> widened(const std::vector<T>& values) {
  return std::vector<Real>(values.begin(), values.end());
}

template <class T>
class SolverTest : public EngineTest<T> {
 protected:
  void SetUp() override {
    EngineTest<T>::SetUp();
    this->create(kP);
  }

  // Loads H (rounded to T, symmetric ones exactly symmetric) and g; returns
  // the T values the device sees.
  void load(const Matrix& h, const std::vector<Real>& g) {
    hessian_ = rounded<T>(h);
    gradient_ = rounded<T>(g);
    upload(this->engine().hessian, hessian_);
    upload(this->engine().gradient, gradient_);
  }

  std::vector<T> direction() {
    sync(this->engine());
    return download<T>(this->engine().newton_direction, kP);
  }

  // H d = g solved on the host from the T values, optionally with one
  // index left out (and its component zero).
  std::vector<Real> reference(int64_t skipped = -1) const {
    std::vector<int64_t> kept;
    for (int64_t i = 0; i < kP; ++i) {
      if (i != skipped) kept.push_back(i);
    }
    const size_t m = kept.size();
    Matrix a(m * m);
    std::vector<Real> b(m);
    for (size_t r = 0; r < m; ++r) {
      b[r] = gradient_[kept[r]];
      for (size_t c = 0; c < m; ++c) a[r + c * m] = hessian_[kept[r] + kept[c] * kP];
    }
    const std::vector<Real> x = solve_dense(a, b, m);
    std::vector<Real> d(kP, 0);
    for (size_t r = 0; r < m; ++r) d[kept[r]] = x[r];
    return d;
  }

  void expect_direction(const std::vector<Real>& expected) {
    Real scale = 0;
    for (const Real value : expected) scale = std::fmax(scale, std::fabs(value));
    expect_near_all(direction(), expected, std::vector<Real>(kP, 1000 * epsilon_of<T>() * scale),
                    "Newton direction");
  }

  std::vector<Real> gradient(uint32_t seed) const {
    return widened(RandomValues<double>(seed).uniform(kP, -1.0, 1.0));
  }

  std::vector<T> hessian_, gradient_;
};

using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SolverTest, ElementTypes);

TYPED_TEST(SolverTest, PositiveDefiniteCholeskyStandsWithoutHostWait) {
  using T = TypeParam;
  vlm_cuda_engine& engine = this->engine();
  this->load(positive_definite(1), this->gradient(2));
  bool fallback = false;
  const uint64_t waits = calls("stream.wait");
  ASSERT_TRUE(engine::begin_newton_direction<T>(engine, true, &fallback));
  EXPECT_EQ(calls("stream.wait"), waits) << "the Cholesky path must not block the host";
  EXPECT_EQ(calls(solver_call<T>("potrf")), 1u);
  EXPECT_EQ(calls(solver_call<T>("potrs")), 1u);
  sync(engine);
  EXPECT_TRUE(engine::finish_cholesky_direction<T>(engine, &fallback));
  EXPECT_EQ(calls(solver_call<T>("getrf")), 0u);
  EXPECT_FALSE(fallback);
  this->expect_direction(this->reference());
}

TYPED_TEST(SolverTest, IndefiniteHessianFallsBackToLu) {
  using T = TypeParam;
  vlm_cuda_engine& engine = this->engine();
  this->load(indefinite(3), this->gradient(4));
  bool fallback = false;
  ASSERT_TRUE(engine::begin_newton_direction<T>(engine, true, &fallback));
  sync(engine);
  EXPECT_FALSE(engine::finish_cholesky_direction<T>(engine, &fallback));
  EXPECT_EQ(calls(solver_call<T>("getrf")), 1u);
  EXPECT_EQ(calls(solver_call<T>("getrs")), 1u);
  EXPECT_EQ(calls(solver_call<T>("gesvdj")), 0u);
  EXPECT_FALSE(fallback);
  this->expect_direction(this->reference());
}

// Information restored from a state that is not exactly symmetric: LU at
// once, whatever the ridge; the same without a ridge.
TYPED_TEST(SolverTest, CholeskyIsSkippedWithoutRidgeOrSymmetry) {
  using T = TypeParam;
  vlm_cuda_engine& engine = this->engine();
  Matrix h = positive_definite(5);
  h[1 + 4 * kP] += Real(0.05);  // not symmetric
  for (const bool symmetric : {false, true}) {
    SCOPED_TRACE(symmetric ? "no ridge" : "non-symmetric information");
    vlm_emu_reset();
    engine.information_symmetric = symmetric;
    this->load(h, this->gradient(6));
    bool fallback = false;
    EXPECT_FALSE(engine::begin_newton_direction<T>(engine, !symmetric, &fallback));
    EXPECT_EQ(calls(solver_call<T>("potrf")), 0u);
    EXPECT_EQ(calls(solver_call<T>("getrf")), 1u);
    EXPECT_FALSE(fallback);
    this->expect_direction(this->reference());
  }
}

// An exactly singular Hessian (a zero row and column, as a zero design
// column gives on a fresh engine): LU meets the zero pivot, the SVD gives
// the minimum-norm direction with a zero component for that column. With a
// ridge Cholesky fails first.
TYPED_TEST(SolverTest, SingularHessianUsesMinimumNormSvd) {
  using T = TypeParam;
  vlm_cuda_engine& engine = this->engine();
  for (const bool try_cholesky : {false, true}) {
    SCOPED_TRACE(try_cholesky ? "after Cholesky" : "LU first");
    vlm_emu_reset();
    this->load(singular_with_zero_column(7), this->gradient(8));
    bool fallback = false;
    if (engine::begin_newton_direction<T>(engine, try_cholesky, &fallback)) {
      sync(engine);
      EXPECT_FALSE(engine::finish_cholesky_direction<T>(engine, &fallback));
    }
    EXPECT_EQ(calls(solver_call<T>("getrf")), 1u);
    EXPECT_EQ(calls(solver_call<T>("getrs")), 0u);
    EXPECT_EQ(calls(solver_call<T>("gesvdj")), 1u);
    EXPECT_TRUE(fallback);
    // The zero column's component is zero up to the rounding of the
    // singular vectors (exactly zero with Jacobi rotations, which never
    // touch a zero column).
    const std::vector<T> d = this->direction();
    Real scale = 0;
    for (const T value : d) scale = std::fmax(scale, std::fabs(static_cast<Real>(value)));
    EXPECT_LE(std::fabs(static_cast<Real>(d[kZeroColumn])), 8 * kP * epsilon_of<T>() * scale);
    this->expect_direction(this->reference(kZeroColumn));
  }
}

TYPED_TEST(SolverTest, ZeroGradientThroughSvdGivesZeroDirection) {
  using T = TypeParam;
  vlm_cuda_engine& engine = this->engine();
  this->load(singular_with_zero_column(9), std::vector<Real>(kP, 0));
  bool fallback = false;
  EXPECT_FALSE(engine::begin_newton_direction<T>(engine, false, &fallback));
  EXPECT_TRUE(fallback);
  EXPECT_EQ(this->direction(), std::vector<T>(kP, T(0)));
}

// The SVD members are created by the first SVD solve of the engine and
// reused by the next without any allocation or set-up call.
TYPED_TEST(SolverTest, SvdMembersAreCreatedOnceAndReused) {
  using T = TypeParam;
  vlm_cuda_engine& engine = this->engine();
  EXPECT_EQ(engine.gesvdj_params, nullptr);
  this->load(singular_with_zero_column(10), this->gradient(11));
  bool fallback = false;
  engine::solve_direction_svd<T>(engine, &fallback);
  sync(engine);
  ASSERT_NE(engine.gesvdj_params, nullptr);
  const LiveObjects after_first = LiveObjects::now();
  EXPECT_EQ(calls("cusolverDnCreateGesvdjInfo"), 1u);

  this->load(singular_with_zero_column(12), this->gradient(13));
  engine::solve_direction_svd<T>(engine, &fallback);
  this->expect_direction(this->reference(kZeroColumn));
  EXPECT_EQ(LiveObjects::now(), after_first);
  EXPECT_EQ(calls("cusolverDnCreateGesvdjInfo"), 1u);
  EXPECT_EQ(calls("cusolverDnXgesvdjSetTolerance"), 1u);
  EXPECT_EQ(calls("cusolverDnXgesvdjSetMaxSweeps"), 1u);
  EXPECT_EQ(calls(solver_call<T>("gesvdj_bufferSize")), 1u);
  EXPECT_EQ(calls(solver_call<T>("gesvdj")), 2u);
}

// A set-up step that fails leaves no partial members behind, and the next
// SVD solve creates them all.
TYPED_TEST(SolverTest, FailedSvdSetupStartsOverNextTime) {
  using T = TypeParam;
  vlm_cuda_engine& engine = this->engine();
  sync(engine);
  const LiveObjects before = LiveObjects::now();
  vlm_emu_fail_call("cusolverDnXgesvdjSetMaxSweeps", CUSOLVER_STATUS_INTERNAL_ERROR, 0, 1);
  expect_failure([&] { engine::ensure_svd_workspace<T>(engine); }, VLM_CUDA_CUSOLVER_ERROR,
                 "cusolverDnXgesvdjSetMaxSweeps: cuSOLVER status 7");
  sync(engine);
  EXPECT_EQ(engine.gesvdj_params, nullptr);
  EXPECT_EQ(engine.singular_values, nullptr);
  EXPECT_EQ(LiveObjects::now(), before);

  this->load(singular_with_zero_column(14), this->gradient(15));
  bool fallback = false;
  engine::solve_direction_svd<T>(engine, &fallback);
  this->expect_direction(this->reference(kZeroColumn));
}

// How each solver path reports a failing call or info word.
enum class Path { kCholesky, kLu, kSvd };

struct SolverFailure {
  const char* name;
  Path path;
  std::string call;  // injected call or info word
  int code;
  int32_t status;
  std::string message;
};

template <class T>
std::vector<SolverFailure> solver_failures() {
  const std::string sync_text = cudaGetErrorString(cudaErrorInvalidValue);
  return {
      {"potrf_status", Path::kCholesky, solver_call<T>("potrf"), CUSOLVER_STATUS_INTERNAL_ERROR,
       VLM_CUDA_CUSOLVER_ERROR, "cusolverDn*potrf: cuSOLVER status 7"},
      {"potrs_status", Path::kCholesky, solver_call<T>("potrs"), CUSOLVER_STATUS_INVALID_VALUE,
       VLM_CUDA_CUSOLVER_ERROR, "cusolverDn*potrs: cuSOLVER status 3"},
      {"potrf_invalid_argument", Path::kCholesky, "cusolverDnXpotrf.info", -1,
       VLM_CUDA_INTERNAL_ERROR, "Cholesky factorization received an invalid cuSOLVER argument"},
      {"cholesky_rhs_copy", Path::kCholesky, copy_call<T>(), CUBLAS_STATUS_EXECUTION_FAILED,
       VLM_CUDA_CUBLAS_ERROR, "copy gradient into Cholesky solve RHS: cuBLAS status 13"},
      {"getrf_status", Path::kLu, solver_call<T>("getrf"), CUSOLVER_STATUS_INTERNAL_ERROR,
       VLM_CUDA_CUSOLVER_ERROR, "cusolverDn*getrf: cuSOLVER status 7"},
      {"getrf_invalid_argument", Path::kLu, "cusolverDnXgetrf.info", -4, VLM_CUDA_INTERNAL_ERROR,
       "LU factorization received an invalid cuSOLVER argument"},
      {"lu_rhs_copy", Path::kLu, copy_call<T>(), CUBLAS_STATUS_EXECUTION_FAILED,
       VLM_CUDA_CUBLAS_ERROR, "copy gradient into solve RHS: cuBLAS status 13"},
      {"getrs_status", Path::kLu, solver_call<T>("getrs"), CUSOLVER_STATUS_INTERNAL_ERROR,
       VLM_CUDA_CUSOLVER_ERROR, "cusolverDn*getrs: cuSOLVER status 7"},
      {"lu_wait", Path::kLu, "cudaStreamSynchronize", cudaErrorInvalidValue, VLM_CUDA_RUNTIME_ERROR,
       "wait for LU factorization: " + sync_text},
      {"gesvdj_not_converged", Path::kSvd, "cusolverDnXgesvdj.info", kP + 1,
       VLM_CUDA_NUMERICAL_FAILURE, "minimum-norm SVD fallback did not converge"},
      {"gesvdj_status", Path::kSvd, solver_call<T>("gesvdj"), CUSOLVER_STATUS_EXECUTION_FAILED,
       VLM_CUDA_CUSOLVER_ERROR, "cusolverDn*gesvdj: cuSOLVER status 6"},
      {"svd_projection", Path::kSvd, std::is_same_v<T, float> ? "cublasSgemv_v2" : "cublasDgemv_v2",
       CUBLAS_STATUS_EXECUTION_FAILED, VLM_CUDA_CUBLAS_ERROR,
       "project gradient into SVD basis: cuBLAS status 13"},
  };
}

TYPED_TEST(SolverTest, FailuresCarryTheirStatusAndMessage) {
  using T = TypeParam;
  vlm_cuda_engine& engine = this->engine();
  for (const SolverFailure& c : solver_failures<T>()) {
    SCOPED_TRACE(c.name);
    this->load(c.path == Path::kSvd ? singular_with_zero_column(16) : positive_definite(17),
               this->gradient(18));
    vlm_emu_fail_call(c.call.c_str(), c.code, 0, 1);
    bool fallback = false;
    expect_failure(
        [&] {
          if (engine::begin_newton_direction<T>(engine, c.path == Path::kCholesky, &fallback)) {
            sync(engine);
            engine::finish_cholesky_direction<T>(engine, &fallback);
          }
        },
        c.status, c.message);
    vlm_emu_clear_failures();
    (void)cudaStreamSynchronize(engine.stream);
    (void)cudaGetLastError();
  }
}

}  // namespace
}  // namespace vlm_cuda::testing
