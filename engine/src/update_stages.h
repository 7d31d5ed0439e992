// The stages an update is built from: admission and batch ingestion, the
// assembly of the Newton system and of the proximal gradient, the renewed
// information matrix, and the cascade of Newton direction solvers.
//
// Every operation throws vlm_cuda::engine::Failure on failure. Assembly and
// the Cholesky path only queue work on the engine's stream; the LU and SVD
// solves wait for it.
#ifndef VLM_CUDA_ENGINE_UPDATE_STAGES_H
#define VLM_CUDA_ENGINE_UPDATE_STAGES_H

#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cusolverDn.h>

#include <cstddef>
#include <cstdint>

#include "engine.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::engine {

// ------------------------------------------------------------ admission --
// (admission.cpp) None of the checks queues device work or changes the
// engine, so a refused update leaves the engine exactly as it was.

// The nine checks of the update configuration, in order.
void validate_update_config(const vlm_cuda_update_config* config, const vlm_cuda_engine& engine);

// The four checks of the batch, in order; `config` has passed
// validate_update_config.
void validate_batch(const BatchDescriptor& batch, const vlm_cuda_update_config& config,
                    const vlm_cuda_engine& engine);

// n_features_in must be p or p - 1 (prediction shares this rule).
void check_n_features_in(int64_t n_features_in, const vlm_cuda_engine& engine);

// A non-null pointer must be device memory of the engine's device. The
// label names the pointer query in the message of a failed query.
void check_device_pointer(const vlm_cuda_engine& engine, const void* pointer, const char* label);
// check_device_pointer, then the range of a non-null device input of shape
// (rows, cols), or (rows,) when cols is 0, with elements of `element_size`
// bytes: it must end inside the allocation that holds its first byte, as the
// driver reports that allocation. A longer range is refused with a message
// that gives `name` and the shape.
void check_device_range(const vlm_cuda_engine& engine, const void* pointer, int64_t rows,
                        int64_t cols, size_t element_size, const char* name, const char* label);

// The diagnostics record, the optional host-state record with its output
// buffers, and the headroom of the state counters for this batch.
void check_update_records(const vlm_cuda_engine& engine, const BatchDescriptor& batch,
                          const vlm_cuda_diagnostics* diagnostics,
                          const vlm_cuda_host_state* host_state);

// Smoothing bandwidth h of this update (tau itself for the quantile loss);
// refuses a cumulative weight that is not finite and positive.
double update_bandwidth(const vlm_cuda_engine& engine, const vlm_cuda_update_config& config,
                        double batch_weight);

// L1 penalty weight of this update: 0 without the L1 penalty, else checks
// the cumulative weight like update_bandwidth.
double update_lambda_value(const vlm_cuda_engine& engine, const vlm_cuda_update_config& config,
                           double batch_weight);

// The scalars admission hands on to the update.
struct UpdateAdmission {
  double cumulative_weight;  // W
  double bandwidth;          // h
  double lambda_value;       // lambda
};

// The whole admission of an update before ingestion, in order: the
// configuration, the batch, the records and counters, then W, h and lambda.
UpdateAdmission admit_update(const vlm_cuda_engine& engine, const BatchDescriptor& batch,
                             const vlm_cuda_update_config* config,
                             const vlm_cuda_diagnostics* diagnostics,
                             const vlm_cuda_host_state* host_state);

// The update extras record: header, flags, and with standardization the
// units (finite centres, finite positive scales and unit) of n_features_in
// columns. `prediction` selects which flags are allowed.
void check_update_extras(const vlm_cuda_engine& engine, const vlm_cuda_update_extras* extras,
                         int64_t n_features_in, bool prediction);

// Queues the copy of the extras' column units into unit_parameters unless
// it already holds the same ones.
void load_units(vlm_cuda_engine& engine, const vlm_cuda_update_extras& extras,
                int64_t n_features_in);

// Brings an admitted batch into the batch workspaces on the engine stream:
// grows them when needed, expands an unexpanded design with the intercept
// column, copies the targets of a host batch and the sample weights; with
// standardizing extras the first n_features_in columns and the targets are
// brought into the extras' units on the device. A device batch's targets
// stay where they are unless standardized (see BatchTargetSubstitution).
// Nothing waits.
template <class T>
void ingest_batch(vlm_cuda_engine& engine, const BatchDescriptor& batch,
                  int64_t n_features_in = 0);

// For the length of one update with a device batch, the engine's
// batch_target refers to the caller's device targets; the engine's own
// buffer is put back when the object goes out of scope, on success and on
// every failure. A host batch substitutes nothing.
class BatchTargetSubstitution {
 public:
  BatchTargetSubstitution(vlm_cuda_engine& engine, const BatchDescriptor& batch) noexcept;
  ~BatchTargetSubstitution();
  BatchTargetSubstitution(const BatchTargetSubstitution&) = delete;
  BatchTargetSubstitution& operator=(const BatchTargetSubstitution&) = delete;

 private:
  vlm_cuda_engine& engine_;
  void* own_target_;
  bool substituted_;
};

// The weight vector the later stages receive: the engine's batch_weights
// when the batch has sample weights, else null (a weight of 1 per row).
template <class T>
const T* ingested_weights(const vlm_cuda_engine& engine, const BatchDescriptor& batch) {
  return batch.sample_weight != nullptr ? typed<const T>(engine.batch_weights) : nullptr;
}

// ------------------------------------------------------------- assembly --
// (assembly.cpp) Everything is queued on the engine stream with the main
// cuBLAS handle; nothing waits.

// Throws status 5 "{label}: cuBLAS status {n}" unless status is success.
void check_cublas_status(cublasStatus_t status, const char* label);

// residual = y - X beta for the loaded batch (copy, then one GEMV); the
// labels name the two steps in a failure's message.
template <class T>
void queue_batch_residual(vlm_cuda_engine& engine, int32_t n, const T* beta, const char* copy_label,
                          const char* label);

// Newton system at `current` from the residual y - X current of the loaded
// batch: fills residual, score, curvature, coefficient_delta, gradient,
// weighted_design, weighted_gram and hessian.
template <class T>
void assemble_gradient_and_hessian(vlm_cuda_engine& engine, int32_t n, const T* current,
                                   const T* residual_in, const T* weights, T tau, T bandwidth,
                                   double cumulative_weight, T ridge);

// Gradient of the smooth part of the proximal objective: fills score,
// coefficient_delta and gradient; `subgradient` may be null.
template <class T>
void assemble_l1_gradient(vlm_cuda_engine& engine, int32_t n, const T* current,
                          const T* residual_in, const T* weights, const T* subgradient, T tau,
                          double cumulative_weight, double subgradient_weight);

// weighted_gram = X^T (rows of weighted_design), by SYRKX and a mirror for
// tall batches with many parameters, else by GEMM.
template <class T>
void compute_weighted_gram(vlm_cuda_engine& engine, int32_t n, int32_t p);

// next_information = information + the weighted curvature Gram matrix at the
// final residual; a null residual_in recomputes y - X trial_coefficients.
template <class T>
void form_next_information(vlm_cuda_engine& engine, int32_t n, const T* residual_in,
                           const T* weights, T tau, T bandwidth);

// -------------------------------------------------------------- solvers --
// (newton_solvers.cpp) Solve hessian * d = gradient into newton_direction.
// `fallback_flag` is set to true when the minimum-norm SVD solve produced
// the direction and is never cleared here.

// Throws status 6 "{label}: cuSOLVER status {n}" unless status is success.
void check_cusolver_status(cusolverStatus_t status, const char* label);

// Queues the Cholesky solve and returns true when try_cholesky holds and the
// information is exactly symmetric: the direction is then provisional until
// finish_cholesky_direction accepts it after the next stream
// synchronisation. Otherwise solves by LU (and SVD) and returns false.
template <class T>
bool begin_newton_direction(vlm_cuda_engine& engine, bool try_cholesky, bool* fallback_flag);

// After the synchronisation that follows a pending Cholesky solve: true
// when its direction stands; false when the Hessian was not positive
// definite and the direction was solved again by LU.
template <class T>
bool finish_cholesky_direction(vlm_cuda_engine& engine, bool* fallback_flag);

template <class T>
void solve_direction_lu(vlm_cuda_engine& engine, bool* fallback_flag);

template <class T>
void solve_direction_svd(vlm_cuda_engine& engine, bool* fallback_flag);

// Creates the SVD buffers and Jacobi parameters on first use.
template <class T>
void ensure_svd_workspace(vlm_cuda_engine& engine);

}  // namespace vlm_cuda::engine

#endif  // VLM_CUDA_ENGINE_UPDATE_STAGES_H
