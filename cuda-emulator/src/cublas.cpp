// The cuBLAS subset of the emulated device.
//
// Every routine checks its arguments when it is called and queues the
// arithmetic on the handle's stream; nothing is computed at call time. The
// queued work checks, when it runs, that every operand lies in memory the
// device may dereference; an operand in pageable host memory (or freed in
// the meantime) makes the work fail with cudaErrorIllegalAddress without
// touching anything, which the next synchronisation reports, as a kernel
// fault would on a GPU.
//
// Arithmetic is plain loops in the element type, accumulating each dot
// product with fma in index order, so results are deterministic and
// reproducible. Matrices are column-major with cuBLAS's leading dimensions.
#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <cublas_v2.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VLM_EMU_AVX2_LOOPS 1
#endif

#include "internal.h"
#include "library.h"

struct cublasContext {
  cudaStream_t stream = nullptr;  // null: the default stream
  cublasPointerMode_t pointer_mode = CUBLAS_POINTER_MODE_HOST;
  cublasMath_t math_mode = CUBLAS_DEFAULT_MATH;
};

namespace {

using vlm_emu::detail::at_least_one;
using vlm_emu::detail::Footprint;
using vlm_emu::detail::matrix_bytes;

// ------------------------------------------------------------- handles --

vlm_emu::detail::LiveObjects& live_handles() {
  static auto* handles = new vlm_emu::detail::LiveObjects;
  return *handles;
}

bool is_live(const cublasContext* handle) { return live_handles().contains(handle); }

#define VLM_BLAS_ENTER(name) VLM_LIBRARY_ENTER(name, cublasStatus_t)

#define VLM_BLAS_HANDLE(handle)                                                      \
  do {                                                                               \
    if (!is_live(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;                      \
  } while (0)

// ------------------------------------------------------------ operands --

template <class T>
size_t vector_bytes(int n, int inc) {
  if (n <= 0) return 0;
  const size_t stride = static_cast<size_t>(std::llabs(static_cast<long long>(inc)));
  return (static_cast<size_t>(n - 1) * stride + 1) * sizeof(T);
}

// Offset of element i of a strided vector of length n: a negative increment
// walks the vector backwards from its last stored element, as in BLAS.
inline ptrdiff_t element(int i, int n, int inc) {
  return inc >= 0 ? static_cast<ptrdiff_t>(i) * inc : static_cast<ptrdiff_t>(i - (n - 1)) * inc;
}

bool valid_op(cublasOperation_t op) {
  return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C;
}

// A scalar argument: copied at call time in host pointer mode, read from
// device memory when the work runs in device pointer mode.
template <class T>
struct Scalar {
  const T* device = nullptr;
  T value = T(0);
  T get() const { return device != nullptr ? *device : value; }
};

// Reads a scalar argument according to the handle's pointer mode.
template <class T>
cublasStatus_t take_scalar(const cublasContext* handle, const T* pointer, Footprint* footprint,
                           Scalar<T>* out) {
  if (pointer == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (handle->pointer_mode == CUBLAS_POINTER_MODE_DEVICE) {
    out->device = pointer;
    footprint->add(pointer, sizeof(T));
    return CUBLAS_STATUS_SUCCESS;
  }
  // The host would fault dereferencing device memory; refuse instead.
  if (vlm_emu::detail::classify(pointer).kind == vlm_emu::detail::MemoryKind::device) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  out->value = *pointer;
  return CUBLAS_STATUS_SUCCESS;
}

// Queues `body` on the handle's stream, or a fault when an operand is not
// device memory by the time the work runs.
template <class Body>
cublasStatus_t submit(const cublasContext* handle, const char* name, Footprint footprint,
                      Body body) {
  const cudaError_t error =
      vlm_emu::detail::enqueue_routine(handle->stream, name, std::move(footprint), std::move(body));
  return error == cudaSuccess ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_EXECUTION_FAILED;
}

// ---------------------------------------------------------- arithmetic --

// Rounds a float to TF32: 10 explicit mantissa bits, to nearest even.
inline float round_tf32(float value) {
  if (!std::isfinite(value)) return value;
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint32_t lsb = (bits >> 13) & 1u;
  bits += 0x0fffu + lsb;
  bits &= ~0x1fffu;
  std::memcpy(&value, &bits, sizeof bits);
  return value;
}

template <class T>
inline T round_input(T value, bool tf32) {
  if constexpr (std::is_same_v<T, float>) {
    return tf32 ? round_tf32(value) : value;
  } else {
    (void)tf32;
    return value;
  }
}

// The loops of GEMM, SYRKX and GEMV, in two builds: for processors with AVX2
// and FMA, and portable. fma rounds once whatever the instruction set, so
// both give the same bits; the first is only faster.
namespace portable {

template <class T>
struct Lanes {
  static constexpr int size = 4;
  T v[size];
  static Lanes load(const T* p) {
    Lanes out;
    for (int i = 0; i < size; ++i) out.v[i] = p[i];
    return out;
  }
  static Lanes broadcast(T x) {
    Lanes out;
    for (int i = 0; i < size; ++i) out.v[i] = x;
    return out;
  }
  static Lanes fma(const Lanes& a, const Lanes& b, const Lanes& c) {
    Lanes out;
    for (int i = 0; i < size; ++i) out.v[i] = std::fma(a.v[i], b.v[i], c.v[i]);
    return out;
  }
  void store(T* p) const {
    for (int i = 0; i < size; ++i) p[i] = v[i];
  }
};

#include "blas_loops.inc"

}  // namespace portable

#if VLM_EMU_AVX2_LOOPS
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {

template <class T>
struct Lanes;

template <>
struct Lanes<double> {
  static constexpr int size = 4;
  __m256d v;
  static Lanes load(const double* p) { return Lanes{_mm256_loadu_pd(p)}; }
  static Lanes broadcast(double x) { return Lanes{_mm256_set1_pd(x)}; }
  static Lanes fma(Lanes a, Lanes b, Lanes c) { return Lanes{_mm256_fmadd_pd(a.v, b.v, c.v)}; }
  void store(double* p) const { _mm256_storeu_pd(p, v); }
};

template <>
struct Lanes<float> {
  static constexpr int size = 8;
  __m256 v;
  static Lanes load(const float* p) { return Lanes{_mm256_loadu_ps(p)}; }
  static Lanes broadcast(float x) { return Lanes{_mm256_set1_ps(x)}; }
  static Lanes fma(Lanes a, Lanes b, Lanes c) { return Lanes{_mm256_fmadd_ps(a.v, b.v, c.v)}; }
  void store(float* p) const { _mm256_storeu_ps(p, v); }
};

#include "blas_loops.inc"

}  // namespace avx2
#pragma GCC pop_options
#endif

bool use_avx2() {
#if VLM_EMU_AVX2_LOOPS
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return supported;
#else
  return false;
#endif
}

#if VLM_EMU_AVX2_LOOPS
#define VLM_EMU_LOOP(function, ...) \
  (use_avx2() ? avx2::function(__VA_ARGS__) : portable::function(__VA_ARGS__))
#else
#define VLM_EMU_LOOP(function, ...) portable::function(__VA_ARGS__)
#endif

// Runs body(begin, end) over [0, count), on two host threads when the work
// is large enough to pay for one: [0, split) here, [split, count) on the
// other. Each output belongs to exactly one part and is computed exactly as
// in one piece, so the split never changes a bit.
template <class Body>
void run_split(int count, int split, double work, Body body) {
  constexpr double kThreadWork = 1 << 20;  // multiply-adds
  if (work < kThreadWork || split <= 0 || split >= count ||
      std::thread::hardware_concurrency() < 2) {
    body(0, count);
    return;
  }
  std::exception_ptr failure;
  std::thread helper;
  try {
    helper = std::thread([&]() {
      try {
        body(split, count);
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    body(0, count);  // no thread to be had: all of it here
    return;
  }
  body(0, split);
  helper.join();
  if (failure) std::rethrow_exception(failure);
}

// The column where the work of a `part` product over n columns of m rows
// splits in halves, on a block boundary.
int balanced_split(portable::Part part, int m, int n) {
  auto cost = [&](int j) -> double {
    if (part == portable::Part::lower) return std::max(0, m - j);
    if (part == portable::Part::upper) return std::min(m, j + 1);
    return m;
  };
  double total = 0;
  for (int j = 0; j < n; ++j) total += cost(j);
  double sum = 0;
  int j = 0;
  while (j < n && sum + cost(j) <= total / 2) sum += cost(j++);
  return (j + portable::kBlockColumns / 2) / portable::kBlockColumns * portable::kBlockColumns;
}

// acc (m x n, leading dimension m, zero on entry) = the dot products of
// `part` of op(A) op(B), split over output columns.
template <class T>
void gram_products(portable::Part part, int m, int n, int k, portable::Strided<T> a,
                   portable::Strided<T> b, bool tf32, T* acc) {
  const double work = static_cast<double>(m) * n * k;
  run_split(n, balanced_split(part, m, n), work, [&](int begin, int end) {
#if VLM_EMU_AVX2_LOOPS
    if (use_avx2()) {
      avx2::dot_products(static_cast<avx2::Part>(part), m, k,
                         avx2::Strided<T>{a.data, a.si, a.sl}, avx2::Strided<T>{b.data, b.si, b.sl},
                         tf32, begin, end, acc, m);
      return;
    }
#endif
    portable::dot_products(part, m, k, a, b, tf32, begin, end, acc, m);
  });
}

// alpha*acc + beta*c, where beta == 0 means c is not read at all.
template <class T>
inline T combine(T alpha, T acc, T beta, const T* c) {
  if (beta == T(0)) return alpha * acc;
  return std::fma(alpha, acc, beta * *c);
}

// The result when alpha == 0: the products are not formed.
template <class T>
inline T scale_only(T beta, const T* c) {
  return beta == T(0) ? T(0) : beta * *c;
}

bool tf32_math(const cublasContext* handle) {
  return (static_cast<int>(handle->math_mode) & 0xf) == CUBLAS_TF32_TENSOR_OP_MATH;
}

// y = alpha*op(A)*x + beta*y.
template <class T>
cublasStatus_t gemv(const char* name, cublasContext* handle, cublasOperation_t trans, int m,
                    int n, const T* alpha_in, const T* A, int lda, const T* x, int incx,
                    const T* beta_in, T* y, int incy) {
  VLM_BLAS_ENTER(name);
  VLM_BLAS_HANDLE(handle);
  if (!valid_op(trans) || m < 0 || n < 0 || lda < at_least_one(m) || incx == 0 || incy == 0) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  Footprint footprint;
  Scalar<T> alpha, beta;
  if (cublasStatus_t s = take_scalar(handle, alpha_in, &footprint, &alpha)) return s;
  if (cublasStatus_t s = take_scalar(handle, beta_in, &footprint, &beta)) return s;
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  const bool transposed = trans != CUBLAS_OP_N;
  const int len_x = transposed ? m : n;
  const int len_y = transposed ? n : m;
  footprint.add(A, matrix_bytes<T>(m, n, lda));
  footprint.add(x, vector_bytes<T>(len_x, incx));
  footprint.add(y, vector_bytes<T>(len_y, incy));
  return submit(handle, name, std::move(footprint), [=]() {
    const T a = alpha.get();
    const T b = beta.get();
    if (a == T(0) && b == T(1)) return;
    if (a == T(0)) {
      for (int i = 0; i < len_y; ++i) {
        T* yi = y + element(i, len_y, incy);
        *yi = scale_only(b, yi);
      }
      return;
    }
    const double work = static_cast<double>(m) * n;
    if (!transposed) {
      std::vector<T> acc(static_cast<size_t>(m), T(0));
      // Rows split in whole cache lines between the threads.
      run_split(m, m / 2 / 16 * 16, work, [&](int begin, int end) {
        VLM_EMU_LOOP(plain_products, n, A, lda, x, incx, begin, end, acc.data());
      });
      for (int i = 0; i < m; ++i) {
        T* yi = y + element(i, m, incy);
        *yi = combine(a, acc[i], b, yi);
      }
    } else {
      std::vector<T> acc(static_cast<size_t>(n), T(0));
      run_split(n, n / 2, work, [&](int begin, int end) {
        VLM_EMU_LOOP(transposed_products, m, n, A, lda, x, incx, begin, end, acc.data());
      });
      for (int j = 0; j < n; ++j) {
        T* yj = y + element(j, n, incy);
        *yj = combine(a, acc[j], b, yj);
      }
    }
  });
}

// C = alpha*op(A)*op(B) + beta*C.
template <class T>
cublasStatus_t gemm(const char* name, cublasContext* handle, cublasOperation_t transa,
                    cublasOperation_t transb, int m, int n, int k, const T* alpha_in, const T* A,
                    int lda, const T* B, int ldb, const T* beta_in, T* C, int ldc) {
  VLM_BLAS_ENTER(name);
  VLM_BLAS_HANDLE(handle);
  const bool ta = transa != CUBLAS_OP_N;
  const bool tb = transb != CUBLAS_OP_N;
  if (!valid_op(transa) || !valid_op(transb) || m < 0 || n < 0 || k < 0 ||
      lda < at_least_one(ta ? k : m) || ldb < at_least_one(tb ? n : k) ||
      ldc < at_least_one(m)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  Footprint footprint;
  Scalar<T> alpha, beta;
  if (cublasStatus_t s = take_scalar(handle, alpha_in, &footprint, &alpha)) return s;
  if (cublasStatus_t s = take_scalar(handle, beta_in, &footprint, &beta)) return s;
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  const bool tf32 = std::is_same_v<T, float> && tf32_math(handle);
  footprint.add(A, ta ? matrix_bytes<T>(k, m, lda) : matrix_bytes<T>(m, k, lda));
  footprint.add(B, tb ? matrix_bytes<T>(n, k, ldb) : matrix_bytes<T>(k, n, ldb));
  footprint.add(C, matrix_bytes<T>(m, n, ldc));
  return submit(handle, name, std::move(footprint), [=]() {
    const T a = alpha.get();
    const T b = beta.get();
    if ((a == T(0) || k == 0) && b == T(1)) return;
    if (a == T(0)) {
      for (int j = 0; j < n; ++j) {
        T* column = C + static_cast<ptrdiff_t>(j) * ldc;
        for (int i = 0; i < m; ++i) column[i] = scale_only(b, column + i);
      }
      return;
    }
    // op(A)(i, l) and op(B)(l, j), the latter read as b(j, l).
    const portable::Strided<T> opa = ta ? portable::Strided<T>{A, lda, 1} : portable::Strided<T>{A, 1, lda};
    const portable::Strided<T> opb = tb ? portable::Strided<T>{B, 1, ldb} : portable::Strided<T>{B, ldb, 1};
    std::vector<T> acc(static_cast<size_t>(m) * n, T(0));
    gram_products(portable::Part::full, m, n, k, opa, opb, tf32, acc.data());
    for (int j = 0; j < n; ++j) {
      T* out = C + static_cast<ptrdiff_t>(j) * ldc;
      const T* sums = acc.data() + static_cast<size_t>(j) * m;
      for (int i = 0; i < m; ++i) out[i] = combine(a, sums[i], b, out + i);
    }
  });
}

// C = alpha*op(A)*op(B)^T + beta*C on the `uplo` triangle of C only.
template <class T>
cublasStatus_t syrkx(const char* name, cublasContext* handle, cublasFillMode_t uplo,
                     cublasOperation_t trans, int n, int k, const T* alpha_in, const T* A,
                     int lda, const T* B, int ldb, const T* beta_in, T* C, int ldc) {
  VLM_BLAS_ENTER(name);
  VLM_BLAS_HANDLE(handle);
  const bool transposed = trans != CUBLAS_OP_N;
  const int rows_ab = transposed ? k : n;
  if ((uplo != CUBLAS_FILL_MODE_LOWER && uplo != CUBLAS_FILL_MODE_UPPER) || !valid_op(trans) ||
      n < 0 || k < 0 || lda < at_least_one(rows_ab) || ldb < at_least_one(rows_ab) ||
      ldc < at_least_one(n)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  Footprint footprint;
  Scalar<T> alpha, beta;
  if (cublasStatus_t s = take_scalar(handle, alpha_in, &footprint, &alpha)) return s;
  if (cublasStatus_t s = take_scalar(handle, beta_in, &footprint, &beta)) return s;
  if (n == 0) return CUBLAS_STATUS_SUCCESS;
  const bool tf32 = std::is_same_v<T, float> && tf32_math(handle);
  const bool lower = uplo == CUBLAS_FILL_MODE_LOWER;
  footprint.add(A, transposed ? matrix_bytes<T>(k, n, lda) : matrix_bytes<T>(n, k, lda));
  footprint.add(B, transposed ? matrix_bytes<T>(k, n, ldb) : matrix_bytes<T>(n, k, ldb));
  footprint.add(C, matrix_bytes<T>(n, n, ldc));
  return submit(handle, name, std::move(footprint), [=]() {
    const T a = alpha.get();
    const T b = beta.get();
    if ((a == T(0) || k == 0) && b == T(1)) return;
    if (a == T(0)) {
      for (int j = 0; j < n; ++j) {
        T* out = C + static_cast<ptrdiff_t>(j) * ldc;
        for (int i = lower ? j : 0; i < (lower ? n : j + 1); ++i) out[i] = scale_only(b, out + i);
      }
      return;
    }
    // op(A)(i, l) and op(B)(j, l).
    const portable::Strided<T> opa = transposed ? portable::Strided<T>{A, lda, 1} : portable::Strided<T>{A, 1, lda};
    const portable::Strided<T> opb = transposed ? portable::Strided<T>{B, ldb, 1} : portable::Strided<T>{B, 1, ldb};
    std::vector<T> acc(static_cast<size_t>(n) * n, T(0));
    gram_products(lower ? portable::Part::lower : portable::Part::upper, n, n, k, opa, opb, tf32,
                  acc.data());
    for (int j = 0; j < n; ++j) {
      const int first = lower ? j : 0;
      const int last = lower ? n : j + 1;  // rows [first, last) of column j
      T* out = C + static_cast<ptrdiff_t>(j) * ldc;
      const T* sums = acc.data() + static_cast<size_t>(j) * n;
      for (int i = first; i < last; ++i) out[i] = combine(a, sums[i], b, out + i);
    }
  });
}

// Sum of |x_i|.
template <class T>
T absolute_sum(int n, const T* x, int incx) {
  T sum = T(0);
  if (n <= 0 || incx <= 0) return sum;
  for (int i = 0; i < n; ++i) sum += std::fabs(x[static_cast<ptrdiff_t>(i) * incx]);
  return sum;
}

template <class T>
cublasStatus_t asum(const char* name, cublasContext* handle, int n, const T* x, int incx,
                    T* result) {
  VLM_BLAS_ENTER(name);
  VLM_BLAS_HANDLE(handle);
  if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  Footprint footprint;
  if (n > 0 && incx > 0) footprint.add(x, vector_bytes<T>(n, incx));

  if (handle->pointer_mode == CUBLAS_POINTER_MODE_DEVICE) {
    footprint.add(result, sizeof(T));
    return submit(handle, name, std::move(footprint),
                  [=]() { *result = absolute_sum(n, x, incx); });
  }

  // Host pointer mode: the call returns only once the result is on the host.
  if (n <= 0 || incx <= 0) {
    *result = T(0);
    return CUBLAS_STATUS_SUCCESS;
  }
  if (vlm_emu::detail::is_capturing(handle->stream)) {
    // Waiting for the result is not possible inside a capture.
    vlm_emu::detail::invalidate_capture(handle->stream);
    return CUBLAS_STATUS_NOT_SUPPORTED;
  }
  auto box = std::make_shared<T>(T(0));
  const cublasStatus_t queued = submit(handle, name, std::move(footprint),
                                       [=]() { *box = absolute_sum(n, x, incx); });
  if (queued != CUBLAS_STATUS_SUCCESS) return queued;
  const cudaError_t error = vlm_emu::detail::drain(handle->stream);
  if (error != cudaSuccess) {
    vlm_emu::detail::record_error(error);
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  *result = *box;
  return CUBLAS_STATUS_SUCCESS;
}

template <class T>
cublasStatus_t copy(const char* name, cublasContext* handle, int n, const T* x, int incx, T* y,
                    int incy) {
  VLM_BLAS_ENTER(name);
  VLM_BLAS_HANDLE(handle);
  if (n <= 0) return CUBLAS_STATUS_SUCCESS;
  Footprint footprint;
  footprint.add(x, vector_bytes<T>(n, incx));
  footprint.add(y, vector_bytes<T>(n, incy));
  return submit(handle, name, std::move(footprint), [=]() {
    for (int i = 0; i < n; ++i) y[element(i, n, incy)] = x[element(i, n, incx)];
  });
}

}  // namespace

// ------------------------------------------------------- handle set-up --

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  VLM_BLAS_ENTER("cublasCreate_v2");
  if (handle == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  cudaError_t unusable = cudaSuccess;
  if (!vlm_emu::detail::machine_usable(&unusable)) return CUBLAS_STATUS_NOT_INITIALIZED;
  *handle = vlm_emu::detail::create_object<cublasContext>(live_handles(),
                                                          vlm_emu::detail::Handle::blas);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
  VLM_BLAS_ENTER("cublasDestroy_v2");
  if (!vlm_emu::detail::destroy_object(live_handles(), vlm_emu::detail::Handle::blas, handle)) {
    return CUBLAS_STATUS_NOT_INITIALIZED;
  }
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t streamId) {
  VLM_BLAS_ENTER("cublasSetStream_v2");
  VLM_BLAS_HANDLE(handle);
  handle->stream = streamId;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetStream_v2(cublasHandle_t handle, cudaStream_t* streamId) {
  VLM_BLAS_ENTER("cublasGetStream_v2");
  VLM_BLAS_HANDLE(handle);
  if (streamId == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *streamId = handle->stream;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t mode) {
  VLM_BLAS_ENTER("cublasSetPointerMode_v2");
  VLM_BLAS_HANDLE(handle);
  if (mode != CUBLAS_POINTER_MODE_HOST && mode != CUBLAS_POINTER_MODE_DEVICE) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  handle->pointer_mode = mode;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t* mode) {
  VLM_BLAS_ENTER("cublasGetPointerMode_v2");
  VLM_BLAS_HANDLE(handle);
  if (mode == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *mode = handle->pointer_mode;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode) {
  VLM_BLAS_ENTER("cublasSetMathMode");
  VLM_BLAS_HANDLE(handle);
  const int value = static_cast<int>(mode);
  const int base = value & ~static_cast<int>(CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION);
  if (base < CUBLAS_DEFAULT_MATH || base > CUBLAS_TF32_TENSOR_OP_MATH) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  handle->math_mode = mode;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetMathMode(cublasHandle_t handle, cublasMath_t* mode) {
  VLM_BLAS_ENTER("cublasGetMathMode");
  VLM_BLAS_HANDLE(handle);
  if (mode == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *mode = handle->math_mode;
  return CUBLAS_STATUS_SUCCESS;
}

// ---------------------------------------------------------- routines --

cublasStatus_t cublasSasum_v2(cublasHandle_t handle, int n, const float* x, int incx,
                              float* result) {
  return asum("cublasSasum_v2", handle, n, x, incx, result);
}

cublasStatus_t cublasDasum_v2(cublasHandle_t handle, int n, const double* x, int incx,
                              double* result) {
  return asum("cublasDasum_v2", handle, n, x, incx, result);
}

cublasStatus_t cublasScopy_v2(cublasHandle_t handle, int n, const float* x, int incx, float* y,
                              int incy) {
  return copy("cublasScopy_v2", handle, n, x, incx, y, incy);
}

cublasStatus_t cublasDcopy_v2(cublasHandle_t handle, int n, const double* x, int incx, double* y,
                              int incy) {
  return copy("cublasDcopy_v2", handle, n, x, incx, y, incy);
}

cublasStatus_t cublasSgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                              const float* alpha, const float* A, int lda, const float* x,
                              int incx, const float* beta, float* y, int incy) {
  return gemv("cublasSgemv_v2", handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

cublasStatus_t cublasDgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                              const double* alpha, const double* A, int lda, const double* x,
                              int incx, const double* beta, double* y, int incy) {
  return gemv("cublasDgemv_v2", handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k, const float* alpha,
                              const float* A, int lda, const float* B, int ldb, const float* beta,
                              float* C, int ldc) {
  return gemm("cublasSgemm_v2", handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C,
              ldc);
}

cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k, const double* alpha,
                              const double* A, int lda, const double* B, int ldb,
                              const double* beta, double* C, int ldc) {
  return gemm("cublasDgemm_v2", handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C,
              ldc);
}

cublasStatus_t cublasSsyrkx(cublasHandle_t handle, cublasFillMode_t uplo, cublasOperation_t trans,
                            int n, int k, const float* alpha, const float* A, int lda,
                            const float* B, int ldb, const float* beta, float* C, int ldc) {
  return syrkx("cublasSsyrkx", handle, uplo, trans, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

cublasStatus_t cublasDsyrkx(cublasHandle_t handle, cublasFillMode_t uplo, cublasOperation_t trans,
                            int n, int k, const double* alpha, const double* A, int lda,
                            const double* B, int ldb, const double* beta, double* C, int ldc) {
  return syrkx("cublasDsyrkx", handle, uplo, trans, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
