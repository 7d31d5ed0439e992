// The cuBLAS and cuSOLVER routines of the update stages, overloaded on the
// element type so that generic code calls the S or D variant of its T.
// Thin forwards only: no checking, no conversion.
#ifndef VLM_CUDA_ENGINE_TYPED_BLAS_H
#define VLM_CUDA_ENGINE_TYPED_BLAS_H

#include <cublas_v2.h>
#include <cusolverDn.h>

namespace vlm_cuda::engine::typed_blas {

// ---------------------------------------------------------------- cuBLAS --

inline cublasStatus_t copy(cublasHandle_t handle, int n, const float* x, int incx, float* y,
                           int incy) {
  // The pointer types of x and y pick the overload, so a call that mixes float and double arrays
  // does not compile. n counts elements, not bytes as in cudaMemcpyAsync, so generic code passes
  // the same n for either T.
  return cublasScopy_v2(handle, n, x, incx, y, incy);
}
inline cublasStatus_t copy(cublasHandle_t handle, int n, const double* x, int incx, double* y,
                           int incy) {
  return cublasDcopy_v2(handle, n, x, incx, y, incy);
}

// The handle's pointer mode decides whether result is a host or a device address. run_update
// passes a device slot through reduction_blas, so the norm stays on the stream and is copied to
// pinned memory later; with a handle in host pointer mode the same call would wait for the sum and
// need a host address.
inline cublasStatus_t asum(cublasHandle_t handle, int n, const float* x, int incx, float* result) {
  return cublasSasum_v2(handle, n, x, incx, result);
}
inline cublasStatus_t asum(cublasHandle_t handle, int n, const double* x, int incx,
                           double* result) {
  return cublasDasum_v2(handle, n, x, incx, result);
}

// m and n describe the stored column-major matrix, whatever trans says.
// queue_previous_residual_summary passes the design with m = p, n = rows and lda = p, so each
// observation is one column: with p = 3 and 100 rows, the untransposed product takes 100 weighted
// scores to 3 sums. A beta of zero means y is not read, so the output needs no clearing first.
inline cublasStatus_t gemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                           const float* alpha, const float* a, int lda, const float* x, int incx,
                           const float* beta, float* y, int incy) {
  return cublasSgemv_v2(handle, trans, m, n, alpha, a, lda, x, incx, beta, y, incy);
}
// alpha and beta are addresses, read according to the handle's pointer mode; a caller that passes
// the addresses of local constants needs a handle in host pointer mode.
inline cublasStatus_t gemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                           const double* alpha, const double* a, int lda, const double* x, int incx,
                           const double* beta, double* y, int incy) {
  return cublasDgemv_v2(handle, trans, m, n, alpha, a, lda, x, incx, beta, y, incy);
}

// m, n and k are the sizes after transa and transb are applied: op(a) is m by k, op(b) is k by n
// and c is m by n. The leading dimensions still belong to the arrays as stored.
inline cublasStatus_t gemm(cublasHandle_t handle, cublasOperation_t transa,
                           cublasOperation_t transb, int m, int n, int k, const float* alpha,
                           const float* a, int lda, const float* b, int ldb, const float* beta,
                           float* c, int ldc) {
  return cublasSgemm_v2(handle, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
inline cublasStatus_t gemm(cublasHandle_t handle, cublasOperation_t transa,
                           cublasOperation_t transb, int m, int n, int k, const double* alpha,
                           const double* a, int lda, const double* b, int ldb, const double* beta,
                           double* c, int ldc) {
  return cublasDgemm_v2(handle, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

// Forms alpha op(a) op(b)^T + beta c but writes only the uplo triangle, so the result is right
// only when that product is symmetric, as when b is a with its observations scaled by weights. The
// other triangle keeps its old contents and must be mirrored before the full matrix is read.
inline cublasStatus_t syrkx(cublasHandle_t handle, cublasFillMode_t uplo, cublasOperation_t trans,
                            int n, int k, const float* alpha, const float* a, int lda,
                            const float* b, int ldb, const float* beta, float* c, int ldc) {
  return cublasSsyrkx(handle, uplo, trans, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
inline cublasStatus_t syrkx(cublasHandle_t handle, cublasFillMode_t uplo, cublasOperation_t trans,
                            int n, int k, const double* alpha, const double* a, int lda,
                            const double* b, int ldb, const double* beta, double* c, int ldc) {
  return cublasDsyrkx(handle, uplo, trans, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

// -------------------------------------------------------------- cuSOLVER --

inline cusolverStatus_t potrf(cusolverDnHandle_t handle, cublasFillMode_t uplo, int n, float* a,
                              int lda, float* workspace, int lwork, int* info) {
  // The factor overwrites the uplo triangle of a. A matrix that is not positive definite still
  // returns a success status; it shows only as a positive value in the device integer info, which
  // has to be read back separately.
  return cusolverDnSpotrf(handle, uplo, n, a, lda, workspace, lwork, info);
}
inline cusolverStatus_t potrf(cusolverDnHandle_t handle, cublasFillMode_t uplo, int n, double* a,
                              int lda, double* workspace, int lwork, int* info) {
  return cusolverDnDpotrf(handle, uplo, n, a, lda, workspace, lwork, info);
}

// Needs the factor that potrf left in a, with the same uplo and n. The solution replaces the
// right-hand sides in b, so a caller that still needs them must keep a copy.
inline cusolverStatus_t potrs(cusolverDnHandle_t handle, cublasFillMode_t uplo, int n, int nrhs,
                              const float* a, int lda, float* b, int ldb, int* info) {
  return cusolverDnSpotrs(handle, uplo, n, nrhs, a, lda, b, ldb, info);
}
inline cusolverStatus_t potrs(cusolverDnHandle_t handle, cublasFillMode_t uplo, int n, int nrhs,
                              const double* a, int lda, double* b, int ldb, int* info) {
  return cusolverDnDpotrs(handle, uplo, n, nrhs, a, lda, b, ldb, info);
}

// There is no lwork argument, so nothing here can catch a workspace that is too small. Pivots are
// 1-based row swaps: a first entry of 3 means rows 1 and 3 were exchanged. A positive info marks a
// zero pivot, with the status still success.
inline cusolverStatus_t getrf(cusolverDnHandle_t handle, int m, int n, float* a, int lda,
                              float* workspace, int* pivots, int* info) {
  return cusolverDnSgetrf(handle, m, n, a, lda, workspace, pivots, info);
}
inline cusolverStatus_t getrf(cusolverDnHandle_t handle, int m, int n, double* a, int lda,
                              double* workspace, int* pivots, int* info) {
  return cusolverDnDgetrf(handle, m, n, a, lda, workspace, pivots, info);
}

// a and pivots must come from the same getrf call, and b is overwritten by the solution.
inline cusolverStatus_t getrs(cusolverDnHandle_t handle, cublasOperation_t trans, int n, int nrhs,
                              const float* a, int lda, const int* pivots, float* b, int ldb,
                              int* info) {
  return cusolverDnSgetrs(handle, trans, n, nrhs, a, lda, pivots, b, ldb, info);
}
inline cusolverStatus_t getrs(cusolverDnHandle_t handle, cublasOperation_t trans, int n, int nrhs,
                              const double* a, int lda, const int* pivots, double* b, int ldb,
                              int* info) {
  return cusolverDnDgetrs(handle, trans, n, nrhs, a, lda, pivots, b, ldb, info);
}

// lwork is written on the host and counts elements: 1000 means 4000 bytes for float and 8000 for
// double. Query with the same jobz, econ, shape and params as the later gesvdj call.
inline cusolverStatus_t gesvdj_buffer_size(cusolverDnHandle_t handle, cusolverEigMode_t jobz,
                                           int econ, int m, int n, const float* a, int lda,
                                           const float* s, const float* u, int ldu, const float* v,
                                           int ldv, int* lwork, gesvdjInfo_t params) {
  return cusolverDnSgesvdj_bufferSize(handle, jobz, econ, m, n, a, lda, s, u, ldu, v, ldv, lwork,
                                      params);
}
inline cusolverStatus_t gesvdj_buffer_size(cusolverDnHandle_t handle, cusolverEigMode_t jobz,
                                           int econ, int m, int n, const double* a, int lda,
                                           const double* s, const double* u, int ldu,
                                           const double* v, int ldv, int* lwork,
                                           gesvdjInfo_t params) {
  return cusolverDnDgesvdj_bufferSize(handle, jobz, econ, m, n, a, lda, s, u, ldu, v, ldv, lwork,
                                      params);
}

// Destroys a, and returns V itself rather than its transpose, so a is rebuilt as U diag(s) V^T.
// Failure to converge is reported through info, not through the returned status.
inline cusolverStatus_t gesvdj(cusolverDnHandle_t handle, cusolverEigMode_t jobz, int econ, int m,
                               int n, float* a, int lda, float* s, float* u, int ldu, float* v,
                               int ldv, float* work, int lwork, int* info, gesvdjInfo_t params) {
  return cusolverDnSgesvdj(handle, jobz, econ, m, n, a, lda, s, u, ldu, v, ldv, work, lwork, info,
                           params);
}
inline cusolverStatus_t gesvdj(cusolverDnHandle_t handle, cusolverEigMode_t jobz, int econ, int m,
                               int n, double* a, int lda, double* s, double* u, int ldu, double* v,
                               int ldv, double* work, int lwork, int* info, gesvdjInfo_t params) {
  return cusolverDnDgesvdj(handle, jobz, econ, m, n, a, lda, s, u, ldu, v, ldv, work, lwork, info,
                           params);
}

}  // namespace vlm_cuda::engine::typed_blas

#endif  // VLM_CUDA_ENGINE_TYPED_BLAS_H
