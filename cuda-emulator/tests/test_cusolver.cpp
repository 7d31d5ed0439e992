// Tests of the emulated dense cuSOLVER subset: factorisations and solves on
// crafted matrices, the info codes with their cuSOLVER meanings, injected
// solver results, workspace-size rules, stream order and faults.
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cusolverDn.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "library_test_support.h"

namespace {

// ------------------------------------------------------------ helpers --

std::string vlm_emu_fault() {
  // The first call passes no buffer and serves only to learn the message length. The string gets
  // one extra byte for the terminator that the second call writes, and the final resize drops that
  // byte again so that searches and printed messages see only the text.
  std::string text(vlm_emu_last_fault(nullptr, 0) + 1, '\0');
  vlm_emu_last_fault(text.data(), text.size());
  text.resize(text.size() - 1);
  return text;
}

template <class T>
T* new_workspace(int lwork) {
  // `lwork` counts elements of T, as the cuSOLVER size queries do, so it is scaled to bytes here.
  // The cast comes before the multiplication so that the product is formed in size_t rather than
  // int. The caller owns the memory.
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, static_cast<size_t>(lwork) * sizeof(T)), cudaSuccess);
  return static_cast<T*>(p);
}

template <class T>
double tolerance() {
  // An absolute bound. Most checks multiply it by 10, which gives 2e-4 for float and 1e-11 for
  // double, so matrix entries in these tests should stay of moderate size.
  return std::is_same_v<T, float> ? 2e-5 : 1e-12;
}

// Column-major n x n matrix from rows written out as in the source text.
template <class T>
std::vector<T> from_rows(int n, const std::vector<double>& rows) {
  // Element (i, j) is read at i * n + j and stored at i + j * n. For n = 2, rows {1, 2, 3, 4}
  // become {1, 3, 2, 4} in memory.
  std::vector<T> a(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) a[i + static_cast<size_t>(j) * n] = static_cast<T>(rows[i * n + j]);
  return a;
}

// The S and D entry points under one name.
cusolverStatus_t potrf_buffer_size(cusolverDnHandle_t h, cublasFillMode_t u, int n, float* A, int lda, int* lw) {
  // The pointer type selects the overload, so a typed test can call one name with
  // DeviceArray<T>::get() and reach the S or D routine without branching on T.
  return cusolverDnSpotrf_bufferSize(h, u, n, A, lda, lw);
}
cusolverStatus_t potrf_buffer_size(cusolverDnHandle_t h, cublasFillMode_t u, int n, double* A, int lda, int* lw) {
  return cusolverDnDpotrf_bufferSize(h, u, n, A, lda, lw);
}
cusolverStatus_t potrf(cusolverDnHandle_t h, cublasFillMode_t u, int n, float* A, int lda, float* w, int lw, int* info) {
  return cusolverDnSpotrf(h, u, n, A, lda, w, lw, info);
}
cusolverStatus_t potrf(cusolverDnHandle_t h, cublasFillMode_t u, int n, double* A, int lda, double* w, int lw, int* info) {
  return cusolverDnDpotrf(h, u, n, A, lda, w, lw, info);
}
cusolverStatus_t potrs(cusolverDnHandle_t h, cublasFillMode_t u, int n, int nrhs, const float* A, int lda, float* B, int ldb, int* info) {
  return cusolverDnSpotrs(h, u, n, nrhs, A, lda, B, ldb, info);
}
cusolverStatus_t potrs(cusolverDnHandle_t h, cublasFillMode_t u, int n, int nrhs, const double* A, int lda, double* B, int ldb, int* info) {
  return cusolverDnDpotrs(h, u, n, nrhs, A, lda, B, ldb, info);
}
cusolverStatus_t getrf_buffer_size(cusolverDnHandle_t h, int m, int n, float* A, int lda, int* lw) {
  return cusolverDnSgetrf_bufferSize(h, m, n, A, lda, lw);
}
cusolverStatus_t getrf_buffer_size(cusolverDnHandle_t h, int m, int n, double* A, int lda, int* lw) {
  return cusolverDnDgetrf_bufferSize(h, m, n, A, lda, lw);
}
// Unlike potrf, getrf takes no workspace length. The caller has to allocate what the size query
// returned, because there is no argument through which to state it.
cusolverStatus_t getrf(cusolverDnHandle_t h, int m, int n, float* A, int lda, float* w, int* ipiv, int* info) {
  return cusolverDnSgetrf(h, m, n, A, lda, w, ipiv, info);
}
cusolverStatus_t getrf(cusolverDnHandle_t h, int m, int n, double* A, int lda, double* w, int* ipiv, int* info) {
  return cusolverDnDgetrf(h, m, n, A, lda, w, ipiv, info);
}
cusolverStatus_t getrs(cusolverDnHandle_t h, cublasOperation_t t, int n, int nrhs, const float* A, int lda, const int* ipiv, float* B, int ldb, int* info) {
  return cusolverDnSgetrs(h, t, n, nrhs, A, lda, ipiv, B, ldb, info);
}
cusolverStatus_t getrs(cusolverDnHandle_t h, cublasOperation_t t, int n, int nrhs, const double* A, int lda, const int* ipiv, double* B, int ldb, int* info) {
  return cusolverDnDgetrs(h, t, n, nrhs, A, lda, ipiv, B, ldb, info);
}
// The job mode is fixed to CUSOLVER_EIG_MODE_VECTOR in all four gesvdj wrappers, so U and V are
// always requested and must be supplied with fitting leading dimensions.
cusolverStatus_t gesvdj_buffer_size(cusolverDnHandle_t h, int econ, int m, int n, const float* A, int lda, const float* S, const float* U, int ldu, const float* V, int ldv, int* lw, gesvdjInfo_t p) {
  return cusolverDnSgesvdj_bufferSize(h, CUSOLVER_EIG_MODE_VECTOR, econ, m, n, A, lda, S, U, ldu, V, ldv, lw, p);
}
cusolverStatus_t gesvdj_buffer_size(cusolverDnHandle_t h, int econ, int m, int n, const double* A, int lda, const double* S, const double* U, int ldu, const double* V, int ldv, int* lw, gesvdjInfo_t p) {
  return cusolverDnDgesvdj_bufferSize(h, CUSOLVER_EIG_MODE_VECTOR, econ, m, n, A, lda, S, U, ldu, V, ldv, lw, p);
}
cusolverStatus_t gesvdj(cusolverDnHandle_t h, int econ, int m, int n, float* A, int lda, float* S, float* U, int ldu, float* V, int ldv, float* w, int lw, int* info, gesvdjInfo_t p) {
  return cusolverDnSgesvdj(h, CUSOLVER_EIG_MODE_VECTOR, econ, m, n, A, lda, S, U, ldu, V, ldv, w, lw, info, p);
}
cusolverStatus_t gesvdj(cusolverDnHandle_t h, int econ, int m, int n, double* A, int lda, double* S, double* U, int ldu, double* V, int ldv, double* w, int lw, int* info, gesvdjInfo_t p) {
  return cusolverDnDgesvdj(h, CUSOLVER_EIG_MODE_VECTOR, econ, m, n, A, lda, S, U, ldu, V, ldv, w, lw, info, p);
}

// ------------------------------------------------------------ fixture --

class Cusolver : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // code would go on to use a stream that may not exist.
    if (HasFatalFailure()) return;
    ASSERT_EQ(cusolverDnCreate(&handle_), CUSOLVER_STATUS_SUCCESS);
    // Solver work must land on the fixture's stream, since that is the stream the tests
    // synchronise before they read results.
    ASSERT_EQ(cusolverDnSetStream(handle_, stream_), CUSOLVER_STATUS_SUCCESS);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so `handle_` may still be null
    // here. The workspaces and the handle go first, while the base fixture is still set up.
    for (void* p : owned_) cudaFree(p);
    cusolverDnDestroy(handle_);
    StreamTest::TearDown();
  }
  template <class T>
  T* workspace(int lwork) {
    // Factorisations run later than the call that queues them, so a workspace has to outlive that
    // call. Keeping the pointer in `owned_` delays the free until TearDown, and callers must not
    // free it themselves.
    T* p = new_workspace<T>(lwork);
    owned_.push_back(p);
    return p;
  }

  cusolverDnHandle_t handle_ = nullptr;
  // Raw device pointers handed out by workspace(), each freed once in TearDown.
  std::vector<void*> owned_;
};

template <class T>
class CusolverTyped : public Cusolver {
 protected:
  // Factors `a` (n x n, lda n) with potrf LOWER and returns the info word.
  int cholesky(int n, DeviceArray<T>& a) {
    // Queries the size, allocates exactly that much, queues the factorisation and waits for it.
    // The factor replaces the contents of `a`, so a caller that wants to factor the same matrix
    // twice needs a fresh array.
    int lwork = 0;
    EXPECT_EQ(potrf_buffer_size(handle_, CUBLAS_FILL_MODE_LOWER, n, a.get(), n, &lwork),
              CUSOLVER_STATUS_SUCCESS);
    EXPECT_GT(lwork, 0);
    // The value -77 is neither success nor a valid minor order, so an info word that was never
    // written cannot pass for a result.
    DeviceArray<int> info(std::vector<int>{-77});
    EXPECT_EQ(potrf(handle_, CUBLAS_FILL_MODE_LOWER, n, a.get(), n, this->template workspace<T>(lwork),
                    lwork, info.get()),
              CUSOLVER_STATUS_SUCCESS);
    // The factorisation is deferred until the stream is synchronised. The wait must come before
    // the read, and also before `info` goes out of scope while queued work still refers to it.
    sync();
    return info.read_one();
  }
  // LU of `a` (n x n, lda n); pivots go to `ipiv` (may be null).
  int lu(int n, DeviceArray<T>& a, int* ipiv) {
    // Same sequence as cholesky(), except that `lwork` is used only to size the allocation. A null
    // `ipiv` selects factorisation without row exchanges, which changes the info word for matrices
    // with a zero leading element.
    int lwork = 0;
    EXPECT_EQ(getrf_buffer_size(handle_, n, n, a.get(), n, &lwork), CUSOLVER_STATUS_SUCCESS);
    EXPECT_GT(lwork, 0);
    DeviceArray<int> info(std::vector<int>{-77});
    EXPECT_EQ(getrf(handle_, n, n, a.get(), n, this->template workspace<T>(lwork), ipiv, info.get()),
              CUSOLVER_STATUS_SUCCESS);
    sync();
    return info.read_one();
  }
};

using ElementTypes = ::testing::Types<float, double>;
// Every TYPED_TEST below is instantiated twice, so expected values have to hold in both single and
// double precision.
TYPED_TEST_SUITE(CusolverTyped, ElementTypes);

// ----------------------------------------------------------- Cholesky --

TYPED_TEST(CusolverTyped, CholeskyFactorsLowerTriangleLeavesUpperAndSolves) {
  using T = TypeParam;
  const int n = 3;
  // Symmetric, so the row order equals the column order. The first column of L is (2, 1, -1), and
  // L(1,1) is sqrt(10 - 1) = 3.
  const std::vector<double> spd = {4, 2, -2, 2, 10, 1, -2, 1, 9};
  std::vector<T> a = from_rows<T>(n, spd);
  // Only the lower triangle is referenced: garbage above must not matter.
  const T sentinel = T(12345);
  // Covers the strict upper triangle, which for n = 3 is the elements at offsets 3, 6 and 7.
  for (int j = 1; j < n; ++j)
    for (int i = 0; i < j; ++i) a[i + static_cast<size_t>(j) * n] = sentinel;
  DeviceArray<T> da(a);
  // Fixture members need `this->` in typed tests because the base class depends on the type
  // parameter, and unqualified names would not be looked up there.
  ASSERT_EQ(this->cholesky(n, da), 0);
  const std::vector<T> l = da.read();
  // Exact comparison is intended: these elements must come back untouched, not merely close.
  for (int j = 1; j < n; ++j)
    for (int i = 0; i < j; ++i) EXPECT_EQ(l[i + static_cast<size_t>(j) * n], sentinel);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      double product = 0.0;
      // The sum stops at k = j because L(j, k) is zero beyond the diagonal, and the array holds
      // the sentinel there instead of that zero. For (2, 1) it gives -1 * 1 + 2/3 * 3 = 1, the
      // original element.
      for (int k = 0; k <= j; ++k) product += double(l[i + k * n]) * l[j + k * n];
      EXPECT_NEAR(product, spd[i * n + j], tolerance<T>() * 10) << "(L L^T)(" << i << ", " << j << ")";
    }
  }

  // Two right-hand sides with known solutions.
  const std::vector<double> x = {1, -2, 3, 0.5, 0, -1};
  std::vector<T> b(6);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < n; ++i) {
      // Builds B = A X from the full symmetric matrix. The first solution (1, -2, 3) gives the
      // right-hand side (-6, -15, 23), and the second (0.5, 0, -1) gives (4, 0, -10).
      double sum = 0.0;
      for (int k = 0; k < n; ++k) sum += spd[i * n + k] * x[k + c * n];
      b[i + c * n] = static_cast<T>(sum);
    }
  DeviceArray<T> db(b);
  DeviceArray<int> info(std::vector<int>{-77});
  // Uses the factor that cholesky() left in `da`, whose upper triangle still holds the sentinel,
  // so the solve must not read it either. The solution overwrites `db`.
  ASSERT_EQ(potrs(this->handle_, CUBLAS_FILL_MODE_LOWER, n, 2, da.get(), n, db.get(), n, info.get()),
            CUSOLVER_STATUS_SUCCESS);
  this->sync();
  EXPECT_EQ(info.read_one(), 0);
  const std::vector<T> solved = db.read();
  for (size_t e = 0; e < x.size(); ++e) EXPECT_NEAR(solved[e], x[e], tolerance<T>() * 10) << e;
}

TYPED_TEST(CusolverTyped, CholeskyInfoIsTheOrderOfTheFirstNonPositiveMinor) {
  using T = TypeParam;
  struct Case {
    const char* what;
    int n;
    std::vector<double> rows;
    int expected;
  };
  // The leading minors decide the result. For the indefinite case they are 1 and 1 * 1 - 2 * 2 =
  // -3, giving 2; for the negative pivot they are 4, 36 and -36, giving 3. The semidefinite case
  // has a second minor of exactly 0, which counts as not positive.
  const std::vector<Case> cases = {
      {"positive definite", 2, {2, 1, 1, 2}, 0},
      {"zero first pivot", 2, {0, 1, 1, 2}, 1},
      {"indefinite 2x2 minor", 3, {1, 2, 0, 2, 1, 0, 0, 0, 1}, 2},
      {"negative third pivot", 4, {4, 0, 0, 0, 0, 9, 0, 0, 0, 0, -1, 0, 0, 0, 0, 16}, 3},
      {"singular semidefinite", 3, {1, 1, 0, 1, 1, 0, 0, 0, 1}, 2},
  };
  for (const Case& c : cases) {
    DeviceArray<T> da(from_rows<T>(c.n, c.rows));
    EXPECT_EQ(this->cholesky(c.n, da), c.expected) << c.what;
  }
}

// ----------------------------------------------------------------- LU --

TYPED_TEST(CusolverTyped, LuReportsTheFirstExactlyZeroPivot) {
  using T = TypeParam;
  DeviceArray<int> ipiv(std::vector<int>(3, 0));
  // Row 1 is twice row 0: after the first elimination step the second
  // column has no non-zero candidate, so U(2,2) is exactly zero.
  DeviceArray<T> singular(from_rows<T>(3, {2, 1, 0, 4, 2, 0, 0, 0, 1}));
  // Row 2 with the 4 is swapped up and the multiplier is 0.5, so the remaining element is 1 - 0.5
  // * 2 = 0. These values are exact in float and double, which lets the test rely on a true zero.
  // The info word is 1-based.
  EXPECT_EQ(this->lu(3, singular, ipiv.get()), 2);
  EXPECT_EQ(ipiv.read()[0], 2);  // 1-based: row 2 holds the largest first pivot

  // Without pivoting a zero leading element is the first zero pivot.
  DeviceArray<T> swapped(from_rows<T>(2, {0, 1, 1, 0}));
  EXPECT_EQ(this->lu(2, swapped, nullptr), 1);
  // A fresh copy, since getrf works in place. With pivots the two rows are exchanged, the matrix
  // becomes the identity and no zero pivot is left, so the info word is 0.
  DeviceArray<T> swapped_again(from_rows<T>(2, {0, 1, 1, 0}));
  EXPECT_EQ(this->lu(2, swapped_again, ipiv.get()), 0);
}

TYPED_TEST(CusolverTyped, LuSolvesWithAndWithoutTranspose) {
  using T = TypeParam;
  const int n = 3;
  // The zero in the top left corner forces a row exchange, so a solve that ignored `ipiv` would
  // give wrong answers. The determinant is -2, so the matrix is regular.
  const std::vector<double> rows = {0, 2, 1, 1, 1, 1, 3, -1, 2};
  const std::vector<double> x = {1, 2, -1, 0, 1, 4};  // two right-hand sides
  for (cublasOperation_t trans : {CUBLAS_OP_N, CUBLAS_OP_T}) {
    SCOPED_TRACE(testing::Message() << "trans " << trans);
    DeviceArray<T> da(from_rows<T>(n, rows));
    DeviceArray<int> ipiv(std::vector<int>(n, 0));
    ASSERT_EQ(this->lu(n, da, ipiv.get()), 0);
    std::vector<T> b(6);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int k = 0; k < n; ++k) {
          // Swapping the indices forms the product with the transpose. For the first solution (1,
          // 2, -1), the right-hand side is (3, 2, -1) without transpose and (-1, 5, 1) with it, so
          // mixing up the two modes cannot go unnoticed.
          const double aik = trans == CUBLAS_OP_N ? rows[i * n + k] : rows[k * n + i];
          sum += aik * x[k + c * n];
        }
        b[i + c * n] = static_cast<T>(sum);
      }
    DeviceArray<T> db(b);
    DeviceArray<int> info(std::vector<int>{-77});
    // The factors are those of A in both passes; only `trans` tells getrs which system to solve.
    // `ipiv` must be the array filled by the matching lu() call.
    ASSERT_EQ(getrs(this->handle_, trans, n, 2, da.get(), n, ipiv.get(), db.get(), n, info.get()),
              CUSOLVER_STATUS_SUCCESS);
    this->sync();
    EXPECT_EQ(info.read_one(), 0);
    const std::vector<T> solved = db.read();
    for (size_t e = 0; e < x.size(); ++e) EXPECT_NEAR(solved[e], x[e], tolerance<T>() * 10) << e;
  }
}

// ------------------------------------------------------------- gesvdj --

TYPED_TEST(CusolverTyped, GesvdjOfRankDeficientMatrixHasAZeroSingularValue) {
  using T = TypeParam;
  const int m = 4, n = 3, k = 3;
  // Column 2 = column 0 + column 1.
  const std::vector<double> a = {1, 2, 0, -1, 0, 1, 3, 2, 1, 3, 3, 1};
  for (int econ : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "econ " << econ);
    // With econ = 0 U is a full 4 x 4 matrix, with econ = 1 only 4 x 3. V is 3 x 3 either way
    // because n equals min(m, n).
    const int ucols = econ ? k : m, vcols = econ ? k : n;
    DeviceArray<T> da(std::vector<T>(a.begin(), a.end()));
    // Filled with -1 so that singular values which are never written fail the checks below.
    DeviceArray<T> ds(std::vector<T>(k, T(-1)));
    DeviceArray<T> du(std::vector<T>(static_cast<size_t>(m) * ucols, T(0)));
    DeviceArray<T> dv(std::vector<T>(static_cast<size_t>(n) * vcols, T(0)));
    DeviceArray<int> info(std::vector<int>{-77});
    gesvdjInfo_t params = nullptr;
    // The params object carries the tolerance and sweep limit into the solver, and afterwards
    // yields the sweep count and residual. It must therefore live until those have been read.
    ASSERT_EQ(cusolverDnCreateGesvdjInfo(&params), CUSOLVER_STATUS_SUCCESS);
    // The tolerance follows the element type, as a double-precision epsilon would be out of reach
    // for float.
    ASSERT_EQ(cusolverDnXgesvdjSetTolerance(params, std::numeric_limits<T>::epsilon()),
              CUSOLVER_STATUS_SUCCESS);
    ASSERT_EQ(cusolverDnXgesvdjSetMaxSweeps(params, 100), CUSOLVER_STATUS_SUCCESS);
    int lwork = 0;
    ASSERT_EQ(gesvdj_buffer_size(this->handle_, econ, m, n, da.get(), m, ds.get(), du.get(), m,
                                 dv.get(), n, &lwork, params),
              CUSOLVER_STATUS_SUCCESS);
    ASSERT_GT(lwork, 0);
    ASSERT_EQ(gesvdj(this->handle_, econ, m, n, da.get(), m, ds.get(), du.get(), m, dv.get(), n,
                     this->template workspace<T>(lwork), lwork, info.get(), params),
              CUSOLVER_STATUS_SUCCESS);
    this->sync();
    EXPECT_EQ(info.read_one(), 0);

    const std::vector<T> s = ds.read(), u = du.read(), v = dv.read();
    // Singular values come in descending order. Here they are about 5.67, 2.80 and 0.
    EXPECT_GE(s[0], s[1]);
    EXPECT_GE(s[1], s[2]);
    EXPECT_GT(s[1], T(0.1));
    // Rounding leaves a small remainder instead of an exact zero, so the bound scales with the
    // largest singular value: about 1.1e-4 for float.
    EXPECT_LE(std::fabs(s[2]), tolerance<T>() * s[0]);
    // A = U diag(S) V^T, with V itself (not V^T) returned.
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) {
        double value = 0.0;
        // Only the first k columns of U take part, as the fourth column of the full U has no
        // singular value. V is indexed as row j, column l; a routine that returned V^T would fail
        // here.
        for (int l = 0; l < k; ++l) value += double(u[i + l * m]) * s[l] * v[j + l * n];
        EXPECT_NEAR(value, a[i + j * m], tolerance<T>() * 10) << "A(" << i << ", " << j << ")";
      }
    // Orthonormal columns.
    for (int p = 0; p < ucols; ++p)
      for (int q = 0; q < ucols; ++q) {
        // The reconstruction above says nothing about columns of U that belong to a zero singular
        // value or to none at all. This check covers them, including the fourth column when econ
        // is 0.
        double dot = 0.0;
        for (int i = 0; i < m; ++i) dot += double(u[i + p * m]) * u[i + q * m];
        EXPECT_NEAR(dot, p == q ? 1.0 : 0.0, tolerance<T>() * 10);
      }
    for (int p = 0; p < vcols; ++p)
      for (int q = 0; q < vcols; ++q) {
        double dot = 0.0;
        for (int i = 0; i < n; ++i) dot += double(v[i + p * n]) * v[i + q * n];
        EXPECT_NEAR(dot, p == q ? 1.0 : 0.0, tolerance<T>() * 10);
      }
    // The input is destroyed.
    for (T value : da.read()) EXPECT_TRUE(std::isnan(value));

    // The starting values 0 and -1 lie outside the accepted ranges, so a getter that returns
    // success without writing its output is caught.
    int sweeps = 0;
    double residual = -1.0;
    EXPECT_EQ(cusolverDnXgesvdjGetSweeps(this->handle_, params, &sweeps), CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(cusolverDnXgesvdjGetResidual(this->handle_, params, &residual), CUSOLVER_STATUS_SUCCESS);
    EXPECT_GE(sweeps, 1);
    EXPECT_LE(sweeps, 100);
    EXPECT_GE(residual, 0.0);
    EXPECT_LT(residual, tolerance<T>() * 10);
    EXPECT_EQ(cusolverDnDestroyGesvdjInfo(params), CUSOLVER_STATUS_SUCCESS);
  }
}

// ---------------------------------------------- injected solver results --

TYPED_TEST(CusolverTyped, InjectedInfoReplacesTheComputedOne) {
  using T = TypeParam;
  // The injection name has X in place of S or D, so one name serves both element types. Only the
  // info word is replaced: cholesky() still expects a success status from the call itself. The
  // matrix is positive definite, so a 2 can only come from the injection.
  vlm_emu_fail_call("cusolverDnXpotrf.info", 2, 0, 1);
  DeviceArray<T> spd(from_rows<T>(2, {2, 1, 1, 2}));
  EXPECT_EQ(this->cholesky(2, spd), 2);
  DeviceArray<T> spd_again(from_rows<T>(2, {2, 1, 1, 2}));
  EXPECT_EQ(this->cholesky(2, spd_again), 0);  // armed for one call only

  vlm_emu_fail_call("cusolverDnXgetrf.info", 1, 0, 1);
  // The determinant is -2, so without the injection the info word would be 0.
  DeviceArray<T> regular(from_rows<T>(2, {1, 2, 3, 4}));
  DeviceArray<int> ipiv(std::vector<int>(2, 0));
  EXPECT_EQ(this->lu(2, regular, ipiv.get()), 1);

  // Non-convergence of a 3 x 3 gesvdj is reported as min(m, n) + 1.
  const int n = 3;
  // The value 4 lies just past the three singular values.
  vlm_emu_fail_call("cusolverDnXgesvdj.info", n + 1, 0, 1);
  gesvdjInfo_t params = nullptr;
  ASSERT_EQ(cusolverDnCreateGesvdjInfo(&params), CUSOLVER_STATUS_SUCCESS);
  DeviceArray<T> da(from_rows<T>(n, {2, 0, 1, 0, 3, 0, 1, 0, 2}));
  // Braces are needed: with parentheses, `ds(std::vector<T>(n))` would declare a function taking a
  // parameter named n.
  DeviceArray<T> ds{std::vector<T>(n)}, du{std::vector<T>(n * n)}, dv{std::vector<T>(n * n)};
  DeviceArray<int> info(std::vector<int>{-77});
  int lwork = 0;
  ASSERT_EQ(gesvdj_buffer_size(this->handle_, 0, n, n, da.get(), n, ds.get(), du.get(), n, dv.get(),
                               n, &lwork, params),
            CUSOLVER_STATUS_SUCCESS);
  ASSERT_EQ(gesvdj(this->handle_, 0, n, n, da.get(), n, ds.get(), du.get(), n, dv.get(), n,
                   this->template workspace<T>(lwork), lwork, info.get(), params),
            CUSOLVER_STATUS_SUCCESS);
  this->sync();
  EXPECT_EQ(info.read_one(), n + 1);
  int sweeps = 0;
  // No sweep limit was set on `params`, so the count reported after a failed convergence shows the
  // default limit.
  EXPECT_EQ(cusolverDnXgesvdjGetSweeps(this->handle_, params, &sweeps), CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(sweeps, 100);  // the default maximum, all used up
  EXPECT_EQ(cusolverDnDestroyGesvdjInfo(params), CUSOLVER_STATUS_SUCCESS);
}

// ------------------------------------- stream order, faults, refusals --

TEST_F(Cusolver, FactorisationRunsOnlyWhenTheStreamIsSynchronised) {
  const std::vector<double> a = {4, 2, 2, 3};
  DeviceArray<double> da(a);
  DeviceArray<int> info(std::vector<int>{-77});
  int lwork = 0;
  ASSERT_EQ(cusolverDnDpotrf_bufferSize(handle_, CUBLAS_FILL_MODE_LOWER, 2, da.get(), 2, &lwork),
            CUSOLVER_STATUS_SUCCESS);
  ASSERT_EQ(cusolverDnDpotrf(handle_, CUBLAS_FILL_MODE_LOWER, 2, da.get(), 2,
                             workspace<double>(lwork), lwork, info.get()),
            CUSOLVER_STATUS_SUCCESS);
  // Read before the synchronisation on purpose: a successful return means only that the work was
  // queued, and neither the info word nor the matrix may have changed yet.
  EXPECT_EQ(info.read_one(), -77);
  EXPECT_EQ(da.read(), a);
  sync();
  EXPECT_EQ(info.read_one(), 0);
  // The first diagonal element of the factor is sqrt(4), which is exact, so no tolerance is
  // needed.
  EXPECT_EQ(da.read()[0], 2.0);
}

TEST_F(Cusolver, HostMemoryInfoWordFaultsAtTheNextSynchronisation) {
  const std::vector<double> a = {4, 2, 2, 3};
  DeviceArray<double> da(a);
  int lwork = 0;
  ASSERT_EQ(cusolverDnDpotrf_bufferSize(handle_, CUBLAS_FILL_MODE_LOWER, 2, da.get(), 2, &lwork),
            CUSOLVER_STATUS_SUCCESS);
  int host_info = -77;
  // The call itself succeeds although the info pointer is a host address. The error appears only
  // when the queued work runs.
  ASSERT_EQ(cusolverDnDpotrf(handle_, CUBLAS_FILL_MODE_LOWER, 2, da.get(), 2,
                             workspace<double>(lwork), lwork, &host_info),
            CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(cudaStreamSynchronize(stream_), cudaErrorIllegalAddress);
  EXPECT_EQ(host_info, -77);
  EXPECT_EQ(da.read(), a);  // nothing was factored

  // Host pivots for getrf fault the same way.
  int host_ipiv[2] = {0, 0};
  DeviceArray<int> info(std::vector<int>{-77});
  // Continues with `da` unchanged, which the check above has just established. The next call
  // expects success, so the fault already reported must not stick to the handle or the stream.
  ASSERT_EQ(cusolverDnDgetrf_bufferSize(handle_, 2, 2, da.get(), 2, &lwork), CUSOLVER_STATUS_SUCCESS);
  ASSERT_EQ(cusolverDnDgetrf(handle_, 2, 2, da.get(), 2, workspace<double>(lwork), host_ipiv,
                             info.get()),
            CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(cudaStreamSynchronize(stream_), cudaErrorIllegalAddress);
  // The info pointer is a valid device address this time, yet it must stay unwritten because the
  // fault comes from the pivots.
  EXPECT_EQ(info.read_one(), -77);
}

TEST_F(Cusolver, WorkspacesSmallerThanTheQueryAreRefused) {
  const int n = 4;
  DeviceArray<double> da(std::vector<double>(n * n, 1.0));
  DeviceArray<double> ds{std::vector<double>(n)}, du{std::vector<double>(n * n)},
      dv{std::vector<double>(n * n)};
  DeviceArray<int> info(std::vector<int>{-77});
  int lwork = 0;
  ASSERT_EQ(cusolverDnDpotrf_bufferSize(handle_, CUBLAS_FILL_MODE_LOWER, n, da.get(), n, &lwork),
            CUSOLVER_STATUS_SUCCESS);
  double* work = workspace<double>(lwork);
  // The allocation is large enough and only the stated length is one element short, so this
  // exercises the check on the `lwork` argument alone.
  EXPECT_EQ(cusolverDnDpotrf(handle_, CUBLAS_FILL_MODE_LOWER, n, da.get(), n, work, lwork - 1,
                             info.get()),
            CUSOLVER_STATUS_INVALID_VALUE);

  // A null params pointer is accepted by the size query, so the refusal below is down to the
  // workspace length.
  ASSERT_EQ(cusolverDnDgesvdj_bufferSize(handle_, CUSOLVER_EIG_MODE_VECTOR, 0, n, n, da.get(), n,
                                         ds.get(), du.get(), n, dv.get(), n, &lwork, nullptr),
            CUSOLVER_STATUS_SUCCESS);
  work = workspace<double>(lwork);
  EXPECT_EQ(cusolverDnDgesvdj(handle_, CUSOLVER_EIG_MODE_VECTOR, 0, n, n, da.get(), n, ds.get(),
                              du.get(), n, dv.get(), n, work, lwork - 1, info.get(), nullptr),
            CUSOLVER_STATUS_INVALID_VALUE);
  // Synchronising first gives any work that was queued by mistake the chance to run. The unchanged
  // info word and matrix then show that the refused calls queued nothing.
  sync();
  EXPECT_EQ(info.read_one(), -77);
  EXPECT_EQ(da.read(), std::vector<double>(n * n, 1.0));
}

// A routine checks the allocation behind its workspace against its own size
// query, whatever size the caller claims: a workspace sized by another
// routine's query, or in bytes instead of elements, is refused at the call,
// naming the routine. A workspace that fits is scribbled over in full.
TEST_F(Cusolver, WorkspaceAllocationsSmallerThanTheRoutinesOwnQueryAreRefusedByName) {
  const int n = 4;
  DeviceArray<double> da(std::vector<double>(n * n, 1.0));
  DeviceArray<double> ds{std::vector<double>(n)}, du{std::vector<double>(n * n)},
      dv{std::vector<double>(n * n)};
  DeviceArray<int> info(std::vector<int>{-77});
  int potrf_lwork = 0, getrf_lwork = 0, gesvdj_lwork = 0;
  ASSERT_EQ(cusolverDnDpotrf_bufferSize(handle_, CUBLAS_FILL_MODE_LOWER, n, da.get(), n, &potrf_lwork),
            CUSOLVER_STATUS_SUCCESS);
  ASSERT_EQ(cusolverDnDgetrf_bufferSize(handle_, n, n, da.get(), n, &getrf_lwork), CUSOLVER_STATUS_SUCCESS);
  ASSERT_EQ(cusolverDnDgesvdj_bufferSize(handle_, CUSOLVER_EIG_MODE_VECTOR, 0, n, n, da.get(), n,
                                         ds.get(), du.get(), n, dv.get(), n, &gesvdj_lwork, nullptr),
            CUSOLVER_STATUS_SUCCESS);
  // If both queries returned the same number, a workspace sized by the wrong one would fit and
  // could not be detected.
  ASSERT_NE(potrf_lwork, getrf_lwork) << "the queries must tell the routines apart";
  struct Case {
    const char* routine;
    int allocated;  // elements
  };
  // Each allocation ends up below the routine's own query, whatever the queries return. If potrf
  // asked for 20 elements and getrf for 16, potrf would get 16; the other way round it would get
  // one less than its own. Dividing by sizeof(double) imitates passing an element count where
  // bytes were expected.
  const Case cases[] = {
      {"cusolverDnDpotrf", std::min(potrf_lwork, getrf_lwork) == potrf_lwork ? potrf_lwork - 1 : getrf_lwork},
      {"cusolverDnDgetrf", getrf_lwork / static_cast<int>(sizeof(double))},
      {"cusolverDnDgesvdj", potrf_lwork < gesvdj_lwork ? potrf_lwork : gesvdj_lwork - 1},
  };
  for (const Case& c : cases) {
    double* work = workspace<double>(c.allocated);
    cusolverStatus_t status = CUSOLVER_STATUS_SUCCESS;
    const std::string routine = c.routine;
    if (routine == "cusolverDnDpotrf") {
      // The full queried length is claimed here, so the shortfall can be found only by looking at
      // the allocation behind the pointer. getrf has no length argument at all.
      status = cusolverDnDpotrf(handle_, CUBLAS_FILL_MODE_LOWER, n, da.get(), n, work, potrf_lwork, info.get());
    } else if (routine == "cusolverDnDgetrf") {
      status = cusolverDnDgetrf(handle_, n, n, da.get(), n, work, nullptr, info.get());
    } else {
      status = cusolverDnDgesvdj(handle_, CUSOLVER_EIG_MODE_VECTOR, 0, n, n, da.get(), n, ds.get(), du.get(),
                                 n, dv.get(), n, work, gesvdj_lwork, info.get(), nullptr);
    }
    EXPECT_EQ(status, CUSOLVER_STATUS_INVALID_VALUE) << routine;
    // Fetched right after the call, since only the last fault is kept and the next case would
    // replace it.
    const std::string fault = vlm_emu_fault();
    // The fault text counts bytes while `allocated` counts elements, so 16 elements have to appear
    // as 128 bytes.
    EXPECT_NE(fault.find(routine + ": workspace too small: " +
                         std::to_string(c.allocated * sizeof(double)) + " bytes"),
              std::string::npos)
        << fault;
    EXPECT_NE(fault.find(routine + "_bufferSize asks for"), std::string::npos) << fault;
  }
  sync();
  EXPECT_EQ(info.read_one(), -77);

  // Twice the workspace asked for: all of it is scratch afterwards.
  DeviceArray<double> spd(std::vector<double>{4, 1, 0, 0, 1, 4, 1, 0, 0, 1, 4, 1, 0, 0, 1, 4});
  // The fill value 3.0 is an ordinary number, so the NaNs found afterwards must come from the run.
  // Both the allocation and the claimed length are twice the query, and the second half must be
  // overwritten as well.
  DeviceArray<double> work(std::vector<double>(2 * potrf_lwork, 3.0));
  ASSERT_EQ(cusolverDnDpotrf(handle_, CUBLAS_FILL_MODE_LOWER, n, spd.get(), n, work.get(), 2 * potrf_lwork,
                             info.get()),
            CUSOLVER_STATUS_SUCCESS);
  sync();
  EXPECT_EQ(info.read_one(), 0);
  for (double v : work.read()) ASSERT_TRUE(std::isnan(v));
}

TEST_F(Cusolver, InvalidArgumentsAndHandlesAreRefused) {
  DeviceArray<double> d(std::vector<double>(16, 0.0));
  DeviceArray<int> info(std::vector<int>{-77});
  // One 16-element buffer stands in for every array argument. That is enough because each of these
  // calls is refused before any matrix is touched.
  double* p = d.get();
  int lwork = 0;
  EXPECT_EQ(cusolverDnDpotrf_bufferSize(nullptr, CUBLAS_FILL_MODE_LOWER, 2, p, 2, &lwork),
            CUSOLVER_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(cusolverDnDpotrf_bufferSize(handle_, CUBLAS_FILL_MODE_FULL, 2, p, 2, &lwork),
            CUSOLVER_STATUS_INVALID_VALUE);
  EXPECT_EQ(cusolverDnDpotrf_bufferSize(handle_, CUBLAS_FILL_MODE_LOWER, -1, p, 2, &lwork),
            CUSOLVER_STATUS_INVALID_VALUE);
  // Here n = 3 exceeds the leading dimension 2. The getrf query below breaks the same rule through
  // its row count m = 3.
  EXPECT_EQ(cusolverDnDpotrf_bufferSize(handle_, CUBLAS_FILL_MODE_LOWER, 3, p, 2, &lwork),
            CUSOLVER_STATUS_INVALID_VALUE);
  EXPECT_EQ(cusolverDnDpotrs(handle_, CUBLAS_FILL_MODE_LOWER, 2, -1, p, 2, p, 2, info.get()),
            CUSOLVER_STATUS_INVALID_VALUE);
  EXPECT_EQ(cusolverDnDgetrf_bufferSize(handle_, 3, 2, p, 2, &lwork), CUSOLVER_STATUS_INVALID_VALUE);
  EXPECT_EQ(cusolverDnDgetrs(handle_, static_cast<cublasOperation_t>(7), 2, 1, p, 2, nullptr, p, 2,
                             info.get()),
            CUSOLVER_STATUS_INVALID_VALUE);
  // The first 2 after the job mode is econ, for which only 0 and 1 are accepted; the remaining
  // dimensions are consistent.
  EXPECT_EQ(cusolverDnDgesvdj_bufferSize(handle_, CUSOLVER_EIG_MODE_VECTOR, 2, 2, 2, p, 2, p, p, 2,
                                         p, 2, &lwork, nullptr),
            CUSOLVER_STATUS_INVALID_VALUE);
  EXPECT_EQ(cusolverDnDgesvdj_bufferSize(handle_, CUSOLVER_EIG_MODE_VECTOR, 0, 3, 2, p, 3, p, p, 2,
                                         p, 2, &lwork, nullptr),
            CUSOLVER_STATUS_INVALID_VALUE);  // ldu < m
  // potrs and getrs were given the info pointer, so the value -77 after a synchronisation shows
  // that neither was queued.
  sync();
  EXPECT_EQ(info.read_one(), -77);

  // The fixture already holds a handle, so the counters are compared with this snapshot rather
  // than with absolute numbers.
  vlm_emu_counters before{};
  vlm_emu_get_counters(&before);
  cusolverDnHandle_t extra = nullptr;
  // Armed for one call: the first create fails and leaves `extra` null, and the second succeeds.
  vlm_emu_fail_call("cusolverDnCreate", CUSOLVER_STATUS_ALLOC_FAILED, 0, 1);
  EXPECT_EQ(cusolverDnCreate(&extra), CUSOLVER_STATUS_ALLOC_FAILED);
  EXPECT_EQ(extra, nullptr);
  ASSERT_EQ(cusolverDnCreate(&extra), CUSOLVER_STATUS_SUCCESS);
  gesvdjInfo_t params = nullptr;
  ASSERT_EQ(cusolverDnCreateGesvdjInfo(&params), CUSOLVER_STATUS_SUCCESS);
  vlm_emu_counters during{};
  vlm_emu_get_counters(&during);
  EXPECT_EQ(during.solver_handles, before.solver_handles + 1);
  EXPECT_EQ(during.gesvdj_infos, before.gesvdj_infos + 1);
  // Starts as a non-null stream so that the null result proves the getter wrote it. A new handle
  // is bound to the default stream until cusolverDnSetStream is called.
  cudaStream_t stream = stream_;
  EXPECT_EQ(cusolverDnGetStream(extra, &stream), CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(cusolverDnDestroyGesvdjInfo(params), CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(cusolverDnDestroy(extra), CUSOLVER_STATUS_SUCCESS);
  // The handle is passed by value, so `extra` keeps its old value after the first destroy. The
  // second call has to recognise it as no longer live, and it must not lower the counter again.
  EXPECT_EQ(cusolverDnDestroy(extra), CUSOLVER_STATUS_NOT_INITIALIZED);
  vlm_emu_counters after{};
  vlm_emu_get_counters(&after);
  EXPECT_EQ(after.solver_handles, before.solver_handles);
  EXPECT_EQ(after.gesvdj_infos, before.gesvdj_infos);
}

}  // namespace
