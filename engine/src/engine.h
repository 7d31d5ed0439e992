// The engine object behind the opaque `vlm_cuda_engine` handle, and the
// internal operations on it shared by the entry points and the update stages.
#ifndef VLM_CUDA_ENGINE_ENGINE_H
#define VLM_CUDA_ENGINE_ENGINE_H

#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cusolverDn.h>

#include <cstdint>
#include <type_traits>

#include "failure.h"
#include "huber_kernels.h"
#include "vlm_cuda_engine.h"

// Member order is fixed: dtype and device_id first,
// the message buffer last. Buffers typed void* hold elements of the engine's
// element type T (float or double); use `typed<T>()` to read them.
struct vlm_cuda_engine {
  int32_t dtype;
  int32_t device_id;
  int64_t n_parameters;
  int64_t batch_capacity;
  int64_t n_samples_seen;
  int64_t batch_count;
  double previous_lambda;
  double weight_sum;
  bool information_symmetric;
  bool memory_pools_supported;
  cudaMemPool_t memory_pool;
  uint64_t requested_flags;
  uint64_t enabled_flags;
  uint64_t graph_captures;
  uint64_t graph_replays;
  uint64_t graph_fallbacks;
  // A graph and an executable graph whose destruction failed: kept here to
  // be destroyed again later instead of leaking (see retire_graph).
  cudaGraph_t retired_graph;
  cudaGraphExec_t retired_graph_exec;
  cudaStream_t stream;
  cublasHandle_t blas;
  cublasHandle_t reduction_blas;
  cusolverDnHandle_t solver;
  gesvdjInfo_t gesvdj_params;

  // State and Newton-system buffers (T).
  void* coefficients;
  void* information;  // p x p, column-major
  void* next_information;
  void* trial_coefficients;
  void* coefficient_delta;
  void* gradient;
  void* l1_historical_subgradient;
  void* newton_direction;
  void* weighted_gram;
  void* hessian;
  void* factor_matrix;

  // Minimum-norm fallback buffers (T), created on first use.
  void* singular_values;
  void* svd_u;
  void* svd_v;
  void* svd_vector;

  // cuSOLVER workspaces (T).
  void* dense_workspace;
  void* svd_workspace;

  void* device_reduction_results;  // T x 8
  void* round_parameters;          // CandidateRoundParameters<T>
  void* pinned_round_parameters;   // pinned host copy of the above
  void* round_candidates;          // T x 4p
  double* round_term_partials;
  double* round_results;  // 24 doubles
  double* pinned_round_results;
  uint32_t* round_counter;
  int32_t* lu_pivots;
  int32_t* solver_info;                // 2 values
  int32_t* pinned_solver_info;         // pinned host, 2 values
  double* pinned_objective_reductions;  // pinned host, 8 doubles
  int32_t dense_workspace_size;
  int32_t svd_workspace_size;

  // Batch workspaces, sized by batch_capacity rows.
  void* batch_design;  // capacity x p, sample-major (T)
  void* batch_target;
  void* batch_weights;
  void* residual;
  void* score;
  void* curvature;
  void* weighted_design;  // capacity x p (T)
  void* round_residuals;  // 4 x capacity (T)
  double* round_loss_partials;

  // Batch statistics (inspection, score sums) and the units of
  // standardized ingestion.
  double* statistic_partials;         // kStatisticBlocks x kInspectionTerms
  double* statistic_results;          // kStatisticResults doubles
  double* pinned_statistic_results;   // pinned host copy of the above
  double* unit_parameters;            // 2 x p: centres, then scales
  double* pinned_unit_parameters;     // pinned host copy of what unit_parameters holds
  int64_t loaded_unit_count;          // columns in unit_parameters, 0 before the first load

  // The residual summary around an update: the batch's score at the
  // estimate before it (device, then pinned host, p T), and the magnitudes
  // of the final residuals read back for their median (pinned host T,
  // grown to the largest batch that asked for one).
  void* previous_score;
  void* pinned_previous_score;
  void* pinned_magnitudes;
  int64_t pinned_magnitude_capacity;

  // The loss chosen at creation (VLM_CUDA_LOSS_*) and, for the quantile
  // loss, its level q.
  int32_t loss;
  double quantile;

  char last_error[VLM_CUDA_ERROR_BUFFER_SIZE];
};

namespace vlm_cuda::engine {

// A buffer member of the engine's element type, seen as T*.
template <class T>
inline T* typed(void* buffer) {
  return static_cast<T*>(buffer);
}

// The engine's loss for its kernels, with `scale` (an update's tau: the
// Huber threshold or the quantile loss's bandwidth) in T.
template <class T>
LossParameters<T> loss_parameters(const vlm_cuda_engine& engine, T scale) {
  return LossParameters<T>{engine.loss, scale, engine.quantile};
}

// Runs body(T{}) with T the engine's element type.
template <class Body>
decltype(auto) dispatch_dtype(const vlm_cuda_engine& engine, Body&& body) {
  if (engine.dtype == VLM_CUDA_DTYPE_FLOAT32) return body(float{});
  return body(double{});
}

// creation.cpp
cudaMemPool_t shared_memory_pool(int32_t device_id);
void create_engine(const vlm_cuda_engine_options* options, vlm_cuda_engine** out_engine);
void destroy_engine(vlm_cuda_engine* engine) noexcept;
// Allocates `bytes` of device memory from the engine's pool in stream order,
// or with cudaMalloc where the device has no pools. Status 3 on failure.
void allocate_device_bytes(vlm_cuda_engine& engine, void** out_pointer, size_t bytes,
                           const char* label);

// Allocates `count` elements of T; stores null and allocates nothing for 0.
template <class T>
void allocate_device_buffer(vlm_cuda_engine& engine, T** out_pointer, uint64_t count,
                            const char* label) {
  *out_pointer = nullptr;
  if (count == 0) return;
  void* pointer = nullptr;
  allocate_device_bytes(engine, &pointer, allocation_bytes(count, sizeof(T), label), label);
  *out_pointer = static_cast<T*>(pointer);
}

// Same for a member typed void* that holds elements of T.
template <class T>
void allocate_device_buffer(vlm_cuda_engine& engine, void** out_pointer, uint64_t count,
                            const char* label) {
  T* pointer = nullptr;
  allocate_device_buffer<T>(engine, &pointer, count, label);
  *out_pointer = pointer;
}

// Frees a device buffer (in stream order where pools are used) and nulls
// the member. Errors are ignored.
template <class Pointee>
void release_device_buffer(vlm_cuda_engine& engine, Pointee*& member) noexcept {
  if (member == nullptr) return;
  if (engine.memory_pools_supported && engine.stream != nullptr) {
    (void)cudaFreeAsync(member, engine.stream);
  } else {
    (void)cudaFree(member);
  }
  member = nullptr;
}

// Makes the batch workspaces hold at least `rows` rows; never shrinks them.
template <class T>
void ensure_batch_capacity(vlm_cuda_engine& engine, int64_t rows);
// Makes pinned_magnitudes hold at least `rows` elements of T; only between
// operations (no queued copy may still use the old buffer).
template <class T>
void ensure_pinned_magnitudes(vlm_cuda_engine& engine, int64_t rows);
void release_batch_workspaces(vlm_cuda_engine& engine) noexcept;
void release_resources(vlm_cuda_engine& engine) noexcept;

// line_search_round.cpp
// Destroy a graph or an executable graph the engine is done with. When the
// runtime refuses, the handle is kept in the engine and graphs are turned
// off for the rest of its life, so at most one of each is ever kept; every
// later retirement and the engine's destruction try the kept ones again.
void retire_graph(vlm_cuda_engine& engine, cudaGraph_t graph) noexcept;
void retire_graph_exec(vlm_cuda_engine& engine, cudaGraphExec_t exec) noexcept;
void release_retired_graphs(vlm_cuda_engine& engine) noexcept;

// state.cpp
// Queues the copy of the given device state into the record's host buffers
// on the engine stream, transposing to row-major when the information is not
// exactly symmetric. Does not wait.
template <class T>
void export_host_state(vlm_cuda_engine& engine, const T* source_coefficients,
                       const T* source_information, vlm_cuda_host_state* host_state);
// Checks finiteness of a host state and returns whether its row-major
// information matrix is exactly symmetric.
template <class T>
bool scan_restored_state(const T* coefficients, const T* information, int64_t p);
void export_state(vlm_cuda_engine& engine, vlm_cuda_host_state* host_state);
void restore_state(vlm_cuda_engine& engine, const vlm_cuda_host_state* host_state);

// queries.cpp
void query_device_count(int32_t* out_count);
void query_is_available(int32_t* out_available);
void query_runtime_info(vlm_cuda_runtime_info* info);
void engine_stream(vlm_cuda_engine& engine, cudaStream_t* out_stream);
void engine_synchronize(vlm_cuda_engine& engine);
void engine_features(vlm_cuda_engine& engine, vlm_cuda_features* features);

// The batch as the update driver sees it, made from either batch record: the
// six fields after the header plus the direction its data is copied in.
struct BatchDescriptor {
  const void* x_design;
  const void* y;
  const void* sample_weight;
  int64_t n_rows;
  int64_t n_cols;
  double batch_weight;
  cudaMemcpyKind copy_direction;
  // The update extras of an `_ex` call, or null: standardization on
  // ingestion and the score sums at the final estimate.
  const vlm_cuda_update_extras* extras = nullptr;

  bool standardizes() const {
    return extras != nullptr && (extras->flags & VLM_CUDA_EXTRAS_STANDARDIZE) != 0;
  }
  bool summarizes_residuals() const {
    return extras != nullptr && (extras->flags & VLM_CUDA_EXTRAS_RESIDUAL_SUMMARY) != 0;
  }
};

// Slots of statistic_results.
constexpr int kStatisticResults = 16;
constexpr int kScoreSumsSlot = 0;    // 4 doubles
constexpr int kInspectionSlot = 4;   // 9 doubles
constexpr int kPreviousResidualSlot = 13;  // 1 double

// The update driver and prediction for the engine's element type.
template <class T>
void run_update(vlm_cuda_engine& engine, const BatchDescriptor& batch,
                const vlm_cuda_update_config* config, vlm_cuda_diagnostics* diagnostics,
                vlm_cuda_host_state* host_state);
template <class T>
void predict(vlm_cuda_engine& engine, const vlm_cuda_prediction_request* request,
             const vlm_cuda_update_extras* extras = nullptr);
template <class T>
void inspect_device_batch(vlm_cuda_engine& engine, const BatchDescriptor& batch,
                          vlm_cuda_batch_inspection* inspection);

}  // namespace vlm_cuda::engine

#endif  // VLM_CUDA_ENGINE_ENGINE_H
