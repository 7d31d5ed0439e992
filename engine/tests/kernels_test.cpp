// The elementwise and matrix kernels at the edges of their formulas, for
// float and double, with the blocks of each launch run in every order the
// emulator offers.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "huber_kernels.h"

namespace vlm_cuda::testing {
namespace {

// Fixture for one element type T. It owns a stream and the device buffers, and the tests pass that
// stream to each launch, so upload, kernel and readback run in the order they were queued. A
// launch's results are looked at through host(), which is also where the test waits for the
// device.
template <class T>
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset and error query come before the stream is created, so an error left by an earlier test
    // isn't taken for one of this test.
    vlm_emu_reset();
    (void)cudaGetLastError();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    // Buffers and stream are released before the reset, while the machine that handed them out
    // still has its state.
    for (void* pointer : buffers_) cudaFree(pointer);
    cudaStreamDestroy(stream_);
    vlm_emu_reset();
  }

  // Uploads values to a new buffer that the fixture frees in TearDown, so a test must not free it.
  // The copy is asynchronous, yet values may be a temporary: CUDA stages pageable host memory
  // before the call returns.
  T* device(const std::vector<T>& values) {
    void* pointer = nullptr;
    EXPECT_EQ(cudaMalloc(&pointer, values.size() * sizeof(T)), cudaSuccess);
    buffers_.push_back(pointer);
    EXPECT_EQ(cudaMemcpyAsync(pointer, values.data(), values.size() * sizeof(T),
                              cudaMemcpyHostToDevice, stream_),
              cudaSuccess);
    return static_cast<T*>(pointer);
  }

  // Output buffers start as -99, a number that none of the expected vectors contains, so an
  // element the kernel skips shows up as a mismatch.
  T* device(size_t count) { return device(std::vector<T>(count, T(-99))); }

  // Reads count elements back after all work queued earlier on the stream. The synchronize must
  // come before the return, or values could be handed out unfilled. The checks are EXPECT because
  // gtest's ASSERT macros can't be used in a function that returns a value.
  std::vector<T> host(const T* pointer, size_t count) {
    std::vector<T> values(count);
    EXPECT_EQ(cudaMemcpyAsync(values.data(), pointer, count * sizeof(T), cudaMemcpyDeviceToHost,
                              stream_),
              cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    return values;
  }

  static constexpr T nan() { return std::numeric_limits<T>::quiet_NaN(); }

  cudaStream_t stream_ = nullptr;
  std::vector<void*> buffers_;
};

using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KernelTest, ElementTypes);

// Same value, or both NaN; zeros compared with their sign.
template <class T>
::testing::AssertionResult same(T expected, T actual) {
  // NaN is settled first because its sign and payload bits may differ, which the byte comparison
  // below would reject.
  if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
  // Comparing bytes allows no tolerance: a difference in the last bit fails, and so does -0
  // against +0, which == would accept. Expected values must therefore be computed with the same
  // roundings as the kernel.
  if (std::memcmp(&expected, &actual, sizeof(T)) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << expected << ", got " << actual;
}

template <class T>
void expect_all_same(const std::vector<T>& expected, const std::vector<T>& actual) {
  // Stops before the loop could index past a shorter actual. The ASSERT leaves only this helper;
  // the calling test carries on.
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(same(expected[i], actual[i])) << "at " << i;
  }
}

TYPED_TEST(KernelTest, ScoreAndCurvatureAtTheEdges) {
  using T = TypeParam;
  const T nan = this->nan();
  const T tau = T(1.5);
  // The three vectors run in parallel, one entry per residual, and must have equal lengths, since
  // n is taken from residual alone.
  struct Case {
    const char* name;
    T bandwidth;
    std::vector<T> residual, score, curvature;
  };
  const std::vector<Case> cases = {
      // Wide window (h >= tau): a triangle peaking at 0.
      {"triangle", T(4),
       {T(0), tau, -tau, 2 * tau, -2 * tau, T(5), T(-5), T(0.75), nan},
       {T(0), tau, -tau, tau, -tau, tau, -tau, T(0.75), nan},
       {T(1), T(0.5), T(0.5), T(0), T(0), T(0), T(0), T(0.75), nan}},
      // Narrow window (h < tau): flat top, ramps around +-tau.
      {"trapezoid", T(0.5),
       {T(0), tau, -tau, T(1), T(-1), T(1.75), T(2), T(2.25)},
       {T(0), tau, -tau, T(1), T(-1), tau, tau, tau},
       {T(1), T(0.5), T(0.5), T(1), T(1), T(0.25), T(0), T(0)}},
      // A NaN bandwidth behaves as a bandwidth of tau.
      {"nan bandwidth", nan, {T(0), 2 * tau, T(0.75)}, {T(0), tau, T(0.75)},
       {T(1), T(0), T(0.75)}},
  };
  for (int order : {0, 1, 2}) {
    vlm_emu_set_block_order(order);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const size_t n = c.residual.size();
      T* in = this->device(c.residual);
      T* out = this->device(n);
      T* score = this->device(n);
      T* curvature = this->device(n);
      ASSERT_EQ(launch_residual_score_curvature(in, out, score, curvature, int64_t(n),
                                                huber_loss_parameters(tau),
                                                c.bandwidth, this->stream_),
                cudaSuccess);
      // The first output is the residual passed through unchanged, NaN included.
      expect_all_same(c.residual, this->host(out, n));
      expect_all_same(c.score, this->host(score, n));
      expect_all_same(c.curvature, this->host(curvature, n));

      // In place: the residual buffer is its own output.
      ASSERT_EQ(launch_residual_score_curvature(in, in, score, curvature, int64_t(n),
                                                huber_loss_parameters(tau),
                                                c.bandwidth, this->stream_),
                cudaSuccess);
      expect_all_same(c.residual, this->host(in, n));
    }
  }
}

// The clamp comes before the weight: residual 2.5 with tau 2 and weight 2 gives 2 * 2 = 4, not 5.
// A residual of exactly +-tau is kept, and NaN passes through the clamp.
TYPED_TEST(KernelTest, WeightedScoreClampsOnlyBeyondTau) {
  using T = TypeParam;
  const T tau = T(2);
  const std::vector<T> residual = {T(2), T(-2), T(2.5), T(-3), T(0.5), this->nan()};
  const std::vector<T> weights = {T(3), T(0.5), T(2), T(0.25), T(4), T(1)};
  T* r = this->device(residual);
  T* w = this->device(weights);
  T* out = this->device(residual.size());
  const int64_t n = int64_t(residual.size());

  // Null weights mean the plain clamped score.
  ASSERT_EQ(launch_weighted_huber_score<T>(r, nullptr, out, n, tau, this->stream_), cudaSuccess);
  expect_all_same({T(2), T(-2), T(2), T(-2), T(0.5), this->nan()}, this->host(out, n));
  ASSERT_EQ(launch_weighted_huber_score<T>(r, w, out, n, tau, this->stream_), cudaSuccess);
  expect_all_same({T(6), T(-1), T(4), T(-0.5), T(2), this->nan()}, this->host(out, n));

  // The score of the Newton path, weighted in place.
  ASSERT_EQ(launch_weight_score<T>(r, w, n, this->stream_), cudaSuccess);
  // No clamp here, just the product: 2.5 * 2 = 5 and -3 * 0.25 = -0.75. This launch overwrites r,
  // so it has to follow the two that read the residuals.
  expect_all_same({T(6), T(-1), T(5), T(-0.75), T(2), this->nan()}, this->host(r, n));
}

TYPED_TEST(KernelTest, DesignRowsAreScaledByOneFactorPerSample) {
  using T = TypeParam;
  const int64_t rows = 3;
  const int64_t cols = 2;
  const std::vector<T> design = {T(1), T(3), T(0.1), T(7), T(-2), T(1) / T(3)};
  const std::vector<T> curvature = {T(0.3), T(1) / T(7), T(0.5)};
  const std::vector<T> weights = {T(0.7), T(3), T(1) / T(3)};
  T* x = this->device(design);
  T* c = this->device(curvature);
  T* w = this->device(weights);
  T* out = this->device(design.size());

  std::vector<T> unweighted(design.size());
  std::vector<T> weighted(design.size());
  for (int64_t i = 0; i < rows * cols; ++i) {
    // The design is stored row by row, so with two columns element 3 belongs to sample 1 and takes
    // that sample's curvature and weight.
    const int64_t s = i / cols;
    unweighted[i] = curvature[s] * design[i];
    // Curvature times weight is rounded first and then multiplied by the element. Grouping the
    // product differently could change the last bit, which the exact comparison would report.
    const T factor = curvature[s] * weights[s];
    weighted[i] = factor * design[i];
  }
  ASSERT_EQ(launch_weight_design<T>(x, c, nullptr, out, rows, cols, this->stream_), cudaSuccess);
  expect_all_same(unweighted, this->host(out, design.size()));
  ASSERT_EQ(launch_weight_design<T>(x, c, w, out, rows, cols, this->stream_), cudaSuccess);
  expect_all_same(weighted, this->host(out, design.size()));
}

// Rows are stored one after another, so each row grows from two elements to three and the 1 lands
// at indices 2, 5 and 8 of the nine.
TYPED_TEST(KernelTest, InterceptColumnIsAppendedLast) {
  using T = TypeParam;
  const std::vector<T> features = {T(1), T(2), T(3), T(4), T(5), T(6)};
  T* in = this->device(features);
  T* out = this->device(9);
  ASSERT_EQ(launch_append_intercept<T>(in, out, 3, 2, this->stream_), cudaSuccess);
  expect_all_same({T(1), T(2), T(1), T(3), T(4), T(1), T(5), T(6), T(1)}, this->host(out, 9));

  // No feature columns: a single column of ones, the input never read.
  ASSERT_EQ(launch_append_intercept<T>(nullptr, out, 4, 0, this->stream_), cudaSuccess);
  expect_all_same({T(1), T(1), T(1), T(1)}, this->host(out, 4));
}

TYPED_TEST(KernelTest, ArithmeticKernelsCoverEveryBlock) {
  using T = TypeParam;
  const int64_t n = 1000;  // four blocks, the last one partial
  std::vector<T> a(n), b(n);
  // Mostly inexact fractions, so that a kernel rounding in another way than the host loop has a
  // chance to show.
  for (int64_t i = 0; i < n; ++i) {
    a[i] = T(1) / T(i + 3);
    b[i] = T(i % 17) / T(7) - T(1);
  }
  const T alpha = T(1) / T(3);
  const T beta = T(-2) / T(7);
  std::vector<T> difference(n), sum(n), combination(n);
  for (int64_t i = 0; i < n; ++i) {
    difference[i] = a[i] - b[i];
    sum[i] = a[i] + b[i];
    // beta * b is rounded by itself, then the fma adds alpha * a with a single rounding. Swapping
    // the roles of the two products, or using a plain multiply and add, can differ in the last
    // bit.
    const T scaled = beta * b[i];
    combination[i] = std::fma(alpha, a[i], scaled);
  }
  for (int order : {0, 1, 2}) {
    SCOPED_TRACE(order);
    vlm_emu_set_block_order(order);
    // Uploaded afresh for every block order, because the in-place axpby below replaces the
    // contents of y.
    T* x = this->device(a);
    T* y = this->device(b);
    T* out = this->device(size_t(n));
    ASSERT_EQ(launch_subtract<T>(x, y, out, n, this->stream_), cudaSuccess);
    expect_all_same(difference, this->host(out, n));
    ASSERT_EQ(launch_add_matrix<T>(x, y, out, n, this->stream_), cudaSuccess);
    expect_all_same(sum, this->host(out, n));
    ASSERT_EQ(launch_axpby<T>(x, y, out, n, alpha, beta, this->stream_), cudaSuccess);
    expect_all_same(combination, this->host(out, n));
    // The output may be either input.
    ASSERT_EQ(launch_axpby<T>(x, y, y, n, alpha, beta, this->stream_), cudaSuccess);
    expect_all_same(combination, this->host(y, n));
    // The destination is the first argument here, unlike in the launches above. out still holds
    // the combination, so a copy that did nothing would be noticed.
    ASSERT_EQ(copy_device_vector<T>(out, x, n, this->stream_), cudaSuccess);
    expect_all_same(a, this->host(out, n));
  }
}

TYPED_TEST(KernelTest, ScaleAndAddIdentityIsOneFusedStep) {
  using T = TypeParam;
  const int64_t p = 3;
  std::vector<T> m(p * p);
  for (int64_t i = 0; i < p * p; ++i) m[i] = T(1) / T(i + 2);
  const T scale = T(1) / T(3);
  const T alpha = T(1) / T(7);
  std::vector<T> expected(p * p);
  for (int64_t i = 0; i < p * p; ++i) {
    // i % p == i / p picks the diagonal, indices 0, 4 and 8 for p = 3. There scale * m + alpha is
    // rounded once; elsewhere adding 0 leaves the rounded product.
    expected[i] = std::fma(scale, m[i], i % p == i / p ? alpha : T(0));
  }
  T* matrix = this->device(m);
  ASSERT_EQ(launch_scale_and_add_identity<T>(matrix, p, scale, alpha, this->stream_), cudaSuccess);
  expect_all_same(expected, this->host(matrix, p * p));
}

TYPED_TEST(KernelTest, PseudoinverseDropsValuesAtOrBelowTheCutoff) {
  using T = TypeParam;
  const T nan = this->nan();
  const std::vector<T> v = {T(3), T(3), T(3), T(3), T(-6)};
  const std::vector<T> s = {T(2), T(0.5), T(0.25), nan, T(4)};
  T* values = this->device(v);
  T* sigma = this->device(s);
  // A value is divided by its sigma only if sigma is above the cutoff: 3 / 2 = 1.5 and -6 / 4 =
  // -1.5. Sigma 0.5 equals the cutoff and gives 0, as does a NaN sigma.
  ASSERT_EQ(launch_pseudoinverse_scale<T>(values, sigma, 5, T(0.5), this->stream_), cudaSuccess);
  expect_all_same({T(1.5), T(0), T(0), T(0), T(-1.5)}, this->host(values, 5));

  // The kernel works in place, so values needs a new upload while sigma can be reused. No sigma
  // compares greater than a NaN cutoff, so everything becomes 0.
  values = this->device(v);
  ASSERT_EQ(launch_pseudoinverse_scale<T>(values, sigma, 5, nan, this->stream_), cudaSuccess);
  expect_all_same({T(0), T(0), T(0), T(0), T(0)}, this->host(values, 5));
}

TYPED_TEST(KernelTest, TransposeTwiceRestoresTheInput) {
  using T = TypeParam;
  const int64_t rows = 3;
  const int64_t cols = 5;
  std::vector<T> input(rows * cols);
  for (int64_t i = 0; i < rows * cols; ++i) input[i] = T(i) + T(0.5);
  std::vector<T> transposed(rows * cols);
  for (int64_t r = 0; r < rows; ++r) {
    // Element (r, c) moves from r * cols + c to c * rows + r; (0, 1), for example, goes from index
    // 1 to index 3.
    for (int64_t c = 0; c < cols; ++c) transposed[c * rows + r] = input[r * cols + c];
  }
  T* in = this->device(input);
  T* once = this->device(input.size());
  T* twice = this->device(input.size());
  ASSERT_EQ(launch_transpose<T>(in, once, rows, cols, this->stream_), cudaSuccess);
  expect_all_same(transposed, this->host(once, input.size()));
  // Rows and cols trade places because the intermediate matrix is 5 by 3. The shape isn't square,
  // so mixing them up would change the result.
  ASSERT_EQ(launch_transpose<T>(once, twice, cols, rows, this->stream_), cudaSuccess);
  expect_all_same(input, this->host(twice, input.size()));
}

TYPED_TEST(KernelTest, MirrorCopiesTheLowerTriangleUp) {
  using T = TypeParam;
  const int64_t p = 4;
  std::vector<T> m(p * p);
  for (int64_t i = 0; i < p * p; ++i) m[i] = T(i) * T(1.25) - T(3);
  m[0 + 3 * p] = this->nan();  // upper-triangle garbage is overwritten
  std::vector<T> expected = m;
  for (int64_t c = 0; c < p; ++c) {
    // Storage is by column: (r, c) sits at r + c * p. The NaN at index 12 is row 0, column 3, and
    // is replaced by m[3] = 0.75.
    for (int64_t r = 0; r < c; ++r) expected[r + c * p] = m[c + r * p];
  }
  for (int order : {0, 1, 2}) {
    vlm_emu_set_block_order(order);
    // Each order starts from the original matrix, since the previous launch has already filled in
    // the upper triangle.
    T* matrix = this->device(m);
    ASSERT_EQ(launch_mirror_lower_triangle<T>(matrix, p, this->stream_), cudaSuccess);
    expect_all_same(expected, this->host(matrix, p * p));
  }
}

TYPED_TEST(KernelTest, PenaltySignIgnoresZerosNaNAndTheUnpenalizedTail) {
  using T = TypeParam;
  const std::vector<T> beta = {T(2), T(-0.5), T(0), T(-0.0), this->nan(), T(-3), T(4)};
  T* b = this->device(beta);
  T* out = this->device(beta.size());
  // Of the 7 coefficients the first 5 are penalized, so -3 and 4 give 0 despite their signs. The
  // result for -0 must be +0, as the comparison tells the two apart.
  ASSERT_EQ(launch_penalty_sign<T>(b, out, 7, 5, this->stream_), cudaSuccess);
  expect_all_same({T(1), T(-1), T(0), T(0), T(0), T(0), T(0)}, this->host(out, 7));
}

TYPED_TEST(KernelTest, ZeroCountIsAnInvalidConfiguration) {
  using T = TypeParam;
  T* out = this->device(1);
  EXPECT_EQ(launch_subtract<T>(out, out, out, 0, this->stream_), cudaErrorInvalidConfiguration);
  // The failure is reported through the return value alone; no error may stay recorded for a later
  // cudaGetLastError to pick up.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace vlm_cuda::testing
