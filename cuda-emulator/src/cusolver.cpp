// The dense cuSOLVER subset of the emulated device.
//
// Arguments are checked at call time; the factorisations are queued on the
// handle's stream and computed with the host LAPACK when the stream is
// drained. The info words are written to device memory then, with
// cuSOLVER's meanings. As with the cuBLAS part, the queued work faults with
// cudaErrorIllegalAddress (touching nothing) when an operand, the workspace
// or an info/pivot word is not device memory by the time it runs.
//
// Workspaces are scratch: after a routine has run the whole workspace it
// was given holds NaN, and the matrix gesvdj factors is left as NaN, so
// code that relies on either surviving a call breaks here as it would on a
// GPU. Each routine checks the allocation its workspace lies in against
// what its own size query returns for the same arguments and refuses the
// call (CUSOLVER_STATUS_INVALID_VALUE, with a report naming the routine) when
// it is smaller: a workspace sized in bytes instead of elements, or by
// another routine's query, fails at the call instead of writing past its
// end on the device.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <cusolverDn.h>

#include "internal.h"
#include "library.h"

// Host LAPACK (Fortran calling convention: everything by reference, string
// lengths appended).
extern "C" {
// The trailing size_t is the hidden length of the uplo string. The callers below pass 1, as each
// such argument is a single letter.
void spotrf_(const char* uplo, const int* n, float* a, const int* lda, int* info, size_t);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
void spotrs_(const char* uplo, const int* n, const int* nrhs, const float* a, const int* lda,
             float* b, const int* ldb, int* info, size_t);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
             double* b, const int* ldb, int* info, size_t);
// getrf takes no character argument, so unlike its neighbours it has no string length at the end.
void sgetrf_(const int* m, const int* n, float* a, const int* lda, int* ipiv, int* info);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void sgetrs_(const char* trans, const int* n, const int* nrhs, const float* a, const int* lda,
             const int* ipiv, float* b, const int* ldb, int* info, size_t);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, size_t);
// gesvd has two character arguments, jobu and jobvt, and therefore two trailing lengths. Dropping
// one would break the calling convention without a compile error, since these prototypes are
// written by hand.
void sgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, float* a,
             const int* lda, float* s, float* u, const int* ldu, float* vt, const int* ldvt,
             float* work, const int* lwork, int* info, size_t, size_t);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt, const int* ldvt,
             double* work, const int* lwork, int* info, size_t, size_t);
}

// The stream is read by submit() when a routine is called, so changing it later affects subsequent
// calls and leaves work that is already queued where it is.
struct cusolverDnContext {
  cudaStream_t stream = nullptr;  // null: the default stream
};

// What a gesvdj call reports back through its parameter object. Shared with
// the queued work, which fills in the results when it runs.
struct GesvdjState {
  // Guards the fields below. The setters and getters run on the caller's side while a queued
  // gesvdj may be storing its results, so both sides take this lock.
  std::mutex mutex;
  double tolerance = 0.0;  // 0: the machine epsilon of the element type
  // Upper limit compared with typical_sweeps(). The default leaves ample room: k = 1000 yields 12
  // sweeps, so non-convergence through this limit has to be provoked by lowering it.
  int max_sweeps = 100;
  // This and the residual stay zero until the first queued gesvdj using this object has run; each
  // later run overwrites them.
  int executed_sweeps = 0;
  double residual = 0.0;
};

// Holds its state through a shared_ptr because a queued gesvdj keeps its own reference. Destroying
// the parameter object before the stream has run therefore leaves the work with valid memory to
// write its results to.
struct gesvdjInfo {
  std::shared_ptr<GesvdjState> state = std::make_shared<GesvdjState>();
};

namespace {

using vlm_emu::detail::at_least_one;
using vlm_emu::detail::Footprint;
using vlm_emu::detail::matrix_bytes;

// ------------------------------------------------------------- handles --

// Live handles and gesvdj parameter objects.
vlm_emu::detail::LiveObjects& live_objects() {
  // Allocated once and not deleted, so the registry still exists when static destructors elsewhere
  // destroy handles or call routines during program exit.
  static auto* objects = new vlm_emu::detail::LiveObjects;
  return *objects;
}

bool is_live(const void* object) { return live_objects().contains(object); }

// Ties the shared library-entry macro to cuSOLVER's status type. It comes first in each routine
// body, ahead of the handle check; the thin typed wrappers at the end leave it to the template
// they call and pass their own name along.
#define VLM_SOLVER_ENTER(name) VLM_LIBRARY_ENTER(name, cusolverStatus_t)

// Returns from the enclosing function, so it can be used only where cusolverStatus_t is the return
// type. The do/while makes it a single statement that needs its semicolon.
#define VLM_SOLVER_HANDLE(handle)                                                    \
  do {                                                                               \
    if (!is_live(handle)) return CUSOLVER_STATUS_NOT_INITIALIZED;                    \
  } while (0)

// ------------------------------------------------------------ operands --

template <class T>
size_t array_bytes(int64_t count) {
  // Non-positive counts become zero before the cast; a negative count turned into size_t would
  // otherwise be an enormous size.
  return count <= 0 ? 0 : static_cast<size_t>(count) * sizeof(T);
}

// Brings a 64-bit element count into the range 1 to INT_MAX, since the API reports lwork as an
// int. An oversized problem saturates instead of wrapping to a negative size.
inline int clamp_to_int(int64_t value) {
  return value > INT_MAX ? INT_MAX : static_cast<int>(value < 1 ? 1 : value);
}

// Hands the body and its operand footprint to the handle's stream. Success means that the work was
// accepted, not that it was computed: numerical failures surface later through the info word,
// while a refused enqueue becomes EXECUTION_FAILED here.
template <class Body>
cusolverStatus_t submit(const cusolverDnContext* handle, const char* name, Footprint footprint,
                        Body body) {
  const cudaError_t error =
      vlm_emu::detail::enqueue_routine(handle->stream, name, std::move(footprint), std::move(body));
  return error == cudaSuccess ? CUSOLVER_STATUS_SUCCESS : CUSOLVER_STATUS_EXECUTION_FAILED;
}

// Count is in elements, not bytes. The range written must lie inside what the routine added to its
// footprint, as the footprint is what gets checked before the body runs.
template <class T>
void scribble(T* workspace, int64_t count) {
  std::fill(workspace, workspace + count, std::numeric_limits<T>::quiet_NaN());
}

// The info word about to be written, unless a test has armed another value.
int reported_info(const char* injection, int computed) {
  int injected = 0;
  // potrf, getrf and gesvdj pass their info through here, each under its own injection name; potrs
  // and getrs store what LAPACK returned directly.
  return vlm_emu::detail::injected_value(injection, &injected) ? injected : computed;
}

// Maps everything except LOWER to 'U', so callers must have passed valid_fill() first, as potrf
// and potrs do.
char fill_letter(cublasFillMode_t uplo) { return uplo == CUBLAS_FILL_MODE_LOWER ? 'L' : 'U'; }

bool valid_fill(cublasFillMode_t uplo) {
  return uplo == CUBLAS_FILL_MODE_LOWER || uplo == CUBLAS_FILL_MODE_UPPER;
}

// ------------------------------------------------------ LAPACK by type --

void lapack_potrf(char uplo, int n, float* a, int lda, int* info) {
  // The parameters are taken by value so that their addresses can be handed to Fortran. The float
  // and double overloads share one name, which lets the templates below pick the precision from
  // the pointer type.
  spotrf_(&uplo, &n, a, &lda, info, 1);
}
void lapack_potrf(char uplo, int n, double* a, int lda, int* info) {
  dpotrf_(&uplo, &n, a, &lda, info, 1);
}
void lapack_potrs(char uplo, int n, int nrhs, const float* a, int lda, float* b, int ldb,
                  int* info) {
  spotrs_(&uplo, &n, &nrhs, a, &lda, b, &ldb, info, 1);
}
void lapack_potrs(char uplo, int n, int nrhs, const double* a, int lda, double* b, int ldb,
                  int* info) {
  dpotrs_(&uplo, &n, &nrhs, a, &lda, b, &ldb, info, 1);
}
// Takes m before n and writes min(m, n) pivots, which is the length getrf puts in its footprint
// for ipiv.
void lapack_getrf(int m, int n, float* a, int lda, int* ipiv, int* info) {
  sgetrf_(&m, &n, a, &lda, ipiv, info);
}
void lapack_getrf(int m, int n, double* a, int lda, int* ipiv, int* info) {
  dgetrf_(&m, &n, a, &lda, ipiv, info);
}
void lapack_getrs(char trans, int n, int nrhs, const float* a, int lda, const int* ipiv,
                  float* b, int ldb, int* info) {
  sgetrs_(&trans, &n, &nrhs, a, &lda, ipiv, b, &ldb, info, 1);
}
void lapack_getrs(char trans, int n, int nrhs, const double* a, int lda, const int* ipiv,
                  double* b, int ldb, int* info) {
  dgetrs_(&trans, &n, &nrhs, a, &lda, ipiv, b, &ldb, info, 1);
}
// A lwork of -1 turns the call into a size query that stores the wanted size in work[0].
// compute_svd calls it once that way and once for real.
void lapack_gesvd(char jobu, char jobvt, int m, int n, float* a, int lda, float* s, float* u,
                  int ldu, float* vt, int ldvt, float* work, int lwork, int* info) {
  sgesvd_(&jobu, &jobvt, &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, info, 1, 1);
}
void lapack_gesvd(char jobu, char jobvt, int m, int n, double* a, int lda, double* s, double* u,
                  int ldu, double* vt, int ldvt, double* work, int lwork, int* info) {
  dgesvd_(&jobu, &jobvt, &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, info, 1, 1);
}

// ------------------------------------------------------------ Cholesky --

// The workspace sizes the size queries report differ between routines (as
// they do in the real library), so a workspace sized by one routine's query
// and used by another shows.
int potrf_workspace(int n) { return clamp_to_int(64 * static_cast<int64_t>(std::max(n, 1)) + 32); }

// T cannot be deduced from the arguments, so the callers name it. The count is in elements and the
// same for both precisions: n = 100 gives 64 * 100 + 32 = 6432, which is 25728 bytes of float but
// 51456 of double.
template <class T>
cusolverStatus_t potrf_buffer_size(const char* name, cusolverDnContext* handle,
                                   cublasFillMode_t uplo, int n, int lda, int* lwork) {
  VLM_SOLVER_ENTER(name);
  VLM_SOLVER_HANDLE(handle);
  // A rejected query leaves *lwork untouched.
  if (!valid_fill(uplo) || n < 0 || lda < at_least_one(n) || lwork == nullptr) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  *lwork = potrf_workspace(n);
  return CUSOLVER_STATUS_SUCCESS;
}

template <class T>
cusolverStatus_t potrf(const char* name, cusolverDnContext* handle, cublasFillMode_t uplo, int n,
                       T* A, int lda, T* workspace, int lwork, int* info) {
  VLM_SOLVER_ENTER(name);
  VLM_SOLVER_HANDLE(handle);
  // Computed before n is validated, which is fine because potrf_workspace() raises n to at least
  // 1; a negative n gives 96 here and is refused just below.
  const int required = potrf_workspace(n);
  if (!valid_fill(uplo) || n < 0 || lda < at_least_one(n) || lwork < required) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  // The lwork test above sees only the number the caller passed; this one looks at the allocation
  // itself. For n = 100 in float, 6432 elements need 25728 bytes, so a buffer of 6432 bytes passes
  // the first test and fails here.
  if (!vlm_emu::detail::workspace_fits(name, workspace,
                                       array_bytes<T>(required))) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  Footprint footprint;
  footprint.add(A, matrix_bytes<T>(n, n, lda));
  // Covers lwork elements rather than the required minimum, because the scribble at the end of the
  // body writes all lwork of them.
  footprint.add(workspace, array_bytes<T>(lwork));
  footprint.add(info, sizeof(int));
  const char letter = fill_letter(uplo);
  // Captures by value: the body runs after this call has returned, when its parameters and locals
  // are gone. The pointers are copied, so the memory behind them has to stay allocated until then.
  return submit(handle, name, std::move(footprint), [=]() {
    // LAPACK references only the `uplo` triangle and reports the order of
    // the first leading minor that is not positive definite.
    int computed = 0;
    // With n = 0 the matrix is not touched and computed stays 0, but the workspace is still
    // overwritten and info still written.
    if (n > 0) lapack_potrf(letter, n, A, lda, &computed);
    scribble(workspace, lwork);
    *info = reported_info("cusolverDnXpotrf.info", computed);
  });
}

// Solves with the factor potrf left in A, so uplo must name the same triangle as in that call. B
// is overwritten with the solution. There is no workspace, hence no size query and no scribble.
template <class T>
cusolverStatus_t potrs(const char* name, cusolverDnContext* handle, cublasFillMode_t uplo, int n,
                       int nrhs, const T* A, int lda, T* B, int ldb, int* info) {
  VLM_SOLVER_ENTER(name);
  VLM_SOLVER_HANDLE(handle);
  if (!valid_fill(uplo) || n < 0 || nrhs < 0 || lda < at_least_one(n) || ldb < at_least_one(n)) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  Footprint footprint;
  footprint.add(A, matrix_bytes<T>(n, n, lda));
  footprint.add(B, matrix_bytes<T>(n, nrhs, ldb));
  footprint.add(info, sizeof(int));
  const char letter = fill_letter(uplo);
  return submit(handle, name, std::move(footprint), [=]() {
    int computed = 0;
    // An empty system skips LAPACK and leaves B alone; info is still set to 0, so a caller reading
    // it gets a defined value.
    if (n > 0 && nrhs > 0) lapack_potrs(letter, n, nrhs, A, lda, B, ldb, &computed);
    *info = computed;
  });
}

// ------------------------------------------------------------------ LU --

int getrf_workspace(int m, int n) {
  // The larger dimension counts, and an empty matrix still asks for 64 elements. A 3 x 5 matrix
  // needs 320; a 100 x 100 one needs 6400, 32 fewer than potrf asks for at the same order.
  return clamp_to_int(64 * static_cast<int64_t>(std::max({m, n, 1})));
}

// LU without row exchanges (getrf with a null pivot array). Returns the
// 1-based index of the first exactly zero pivot, 0 when there is none.
template <class T>
int factor_without_pivoting(int m, int n, T* a, int lda) {
  // Works in place, column by column: L's multipliers go below the diagonal with its unit diagonal
  // implied, U goes on and above it. For rows (4, 3) and (8, 7), the multiplier is 8 / 4 = 2 and
  // the last entry becomes 7 - 2 * 3 = 1.
  int info = 0;
  const int steps = std::min(m, n);
  for (int j = 0; j < steps; ++j) {
    // The column offset is computed in ptrdiff_t because j * lda can exceed an int: 50000 * 50000
    // is already 2.5 billion.
    const T pivot = a[j + static_cast<ptrdiff_t>(j) * lda];
    if (pivot == T(0)) {
      // Keeps the first zero pivot and carries on with the remaining columns. Skipping the
      // division avoids filling the column with infinities or NaN; the index is 1-based so that 0
      // can mean success.
      if (info == 0) info = j + 1;
    } else {
      for (int i = j + 1; i < m; ++i) a[i + static_cast<ptrdiff_t>(j) * lda] /= pivot;
    }
    // Right-looking update: subtracts the product of the multipliers just formed and row j of U
    // from the trailing block. It must follow the division above, and later pivots are read from
    // the updated values.
    for (int k = j + 1; k < n; ++k) {
      const T ujk = a[j + static_cast<ptrdiff_t>(k) * lda];
      for (int i = j + 1; i < m; ++i) {
        a[i + static_cast<ptrdiff_t>(k) * lda] -= a[i + static_cast<ptrdiff_t>(j) * lda] * ujk;
      }
    }
  }
  return info;
}

// Takes m as well as n, and lda is checked against the row count m, not n, because the matrix may
// be rectangular.
template <class T>
cusolverStatus_t getrf_buffer_size(const char* name, cusolverDnContext* handle, int m, int n,
                                   int lda, int* lwork) {
  VLM_SOLVER_ENTER(name);
  VLM_SOLVER_HANDLE(handle);
  if (m < 0 || n < 0 || lda < at_least_one(m) || lwork == nullptr) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  *lwork = getrf_workspace(m, n);
  return CUSOLVER_STATUS_SUCCESS;
}

// A null ipiv selects factorisation without row exchanges. The matching getrs call must then also
// pass null, or it would apply exchanges that were not made.
template <class T>
cusolverStatus_t getrf(const char* name, cusolverDnContext* handle, int m, int n, T* A, int lda,
                       T* workspace, int* ipiv, int* info) {
  VLM_SOLVER_ENTER(name);
  VLM_SOLVER_HANDLE(handle);
  if (m < 0 || n < 0 || lda < at_least_one(m)) return CUSOLVER_STATUS_INVALID_VALUE;
  // getrf takes no workspace size: it uses what its size query asked for.
  const int required = getrf_workspace(m, n);
  // The byte count follows from the element type: a 100 x 100 double matrix needs 6400 elements,
  // or 51200 bytes, so an allocation of 6400 bytes is refused here.
  if (!vlm_emu::detail::workspace_fits(name, workspace,
                                       array_bytes<T>(required))) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  Footprint footprint;
  footprint.add(A, matrix_bytes<T>(m, n, lda));
  footprint.add(workspace, array_bytes<T>(required));
  // A null ipiv is a legitimate choice, not an operand, so it stays out of the footprint.
  // Otherwise min(m, n) entries are covered, as many as LAPACK writes.
  if (ipiv != nullptr) footprint.add(ipiv, array_bytes<int>(std::min(m, n)));
  footprint.add(info, sizeof(int));
  return submit(handle, name, std::move(footprint), [=]() {
    // LAPACK's info > 0 is the first exactly zero U(i,i), as cuSOLVER's;
    // the pivots are 1-based in both.
    int computed = 0;
    if (m > 0 && n > 0) {
      if (ipiv != nullptr) {
        lapack_getrf(m, n, A, lda, ipiv, &computed);
      } else {
        computed = factor_without_pivoting(m, n, A, lda);
      }
    }
    // Without a caller-supplied lwork the required size is the extent that was checked and put in
    // the footprint, so the scribble stops there even if the allocation is larger.
    scribble(workspace, required);
    *info = reported_info("cusolverDnXgetrf.info", computed);
  });
}

// Expects the LU factors from getrf in A and overwrites B with the solution. trans chooses between
// A and its transpose without factoring again; for these real element types 'T' and 'C' give the
// same result.
template <class T>
cusolverStatus_t getrs(const char* name, cusolverDnContext* handle, cublasOperation_t trans,
                       int n, int nrhs, const T* A, int lda, const int* ipiv, T* B, int ldb,
                       int* info) {
  VLM_SOLVER_ENTER(name);
  VLM_SOLVER_HANDLE(handle);
  if ((trans != CUBLAS_OP_N && trans != CUBLAS_OP_T && trans != CUBLAS_OP_C) || n < 0 ||
      nrhs < 0 || lda < at_least_one(n) || ldb < at_least_one(n)) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  Footprint footprint;
  footprint.add(A, matrix_bytes<T>(n, n, lda));
  if (ipiv != nullptr) footprint.add(ipiv, array_bytes<int>(n));
  footprint.add(B, matrix_bytes<T>(n, nrhs, ldb));
  footprint.add(info, sizeof(int));
  const char letter = trans == CUBLAS_OP_N ? 'N' : (trans == CUBLAS_OP_T ? 'T' : 'C');
  return submit(handle, name, std::move(footprint), [=]() {
    int computed = 0;
    if (n > 0 && nrhs > 0) {
      // Declared outside the branch below so that its storage is still alive when LAPACK reads it
      // through pivots.
      std::vector<int> identity;
      const int* pivots = ipiv;
      if (pivots == nullptr) {
        identity.resize(static_cast<size_t>(n));
        // LAPACK insists on a pivot array, so the unpivoted case gets one in which each row is
        // exchanged with itself. Pivots are 1-based: n = 3 gives 1, 2, 3, and a 0-based list would
        // name a row 0.
        for (int i = 0; i < n; ++i) identity[i] = i + 1;
        pivots = identity.data();
      }
      lapack_getrs(letter, n, nrhs, A, lda, pivots, B, ldb, &computed);
    }
    *info = computed;
  });
}

// -------------------------------------------------------------- gesvdj --

struct SvdShape {
  int m, n, k;  // k = min(m, n)
  bool vectors;
  bool econ;
  // For a 4 x 3 matrix, k is 3: the full U is 4 x 4 and the economy U is 4 x 3, while V is 3 x 3
  // either way.
  int u_cols() const { return econ ? k : m; }  // U is m x u_cols
  int v_cols() const { return econ ? k : n; }  // V is n x v_cols
};

// Takes the validated shape so that the query and gesvdj reach the same number. For a full 4 x 3
// problem: 12 + 35 + 64 = 111, plus 16 + 9 for the vectors, gives 136; the economy form gives 132,
// and no vectors 111.
int gesvdj_workspace(const SvdShape& shape) {
  // Widened to 64 bits first, so that the products below are not computed in int before
  // clamp_to_int() sees them.
  const int64_t m = shape.m;
  const int64_t n = shape.n;
  int64_t total = m * n + 5 * (m + n) + 64;
  if (shape.vectors) total += m * shape.u_cols() + n * shape.v_cols();
  return clamp_to_int(total);
}

// Sweeps a Jacobi SVD of this size typically needs to reach full accuracy.
int typical_sweeps(int k) {
  // Two sweeps plus one for each doubling needed to reach k: k = 2 gives 3, k = 3 or 4 gives 4, k
  // = 100 gives 9. Sizes 0 and 1 report a single sweep.
  int sweeps = 2;
  for (int size = 1; size < k; size *= 2) ++sweeps;
  return k <= 1 ? 1 : sweeps;
}

// Shared by the size query and gesvdj, so both accept the same arguments. The shape is filled in
// only on success.
cusolverStatus_t check_gesvdj(cusolverEigMode_t jobz, int econ, int m, int n, int lda, int ldu,
                              int ldv, gesvdjInfo_t params, SvdShape* shape) {
  if ((jobz != CUSOLVER_EIG_MODE_NOVECTOR && jobz != CUSOLVER_EIG_MODE_VECTOR) ||
      (econ != 0 && econ != 1) || m < 0 || n < 0 || lda < at_least_one(m)) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  const bool vectors = jobz == CUSOLVER_EIG_MODE_VECTOR;
  // ldu and ldv matter only when vectors are requested; without them arbitrary values are
  // accepted, as U and V are not accessed.
  if (vectors && (ldu < at_least_one(m) || ldv < at_least_one(n))) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  // A null params is allowed and means defaults; a non-null one must be registered as live, since
  // its state is about to be read.
  if (params != nullptr && !is_live(params)) return CUSOLVER_STATUS_INVALID_VALUE;
  *shape = SvdShape{m, n, std::min(m, n), vectors, econ == 1};
  return CUSOLVER_STATUS_SUCCESS;
}

template <class T>
cusolverStatus_t gesvdj_buffer_size(const char* name, cusolverDnContext* handle,
                                    cusolverEigMode_t jobz, int econ, int m, int n, int lda,
                                    int ldu, int ldv, int* lwork, gesvdjInfo_t params) {
  VLM_SOLVER_ENTER(name);
  VLM_SOLVER_HANDLE(handle);
  SvdShape shape{};
  // Relies on CUSOLVER_STATUS_SUCCESS being zero: a non-zero status is an error and is returned as
  // it is.
  if (cusolverStatus_t s = check_gesvdj(jobz, econ, m, n, lda, ldu, ldv, params, &shape)) return s;
  if (lwork == nullptr) return CUSOLVER_STATUS_INVALID_VALUE;
  *lwork = gesvdj_workspace(shape);
  return CUSOLVER_STATUS_SUCCESS;
}

// ||A - U diag(S) V^T||_F over the k leading singular triplets.
template <class T>
double reconstruction_residual(const SvdShape& shape, const std::vector<T>& a,
                               const std::vector<T>& s, const std::vector<T>& u,
                               const std::vector<T>& vt, int ldvt) {
  // Accumulates in double even for float input, so the sum adds little rounding error of its own.
  // The result is an absolute norm, not divided by the norm of A.
  double sum = 0.0;
  for (int j = 0; j < shape.n; ++j) {
    for (int i = 0; i < shape.m; ++i) {
      double value = a[i + static_cast<size_t>(j) * shape.m];
      // Stops at k although a full U or V has more columns: those extra columns have no singular
      // value and contribute nothing to the product.
      for (int l = 0; l < shape.k; ++l) {
        value -= static_cast<double>(u[i + static_cast<size_t>(l) * shape.m]) * s[l] *
                 vt[l + static_cast<size_t>(j) * ldvt];
      }
      sum += value * value;
    }
  }
  return std::sqrt(sum);
}

// The decomposition itself, on the host: S, and U and V when asked for.
// Returns cuSOLVER's info.
template <class T>
int compute_svd(const SvdShape& shape, T* A, int lda, T* S, T* U, int ldu, T* V, int ldv,
                double* residual) {
  const int m = shape.m, n = shape.n, k = shape.k;
  *residual = 0.0;
  // S has no entries here and is not written. With m = 3 and n = 0, the full U becomes the 3 x 3
  // identity and V is empty; in economy form both have zero columns and nothing is written.
  if (k == 0) {
    // Nothing to decompose; the full bases are identities.
    if (shape.vectors) {
      for (int j = 0; j < shape.u_cols(); ++j)
        for (int i = 0; i < m; ++i) U[i + static_cast<ptrdiff_t>(j) * ldu] = T(i == j);
      for (int j = 0; j < shape.v_cols(); ++j)
        for (int i = 0; i < n; ++i) V[i + static_cast<ptrdiff_t>(j) * ldv] = T(i == j);
    }
    return 0;
  }
  // Packs A into a host copy with leading dimension m, dropping any padding between m and lda.
  // LAPACK then works on the copy, and A itself is left to the caller.
  std::vector<T> a(static_cast<size_t>(m) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) a[i + static_cast<size_t>(j) * m] = A[i + static_cast<ptrdiff_t>(j) * lda];
  // gesvd overwrites its input, so the residual needs a second copy taken beforehand. It is
  // skipped without vectors, where the residual stays 0.
  const std::vector<T> original = shape.vectors ? a : std::vector<T>();

  // 'A' asks for the full square bases, 'S' for the leading k columns and rows, 'N' for singular
  // values alone. These must agree with u_cols() and v_cols(), which size the buffers below.
  const char job = shape.vectors ? (shape.econ ? 'S' : 'A') : 'N';
  // LAPACK's VT has v_cols() rows and n columns, so its leading dimension is v_cols(): n for the
  // full form, k for the economy one. Without vectors it must still be at least 1.
  const int ldvt = shape.vectors ? shape.v_cols() : 1;
  std::vector<T> s(static_cast<size_t>(k));
  // One-element placeholders when no vectors are wanted, giving LAPACK a valid pointer that it
  // does not fill.
  std::vector<T> u(shape.vectors ? static_cast<size_t>(m) * shape.u_cols() : 1);
  std::vector<T> vt(shape.vectors ? static_cast<size_t>(ldvt) * n : 1);
  const int ldu_host = shape.vectors ? m : 1;
  int lapack_info = 0;
  T query = T(0);
  lapack_gesvd(job, job, m, n, a.data(), m, s.data(), u.data(), ldu_host, vt.data(), ldvt, &query,
               -1, &lapack_info);
  // The query returns the size as a floating-point value in its work argument, hence the cast. The
  // minimum of 1 keeps the buffer non-empty.
  const int lwork = std::max(1, static_cast<int>(query));
  std::vector<T> work(static_cast<size_t>(lwork));
  lapack_gesvd(job, job, m, n, a.data(), m, s.data(), u.data(), ldu_host, vt.data(), ldvt,
               work.data(), lwork, &lapack_info);

  // Copied whether or not LAPACK converged, so the outputs are also written when the info returned
  // is not zero. LAPACK delivers the singular values in descending order.
  std::copy(s.begin(), s.end(), S);
  if (shape.vectors) {
    for (int j = 0; j < shape.u_cols(); ++j)
      for (int i = 0; i < m; ++i)
        U[i + static_cast<ptrdiff_t>(j) * ldu] = u[i + static_cast<size_t>(j) * m];
    // gesvdj returns V itself, LAPACK its transpose.
    for (int j = 0; j < shape.v_cols(); ++j)
      for (int i = 0; i < n; ++i)
        V[i + static_cast<ptrdiff_t>(j) * ldv] = vt[j + static_cast<size_t>(i) * ldvt];
    *residual = reconstruction_residual(shape, original, s, u, vt, ldvt);
  }
  // A LAPACK failure to converge is gesvdj's non-convergence.
  if (lapack_info > 0) return k + 1;
  // Zero, or a negative value by which LAPACK names a bad argument, passes through unchanged.
  // Positive values were folded into k + 1 above: with k = 3, a failure to converge is reported as
  // 4.
  return lapack_info;
}

template <class T>
cusolverStatus_t gesvdj(const char* name, cusolverDnContext* handle, cusolverEigMode_t jobz,
                        int econ, int m, int n, T* A, int lda, T* S, T* U, int ldu, T* V, int ldv,
                        T* work, int lwork, int* info, gesvdjInfo_t params) {
  VLM_SOLVER_ENTER(name);
  VLM_SOLVER_HANDLE(handle);
  SvdShape shape{};
  if (cusolverStatus_t s = check_gesvdj(jobz, econ, m, n, lda, ldu, ldv, params, &shape)) return s;
  // Needs the shape from check_gesvdj, so validation has to come first; negative dimensions do not
  // reach the size formula.
  const int required = gesvdj_workspace(shape);
  if (lwork < required) return CUSOLVER_STATUS_INVALID_VALUE;
  if (!vlm_emu::detail::workspace_fits(name, work,
                                       array_bytes<T>(required))) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  Footprint footprint;
  footprint.add(A, matrix_bytes<T>(m, n, lda));
  footprint.add(S, array_bytes<T>(shape.k));
  // U and V join the footprint only if they will be written, so a caller asking for singular
  // values alone may pass null for both.
  if (shape.vectors) {
    footprint.add(U, matrix_bytes<T>(m, shape.u_cols(), ldu));
    footprint.add(V, matrix_bytes<T>(n, shape.v_cols(), ldv));
  }
  footprint.add(work, array_bytes<T>(lwork));
  footprint.add(info, sizeof(int));
  // Parameters are read when the call is made; results go back when it runs.
  std::shared_ptr<GesvdjState> state =
      params != nullptr ? params->state : std::make_shared<GesvdjState>();
  int max_sweeps = 0;
  {
    // Takes a snapshot of the limit, so a later SetMaxSweeps on the same object does not change a
    // call that is already queued. The lock is released before submitting, and the body takes it
    // again itself.
    std::lock_guard<std::mutex> lock(state->mutex);
    max_sweeps = state->max_sweeps;
  }
  return submit(handle, name, std::move(footprint), [=]() {
    double residual = 0.0;
    // Must come before A is filled with NaN, as the decomposition reads its input from there.
    int computed = compute_svd(shape, A, lda, S, U, ldu, V, ldv, &residual);
    int sweeps = typical_sweeps(shape.k);
    // LAPACK does not count Jacobi sweeps, so the limit is applied to the estimate. With k = 100
    // and a limit of 5, the estimate of 9 is cut to 5 and info becomes 101, although S, U and V
    // hold the computed result. An info already set by LAPACK is kept.
    if (sweeps > max_sweeps) {
      sweeps = max_sweeps;
      if (computed == 0) computed = shape.k + 1;
    }
    // The input is destroyed.
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < m; ++i)
        A[i + static_cast<ptrdiff_t>(j) * lda] = std::numeric_limits<T>::quiet_NaN();
    scribble(work, lwork);
    computed = reported_info("cusolverDnXgesvdj.info", computed);
    // k + 1 means the sweeps ran out, so the count must equal the limit. This is tested after the
    // injection so that an injected k + 1, or a LAPACK failure, also reports a consistent count.
    if (computed == shape.k + 1) sweeps = max_sweeps;
    {
      // Publishes both results under one lock, so they come from the same run. With null params
      // the state is private to this call and is dropped with the closure.
      std::lock_guard<std::mutex> lock(state->mutex);
      state->executed_sweeps = sweeps;
      state->residual = residual;
    }
    *info = computed;
  });
}

}  // namespace

// ------------------------------------------------------- handle set-up --

cusolverStatus_t cusolverDnCreate(cusolverDnHandle_t* handle) {
  VLM_SOLVER_ENTER("cusolverDnCreate");
  // Refuses before anything is created, so a failed call leaves *handle as it was; the same holds
  // for the machine check that follows.
  if (handle == nullptr) return CUSOLVER_STATUS_INVALID_VALUE;
  cudaError_t unusable = cudaSuccess;
  if (!vlm_emu::detail::machine_usable(&unusable)) return CUSOLVER_STATUS_NOT_INITIALIZED;
  *handle = vlm_emu::detail::create_object<cusolverDnContext>(live_objects(),
                                                              vlm_emu::detail::Handle::solver);
  return CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t cusolverDnDestroy(cusolverDnHandle_t handle) {
  VLM_SOLVER_ENTER("cusolverDnDestroy");
  // An unsuccessful destroy is reported as NOT_INITIALIZED, the status the other routines give for
  // a handle that is not live; the gesvdj parameter object answers INVALID_VALUE instead.
  if (!vlm_emu::detail::destroy_object(live_objects(), vlm_emu::detail::Handle::solver, handle)) {
    return CUSOLVER_STATUS_NOT_INITIALIZED;
  }
  return CUSOLVER_STATUS_SUCCESS;
}

// The stream is stored without being examined here. Null selects the default stream again.
cusolverStatus_t cusolverDnSetStream(cusolverDnHandle_t handle, cudaStream_t streamId) {
  VLM_SOLVER_ENTER("cusolverDnSetStream");
  VLM_SOLVER_HANDLE(handle);
  handle->stream = streamId;
  return CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t cusolverDnGetStream(cusolverDnHandle_t handle, cudaStream_t* streamId) {
  VLM_SOLVER_ENTER("cusolverDnGetStream");
  VLM_SOLVER_HANDLE(handle);
  if (streamId == nullptr) return CUSOLVER_STATUS_INVALID_VALUE;
  *streamId = handle->stream;
  return CUSOLVER_STATUS_SUCCESS;
}

// ------------------------------------------------------ gesvdj params --

cusolverStatus_t cusolverDnCreateGesvdjInfo(gesvdjInfo_t* info) {
  VLM_SOLVER_ENTER("cusolverDnCreateGesvdjInfo");
  if (info == nullptr) return CUSOLVER_STATUS_INVALID_VALUE;
  *info = vlm_emu::detail::create_object<gesvdjInfo>(live_objects(),
                                                     vlm_emu::detail::Handle::gesvdj_info);
  return CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t cusolverDnDestroyGesvdjInfo(gesvdjInfo_t info) {
  VLM_SOLVER_ENTER("cusolverDnDestroyGesvdjInfo");
  // Drops this object's reference to the state; a gesvdj still queued with it holds another and
  // completes normally.
  if (!vlm_emu::detail::destroy_object(live_objects(), vlm_emu::detail::Handle::gesvdj_info,
                                       info)) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  return CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t cusolverDnXgesvdjSetTolerance(gesvdjInfo_t info, double tolerance) {
  VLM_SOLVER_ENTER("cusolverDnXgesvdjSetTolerance");
  if (!is_live(info)) return CUSOLVER_STATUS_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(info->state->mutex);
  info->state->tolerance = tolerance;
  return CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t cusolverDnXgesvdjSetMaxSweeps(gesvdjInfo_t info, int max_sweeps) {
  VLM_SOLVER_ENTER("cusolverDnXgesvdjSetMaxSweeps");
  // Zero and negative limits are refused and the previous limit stays in force, so gesvdj can
  // count on at least one sweep.
  if (!is_live(info) || max_sweeps <= 0) return CUSOLVER_STATUS_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(info->state->mutex);
  info->state->max_sweeps = max_sweeps;
  return CUSOLVER_STATUS_SUCCESS;
}

// Returns what the most recently executed gesvdj stored. The body does not wait for queued work,
// so the caller should synchronise the stream first or may read an older value.
cusolverStatus_t cusolverDnXgesvdjGetSweeps(cusolverDnHandle_t handle, gesvdjInfo_t info,
                                            int* executed_sweeps) {
  VLM_SOLVER_ENTER("cusolverDnXgesvdjGetSweeps");
  VLM_SOLVER_HANDLE(handle);
  if (!is_live(info) || executed_sweeps == nullptr) return CUSOLVER_STATUS_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(info->state->mutex);
  *executed_sweeps = info->state->executed_sweeps;
  return CUSOLVER_STATUS_SUCCESS;
}

// The residual is 0 when the last run computed no vectors, so a zero does not by itself show an
// accurate decomposition. The handle is checked for being live but plays no part in the lookup.
cusolverStatus_t cusolverDnXgesvdjGetResidual(cusolverDnHandle_t handle, gesvdjInfo_t info,
                                              double* residual) {
  VLM_SOLVER_ENTER("cusolverDnXgesvdjGetResidual");
  VLM_SOLVER_HANDLE(handle);
  if (!is_live(info) || residual == nullptr) return CUSOLVER_STATUS_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(info->state->mutex);
  *residual = info->state->residual;
  return CUSOLVER_STATUS_SUCCESS;
}

// ---------------------------------------------------------- routines --

cusolverStatus_t cusolverDnSpotrf_bufferSize(cusolverDnHandle_t handle, cublasFillMode_t uplo,
                                             int n, float*, int lda, int* Lwork) {
  return potrf_buffer_size<float>("cusolverDnSpotrf_bufferSize", handle, uplo, n, lda, Lwork);
}

cusolverStatus_t cusolverDnDpotrf_bufferSize(cusolverDnHandle_t handle, cublasFillMode_t uplo,
                                             int n, double*, int lda, int* Lwork) {
  return potrf_buffer_size<double>("cusolverDnDpotrf_bufferSize", handle, uplo, n, lda, Lwork);
}

// T is deduced from A and Workspace, which must therefore agree in type. The name passed on is the
// public one, so reports show the routine the caller used.
cusolverStatus_t cusolverDnSpotrf(cusolverDnHandle_t handle, cublasFillMode_t uplo, int n,
                                  float* A, int lda, float* Workspace, int Lwork, int* devInfo) {
  return potrf("cusolverDnSpotrf", handle, uplo, n, A, lda, Workspace, Lwork, devInfo);
}

cusolverStatus_t cusolverDnDpotrf(cusolverDnHandle_t handle, cublasFillMode_t uplo, int n,
                                  double* A, int lda, double* Workspace, int Lwork,
                                  int* devInfo) {
  return potrf("cusolverDnDpotrf", handle, uplo, n, A, lda, Workspace, Lwork, devInfo);
}

// Forwards without a workspace; A must already hold the factor from cusolverDnSpotrf, in the same
// triangle.
cusolverStatus_t cusolverDnSpotrs(cusolverDnHandle_t handle, cublasFillMode_t uplo, int n,
                                  int nrhs, const float* A, int lda, float* B, int ldb,
                                  int* devInfo) {
  return potrs("cusolverDnSpotrs", handle, uplo, n, nrhs, A, lda, B, ldb, devInfo);
}

cusolverStatus_t cusolverDnDpotrs(cusolverDnHandle_t handle, cublasFillMode_t uplo, int n,
                                  int nrhs, const double* A, int lda, double* B, int ldb,
                                  int* devInfo) {
  return potrs("cusolverDnDpotrs", handle, uplo, n, nrhs, A, lda, B, ldb, devInfo);
}

cusolverStatus_t cusolverDnSgetrf_bufferSize(cusolverDnHandle_t handle, int m, int n, float*,
                                             int lda, int* Lwork) {
  return getrf_buffer_size<float>("cusolverDnSgetrf_bufferSize", handle, m, n, lda, Lwork);
}

cusolverStatus_t cusolverDnDgetrf_bufferSize(cusolverDnHandle_t handle, int m, int n, double*,
                                             int lda, int* Lwork) {
  return getrf_buffer_size<double>("cusolverDnDgetrf_bufferSize", handle, m, n, lda, Lwork);
}

// There is no Lwork to pass on, so the size check in getrf rests on the workspace allocation
// alone.
cusolverStatus_t cusolverDnSgetrf(cusolverDnHandle_t handle, int m, int n, float* A, int lda,
                                  float* Workspace, int* devIpiv, int* devInfo) {
  return getrf("cusolverDnSgetrf", handle, m, n, A, lda, Workspace, devIpiv, devInfo);
}

cusolverStatus_t cusolverDnDgetrf(cusolverDnHandle_t handle, int m, int n, double* A, int lda,
                                  double* Workspace, int* devIpiv, int* devInfo) {
  return getrf("cusolverDnDgetrf", handle, m, n, A, lda, Workspace, devIpiv, devInfo);
}

// devIpiv must be the array the factorisation wrote, or null if it was given null there.
cusolverStatus_t cusolverDnSgetrs(cusolverDnHandle_t handle, cublasOperation_t trans, int n,
                                  int nrhs, const float* A, int lda, const int* devIpiv, float* B,
                                  int ldb, int* devInfo) {
  return getrs("cusolverDnSgetrs", handle, trans, n, nrhs, A, lda, devIpiv, B, ldb, devInfo);
}

cusolverStatus_t cusolverDnDgetrs(cusolverDnHandle_t handle, cublasOperation_t trans, int n,
                                  int nrhs, const double* A, int lda, const int* devIpiv,
                                  double* B, int ldb, int* devInfo) {
  return getrs("cusolverDnDgetrs", handle, trans, n, nrhs, A, lda, devIpiv, B, ldb, devInfo);
}

// The unnamed pointers do not influence the size, but jobz, econ and the leading dimensions are
// validated as in the routine itself. Query with the same jobz and econ as the later call, since
// both change the result.
cusolverStatus_t cusolverDnSgesvdj_bufferSize(cusolverDnHandle_t handle, cusolverEigMode_t jobz,
                                              int econ, int m, int n, const float*, int lda,
                                              const float*, const float*, int ldu, const float*,
                                              int ldv, int* lwork, gesvdjInfo_t params) {
  return gesvdj_buffer_size<float>("cusolverDnSgesvdj_bufferSize", handle, jobz, econ, m, n, lda,
                                   ldu, ldv, lwork, params);
}

cusolverStatus_t cusolverDnDgesvdj_bufferSize(cusolverDnHandle_t handle, cusolverEigMode_t jobz,
                                              int econ, int m, int n, const double*, int lda,
                                              const double*, const double*, int ldu,
                                              const double*, int ldv, int* lwork,
                                              gesvdjInfo_t params) {
  return gesvdj_buffer_size<double>("cusolverDnDgesvdj_bufferSize", handle, jobz, econ, m, n,
                                    lda, ldu, ldv, lwork, params);
}

// params may be null, in which case the default sweep limit applies and the sweep count and
// residual cannot be read back.
cusolverStatus_t cusolverDnSgesvdj(cusolverDnHandle_t handle, cusolverEigMode_t jobz, int econ,
                                   int m, int n, float* A, int lda, float* S, float* U, int ldu,
                                   float* V, int ldv, float* work, int lwork, int* info,
                                   gesvdjInfo_t params) {
  return gesvdj("cusolverDnSgesvdj", handle, jobz, econ, m, n, A, lda, S, U, ldu, V, ldv, work,
                lwork, info, params);
}

cusolverStatus_t cusolverDnDgesvdj(cusolverDnHandle_t handle, cusolverEigMode_t jobz, int econ,
                                   int m, int n, double* A, int lda, double* S, double* U,
                                   int ldu, double* V, int ldv, double* work, int lwork,
                                   int* info, gesvdjInfo_t params) {
  return gesvdj("cusolverDnDgesvdj", handle, jobz, econ, m, n, A, lda, S, U, ldu, V, ldv, work,
                lwork, info, params);
}
