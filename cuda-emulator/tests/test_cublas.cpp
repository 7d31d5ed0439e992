// Tests of the emulated cuBLAS subset: arithmetic against plain reference
// loops, leading dimensions and transposes, the untouched triangle of syrkx,
// TF32 rounding, pointer modes, stream order, capture, faults and failures.
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "library_test_support.h"

namespace {

// ------------------------------------------------------------ helpers --

// Small multiples of 1/4: every product and short sum below is exact in
// float, so results can be compared exactly with a reference in double.
template <class T>
std::vector<T> quarter_values(size_t count, int seed) {
  // The index formula gives whole numbers from -5 to 5, so the results lie between -1.25 and 1.25.
  // Since 7 and 11 share no factor, 11 consecutive elements are all different, which makes a
  // wrongly indexed read likely to show. With seed 1, element 0 is (5 % 11 - 5) / 4 = 0 and
  // element 1 is (12 % 11 - 5) / 4 = -1.
  std::vector<T> values(count);
  for (size_t i = 0; i < count; ++i) {
    // The remainder has type size_t, so it is cast to int before 5 is subtracted; an unsigned
    // subtraction would wrap for remainders below 5.
    values[i] = static_cast<T>(static_cast<int>((i * 7 + seed * 5) % 11) - 5) / T(4);
  }
  return values;
}

// Compares representations rather than values: +0 and -0 differ, and a NaN equals another with the
// same bits. That is stricter than ==, as the tests for untouched memory and exact rounding need.
bool same_bits(const void* a, const void* b, size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

// The overloads from here to copy give the float and double routines one name each, so a typed
// test picks the routine through its pointer types. Scalars are passed on as pointers, not values,
// because in device pointer mode they are device addresses that the host must not read here.
cublasStatus_t gemv(cublasHandle_t h, cublasOperation_t t, int m, int n, const float* alpha,
                    const float* A, int lda, const float* x, int incx, const float* beta, float* y,
                    int incy) {
  return cublasSgemv(h, t, m, n, alpha, A, lda, x, incx, beta, y, incy);
}
cublasStatus_t gemv(cublasHandle_t h, cublasOperation_t t, int m, int n, const double* alpha,
                    const double* A, int lda, const double* x, int incx, const double* beta,
                    double* y, int incy) {
  return cublasDgemv(h, t, m, n, alpha, A, lda, x, incx, beta, y, incy);
}
cublasStatus_t gemm(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n,
                    int k, const float* alpha, const float* A, int lda, const float* B, int ldb,
                    const float* beta, float* C, int ldc) {
  return cublasSgemm(h, ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
cublasStatus_t gemm(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n,
                    int k, const double* alpha, const double* A, int lda, const double* B,
                    int ldb, const double* beta, double* C, int ldc) {
  return cublasDgemm(h, ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
cublasStatus_t syrkx(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t t, int n, int k,
                     const float* alpha, const float* A, int lda, const float* B, int ldb,
                     const float* beta, float* C, int ldc) {
  return cublasSsyrkx(h, uplo, t, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
cublasStatus_t syrkx(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t t, int n, int k,
                     const double* alpha, const double* A, int lda, const double* B, int ldb,
                     const double* beta, double* C, int ldc) {
  return cublasDsyrkx(h, uplo, t, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
cublasStatus_t asum(cublasHandle_t h, int n, const float* x, int incx, float* result) {
  return cublasSasum(h, n, x, incx, result);
}
cublasStatus_t asum(cublasHandle_t h, int n, const double* x, int incx, double* result) {
  return cublasDasum(h, n, x, incx, result);
}
cublasStatus_t copy(cublasHandle_t h, int n, const float* x, int incx, float* y, int incy) {
  return cublasScopy(h, n, x, incx, y, incy);
}
cublasStatus_t copy(cublasHandle_t h, int n, const double* x, int incx, double* y, int incy) {
  return cublasDcopy(h, n, x, incx, y, incy);
}

// Element (i, j) of op(M) for a column-major M with leading dimension ld.
template <class T>
double op_at(const std::vector<T>& M, int ld, bool transposed, int i, int j) {
  // With ld = 8, element (1, 2) is M[1 + 2 * 8] = M[17] untransposed and M[2 + 1 * 8] = M[10]
  // transposed. The result is double so that references can accumulate in double; widening a float
  // is exact, so a caller that casts back to T gets the stored value again.
  return transposed ? M[j + static_cast<size_t>(i) * ld] : M[i + static_cast<size_t>(j) * ld];
}

// ------------------------------------------------------------ fixture --

class Cublas : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    // An ASSERT in the base SetUp returns from that function only. Without this check the code
    // would go on to create a handle with no usable device or stream behind it.
    if (HasFatalFailure()) return;
    ASSERT_EQ(cublasCreate(&handle_), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasSetStream(handle_, stream_), CUBLAS_STATUS_SUCCESS);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp failed, so the handle may still be null here. It
    // goes before the base TearDown, which destroys the stream the handle is bound to and resets
    // the device.
    if (handle_ != nullptr) cublasDestroy(handle_);
    StreamTest::TearDown();
  }

  cublasHandle_t handle_ = nullptr;
};

// The fixture is a template only so that each typed test is built once per element type. Its base
// then depends on the type parameter, which is why the typed tests reach handle_, stream_ and
// sync() through this->.
template <class T>
class CublasTyped : public Cublas {};

using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CublasTyped, ElementTypes);

// -------------------------------------------------------- arithmetic --

TYPED_TEST(CublasTyped, GemmMatchesReferenceForEveryTransposeAndLeadingDimension) {
  using T = TypeParam;
  // Three different sizes, so that a mix-up of dimensions changes the result or the region written
  // instead of passing unnoticed.
  const int m = 5, n = 4, k = 3;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const T sentinel = T(-999);
  for (cublasOperation_t ta : {CUBLAS_OP_N, CUBLAS_OP_T}) {
    for (cublasOperation_t tb : {CUBLAS_OP_N, CUBLAS_OP_T}) {
      for (T beta : {T(-0.5), T(0)}) {
        SCOPED_TRACE(testing::Message() << "transa " << ta << " transb " << tb << " beta " << beta);
        const bool tra = ta == CUBLAS_OP_T, trb = tb == CUBLAS_OP_T;
        // Each leading dimension is the stored row count plus a different padding. The stored
        // shape of A is m x k, or k x m when transposed, so lda is 7 or 5; ldb is 4 or 5, and ldc
        // is 8. The element counts below multiply by the matching stored column count.
        const int lda = (tra ? k : m) + 2, ldb = (trb ? n : k) + 1, ldc = m + 3;
        const std::vector<T> a = quarter_values<T>(static_cast<size_t>(lda) * (tra ? m : k), 1);
        const std::vector<T> b = quarter_values<T>(static_cast<size_t>(ldb) * (trb ? k : n), 2);
        std::vector<T> c = quarter_values<T>(static_cast<size_t>(ldc) * n, 3);
        for (int j = 0; j < n; ++j) {
          for (int i = 0; i < ldc; ++i) {
            T& cij = c[i + static_cast<size_t>(j) * ldc];
            if (i >= m) cij = sentinel;           // padding rows: never written
            else if (beta == T(0)) cij = nan;     // beta == 0: never read
          }
        }
        // The arrays are built anew for every combination, so a result left by the previous one
        // can't serve as input or hide a call that wrote nothing.
        DeviceArray<T> da(a), db(b), dc(c);
        const T alpha = T(1.5);
        ASSERT_EQ(gemm(this->handle_, ta, tb, m, n, k, &alpha, da.get(), lda, db.get(), ldb, &beta,
                       dc.get(), ldc),
                  CUBLAS_STATUS_SUCCESS);
        this->sync();
        const std::vector<T> out = dc.read();
        for (int j = 0; j < n; ++j) {
          // The loop runs to ldc rather than m, so rows 5 to 7 of every column, the padding, are
          // checked for the sentinel as well.
          for (int i = 0; i < ldc; ++i) {
            const T got = out[i + static_cast<size_t>(j) * ldc];
            if (i >= m) {
              EXPECT_EQ(got, sentinel) << "padding row " << i << " column " << j;
              continue;
            }
            // The double reference is exact: products are multiples of 1/16 and alpha makes them
            // multiples of 1/32, all small. The cast to T therefore loses nothing and equality is
            // a fair test, whatever order the library adds the terms in.
            double expected = 0.0;
            for (int l = 0; l < k; ++l) expected += op_at(a, lda, tra, i, l) * op_at(b, ldb, trb, l, j);
            expected *= alpha;
            // With beta == 0 the old C holds NaN, and 0 * NaN is NaN, so the term must be left out
            // of the reference. A routine that multiplied instead of ignoring C would return NaN
            // and fail the comparison, as NaN equals nothing.
            if (beta != T(0)) expected += beta * c[i + static_cast<size_t>(j) * ldc];
            EXPECT_EQ(got, static_cast<T>(expected)) << "C(" << i << ", " << j << ")";
          }
        }
      }
    }
  }
}

TYPED_TEST(CublasTyped, GemvMatchesReferenceWithTransposesAndStrides) {
  using T = TypeParam;
  // The leading dimension exceeds m by two, so the padding rows of A hold ordinary values that
  // must not enter the sums. m and n differ, which makes the lengths of x and y swap with the
  // transpose.
  const int m = 6, n = 4, lda = 8;
  const std::vector<T> a = quarter_values<T>(static_cast<size_t>(lda) * n, 4);
  for (cublasOperation_t trans : {CUBLAS_OP_N, CUBLAS_OP_T}) {
    for (T beta : {T(2), T(0)}) {
      SCOPED_TRACE(testing::Message() << "trans " << trans << " beta " << beta);
      const bool tr = trans == CUBLAS_OP_T;
      const int len_x = tr ? m : n, len_y = tr ? n : m;
      const int incx = 2, incy = 3;
      // Both vectors are allocated as length times increment, so there are gap elements after the
      // last used one too. For len_y = 6 and incy = 3, y has 18 elements: 0, 3, ..., 15 are used,
      // and 16 and 17 lie past the end of the strided vector.
      const std::vector<T> x = quarter_values<T>(static_cast<size_t>(len_x) * incx, 5);
      std::vector<T> y = quarter_values<T>(static_cast<size_t>(len_y) * incy, 6);
      if (beta == T(0)) {
        // Only the strided elements become NaN. The gaps keep their finite values, since they are
        // compared with the upload later.
        for (int i = 0; i < len_y; ++i) y[static_cast<size_t>(i) * incy] = std::numeric_limits<T>::quiet_NaN();
      }
      DeviceArray<T> da(a), dx(x), dy(y);
      const T alpha = T(-0.5);
      ASSERT_EQ(gemv(this->handle_, trans, m, n, &alpha, da.get(), lda, dx.get(), incx, &beta,
                     dy.get(), incy),
                CUBLAS_STATUS_SUCCESS);
      this->sync();
      const std::vector<T> out = dy.read();
      for (size_t e = 0; e < out.size(); ++e) {
        // Elements between the strides aren't part of y and must come back with the bits that were
        // uploaded. For the others the division recovers the logical index, for example e = 9 with
        // incy = 3 is y[3].
        if (e % incy != 0) {
          EXPECT_TRUE(same_bits(&out[e], &y[e], sizeof(T))) << "gap element " << e;
          continue;
        }
        const int i = static_cast<int>(e / incy);
        double expected = 0.0;
        for (int l = 0; l < len_x; ++l) expected += op_at(a, lda, tr, i, l) * x[static_cast<size_t>(l) * incx];
        expected *= alpha;
        if (beta != T(0)) expected += beta * y[e];
        EXPECT_EQ(out[e], static_cast<T>(expected)) << "y[" << i << "]";
      }
    }
  }
}

TYPED_TEST(CublasTyped, SyrkxWritesOnlyTheRequestedTriangle) {
  using T = TypeParam;
  const int n = 5, k = 3;
  for (cublasFillMode_t uplo : {CUBLAS_FILL_MODE_LOWER, CUBLAS_FILL_MODE_UPPER}) {
    for (cublasOperation_t trans : {CUBLAS_OP_N, CUBLAS_OP_T}) {
      SCOPED_TRACE(testing::Message() << "uplo " << uplo << " trans " << trans);
      const bool tr = trans == CUBLAS_OP_T;
      // A and B are stored as n x k, or as k x n when transposed. Their paddings differ (1 and 2),
      // so using one leading dimension for both would read the wrong elements.
      const int rows = tr ? k : n, cols = tr ? n : k;
      const int lda = rows + 1, ldb = rows + 2, ldc = n + 1;
      const std::vector<T> a = quarter_values<T>(static_cast<size_t>(lda) * cols, 7);
      const std::vector<T> b = quarter_values<T>(static_cast<size_t>(ldb) * cols, 8);
      // The triangle that must stay untouched holds a sentinel (finite: a
      // NaN could survive being overwritten with arithmetic on itself).
      std::vector<T> c = quarter_values<T>(static_cast<size_t>(ldc) * n, 9);
      // The diagonal belongs to both triangles: it is written for either fill mode and never holds
      // the sentinel.
      const auto in_triangle = [&](int i, int j) {
        return uplo == CUBLAS_FILL_MODE_LOWER ? i >= j : i <= j;
      };
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < ldc; ++i) {
          // The sentinel fills the opposite triangle and the padding row i == n. -1234.5 is exact
          // in float as well as double, and far outside the range of the computed values.
          if (i >= n || !in_triangle(i, j)) c[i + static_cast<size_t>(j) * ldc] = T(-1234.5);
        }
      }
      DeviceArray<T> da(a), db(b), dc(c);
      const T alpha = T(2), beta = T(0.5);
      ASSERT_EQ(syrkx(this->handle_, uplo, trans, n, k, &alpha, da.get(), lda, db.get(), ldb,
                      &beta, dc.get(), ldc),
                CUBLAS_STATUS_SUCCESS);
      this->sync();
      const std::vector<T> out = dc.read();
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < ldc; ++i) {
          const size_t e = i + static_cast<size_t>(j) * ldc;
          if (i >= n || !in_triangle(i, j)) {
            EXPECT_TRUE(same_bits(&out[e], &c[e], sizeof(T))) << "C(" << i << ", " << j << ") changed";
            continue;
          }
          double expected = 0.0;
          // The second factor is op(B) transposed, so its element (l, j) is op(B)(j, l). That is
          // why the indices are the other way round from the gemm reference.
          for (int l = 0; l < k; ++l) expected += op_at(a, lda, tr, i, l) * op_at(b, ldb, tr, j, l);
          expected = alpha * expected + beta * c[e];
          EXPECT_EQ(out[e], static_cast<T>(expected)) << "C(" << i << ", " << j << ")";
        }
      }
    }
  }
}

// Each element of a product is a dot product accumulated from zero with one
// fma per term in index order, then alpha*acc + beta*c. Sizes that take
// every path of the blocked loops (whole register blocks and remainders,
// several chunks of terms, the split over two host threads) must give
// exactly those bits on values where the order of the terms matters.
TYPED_TEST(CublasTyped, ProductsKeepTheIndexOrderFmaBitsOnEveryPath) {
  using T = TypeParam;
  // The fixed seed repeats the same data on every run. All inputs are drawn from this one
  // generator in program order, so adding or moving a call to values() changes the data of
  // everything after it.
  std::mt19937 generator(5);
  std::normal_distribution<double> normal;
  auto values = [&](size_t count) {
    std::vector<T> out(count);
    for (T& v : out) v = static_cast<T>(normal(generator));
    return out;
  };
  const T alpha = T(0.75), beta = T(-0.5);
  // Two roundings happen here: beta * c is rounded first, then the fma rounds the sum with the
  // exact product alpha * acc once. Writing it as alpha * acc + beta * c could round a third time
  // and change the last bit.
  auto combine = [&](T acc, T c) { return std::fma(alpha, acc, beta * c); };
  struct Shape {
    int m, n, k;
  };
  // 130 x 130 x 70 is past the work that takes a second thread.
  for (const Shape shape : {Shape{37, 13, 150}, Shape{130, 130, 70}}) {
    const int m = shape.m, n = shape.n, k = shape.k;
    for (cublasOperation_t ta : {CUBLAS_OP_N, CUBLAS_OP_T}) {
      // The transposes are always opposite, which covers the two extremes of memory access. With N
      // and T, successive terms of a dot product lie a whole leading dimension apart in both
      // operands; with T and N they're adjacent in both.
      const cublasOperation_t tb = ta == CUBLAS_OP_N ? CUBLAS_OP_T : CUBLAS_OP_N;
      SCOPED_TRACE(testing::Message() << m << "x" << n << "x" << k << " transa " << ta);
      const bool tra = ta == CUBLAS_OP_T, trb = tb == CUBLAS_OP_T;
      const int lda = (tra ? k : m) + 1, ldb = (trb ? n : k) + 2, ldc = m;
      const std::vector<T> a = values(static_cast<size_t>(lda) * (tra ? m : k));
      const std::vector<T> b = values(static_cast<size_t>(ldb) * (trb ? k : n));
      const std::vector<T> c = values(static_cast<size_t>(ldc) * n);
      DeviceArray<T> da(a), db(b), dc(c);
      ASSERT_EQ(gemm(this->handle_, ta, tb, m, n, k, &alpha, da.get(), lda, db.get(), ldb, &beta,
                     dc.get(), ldc),
                CUBLAS_STATUS_SUCCESS);
      this->sync();
      const std::vector<T> out = dc.read();
      // Mismatches are counted and reported once per product. An expectation per element could
      // print up to 16900 failures for the 130 x 130 shape.
      int wrong = 0;
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < m; ++i) {
          T acc = T(0);
          for (int l = 0; l < k; ++l) {
            // Unlike the quarter-value tests, the reference works in T, not double: each step must
            // round to T exactly once, as the routine does. The casts only undo the widening in
            // op_at.
            acc = std::fma(static_cast<T>(op_at(a, lda, tra, i, l)), static_cast<T>(op_at(b, ldb, trb, l, j)), acc);
          }
          const size_t e = i + static_cast<size_t>(j) * ldc;
          // The one-element vector gives the expected value an address for the byte comparison. It
          // lives until the end of the full expression, so the pointer stays valid during the
          // call.
          if (!same_bits(&out[e], std::vector<T>{combine(acc, c[e])}.data(), sizeof(T))) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0) << "gemm elements off the index-order fma bits";

      // syrkx has a square result, so only the 130 x 130 shape can reuse the matrices. There m ==
      // n makes op(A) n x k, and c with its ldc already has the right size.
      if (m != n) continue;
      // syrkx: op(A) op(B)^T on the lower triangle, B read like A.
      const std::vector<T> b2 = values(a.size());
      // C is uploaded again because the gemm has overwritten dc, while the reference starts from
      // the original c.
      DeviceArray<T> db2(b2), dc2(c);
      ASSERT_EQ(syrkx(this->handle_, CUBLAS_FILL_MODE_LOWER, ta, n, k, &alpha, da.get(), lda,
                      db2.get(), lda, &beta, dc2.get(), ldc),
                CUBLAS_STATUS_SUCCESS);
      this->sync();
      const std::vector<T> out2 = dc2.read();
      wrong = 0;
      for (int j = 0; j < n; ++j) {
        // Starts at the diagonal: rows above it belong to the triangle that the call does not
        // compute, so they have no reference value.
        for (int i = j; i < n; ++i) {
          T acc = T(0);
          for (int l = 0; l < k; ++l) {
            acc = std::fma(static_cast<T>(op_at(a, lda, tra, i, l)), static_cast<T>(op_at(b2, lda, tra, j, l)), acc);
          }
          const size_t e = i + static_cast<size_t>(j) * ldc;
          if (!same_bits(&out2[e], std::vector<T>{combine(acc, c[e])}.data(), sizeof(T))) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0) << "syrkx elements off the index-order fma bits";
    }
  }

  // gemv, both ways, past the two-thread size.
  const int m = 1000, n = 1100;
  // No padding here: the leading dimension passed to gemv is m itself.
  const std::vector<T> a = values(static_cast<size_t>(m) * n);
  for (cublasOperation_t trans : {CUBLAS_OP_N, CUBLAS_OP_T}) {
    const bool tr = trans == CUBLAS_OP_T;
    const int len_x = tr ? m : n, len_y = tr ? n : m;
    const std::vector<T> x = values(len_x), y = values(len_y);
    DeviceArray<T> da(a), dx(x), dy(y);
    ASSERT_EQ(gemv(this->handle_, trans, m, n, &alpha, da.get(), m, dx.get(), 1, &beta, dy.get(), 1),
              CUBLAS_STATUS_SUCCESS);
    this->sync();
    const std::vector<T> out = dy.read();
    int wrong = 0;
    for (int r = 0; r < len_y; ++r) {
      T acc = T(0);
      for (int l = 0; l < len_x; ++l) {
        // Output r is the product of x with column r of A when transposed, and with row r
        // otherwise. The column is contiguous, the row steps by m, so the two cases walk memory
        // differently.
        const T entry = tr ? a[l + static_cast<size_t>(r) * m] : a[r + static_cast<size_t>(l) * m];
        acc = std::fma(entry, x[l], acc);
      }
      if (!same_bits(&out[r], std::vector<T>{combine(acc, y[r])}.data(), sizeof(T))) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "gemv " << (tr ? "T" : "N") << " elements off the index-order fma bits";
  }
}

TYPED_TEST(CublasTyped, CopyAndAsumWithStrides) {
  using T = TypeParam;
  // The -100 entries sit in the gaps of stride 2, and only 1, -2.5 and 4 are meant to be read. A
  // stride mistake would bring a -100 into the copy or the sum.
  const std::vector<T> x = {T(1), T(-100), T(-2.5), T(-100), T(4)};
  DeviceArray<T> dx(x), dy(std::vector<T>(6, T(7)));
  ASSERT_EQ(copy(this->handle_, 3, dx.get(), 2, dy.get(), -2), CUBLAS_STATUS_SUCCESS);
  this->sync();
  // A negative increment stores element 0 at the far end.
  EXPECT_EQ(dy.read(), (std::vector<T>{T(4), T(7), T(-2.5), T(7), T(1), T(7)}));

  // In host pointer mode asum returns after the result is written, so no sync is needed before
  // reading it: 1 + 2.5 + 4 = 7.5. The second call, with increment 0, must store 0 over that 7.5
  // rather than leave it alone.
  T result = T(-1);
  ASSERT_EQ(asum(this->handle_, 3, dx.get(), 2, &result), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(result, T(7.5));
  ASSERT_EQ(asum(this->handle_, 3, dx.get(), 0, &result), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(result, T(0));
}

TYPED_TEST(CublasTyped, AsumInDevicePointerModeLandsOnlyAfterTheStreamRuns) {
  using T = TypeParam;
  DeviceArray<T> dx(std::vector<T>{T(-1), T(2), T(-3)});
  DeviceArray<T> dresult(std::vector<T>{T(-42)});
  ASSERT_EQ(cublasSetPointerMode(this->handle_, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(asum(this->handle_, 3, dx.get(), 1, dresult.get()), CUBLAS_STATUS_SUCCESS);
  // This read doesn't wait for the stream, so it must still see the initial value. Only after
  // sync() does |-1| + |2| + |-3| = 6 appear. The pointer mode needn't be restored, since each
  // test has its own handle.
  EXPECT_EQ(dresult.read()[0], T(-42));
  this->sync();
  EXPECT_EQ(dresult.read()[0], T(6));
}

TEST_F(Cublas, Tf32MathRoundsSingleGemmAndSyrkxInputsOnly) {
  // 1 + 2^-12 and 1 + 2^-11 round to 1 (the latter a tie to even);
  // 1 + 3*2^-11 is a tie that rounds up to the even 1 + 2^-9.
  const std::vector<double> inputs = {1.0 + std::ldexp(1.0, -12), 1.0 + std::ldexp(1.0, -11),
                                      1.0 + 3 * std::ldexp(1.0, -11)};
  const std::vector<double> rounded = {1.0, 1.0, 1.0 + std::ldexp(1.0, -9)};
  // The inputs need at most 12 fraction bits, so narrowing to float is exact. Any rounding seen in
  // the results then comes from the routine and not from this conversion.
  const std::vector<float> a(inputs.begin(), inputs.end());
  DeviceArray<float> da(a), dones(std::vector<float>(3, 1.0f)), dc(std::vector<float>(9, 0.0f));
  DeviceArray<double> dad(inputs), donesd(std::vector<double>(3, 1.0)), dcd(std::vector<double>(3, 0.0));
  const float one = 1.0f, zero = 0.0f;
  const double oned = 1.0, zerod = 0.0;

  // The same handle and arrays serve all modes. Only the last mode may round, and beta is zero in
  // each call, so results left in dc by an earlier call don't contribute.
  for (cublasMath_t mode : {CUBLAS_PEDANTIC_MATH, CUBLAS_DEFAULT_MATH, CUBLAS_TF32_TENSOR_OP_MATH}) {
    SCOPED_TRACE(testing::Message() << "math mode " << mode);
    const bool tf32 = mode == CUBLAS_TF32_TENSOR_OP_MATH;
    ASSERT_EQ(cublasSetMathMode(handle_, mode), CUBLAS_STATUS_SUCCESS);
    // C (3x1) = A (3x1) * ones (1x1).
    ASSERT_EQ(cublasSgemm(handle_, CUBLAS_OP_N, CUBLAS_OP_N, 3, 1, 1, &one, da.get(), 3,
                          dones.get(), 1, &zero, dc.get(), 3),
              CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasDgemm(handle_, CUBLAS_OP_N, CUBLAS_OP_N, 3, 1, 1, &oned, dad.get(), 3,
                          donesd.get(), 1, &zerod, dcd.get(), 3),
              CUBLAS_STATUS_SUCCESS);
    sync();
    const std::vector<float> c = dc.read();
    const std::vector<double> cd = dcd.read();
    for (int i = 0; i < 3; ++i) {
      // Multiplying by one and adding nothing makes the output equal to the input as the routine
      // saw it, so input rounding is directly visible. The double product must stay unrounded even
      // in TF32 mode.
      EXPECT_EQ(c[i], static_cast<float>(tf32 ? rounded[i] : inputs[i])) << "Sgemm row " << i;
      EXPECT_EQ(cd[i], inputs[i]) << "Dgemm row " << i;
    }
    // Diagonal of the 3x3 syrkx A * ones^T: element i is A(i) * 1.
    ASSERT_EQ(cublasSsyrkx(handle_, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_N, 3, 1, &one, da.get(), 3,
                           dones.get(), 3, &zero, dc.get(), 3),
              CUBLAS_STATUS_SUCCESS);
    sync();
    const std::vector<float> s = dc.read();
    for (int i = 0; i < 3; ++i) {
      // In a column-major 3 x 3 matrix the diagonal element i is at i + 3 * i, so the offsets are
      // 0, 4 and 8.
      EXPECT_EQ(s[i * 4], static_cast<float>(tf32 ? rounded[i] : inputs[i])) << "Ssyrkx " << i;
    }
  }
}

// ------------------------------------------------------ pointer modes --

TYPED_TEST(CublasTyped, HostScalarsAreReadAtCallTimeDeviceScalarsWhenTheWorkRuns) {
  using T = TypeParam;
  // One-element operands reduce gemv to y = alpha * 2 * 3, so the result tells which alpha was
  // used: 6 for the value at the call, 600 for the later one.
  DeviceArray<T> da(std::vector<T>{T(2)}), dx(std::vector<T>{T(3)}), dy(std::vector<T>{T(0)});
  const T zero = T(0);

  T alpha = T(1);
  ASSERT_EQ(gemv(this->handle_, CUBLAS_OP_N, 1, 1, &alpha, da.get(), 1, dx.get(), 1, &zero,
                 dy.get(), 1),
            CUBLAS_STATUS_SUCCESS);
  alpha = T(100);  // too late: the call took a copy
  this->sync();
  EXPECT_EQ(dy.read()[0], T(6));

  // In device mode the stream-ordered update queued before the call wins.
  DeviceArray<T> dalpha(std::vector<T>{T(1)}), dbeta(std::vector<T>{T(0)});
  // The source of the asynchronous copy is a local that outlives the sync below, so it is still
  // there whenever the copy reads it.
  const T updated = T(5);
  ASSERT_EQ(cudaMemcpyAsync(dalpha.get(), &updated, sizeof(T), cudaMemcpyHostToDevice, this->stream_),
            cudaSuccess);
  ASSERT_EQ(cublasSetPointerMode(this->handle_, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(gemv(this->handle_, CUBLAS_OP_N, 1, 1, dalpha.get(), da.get(), 1, dx.get(), 1,
                 dbeta.get(), dy.get(), 1),
            CUBLAS_STATUS_SUCCESS);
  this->sync();
  // 5 * 2 * 3 = 30. Reading the device scalar at call time would have found the initial 1 and
  // given 6.
  EXPECT_EQ(dy.read()[0], T(30));
}

// ------------------------------------------------------- stream order --

TYPED_TEST(CublasTyped, QueuedWorkHasNotRunBeforeTheStreamIsSynchronised) {
  using T = TypeParam;
  DeviceArray<T> da(std::vector<T>(4, T(1))), db(std::vector<T>(4, T(2)));
  DeviceArray<T> dc(std::vector<T>(4, T(-7)));
  const T one = T(1), zero = T(0);
  ASSERT_EQ(gemm(this->handle_, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, da.get(), 2, db.get(), 2,
                 &zero, dc.get(), 2),
            CUBLAS_STATUS_SUCCESS);
  // The copy overwrites an input of the gemm queued before it, which makes the order visible. In
  // order, each element of C is 1 * 2 + 1 * 2 = 4. Were the copy first, A would be -7 and C would
  // be -28.
  ASSERT_EQ(copy(this->handle_, 4, dc.get(), 1, da.get(), 1), CUBLAS_STATUS_SUCCESS);
  // These reads come before any synchronisation and must find the initial values. The test relies
  // on queued work being held back until then; a real GPU could already have finished it.
  EXPECT_EQ(dc.read(), std::vector<T>(4, T(-7)));
  EXPECT_EQ(da.read(), std::vector<T>(4, T(1)));
  this->sync();
  EXPECT_EQ(dc.read(), std::vector<T>(4, T(4)));
  EXPECT_EQ(da.read(), std::vector<T>(4, T(4)));  // the copy ran after the gemm
}

TYPED_TEST(CublasTyped, HostMemoryOperandFaultsAtTheNextSynchronisation) {
  using T = TypeParam;
  DeviceArray<T> da(std::vector<T>(4, T(1))), dy(std::vector<T>{T(9), T(9)});
  // Ordinary host memory, passed where a device pointer is required. The call itself is expected
  // to succeed, because the fault belongs to the queued work and shows when the stream is
  // synchronised.
  const std::vector<T> host_x(2, T(1));
  const T one = T(1), zero = T(0);
  ASSERT_EQ(gemv(this->handle_, CUBLAS_OP_N, 2, 2, &one, da.get(), 2, host_x.data(), 1, &zero,
                 dy.get(), 1),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cudaStreamSynchronize(this->stream_), cudaErrorIllegalAddress);
  // The faulting product must leave y alone. Had it run with x read from the host, both elements
  // would be 1 + 1 = 2.
  EXPECT_EQ(dy.read(), (std::vector<T>{T(9), T(9)}));

  // A device-mode scalar in host memory faults the same way.
  ASSERT_EQ(cublasSetPointerMode(this->handle_, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_SUCCESS);
  // beta and both operands are in device memory this time, so the host address of alpha is the
  // only cause of a fault.
  DeviceArray<T> dzero(std::vector<T>{T(0)});
  ASSERT_EQ(gemv(this->handle_, CUBLAS_OP_N, 2, 2, &one, da.get(), 2, da.get(), 1, dzero.get(),
                 dy.get(), 1),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cudaStreamSynchronize(this->stream_), cudaErrorIllegalAddress);
  EXPECT_EQ(dy.read(), (std::vector<T>{T(9), T(9)}));

  // A blocking host-mode asum sees its own fault.
  ASSERT_EQ(cublasSetPointerMode(this->handle_, CUBLAS_POINTER_MODE_HOST), CUBLAS_STATUS_SUCCESS);
  // Clears the errors recorded so far, so that the check after asum sees the error of that call.
  // The cause is reported twice: as a cuBLAS status and, in more detail, as the last CUDA error.
  cudaGetLastError();
  T result = T(0);
  EXPECT_EQ(asum(this->handle_, 2, host_x.data(), 1, &result), CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
}

TYPED_TEST(CublasTyped, ZeroSizedProblemsReturnWithoutTouchingOperands) {
  using T = TypeParam;
  // The null operands would fault if any work touched them. The leading dimensions are still valid
  // for the shapes, so success can't depend on skipping the argument checks.
  const T one = T(1);
  EXPECT_EQ(gemm(this->handle_, CUBLAS_OP_N, CUBLAS_OP_N, 0, 3, 2, &one, nullptr, 1, nullptr, 2,
                 &one, nullptr, 1),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(gemv(this->handle_, CUBLAS_OP_T, 4, 0, &one, nullptr, 4, nullptr, 1, &one, nullptr, 1),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(syrkx(this->handle_, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_N, 0, 5, &one, nullptr, 1,
                  nullptr, 1, &one, nullptr, 1),
            CUBLAS_STATUS_SUCCESS);
  // The casts choose the overload: with bare null pointers the float and double versions of copy
  // would be equally good matches.
  EXPECT_EQ(copy(this->handle_, 0, static_cast<const T*>(nullptr), 1, static_cast<T*>(nullptr), 1),
            CUBLAS_STATUS_SUCCESS);
  // A faulting operation would surface only here, not in the statuses above.
  EXPECT_EQ(cudaStreamSynchronize(this->stream_), cudaSuccess);
}

TYPED_TEST(CublasTyped, CapturedWorkReplaysAndBlockingAsumIsRefused) {
  using T = TypeParam;
  DeviceArray<T> da(std::vector<T>{T(2)}), dx(std::vector<T>{T(3)}), dy(std::vector<T>{T(1)});
  const T one = T(1);
  ASSERT_EQ(cudaStreamBeginCapture(this->stream_, cudaStreamCaptureModeGlobal), cudaSuccess);
  ASSERT_EQ(gemv(this->handle_, CUBLAS_OP_N, 1, 1, &one, da.get(), 1, dx.get(), 1, &one, dy.get(), 1),
            CUBLAS_STATUS_SUCCESS);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(this->stream_, &graph), cudaSuccess);
  this->sync();
  EXPECT_EQ(dy.read()[0], T(1));  // recorded, not run

  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  // Since beta is one, every launch adds 2 * 3 to y. That separates one run (7) from two (13),
  // which a call overwriting y could not.
  ASSERT_EQ(cudaGraphLaunch(exec, this->stream_), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, this->stream_), cudaSuccess);
  this->sync();
  EXPECT_EQ(dy.read()[0], T(13));  // y += 2*3, twice
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);

  // A host-mode result cannot be waited for inside a capture.
  ASSERT_EQ(cudaStreamBeginCapture(this->stream_, cudaStreamCaptureModeGlobal), cudaSuccess);
  T result = T(-1);
  EXPECT_EQ(asum(this->handle_, 1, dx.get(), 1, &result), CUBLAS_STATUS_NOT_SUPPORTED);
  // The old graph was destroyed above. Without the reset, a failed end of capture that left the
  // variable alone would make the check below destroy it a second time.
  graph = nullptr;
  EXPECT_EQ(cudaStreamEndCapture(this->stream_, &graph), cudaErrorStreamCaptureInvalidated);
  if (graph != nullptr) cudaGraphDestroy(graph);
  cudaGetLastError();
}

// ------------------------------------------ handles and refused calls --

TEST_F(Cublas, HandleKeepsStreamPointerModeAndMathMode) {
  cublasHandle_t fresh = nullptr;
  ASSERT_EQ(cublasCreate(&fresh), CUBLAS_STATUS_SUCCESS);
  // The variables start with values other than the expected defaults, so a getter that reports
  // success without storing anything is caught.
  cudaStream_t stream = stream_;
  cublasPointerMode_t pointer_mode = CUBLAS_POINTER_MODE_DEVICE;
  cublasMath_t math_mode = CUBLAS_TF32_TENSOR_OP_MATH;
  ASSERT_EQ(cublasGetStream(fresh, &stream), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasGetPointerMode(fresh, &pointer_mode), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasGetMathMode(fresh, &math_mode), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(pointer_mode, CUBLAS_POINTER_MODE_HOST);
  EXPECT_EQ(math_mode, CUBLAS_DEFAULT_MATH);

  // Each setting is changed away from its default before it is read back, so a setter that did
  // nothing would fail the comparisons.
  ASSERT_EQ(cublasSetPointerMode(fresh, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasSetMathMode(fresh, CUBLAS_PEDANTIC_MATH), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasSetStream(fresh, stream_), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasGetStream(fresh, &stream), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasGetPointerMode(fresh, &pointer_mode), CUBLAS_STATUS_SUCCESS);
  ASSERT_EQ(cublasGetMathMode(fresh, &math_mode), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(stream, stream_);
  EXPECT_EQ(pointer_mode, CUBLAS_POINTER_MODE_DEVICE);
  EXPECT_EQ(math_mode, CUBLAS_PEDANTIC_MATH);
  EXPECT_EQ(cublasDestroy(fresh), CUBLAS_STATUS_SUCCESS);
}

TEST_F(Cublas, HandlesAreCountedAndInjectedCreateFailureIsReturned) {
  // Counts are compared with this baseline because the fixture's own handle is already alive.
  vlm_emu_counters before{};
  vlm_emu_get_counters(&before);
  const uint64_t creates_before = vlm_emu_call_count("cublasCreate_v2");
  cublasHandle_t extra = nullptr;
  // The last two arguments are the calls to let through and the calls to fail: 0 and 1 fail the
  // next create, and the one after it works again. The name carries the suffix _v2 because the
  // cuBLAS header maps cublasCreate to it.
  vlm_emu_fail_call("cublasCreate_v2", CUBLAS_STATUS_ALLOC_FAILED, 0, 1);
  EXPECT_EQ(cublasCreate(&extra), CUBLAS_STATUS_ALLOC_FAILED);
  EXPECT_EQ(extra, nullptr);
  vlm_emu_counters after{};
  vlm_emu_get_counters(&after);
  EXPECT_EQ(after.blas_handles, before.blas_handles);

  ASSERT_EQ(cublasCreate(&extra), CUBLAS_STATUS_SUCCESS);
  vlm_emu_get_counters(&after);
  EXPECT_EQ(after.blas_handles, before.blas_handles + 1);
  EXPECT_EQ(cublasDestroy(extra), CUBLAS_STATUS_SUCCESS);
  vlm_emu_get_counters(&after);
  EXPECT_EQ(after.blas_handles, before.blas_handles);
  // The handle is already destroyed, so a second destroy must be refused, and the count of live
  // handles was checked before it.
  EXPECT_EQ(cublasDestroy(extra), CUBLAS_STATUS_NOT_INITIALIZED);
  // Both creates count, including the one made to fail, so call counts and live handle counts move
  // differently.
  EXPECT_EQ(vlm_emu_call_count("cublasCreate_v2"), creates_before + 2);
}

TEST_F(Cublas, InjectedRoutineFailureQueuesNothing) {
  DeviceArray<double> dx(std::vector<double>{1, 2}), dy(std::vector<double>{0, 0});
  // Lets one copy through and fails the next. dy therefore receives its data, while dz must still
  // be zero after the sync, which shows that the failed call queued no copy.
  vlm_emu_fail_call("cublasDcopy_v2", CUBLAS_STATUS_EXECUTION_FAILED, 1, 1);
  EXPECT_EQ(cublasDcopy(handle_, 2, dx.get(), 1, dy.get(), 1), CUBLAS_STATUS_SUCCESS);
  sync();
  DeviceArray<double> dz(std::vector<double>{0, 0});
  EXPECT_EQ(cublasDcopy(handle_, 2, dx.get(), 1, dz.get(), 1), CUBLAS_STATUS_EXECUTION_FAILED);
  sync();
  EXPECT_EQ(dy.read(), (std::vector<double>{1, 2}));
  EXPECT_EQ(dz.read(), (std::vector<double>{0, 0}));
}

TEST_F(Cublas, InvalidArgumentsAreRefusedBeforeAnyWork) {
  DeviceArray<double> d(std::vector<double>(64, 0.0));
  double* p = d.get();
  const double one = 1.0;
  cublasHandle_t h = handle_;
  // Every lambda has its own type, so std::function is what lets them share one table. They
  // capture by reference and run inside this test, while p, one and h are still alive.
  struct Case {
    const char* what;
    cublasStatus_t expected;
    std::function<cublasStatus_t()> call;
  };
  // Each row breaks one rule and keeps the rest valid, so the status can be tied to it. The
  // transposed rows use a leading dimension that would suffice untransposed: for gemm with op T, m
  // = 2 and k = 3, lda = 2 covers m but not the k stored rows.
  const std::vector<Case> cases = {
      {"null handle", CUBLAS_STATUS_NOT_INITIALIZED,
       [&] { return cublasDgemv(nullptr, CUBLAS_OP_N, 2, 2, &one, p, 2, p, 1, &one, p, 1); }},
      {"gemv bad op", CUBLAS_STATUS_INVALID_VALUE,
       [&] { return cublasDgemv(h, static_cast<cublasOperation_t>(3), 2, 2, &one, p, 2, p, 1, &one, p, 1); }},
      {"gemv negative m", CUBLAS_STATUS_INVALID_VALUE,
       [&] { return cublasDgemv(h, CUBLAS_OP_N, -1, 2, &one, p, 2, p, 1, &one, p, 1); }},
      {"gemv lda < m", CUBLAS_STATUS_INVALID_VALUE,
       [&] { return cublasDgemv(h, CUBLAS_OP_N, 3, 2, &one, p, 2, p, 1, &one, p, 1); }},
      {"gemv incx 0", CUBLAS_STATUS_INVALID_VALUE,
       [&] { return cublasDgemv(h, CUBLAS_OP_N, 2, 2, &one, p, 2, p, 0, &one, p, 1); }},
      {"gemv null alpha", CUBLAS_STATUS_INVALID_VALUE,
       [&] { return cublasDgemv(h, CUBLAS_OP_N, 2, 2, nullptr, p, 2, p, 1, &one, p, 1); }},
      {"gemm negative k", CUBLAS_STATUS_INVALID_VALUE,
       [&] { return cublasDgemm(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, -1, &one, p, 2, p, 1, &one, p, 2); }},
      {"gemm lda < k when transposed", CUBLAS_STATUS_INVALID_VALUE,
       [&] { return cublasDgemm(h, CUBLAS_OP_T, CUBLAS_OP_N, 2, 2, 3, &one, p, 2, p, 3, &one, p, 2); }},
      {"gemm ldb < n when transposed", CUBLAS_STATUS_INVALID_VALUE,
       [&] { return cublasDgemm(h, CUBLAS_OP_N, CUBLAS_OP_T, 2, 3, 2, &one, p, 2, p, 2, &one, p, 2); }},
      {"gemm ldc < m", CUBLAS_STATUS_INVALID_VALUE,
       [&] { return cublasDgemm(h, CUBLAS_OP_N, CUBLAS_OP_N, 3, 2, 2, &one, p, 3, p, 2, &one, p, 2); }},
      {"syrkx full fill", CUBLAS_STATUS_INVALID_VALUE,
       [&] { return cublasDsyrkx(h, CUBLAS_FILL_MODE_FULL, CUBLAS_OP_N, 2, 2, &one, p, 2, p, 2, &one, p, 2); }},
      {"syrkx lda < k when transposed", CUBLAS_STATUS_INVALID_VALUE,
       [&] { return cublasDsyrkx(h, CUBLAS_FILL_MODE_LOWER, CUBLAS_OP_T, 2, 3, &one, p, 2, p, 3, &one, p, 2); }},
      {"asum null result", CUBLAS_STATUS_INVALID_VALUE,
       [&] { return cublasDasum(h, 2, p, 1, nullptr); }},
      {"pointer mode out of range", CUBLAS_STATUS_INVALID_VALUE,
       [&] { return cublasSetPointerMode(h, static_cast<cublasPointerMode_t>(2)); }},
      {"math mode out of range", CUBLAS_STATUS_INVALID_VALUE,
       [&] { return cublasSetMathMode(h, static_cast<cublasMath_t>(4)); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // Refused calls must leave nothing behind in the stream, so synchronising it reports no error.
  EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(d.read(), std::vector<double>(64, 0.0));
}

}  // namespace
