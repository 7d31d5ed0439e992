// Host emulation of the dense cuSOLVER API subset used by velomar.
//
// Stands in for the toolkit's cusolverDn.h in the emulated build. Names,
// values and signatures follow the published cuSOLVER 11 API. Every routine
// queues its work on the handle's stream; the info words land in device
// memory when the stream reaches them.
#ifndef VLM_EMU_CUSOLVER_DN_H
#define VLM_EMU_CUSOLVER_DN_H

#include "cublas_v2.h"
#include "cuda_runtime.h"

// Declares the dense factorisations, solves and singular value decomposition the engine uses, on a
// handle bound to a stream. The usual path is to ask a bufferSize routine for the workspace,
// allocate it, factorise in place, then pass the factors to the matching solve. Errors come back
// in two ways: the returned status covers the call itself, while numerical trouble shows up in the
// info word once the stream has run. Matrix operands, workspace and info must therefore stay
// allocated until then.
typedef enum {
  CUSOLVER_STATUS_SUCCESS = 0,
  CUSOLVER_STATUS_NOT_INITIALIZED = 1,
  CUSOLVER_STATUS_ALLOC_FAILED = 2,
  CUSOLVER_STATUS_INVALID_VALUE = 3,
  CUSOLVER_STATUS_ARCH_MISMATCH = 4,
  CUSOLVER_STATUS_MAPPING_ERROR = 5,
  CUSOLVER_STATUS_EXECUTION_FAILED = 6,
  CUSOLVER_STATUS_INTERNAL_ERROR = 7,
  CUSOLVER_STATUS_MATRIX_TYPE_NOT_SUPPORTED = 8,
  CUSOLVER_STATUS_NOT_SUPPORTED = 9
} cusolverStatus_t;

// With NOVECTOR only the singular values are computed, and U and V are not produced.
typedef enum {
  CUSOLVER_EIG_MODE_NOVECTOR = 0,
  CUSOLVER_EIG_MODE_VECTOR = 1
} cusolverEigMode_t;

struct cusolverDnContext;
typedef struct cusolverDnContext* cusolverDnHandle_t;

// Carries the settings of a Jacobi decomposition in and its sweep count and residual out, so one
// object should not serve two decompositions at the same time.
struct gesvdjInfo;
typedef struct gesvdjInfo* gesvdjInfo_t;

// Handle set-up.
VLM_EMU_API cusolverStatus_t cusolverDnCreate(cusolverDnHandle_t* handle);
VLM_EMU_API cusolverStatus_t cusolverDnDestroy(cusolverDnHandle_t handle);
// Applies to routines called afterwards. A factorisation and its solve on different streams need
// synchronisation between them.
VLM_EMU_API cusolverStatus_t cusolverDnSetStream(cusolverDnHandle_t handle, cudaStream_t streamId);
VLM_EMU_API cusolverStatus_t cusolverDnGetStream(cusolverDnHandle_t handle, cudaStream_t* streamId);

// Cholesky factorisation and solve.
VLM_EMU_API cusolverStatus_t cusolverDnSpotrf_bufferSize(cusolverDnHandle_t handle,
                                                         cublasFillMode_t uplo, int n, float* A,
                                                         int lda, int* Lwork);
// Lwork counts elements, not bytes: 100 here means 800 bytes of double workspace. Ask with the
// same uplo, n and lda as the factorisation.
VLM_EMU_API cusolverStatus_t cusolverDnDpotrf_bufferSize(cusolverDnHandle_t handle,
                                                         cublasFillMode_t uplo, int n, double* A,
                                                         int lda, int* Lwork);
VLM_EMU_API cusolverStatus_t cusolverDnSpotrf(cusolverDnHandle_t handle, cublasFillMode_t uplo,
                                              int n, float* A, int lda, float* Workspace,
                                              int Lwork, int* devInfo);
// Overwrites the uplo triangle of A with its factor. A positive devInfo gives the order of the
// first leading minor that is not positive definite: for rows (1, 2) and (2, 1) the second pivot
// is 1 - 4 = -3, so it is 2. The returned status is still success in that case.
VLM_EMU_API cusolverStatus_t cusolverDnDpotrf(cusolverDnHandle_t handle, cublasFillMode_t uplo,
                                              int n, double* A, int lda, double* Workspace,
                                              int Lwork, int* devInfo);
VLM_EMU_API cusolverStatus_t cusolverDnSpotrs(cusolverDnHandle_t handle, cublasFillMode_t uplo,
                                              int n, int nrhs, const float* A, int lda, float* B,
                                              int ldb, int* devInfo);
// Expects A as potrf left it, with the same uplo, and overwrites B with the solution. It does not
// notice a failed factorisation, so check the info word of potrf before using the result.
VLM_EMU_API cusolverStatus_t cusolverDnDpotrs(cusolverDnHandle_t handle, cublasFillMode_t uplo,
                                              int n, int nrhs, const double* A, int lda,
                                              double* B, int ldb, int* devInfo);

// LU factorisation with partial pivoting and solve.
VLM_EMU_API cusolverStatus_t cusolverDnSgetrf_bufferSize(cusolverDnHandle_t handle, int m, int n,
                                                         float* A, int lda, int* Lwork);
VLM_EMU_API cusolverStatus_t cusolverDnDgetrf_bufferSize(cusolverDnHandle_t handle, int m, int n,
                                                         double* A, int lda, int* Lwork);
VLM_EMU_API cusolverStatus_t cusolverDnSgetrf(cusolverDnHandle_t handle, int m, int n, float* A,
                                              int lda, float* Workspace, int* devIpiv,
                                              int* devInfo);
// Takes no Lwork, so it cannot detect a workspace smaller than the queried size. devIpiv receives
// min(m, n) row numbers counted from 1, to be applied in order: a first entry of 3 means rows 1
// and 3 were swapped. A positive devInfo names a pivot that is exactly zero, which makes the
// factor U singular.
VLM_EMU_API cusolverStatus_t cusolverDnDgetrf(cusolverDnHandle_t handle, int m, int n, double* A,
                                              int lda, double* Workspace, int* devIpiv,
                                              int* devInfo);
VLM_EMU_API cusolverStatus_t cusolverDnSgetrs(cusolverDnHandle_t handle, cublasOperation_t trans,
                                              int n, int nrhs, const float* A, int lda,
                                              const int* devIpiv, float* B, int ldb,
                                              int* devInfo);
// Needs both the factors and the pivots from getrf, and overwrites B. Factoring a row-major matrix
// actually factors its transpose, and CUBLAS_OP_T then solves the original system without a copy.
VLM_EMU_API cusolverStatus_t cusolverDnDgetrs(cusolverDnHandle_t handle, cublasOperation_t trans,
                                              int n, int nrhs, const double* A, int lda,
                                              const int* devIpiv, double* B, int ldb,
                                              int* devInfo);

// Singular value decomposition by Jacobi sweeps.
VLM_EMU_API cusolverStatus_t cusolverDnCreateGesvdjInfo(gesvdjInfo_t* info);
VLM_EMU_API cusolverStatus_t cusolverDnDestroyGesvdjInfo(gesvdjInfo_t info);
// Set the tolerance and the sweep limit before the decomposition is called. A tighter tolerance
// may need more sweeps, and reaching the limit first ends the run unconverged.
VLM_EMU_API cusolverStatus_t cusolverDnXgesvdjSetTolerance(gesvdjInfo_t info, double tolerance);
VLM_EMU_API cusolverStatus_t cusolverDnXgesvdjSetMaxSweeps(gesvdjInfo_t info, int max_sweeps);
// Describes the decomposition that last used this info object, so read it before the object is
// used again.
VLM_EMU_API cusolverStatus_t cusolverDnXgesvdjGetSweeps(cusolverDnHandle_t handle,
                                                        gesvdjInfo_t info, int* executed_sweeps);
VLM_EMU_API cusolverStatus_t cusolverDnXgesvdjGetResidual(cusolverDnHandle_t handle,
                                                          gesvdjInfo_t info, double* residual);

VLM_EMU_API cusolverStatus_t cusolverDnSgesvdj_bufferSize(
    cusolverDnHandle_t handle, cusolverEigMode_t jobz, int econ, int m, int n, const float* A,
    int lda, const float* S, const float* U, int ldu, const float* V, int ldv, int* lwork,
    gesvdjInfo_t params);
// The workspace depends on the job as well as the shape, so pass the same jobz, econ, m and n as
// in the decomposition itself.
VLM_EMU_API cusolverStatus_t cusolverDnDgesvdj_bufferSize(
    cusolverDnHandle_t handle, cusolverEigMode_t jobz, int econ, int m, int n, const double* A,
    int lda, const double* S, const double* U, int ldu, const double* V, int ldv, int* lwork,
    gesvdjInfo_t params);
VLM_EMU_API cusolverStatus_t cusolverDnSgesvdj(cusolverDnHandle_t handle, cusolverEigMode_t jobz,
                                               int econ, int m, int n, float* A, int lda,
                                               float* S, float* U, int ldu, float* V, int ldv,
                                               float* work, int lwork, int* info,
                                               gesvdjInfo_t params);
// Destroys A and returns V itself, not its transpose, so A is U * diag(S) * V^T. A nonzero econ
// trims the vectors: for m = 5 and n = 3, U is 5 by 3 instead of 5 by 5. S holds min(m, n) values
// in descending order. An info of min(m, n) + 1, here 4, means that the sweeps ran out before
// convergence.
VLM_EMU_API cusolverStatus_t cusolverDnDgesvdj(cusolverDnHandle_t handle, cusolverEigMode_t jobz,
                                               int econ, int m, int n, double* A, int lda,
                                               double* S, double* U, int ldu, double* V, int ldv,
                                               double* work, int lwork, int* info,
                                               gesvdjInfo_t params);

#endif  // VLM_EMU_CUSOLVER_DN_H
