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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <cublas_v2.h>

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

// acc[i] = fma(column[i], factor, acc[i]) for i in [0, count). fma rounds
// once whatever the instruction set, so the clone that uses the processor's
// fma instructions gives the same bits as the portable one, only faster.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VLM_EMU_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define VLM_EMU_FMA_CLONES
#endif

template <class T>
VLM_EMU_FMA_CLONES void accumulate_column(const T* column, T factor, T* acc, int count) {
  for (int i = 0; i < count; ++i) acc[i] = std::fma(column[i], factor, acc[i]);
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
    if (!transposed) {
      std::vector<T> acc(static_cast<size_t>(m), T(0));
      for (int j = 0; j < n; ++j) {
        const T xj = x[element(j, n, incx)];
        const T* column = A + static_cast<ptrdiff_t>(j) * lda;
        accumulate_column(column, xj, acc.data(), m);
      }
      for (int i = 0; i < m; ++i) {
        T* yi = y + element(i, m, incy);
        *yi = combine(a, acc[i], b, yi);
      }
    } else {
      for (int j = 0; j < n; ++j) {
        const T* column = A + static_cast<ptrdiff_t>(j) * lda;
        T acc = T(0);
        for (int i = 0; i < m; ++i) acc = std::fma(column[i], x[element(i, m, incx)], acc);
        T* yj = y + element(j, n, incy);
        *yj = combine(a, acc, b, yj);
      }
    }
  });
}

// op(A) as an explicit rows x depth column-major matrix (leading dimension
// rows), rounded for the math mode; empty when A can be read in place.
template <class T>
std::vector<T> pack_operand(bool transposed, bool tf32, int rows, int depth, const T* A, int lda) {
  std::vector<T> packed;
  if (!transposed && !tf32) return packed;
  packed.resize(static_cast<size_t>(rows) * static_cast<size_t>(depth));
  for (int l = 0; l < depth; ++l) {
    for (int i = 0; i < rows; ++i) {
      const T value = transposed ? A[l + static_cast<ptrdiff_t>(i) * lda]
                                 : A[i + static_cast<ptrdiff_t>(l) * lda];
      packed[i + static_cast<size_t>(l) * rows] = round_input(value, tf32);
    }
  }
  return packed;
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
    const std::vector<T> packed = pack_operand(ta, tf32, m, k, A, lda);
    const T* opa = packed.empty() ? A : packed.data();
    const ptrdiff_t ld_opa = packed.empty() ? lda : m;
    std::vector<T> acc(static_cast<size_t>(m));
    for (int j = 0; j < n; ++j) {
      std::fill(acc.begin(), acc.end(), T(0));
      for (int l = 0; l < k; ++l) {
        const T blj = round_input(tb ? B[j + static_cast<ptrdiff_t>(l) * ldb]
                                     : B[l + static_cast<ptrdiff_t>(j) * ldb],
                                  tf32);
        accumulate_column(opa + l * ld_opa, blj, acc.data(), m);
      }
      T* out = C + static_cast<ptrdiff_t>(j) * ldc;
      for (int i = 0; i < m; ++i) out[i] = combine(a, acc[i], b, out + i);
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
    const std::vector<T> packed = a == T(0) ? std::vector<T>()
                                            : pack_operand(transposed, tf32, n, k, A, lda);
    const T* opa = packed.empty() ? A : packed.data();
    const ptrdiff_t ld_opa = packed.empty() ? lda : n;
    std::vector<T> acc(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) {
      const int first = lower ? j : 0;
      const int last = lower ? n : j + 1;  // rows [first, last) of column j
      T* out = C + static_cast<ptrdiff_t>(j) * ldc;
      if (a == T(0)) {
        for (int i = first; i < last; ++i) out[i] = scale_only(b, out + i);
        continue;
      }
      std::fill(acc.begin() + first, acc.begin() + last, T(0));
      for (int l = 0; l < k; ++l) {
        // op(B)(j, l)
        const T bjl = round_input(transposed ? B[l + static_cast<ptrdiff_t>(j) * ldb]
                                             : B[j + static_cast<ptrdiff_t>(l) * ldb],
                                  tf32);
        accumulate_column(opa + l * ld_opa + first, bjl, acc.data() + first, last - first);
      }
      for (int i = first; i < last; ++i) out[i] = combine(a, acc[i], b, out + i);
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
