// Host emulation of the cuBLAS v2 API subset used by velomar.
//
// Stands in for the toolkit's cublas_v2.h in the emulated build. Names,
// values and signatures follow the published cuBLAS 12 API, so the engine
// compiles unchanged against either. Work is queued on the handle's stream
// and runs when that stream is drained, as on a device.
#ifndef VLM_EMU_CUBLAS_V2_H
#define VLM_EMU_CUBLAS_V2_H

#include "cuda_runtime.h"

// Declares the dense linear algebra calls the engine makes, as C functions over an opaque handle.
// The handle carries the stream, the pointer mode and the math mode, so what is set on it governs
// the routines called with it afterwards. Matrices are column-major, each given by a pointer and a
// leading dimension. Since the work is queued, a returned success does not mean the result exists
// yet, and operands must stay alive until the stream has run them.
typedef enum {
  CUBLAS_STATUS_SUCCESS = 0,
  CUBLAS_STATUS_NOT_INITIALIZED = 1,
  CUBLAS_STATUS_ALLOC_FAILED = 3,
  CUBLAS_STATUS_INVALID_VALUE = 7,
  CUBLAS_STATUS_ARCH_MISMATCH = 8,
  CUBLAS_STATUS_MAPPING_ERROR = 11,
  CUBLAS_STATUS_EXECUTION_FAILED = 13,
  CUBLAS_STATUS_INTERNAL_ERROR = 14,
  CUBLAS_STATUS_NOT_SUPPORTED = 15
} cublasStatus_t;

// The routines declared here are real-valued, so the conjugate transpose C gives the same result
// as T.
typedef enum {
  CUBLAS_OP_N = 0,
  CUBLAS_OP_T = 1,
  CUBLAS_OP_C = 2
} cublasOperation_t;

// The triangle is meant in column-major terms: the lower triangle of a row-major matrix is UPPER
// here.
typedef enum {
  CUBLAS_FILL_MODE_LOWER = 0,
  CUBLAS_FILL_MODE_UPPER = 1,
  CUBLAS_FILL_MODE_FULL = 2
} cublasFillMode_t;

// Decides whether alpha, beta and a reduction's result are host or device addresses. A pointer of
// the wrong kind still compiles, because both are plain pointers.
typedef enum {
  CUBLAS_POINTER_MODE_HOST = 0,
  CUBLAS_POINTER_MODE_DEVICE = 1
} cublasPointerMode_t;

// The flag has a bit of its own, so it combines with a mode without disturbing it: 1 | 16 is 17,
// and 17 & 15 gives back 1. In C++ the combined int needs a cast to cublasMath_t.
typedef enum {
  CUBLAS_DEFAULT_MATH = 0,
  CUBLAS_TENSOR_OP_MATH = 1,
  CUBLAS_PEDANTIC_MATH = 2,
  CUBLAS_TF32_TENSOR_OP_MATH = 3,
  // Flag that may be or-ed into any of the modes above.
  CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION = 16
} cublasMath_t;

struct cublasContext;
typedef struct cublasContext* cublasHandle_t;

// Handle set-up.
VLM_EMU_API cublasStatus_t cublasCreate_v2(cublasHandle_t* handle);
VLM_EMU_API cublasStatus_t cublasDestroy_v2(cublasHandle_t handle);
VLM_EMU_API cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t streamId);
VLM_EMU_API cublasStatus_t cublasGetStream_v2(cublasHandle_t handle, cudaStream_t* streamId);
// The mode stays on the handle, so code sharing a handle should read the old mode first and put it
// back afterwards.
VLM_EMU_API cublasStatus_t cublasSetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t mode);
VLM_EMU_API cublasStatus_t cublasGetPointerMode_v2(cublasHandle_t handle,
                                                   cublasPointerMode_t* mode);
VLM_EMU_API cublasStatus_t cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode);
VLM_EMU_API cublasStatus_t cublasGetMathMode(cublasHandle_t handle, cublasMath_t* mode);

// Level 1.
VLM_EMU_API cublasStatus_t cublasSasum_v2(cublasHandle_t handle, int n, const float* x, int incx,
                                          float* result);
// Sums absolute values: 1, -2, 3 gives 6. The pointer mode decides where result is written.
VLM_EMU_API cublasStatus_t cublasDasum_v2(cublasHandle_t handle, int n, const double* x,
                                          int incx, double* result);
VLM_EMU_API cublasStatus_t cublasScopy_v2(cublasHandle_t handle, int n, const float* x, int incx,
                                          float* y, int incy);
// Strides count elements, not bytes: n = 3 with incx = 1 and incy = 2 fills y[0], y[2] and y[4].
VLM_EMU_API cublasStatus_t cublasDcopy_v2(cublasHandle_t handle, int n, const double* x,
                                          int incx, double* y, int incy);

// Level 2.
VLM_EMU_API cublasStatus_t cublasSgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m,
                                          int n, const float* alpha, const float* A, int lda,
                                          const float* x, int incx, const float* beta, float* y,
                                          int incy);
// m and n describe A as stored, before trans applies, so with T x has m elements and y has n. With
// lda = 4, row 1 of column 2 is A[1 + 2 * 4], that is A[9].
VLM_EMU_API cublasStatus_t cublasDgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m,
                                          int n, const double* alpha, const double* A, int lda,
                                          const double* x, int incx, const double* beta,
                                          double* y, int incy);

// Level 3.
VLM_EMU_API cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                                          cublasOperation_t transb, int m, int n, int k,
                                          const float* alpha, const float* A, int lda,
                                          const float* B, int ldb, const float* beta, float* C,
                                          int ldc);
// Unlike gemv, the sizes here are those after transposition: op(A) is m by k, op(B) is k by n. A
// transposed A is therefore stored k by m and needs lda of at least k. When beta is zero, C is not
// read and may be uninitialised.
VLM_EMU_API cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                                          cublasOperation_t transb, int m, int n, int k,
                                          const double* alpha, const double* A, int lda,
                                          const double* B, int ldb, const double* beta,
                                          double* C, int ldc);
// Computes alpha * op(A) * op(B)^T + beta * C but updates only the uplo triangle, which is enough
// only if the product is symmetric, as when B is A with scaled columns. A caller needing the full
// matrix must mirror the triangle.
VLM_EMU_API cublasStatus_t cublasSsyrkx(cublasHandle_t handle, cublasFillMode_t uplo,
                                        cublasOperation_t trans, int n, int k, const float* alpha,
                                        const float* A, int lda, const float* B, int ldb,
                                        const float* beta, float* C, int ldc);
VLM_EMU_API cublasStatus_t cublasDsyrkx(cublasHandle_t handle, cublasFillMode_t uplo,
                                        cublasOperation_t trans, int n, int k,
                                        const double* alpha, const double* A, int lda,
                                        const double* B, int ldb, const double* beta, double* C,
                                        int ldc);

// The unsuffixed names of the v2 API.
#define cublasCreate cublasCreate_v2
// The macros make the _v2 name the real symbol, and that is the name vlm_emu_fail_call expects in
// its string, as in "cublasCreate_v2".
#define cublasDestroy cublasDestroy_v2
#define cublasSetStream cublasSetStream_v2
#define cublasGetStream cublasGetStream_v2
#define cublasSetPointerMode cublasSetPointerMode_v2
#define cublasGetPointerMode cublasGetPointerMode_v2
#define cublasSasum cublasSasum_v2
#define cublasDasum cublasDasum_v2
#define cublasScopy cublasScopy_v2
#define cublasDcopy cublasDcopy_v2
#define cublasSgemv cublasSgemv_v2
#define cublasDgemv cublasDgemv_v2
#define cublasSgemm cublasSgemm_v2
#define cublasDgemm cublasDgemm_v2

#endif  // VLM_EMU_CUBLAS_V2_H
