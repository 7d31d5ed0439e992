// The Newton direction: hessian * d = gradient, solved by a cascade of dense
// methods, each tried only when the previous one cannot proceed.
//
//   1. Cholesky, queued without a host wait and checked after the next
//      synchronisation (positive ridge, exactly symmetric information);
//   2. LU with partial pivoting, waiting for its info words;
//   3. the minimum-norm solve through a Jacobi SVD with a relative cutoff
//      on the singular values, when LU meets an exactly zero pivot.
//
// Every method factors a copy of the Hessian in factor_matrix, so a failed
// method leaves the system intact for the next one.
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cusolverDn.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine.h"
#include "failure.h"
#include "huber_kernels.h"
#include "typed_blas.h"
#include "update_stages.h"

namespace vlm_cuda::engine {
namespace {

constexpr int kSvdMaxSweeps = 100;

[[noreturn]] void numerical_failure(const char* message) {
  throw_failure(VLM_CUDA_NUMERICAL_FAILURE, message);
}

[[noreturn]] void internal_failure(const char* message) {
  throw_failure(VLM_CUDA_INTERNAL_ERROR, message);
}

// Checks that p and p * p are representable and returns p as cuSOLVER's int.
int checked_order(const vlm_cuda_engine& engine, const char* label) {
  check_extents(engine.n_parameters, engine.n_parameters, label);
  return static_cast<int>(engine.n_parameters);
}

// factor_matrix = hessian, queued.
template <class T>
void copy_hessian_to_factor(vlm_cuda_engine& engine, const char* label) {
  const size_t bytes = static_cast<size_t>(engine.n_parameters) *
                       static_cast<size_t>(engine.n_parameters) * sizeof(T);
  check_cuda(cudaMemcpyAsync(engine.factor_matrix, engine.hessian, bytes, cudaMemcpyDeviceToDevice,
                             engine.stream),
             label);
}

// newton_direction = gradient, the right-hand side the solves overwrite.
template <class T>
void copy_gradient_to_direction(vlm_cuda_engine& engine, int p, const char* label) {
  check_cublas_status(typed_blas::copy(engine.blas, p, typed<const T>(engine.gradient), 1,
                                       typed<T>(engine.newton_direction), 1),
                      label);
}

// Reads solver_info[0] through pinned memory, waiting for the stream.
int read_solver_info(vlm_cuda_engine& engine, const char* copy_label, const char* wait_label) {
  check_cuda(cudaMemcpyAsync(engine.pinned_solver_info, engine.solver_info, sizeof(int32_t),
                             cudaMemcpyDeviceToHost, engine.stream),
             copy_label);
  check_cuda(cudaStreamSynchronize(engine.stream), wait_label);
  return engine.pinned_solver_info[0];
}

// Machine epsilon of T: 2^-23 for float, 2^-52 for double.
template <class T>
constexpr T machine_epsilon() {
  return std::numeric_limits<T>::epsilon();
}

// Frees whatever a failed ensure_svd_workspace left, so the next call starts
// over with every member missing.
void release_svd_members(vlm_cuda_engine& engine) noexcept {
  release_device_buffer(engine, engine.singular_values);
  release_device_buffer(engine, engine.svd_u);
  release_device_buffer(engine, engine.svd_v);
  release_device_buffer(engine, engine.svd_vector);
  release_device_buffer(engine, engine.svd_workspace);
  engine.svd_workspace_size = 0;
  if (engine.gesvdj_params != nullptr) (void)cusolverDnDestroyGesvdjInfo(engine.gesvdj_params);
  engine.gesvdj_params = nullptr;
}

}  // namespace

void check_cusolver_status(cusolverStatus_t status, const char* label) {
  check_cusolver(status, label);
}

template <class T>
bool begin_newton_direction(vlm_cuda_engine& engine, bool try_cholesky, bool* fallback_flag) {
  if (!try_cholesky || !engine.information_symmetric) {
    solve_direction_lu<T>(engine, fallback_flag);
    return false;
  }
  const int p = checked_order(engine, "Cholesky factor");
  copy_hessian_to_factor<T>(engine, "copy Hessian for Cholesky");
  T* factor = typed<T>(engine.factor_matrix);
  // Only the lower triangle enters the factorisation and the solve.
  check_cusolver_status(typed_blas::potrf(engine.solver, CUBLAS_FILL_MODE_LOWER, p, factor, p,
                                          typed<T>(engine.dense_workspace),
                                          engine.dense_workspace_size, engine.solver_info),
                        "cusolverDn*potrf");
  copy_gradient_to_direction<T>(engine, p, "copy gradient into Cholesky solve RHS");
  check_cusolver_status(
      typed_blas::potrs(engine.solver, CUBLAS_FILL_MODE_LOWER, p, 1, factor, p,
                        typed<T>(engine.newton_direction), p, engine.solver_info + 1),
      "cusolverDn*potrs");
  // Both info words ride to the host with the next synchronisation.
  check_cuda(cudaMemcpyAsync(engine.pinned_solver_info, engine.solver_info, 2 * sizeof(int32_t),
                             cudaMemcpyDeviceToHost, engine.stream),
             "queue Cholesky factorization and solve info");
  return true;
}

template <class T>
bool finish_cholesky_direction(vlm_cuda_engine& engine, bool* fallback_flag) {
  const int32_t factor_info = engine.pinned_solver_info[0];
  const int32_t solve_info = engine.pinned_solver_info[1];
  if (factor_info < 0) {
    internal_failure("Cholesky factorization received an invalid cuSOLVER argument");
  }
  if (factor_info > 0) {
    // Not positive definite: the queued direction is void.
    solve_direction_lu<T>(engine, fallback_flag);
    return false;
  }
  if (solve_info == 0) return true;
  if (solve_info < 0) numerical_failure("Cholesky solve received an invalid cuSOLVER argument");
  numerical_failure("Cholesky solve failed to produce a finite direction");
}

template <class T>
void solve_direction_lu(vlm_cuda_engine& engine, bool* fallback_flag) {
  const int p = checked_order(engine, "LU factor");
  copy_hessian_to_factor<T>(engine, "copy Hessian for LU");
  T* factor = typed<T>(engine.factor_matrix);
  check_cusolver_status(
      typed_blas::getrf(engine.solver, p, p, factor, p, typed<T>(engine.dense_workspace),
                        engine.lu_pivots, engine.solver_info),
      "cusolverDn*getrf");
  const int factor_info =
      read_solver_info(engine, "read LU factorization info", "wait for LU factorization");
  if (factor_info < 0) internal_failure("LU factorization received an invalid cuSOLVER argument");
  if (factor_info > 0) {
    // An exactly zero pivot: H is singular.
    solve_direction_svd<T>(engine, fallback_flag);
    return;
  }
  copy_gradient_to_direction<T>(engine, p, "copy gradient into solve RHS");
  check_cusolver_status(
      typed_blas::getrs(engine.solver, CUBLAS_OP_N, p, 1, factor, p, engine.lu_pivots,
                        typed<T>(engine.newton_direction), p, engine.solver_info),
      "cusolverDn*getrs");
  const int solve_info = read_solver_info(engine, "read LU solve info", "wait for LU solve");
  if (solve_info < 0) numerical_failure("LU solve received an invalid cuSOLVER argument");
  if (solve_info > 0) numerical_failure("LU solve failed to produce a finite direction");
}

template <class T>
void ensure_svd_workspace(vlm_cuda_engine& engine) {
  if (engine.gesvdj_params != nullptr) return;
  const int p = checked_order(engine, "lazy SVD matrix");
  const uint64_t order = static_cast<uint64_t>(p);
  const uint64_t matrix = order * order;
  try {
    allocate_device_buffer<T>(engine, &engine.singular_values, order, "singular values");
    allocate_device_buffer<T>(engine, &engine.svd_u, matrix, "SVD U");
    allocate_device_buffer<T>(engine, &engine.svd_v, matrix, "SVD V");
    allocate_device_buffer<T>(engine, &engine.svd_vector, order, "SVD vector");
    check_cusolver_status(cusolverDnCreateGesvdjInfo(&engine.gesvdj_params),
                          "cusolverDnCreateGesvdjInfo");
    check_cusolver_status(cusolverDnXgesvdjSetTolerance(engine.gesvdj_params,
                                                        static_cast<double>(machine_epsilon<T>())),
                          "cusolverDnXgesvdjSetTolerance");
    check_cusolver_status(cusolverDnXgesvdjSetMaxSweeps(engine.gesvdj_params, kSvdMaxSweeps),
                          "cusolverDnXgesvdjSetMaxSweeps");
    int workspace_size = 0;
    check_cusolver_status(
        typed_blas::gesvdj_buffer_size(
            engine.solver, CUSOLVER_EIG_MODE_VECTOR, 0, p, p, typed<const T>(engine.factor_matrix),
            p, typed<const T>(engine.singular_values), typed<const T>(engine.svd_u), p,
            typed<const T>(engine.svd_v), p, &workspace_size, engine.gesvdj_params),
        "cusolverDn*gesvdj_bufferSize");
    engine.svd_workspace_size = workspace_size;
    allocate_device_buffer<T>(engine, &engine.svd_workspace,
                              static_cast<uint64_t>(workspace_size < 0 ? 0 : workspace_size),
                              "SVD workspace");
  } catch (...) {
    // The parameters object marks the members as complete: never leave it
    // behind with a member missing.
    release_svd_members(engine);
    throw;
  }
}

template <class T>
void solve_direction_svd(vlm_cuda_engine& engine, bool* fallback_flag) {
  ensure_svd_workspace<T>(engine);
  const int p = checked_order(engine, "SVD factor");
  copy_hessian_to_factor<T>(engine, "copy Hessian for SVD fallback");
  T* singular_values = typed<T>(engine.singular_values);
  T* svd_u = typed<T>(engine.svd_u);
  T* svd_v = typed<T>(engine.svd_v);
  T* svd_vector = typed<T>(engine.svd_vector);
  // H = U diag(S) V^T, with V itself (not its transpose) in svd_v.
  check_cusolver_status(
      typed_blas::gesvdj(engine.solver, CUSOLVER_EIG_MODE_VECTOR, 0, p, p,
                         typed<T>(engine.factor_matrix), p, singular_values, svd_u, p, svd_v, p,
                         typed<T>(engine.svd_workspace), engine.svd_workspace_size,
                         engine.solver_info, engine.gesvdj_params),
      "cusolverDn*gesvdj");
  if (read_solver_info(engine, "read SVD solver info", "wait for SVD fallback") != 0) {
    numerical_failure("minimum-norm SVD fallback did not converge");
  }

  std::vector<T> host_values(static_cast<size_t>(p));
  check_cuda(cudaMemcpyAsync(host_values.data(), singular_values, host_values.size() * sizeof(T),
                             cudaMemcpyDeviceToHost, engine.stream),
             "copy SVD singular values");
  check_cuda(cudaStreamSynchronize(engine.stream), "read SVD singular values");
  T sigma_max = host_values[0];
  for (const T value : host_values) {
    if (value > sigma_max) sigma_max = value;
  }
  if (!std::isfinite(sigma_max)) {
    numerical_failure("SVD fallback produced non-finite singular values");
  }

  const T one = T(1);
  const T zero = T(0);
  check_cublas_status(typed_blas::gemv(engine.blas, CUBLAS_OP_T, p, p, &one, svd_u, p,
                                       typed<const T>(engine.gradient), 1, &zero, svd_vector, 1),
                      "project gradient into SVD basis");
  // Relative cutoff p * eps * sigma_max, in T: singular values at or below
  // it count as zero.
  const T scaled_epsilon = static_cast<T>(p) * machine_epsilon<T>();
  const T cutoff = scaled_epsilon * sigma_max;
  check_cuda(launch_pseudoinverse_scale(svd_vector, typed<const T>(singular_values), int64_t{p},
                                        cutoff, engine.stream),
             "apply SVD pseudo-inverse cutoff");
  check_cublas_status(typed_blas::gemv(engine.blas, CUBLAS_OP_N, p, p, &one, svd_v, p, svd_vector,
                                       1, &zero, typed<T>(engine.newton_direction), 1),
                      "form minimum-norm Newton direction");
  *fallback_flag = true;
}

#define VLM_INSTANTIATE_SOLVERS(T)                                        \
  template bool begin_newton_direction<T>(vlm_cuda_engine&, bool, bool*); \
  template bool finish_cholesky_direction<T>(vlm_cuda_engine&, bool*);    \
  template void solve_direction_lu<T>(vlm_cuda_engine&, bool*);           \
  template void solve_direction_svd<T>(vlm_cuda_engine&, bool*);          \
  template void ensure_svd_workspace<T>(vlm_cuda_engine&);

VLM_INSTANTIATE_SOLVERS(float)
VLM_INSTANTIATE_SOLVERS(double)

#undef VLM_INSTANTIATE_SOLVERS

}  // namespace vlm_cuda::engine
