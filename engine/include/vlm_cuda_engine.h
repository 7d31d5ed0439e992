/*
 * Flat C boundary of the renewable regression engine (Huber or smoothed
 * quantile loss).
 *
 * The Python extension is the only caller. Everything crosses this line as
 * plain records passed by pointer, an opaque engine handle, integer status
 * codes and NUL-terminated message texts; no C++ type or exception does.
 *
 * Every record starts with the same 8-byte header: `abi_version` must equal
 * VLM_CUDA_ABI_VERSION and `struct_size` must be at least the record's size
 * (a larger value is accepted; the extra bytes are ignored). Pointers typed
 * `void*` below point to elements of the engine's element type T (float for
 * dtype 1, double for dtype 2).
 *
 * Every entry point returns a `vlm_cuda_status` code as an int32_t, except
 * the three text/version getters and `vlm_cuda_engine_destroy`. After a
 * non-zero status, `vlm_cuda_last_error()` on the same thread returns the
 * message, and for calls that took an engine, `vlm_cuda_engine_error(engine)`
 * returns it too until the next call with that engine.
 *
 * The entry points have hidden visibility: the engine is a static library
 * linked into the extension module, whose only exported symbol is its
 * initialiser.
 */
#ifndef VLM_CUDA_ENGINE_H
#define VLM_CUDA_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VLM_CUDA_API extern "C" __attribute__((visibility("hidden")))
#else
#define VLM_CUDA_API __attribute__((visibility("hidden")))
#endif

#define VLM_CUDA_ABI_VERSION 2u

/* Status codes returned by the entry points. */
typedef enum vlm_cuda_status {
  VLM_CUDA_OK = 0,
  VLM_CUDA_INVALID_ARGUMENT = 1,
  VLM_CUDA_DEVICE_UNAVAILABLE = 2,
  VLM_CUDA_ALLOCATION_FAILED = 3,
  VLM_CUDA_RUNTIME_ERROR = 4,
  VLM_CUDA_CUBLAS_ERROR = 5,
  VLM_CUDA_CUSOLVER_ERROR = 6,
  VLM_CUDA_NUMERICAL_FAILURE = 7,
  VLM_CUDA_INTERNAL_ERROR = 8
} vlm_cuda_status;

/* Element type codes (`dtype`). */
#define VLM_CUDA_DTYPE_FLOAT32 1
#define VLM_CUDA_DTYPE_FLOAT64 2

/* Tuning-flag bits (`tuning_flags`, `requested_flags`, `enabled_flags`). */
#define VLM_CUDA_FLAG_CUDA_GRAPHS ((uint64_t)1)
#define VLM_CUDA_FLAG_FAST_MATH ((uint64_t)2)

/* Penalty codes (`penalty` of the update config). */
#define VLM_CUDA_PENALTY_NONE 0u
#define VLM_CUDA_PENALTY_L1 1u

/* Loss codes (`loss` of the engine options). */
#define VLM_CUDA_LOSS_HUBER 0
#define VLM_CUDA_LOSS_QUANTILE 1

/* Size of the engine options before the loss was appended; a caller that
 * passes it gets the Huber loss. */
#define VLM_CUDA_ENGINE_OPTIONS_HUBER_SIZE 32u

/* Input locations of a prediction request. */
#define VLM_CUDA_INPUT_HOST 0
#define VLM_CUDA_INPUT_DEVICE 1

/* Flag bits of the update extras (`flags`). */
#define VLM_CUDA_EXTRAS_STANDARDIZE 1u   /* apply x_center, x_scale, y_center, y_unit on ingestion */
#define VLM_CUDA_EXTRAS_SCORE_SUMS 2u    /* write the score sums at the final estimate */
#define VLM_CUDA_EXTRAS_SCORE_MEAT 4u    /* also form K on the device and write it to `meat` */
#define VLM_CUDA_EXTRAS_DEVICE_OUTPUT 8u /* prediction: `output` is device memory, double, data units */
#define VLM_CUDA_EXTRAS_RESIDUAL_SUMMARY 16u /* the residual summary around the update (112-byte record) */

/* Size of the update extras before the residual summary was appended. */
#define VLM_CUDA_UPDATE_EXTRAS_SCORE_SIZE 88u

/* Size of the message buffers (thread and engine); texts hold at most 1023
 * bytes plus the terminating NUL. */
#define VLM_CUDA_ERROR_BUFFER_SIZE 1024

/* Opaque engine handle. */
typedef struct vlm_cuda_engine vlm_cuda_engine;

/* The CUDA runtime's stream type is `struct CUstream_st*` (cudaStream_t). */
struct CUstream_st;

/* Label "engine options", 48 bytes (32 before the loss was appended).
 *
 * The loss is the engine's for its whole life. With `struct_size` 32 (the
 * record as it was) the loss is Huber; a size between 32 and 48 is refused.
 *
 * Huber: the update's `tau` is the threshold of the loss, whose curvature is
 * smoothed with the update's bandwidth.
 *
 * Smoothed quantile at level q = `quantile`: the check loss
 * rho_q(r) = r (q - 1{r < 0}) convolved with a Gaussian kernel of bandwidth
 * h, the update's `tau` (in the units of the target the engine sees). With
 * phi and Phi the standard normal density and distribution function, its
 * loss is r (q - Phi(-r/h)) + h phi(r/h), its score psi(r) = q - Phi(-r/h)
 * and its curvature phi(r/h) / h, which takes the place of the smoothed
 * Huber curvature in the Hessian, the renewed information and the score sums;
 * the update's bandwidth_scale is validated but not used, the diagnostics
 * report h as the bandwidth, and the L1 penalty is refused. */
typedef struct vlm_cuda_engine_options {
  uint32_t abi_version;
  uint32_t struct_size;
  int32_t dtype;         /* 1 float32, 2 float64 */
  int32_t device_id;     /* CUDA device ordinal */
  int64_t n_parameters;  /* p, including an intercept if the model has one */
  uint64_t tuning_flags; /* bit 0 CUDA graphs, bit 1 fast math */
  int32_t loss;          /* VLM_CUDA_LOSS_HUBER or VLM_CUDA_LOSS_QUANTILE */
  uint32_t reserved1;    /* must be 0 */
  double quantile;       /* q, finite, 0 < q < 1; ignored for the Huber loss */
} vlm_cuda_engine_options;

/* Label "host batch", 56 bytes; pointers address host memory. */
typedef struct vlm_cuda_host_batch {
  uint32_t abi_version;
  uint32_t struct_size;
  const void* x_design;      /* row-major n_rows x n_cols */
  const void* y;             /* n_rows */
  const void* sample_weight; /* n_rows, or null for an unweighted batch */
  int64_t n_rows;
  int64_t n_cols;            /* n_features_in or p */
  double batch_weight;
} vlm_cuda_host_batch;

/* Label "device batch", 56 bytes; pointers address memory of the engine's
 * device. Same layout as the host batch. */
typedef struct vlm_cuda_device_batch {
  uint32_t abi_version;
  uint32_t struct_size;
  const void* x_design;
  const void* y;
  const void* sample_weight;
  int64_t n_rows;
  int64_t n_cols;
  double batch_weight;
} vlm_cuda_device_batch;

/* Label "update config", 72 bytes. */
typedef struct vlm_cuda_update_config {
  uint32_t abi_version;
  uint32_t struct_size;
  int64_t n_features_in;
  int64_t max_iter;
  double tau; /* the Huber threshold, or the bandwidth h of the quantile loss */
  double bandwidth_scale;
  double tolerance;
  double ridge;
  uint32_t penalty;   /* 0 none, 1 l1 */
  uint32_t reserved0; /* must be 0 */
  double lambda_scale;
} vlm_cuda_update_config;

/* Label "diagnostics", 48 bytes; written only when an update succeeds. */
typedef struct vlm_cuda_diagnostics {
  uint32_t abi_version;
  uint32_t struct_size;
  int64_t iterations;
  int32_t converged;
  int32_t used_regularized_fallback;
  double objective;
  double lambda_value;
  double bandwidth;
} vlm_cuda_diagnostics;

/* Label "host state", 56 bytes. Written by state export and by updates,
 * read by restore. The information matrix is row-major, p x p. */
typedef struct vlm_cuda_host_state {
  uint32_t abi_version;
  uint32_t struct_size;
  void* coefficients; /* p */
  void* information;  /* p * p, row-major */
  int64_t n_samples_seen;
  int64_t batch_count;
  double previous_lambda;
  double weight_sum;
} vlm_cuda_host_state;

/* Label "engine features", 48 bytes. */
typedef struct vlm_cuda_features {
  uint32_t abi_version;
  uint32_t struct_size;
  uint64_t requested_flags;
  uint64_t enabled_flags;
  uint64_t graph_captures;
  uint64_t graph_replays;
  uint64_t graph_fallbacks;
} vlm_cuda_features;

/* Label "runtime info", 24 bytes. */
typedef struct vlm_cuda_runtime_info {
  uint32_t abi_version;
  uint32_t struct_size;
  int32_t runtime_version;
  int32_t driver_version;
  int32_t device_count;
  int32_t unused; /* never written */
} vlm_cuda_runtime_info;

/* Label "prediction", 56 bytes. */
typedef struct vlm_cuda_prediction_request {
  uint32_t abi_version;
  uint32_t struct_size;
  const void* x_design; /* row-major n_rows x n_cols */
  void* output;         /* host buffer of n_rows predictions */
  int64_t n_rows;
  int64_t n_cols;        /* n_features_in or p */
  int64_t n_features_in;
  int32_t input_location; /* 0 host, 1 device */
  int32_t reserved;       /* must be 0 */
} vlm_cuda_prediction_request;

/* Label "update extras", 112 bytes (88 before the residual summary). What an update (or a prediction) reads
 * and returns beyond the batch, the configuration and the state; passed to
 * the `_ex` entry points only, so callers of the original entry points never
 * see it.
 *
 * Read: `flags`, and with VLM_CUDA_EXTRAS_STANDARDIZE the units the batch is
 * brought into while it is ingested on the device: feature column j becomes
 * (x_j - x_center[j]) / x_scale[j] and the target (y - y_center) / y_unit,
 * each computed in double and rounded once to T (the first n_features_in
 * columns; an intercept column the caller supplies is left as it is).
 * `x_center` and `x_scale` are host arrays of n_features_in doubles.
 *
 * Written by a successful update with VLM_CUDA_EXTRAS_SCORE_SUMS: the score
 * sums of the batch at the committed estimate, with psi the score of the
 * final residuals r (clamp(r, -tau, tau) for the Huber loss) and w the
 * sample weights (1 when absent), accumulated in double: the rows with w > 0,
 * sum w, sum w psi^2 and sum w psi' (for the Huber loss psi' = 1 for
 * |r| <= tau, else 0; for the quantile loss its curvature). With
 * VLM_CUDA_EXTRAS_SCORE_MEAT also K = X^T diag(w^2 psi^2) X, formed on the
 * device in T and written to the host buffer `meat` (p x p T, symmetric).
 *
 * Written with VLM_CUDA_EXTRAS_RESIDUAL_SUMMARY (the record's struct_size
 * must cover these fields): with r the residuals of the ingested batch at
 * the estimate committed before the update, `previous_score` (host, p T)
 * receives the batch's score there, X^T diag(w) psi(r), formed in T,
 * and `previous_abs_error` in double: sum w |r| for the Huber loss, the
 * batch's check loss sum w rho_q(r) for the quantile loss; `final_abs_median` is the
 * median of |r| at the new estimate over the rows with w > 0 (the mean of
 * the two middle values for an even count; NaN without such a row). These
 * are what a test of the batch against the estimate before it, the
 * prequential error and the batch's residual spread are made of.
 *
 * Nothing is written when the update fails.
 *
 * Later versions append fields; the engine writes only the fields that
 * `struct_size` covers. */
typedef struct vlm_cuda_update_extras {
  uint32_t abi_version;
  uint32_t struct_size;
  uint32_t flags;     /* VLM_CUDA_EXTRAS_* bits */
  uint32_t reserved0; /* must be 0 */
  const double* x_center; /* host, n_features_in values */
  const double* x_scale;  /* host, n_features_in values, finite and positive */
  double y_center;
  double y_unit; /* finite and positive */
  void* meat;    /* host, p * p T, written with VLM_CUDA_EXTRAS_SCORE_MEAT */
  int64_t score_rows;
  double score_weight;
  double score_psi_sq;
  double score_psi_deriv;
  void* previous_score; /* host, p T, written with VLM_CUDA_EXTRAS_RESIDUAL_SUMMARY */
  double previous_abs_error;
  double final_abs_median;
} vlm_cuda_update_extras;

/* Label "batch inspection", 80 bytes; written by
 * vlm_cuda_engine_inspect_device_batch. Counts over the batch's device
 * arrays, taken on the device: NaNs and infinities of X, y and the sample
 * weights, negative and positive weights, and the weights' sum in double
 * (the weight counts are 0 and weight_sum the row count without weights). */
typedef struct vlm_cuda_batch_inspection {
  uint32_t abi_version;
  uint32_t struct_size;
  int64_t x_nan;
  int64_t x_inf;
  int64_t y_nan;
  int64_t y_inf;
  int64_t weight_nan;
  int64_t weight_inf;
  int64_t weight_negative;
  int64_t weight_positive;
  double weight_sum;
} vlm_cuda_batch_inspection;

/* Always VLM_CUDA_ABI_VERSION. */
VLM_CUDA_API uint32_t vlm_cuda_abi_version(void);
/* The calling thread's message buffer; never null, empty after a success. */
VLM_CUDA_API const char* vlm_cuda_last_error(void);

VLM_CUDA_API int32_t vlm_cuda_engine_create(const vlm_cuda_engine_options* options,
                                            vlm_cuda_engine** out_engine);
/* Null allowed; always returns 0. */
VLM_CUDA_API int32_t vlm_cuda_engine_destroy(vlm_cuda_engine* engine);
/* The engine's message buffer, or "engine is null" for a null handle. */
VLM_CUDA_API const char* vlm_cuda_engine_error(const vlm_cuda_engine* engine);

/* `host_state` may be null; when given, it receives the new state. */
VLM_CUDA_API int32_t vlm_cuda_engine_update(vlm_cuda_engine* engine,
                                            const vlm_cuda_host_batch* batch,
                                            const vlm_cuda_update_config* config,
                                            vlm_cuda_diagnostics* diagnostics,
                                            vlm_cuda_host_state* host_state);
VLM_CUDA_API int32_t vlm_cuda_engine_update_device(vlm_cuda_engine* engine,
                                                   const vlm_cuda_device_batch* batch,
                                                   const vlm_cuda_update_config* config,
                                                   vlm_cuda_diagnostics* diagnostics,
                                                   vlm_cuda_host_state* host_state);
VLM_CUDA_API int32_t vlm_cuda_engine_state(vlm_cuda_engine* engine,
                                           vlm_cuda_host_state* host_state);
VLM_CUDA_API int32_t vlm_cuda_engine_restore(vlm_cuda_engine* engine,
                                             const vlm_cuda_host_state* host_state);
VLM_CUDA_API int32_t vlm_cuda_engine_predict(vlm_cuda_engine* engine,
                                             const vlm_cuda_prediction_request* request);
/* The original update, prediction and state entry points with the update
 * extras (which must not be null). */
VLM_CUDA_API int32_t vlm_cuda_engine_update_ex(vlm_cuda_engine* engine,
                                               const vlm_cuda_host_batch* batch,
                                               const vlm_cuda_update_config* config,
                                               vlm_cuda_diagnostics* diagnostics,
                                               vlm_cuda_host_state* host_state,
                                               vlm_cuda_update_extras* extras);
VLM_CUDA_API int32_t vlm_cuda_engine_update_device_ex(vlm_cuda_engine* engine,
                                                      const vlm_cuda_device_batch* batch,
                                                      const vlm_cuda_update_config* config,
                                                      vlm_cuda_diagnostics* diagnostics,
                                                      vlm_cuda_host_state* host_state,
                                                      vlm_cuda_update_extras* extras);
/* With VLM_CUDA_EXTRAS_STANDARDIZE the rows are standardized as an update's
 * are; with VLM_CUDA_EXTRAS_DEVICE_OUTPUT `output` is device memory of the
 * engine's device that receives n_rows doubles in the units of the data,
 * y_center + y_unit * (x^T beta) (the unit terms count only when
 * standardizing). The score flags are refused here. */
VLM_CUDA_API int32_t vlm_cuda_engine_predict_ex(vlm_cuda_engine* engine,
                                                const vlm_cuda_prediction_request* request,
                                                const vlm_cuda_update_extras* extras);
/* Counts the batch's non-finite values and its weights on the device and
 * waits once; changes nothing. `n_cols` is the design's column count. */
VLM_CUDA_API int32_t vlm_cuda_engine_inspect_device_batch(vlm_cuda_engine* engine,
                                                          const vlm_cuda_device_batch* batch,
                                                          vlm_cuda_batch_inspection* inspection);

/* Plain device memory for results that stay on the device (predictions):
 * allocated with cudaMalloc on `device_id`, independent of any engine. */
VLM_CUDA_API int32_t vlm_cuda_device_buffer_create(int32_t device_id, uint64_t bytes,
                                                   void** out_pointer);
VLM_CUDA_API int32_t vlm_cuda_device_buffer_destroy(int32_t device_id, void* pointer);
VLM_CUDA_API int32_t vlm_cuda_device_buffer_read(int32_t device_id, const void* pointer,
                                                 void* host_destination, uint64_t bytes);

/* `out_stream` is a cudaStream_t*. */
VLM_CUDA_API int32_t vlm_cuda_engine_stream(vlm_cuda_engine* engine,
                                            struct CUstream_st** out_stream);
VLM_CUDA_API int32_t vlm_cuda_engine_synchronize(vlm_cuda_engine* engine);
VLM_CUDA_API int32_t vlm_cuda_engine_features(vlm_cuda_engine* engine,
                                              vlm_cuda_features* features);

VLM_CUDA_API int32_t vlm_cuda_device_count(int32_t* out_count);
VLM_CUDA_API int32_t vlm_cuda_is_available(int32_t* out_available);
VLM_CUDA_API int32_t vlm_cuda_query_runtime_info(vlm_cuda_runtime_info* info);

/* Record layouts are part of the ABI: check them at compile time (C++ and
 * C11; older C compilers skip the checks). */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#if defined(__cplusplus)
#define VLM_CUDA_LAYOUT_CHECK(cond, text) static_assert(cond, text)
#else
#define VLM_CUDA_LAYOUT_CHECK(cond, text) _Static_assert(cond, text)
#endif

#define VLM_CUDA_CHECK_FIELD(record, field, offset) \
  VLM_CUDA_LAYOUT_CHECK(offsetof(record, field) == (offset), #record "." #field " offset")
#define VLM_CUDA_CHECK_SIZE(record, size) \
  VLM_CUDA_LAYOUT_CHECK(sizeof(record) == (size), #record " size")

VLM_CUDA_CHECK_FIELD(vlm_cuda_engine_options, abi_version, 0);
VLM_CUDA_CHECK_FIELD(vlm_cuda_engine_options, struct_size, 4);
VLM_CUDA_CHECK_FIELD(vlm_cuda_engine_options, dtype, 8);
VLM_CUDA_CHECK_FIELD(vlm_cuda_engine_options, device_id, 12);
VLM_CUDA_CHECK_FIELD(vlm_cuda_engine_options, n_parameters, 16);
VLM_CUDA_CHECK_FIELD(vlm_cuda_engine_options, tuning_flags, 24);
VLM_CUDA_CHECK_FIELD(vlm_cuda_engine_options, loss, VLM_CUDA_ENGINE_OPTIONS_HUBER_SIZE);
VLM_CUDA_CHECK_FIELD(vlm_cuda_engine_options, reserved1, 36);
VLM_CUDA_CHECK_FIELD(vlm_cuda_engine_options, quantile, 40);
VLM_CUDA_CHECK_SIZE(vlm_cuda_engine_options, 48);

VLM_CUDA_CHECK_FIELD(vlm_cuda_host_batch, x_design, 8);
VLM_CUDA_CHECK_FIELD(vlm_cuda_host_batch, y, 16);
VLM_CUDA_CHECK_FIELD(vlm_cuda_host_batch, sample_weight, 24);
VLM_CUDA_CHECK_FIELD(vlm_cuda_host_batch, n_rows, 32);
VLM_CUDA_CHECK_FIELD(vlm_cuda_host_batch, n_cols, 40);
VLM_CUDA_CHECK_FIELD(vlm_cuda_host_batch, batch_weight, 48);
VLM_CUDA_CHECK_SIZE(vlm_cuda_host_batch, 56);

VLM_CUDA_CHECK_FIELD(vlm_cuda_device_batch, x_design, 8);
VLM_CUDA_CHECK_FIELD(vlm_cuda_device_batch, y, 16);
VLM_CUDA_CHECK_FIELD(vlm_cuda_device_batch, sample_weight, 24);
VLM_CUDA_CHECK_FIELD(vlm_cuda_device_batch, n_rows, 32);
VLM_CUDA_CHECK_FIELD(vlm_cuda_device_batch, n_cols, 40);
VLM_CUDA_CHECK_FIELD(vlm_cuda_device_batch, batch_weight, 48);
VLM_CUDA_CHECK_SIZE(vlm_cuda_device_batch, 56);

VLM_CUDA_CHECK_FIELD(vlm_cuda_update_config, n_features_in, 8);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_config, max_iter, 16);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_config, tau, 24);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_config, bandwidth_scale, 32);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_config, tolerance, 40);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_config, ridge, 48);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_config, penalty, 56);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_config, reserved0, 60);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_config, lambda_scale, 64);
VLM_CUDA_CHECK_SIZE(vlm_cuda_update_config, 72);

VLM_CUDA_CHECK_FIELD(vlm_cuda_diagnostics, iterations, 8);
VLM_CUDA_CHECK_FIELD(vlm_cuda_diagnostics, converged, 16);
VLM_CUDA_CHECK_FIELD(vlm_cuda_diagnostics, used_regularized_fallback, 20);
VLM_CUDA_CHECK_FIELD(vlm_cuda_diagnostics, objective, 24);
VLM_CUDA_CHECK_FIELD(vlm_cuda_diagnostics, lambda_value, 32);
VLM_CUDA_CHECK_FIELD(vlm_cuda_diagnostics, bandwidth, 40);
VLM_CUDA_CHECK_SIZE(vlm_cuda_diagnostics, 48);

VLM_CUDA_CHECK_FIELD(vlm_cuda_host_state, coefficients, 8);
VLM_CUDA_CHECK_FIELD(vlm_cuda_host_state, information, 16);
VLM_CUDA_CHECK_FIELD(vlm_cuda_host_state, n_samples_seen, 24);
VLM_CUDA_CHECK_FIELD(vlm_cuda_host_state, batch_count, 32);
VLM_CUDA_CHECK_FIELD(vlm_cuda_host_state, previous_lambda, 40);
VLM_CUDA_CHECK_FIELD(vlm_cuda_host_state, weight_sum, 48);
VLM_CUDA_CHECK_SIZE(vlm_cuda_host_state, 56);

VLM_CUDA_CHECK_FIELD(vlm_cuda_features, requested_flags, 8);
VLM_CUDA_CHECK_FIELD(vlm_cuda_features, enabled_flags, 16);
VLM_CUDA_CHECK_FIELD(vlm_cuda_features, graph_captures, 24);
VLM_CUDA_CHECK_FIELD(vlm_cuda_features, graph_replays, 32);
VLM_CUDA_CHECK_FIELD(vlm_cuda_features, graph_fallbacks, 40);
VLM_CUDA_CHECK_SIZE(vlm_cuda_features, 48);

VLM_CUDA_CHECK_FIELD(vlm_cuda_runtime_info, runtime_version, 8);
VLM_CUDA_CHECK_FIELD(vlm_cuda_runtime_info, driver_version, 12);
VLM_CUDA_CHECK_FIELD(vlm_cuda_runtime_info, device_count, 16);
VLM_CUDA_CHECK_SIZE(vlm_cuda_runtime_info, 24);

VLM_CUDA_CHECK_FIELD(vlm_cuda_prediction_request, x_design, 8);
VLM_CUDA_CHECK_FIELD(vlm_cuda_prediction_request, output, 16);
VLM_CUDA_CHECK_FIELD(vlm_cuda_prediction_request, n_rows, 24);
VLM_CUDA_CHECK_FIELD(vlm_cuda_prediction_request, n_cols, 32);
VLM_CUDA_CHECK_FIELD(vlm_cuda_prediction_request, n_features_in, 40);
VLM_CUDA_CHECK_FIELD(vlm_cuda_prediction_request, input_location, 48);
VLM_CUDA_CHECK_FIELD(vlm_cuda_prediction_request, reserved, 52);
VLM_CUDA_CHECK_SIZE(vlm_cuda_prediction_request, 56);

VLM_CUDA_CHECK_FIELD(vlm_cuda_update_extras, flags, 8);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_extras, reserved0, 12);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_extras, x_center, 16);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_extras, x_scale, 24);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_extras, y_center, 32);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_extras, y_unit, 40);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_extras, meat, 48);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_extras, score_rows, 56);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_extras, score_weight, 64);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_extras, score_psi_sq, 72);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_extras, score_psi_deriv, 80);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_extras, previous_score, 88);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_extras, previous_abs_error, 96);
VLM_CUDA_CHECK_FIELD(vlm_cuda_update_extras, final_abs_median, 104);
VLM_CUDA_CHECK_SIZE(vlm_cuda_update_extras, 112);

VLM_CUDA_CHECK_FIELD(vlm_cuda_batch_inspection, x_nan, 8);
VLM_CUDA_CHECK_FIELD(vlm_cuda_batch_inspection, weight_positive, 64);
VLM_CUDA_CHECK_FIELD(vlm_cuda_batch_inspection, weight_sum, 72);
VLM_CUDA_CHECK_SIZE(vlm_cuda_batch_inspection, 80);

#undef VLM_CUDA_CHECK_FIELD
#undef VLM_CUDA_CHECK_SIZE
#undef VLM_CUDA_LAYOUT_CHECK
#endif /* layout checks */

#endif /* VLM_CUDA_ENGINE_H */
