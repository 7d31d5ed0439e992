// Admission of an update (configuration, batch, output records, counter
// headroom, cumulative weight) and ingestion of the admitted batch into the
// engine's batch workspaces.
#include <cuda.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "engine.h"
#include "failure.h"
#include "huber_kernels.h"
#include "update_stages.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::engine {
namespace {

// Upper bound for max_iter and n_rows, the largest value of a signed 32-bit integer.
constexpr int64_t kInt32Limit = 2147483647;
constexpr int64_t kCounterLimit = std::numeric_limits<int64_t>::max();
constexpr const char* kNotOnEngineDevice = "device batch pointer is not on the engine CUDA device";

// Finite: no larger in magnitude than the largest finite double (NaN fails).
bool is_finite(double value) { return std::fabs(value) <= DBL_MAX; }

// For fixed texts. Failures with a composed message or another status code call throw_failure
// directly.
[[noreturn]] void refuse(const char* message) { throw_failure(VLM_CUDA_INVALID_ARGUMENT, message); }

// The driver's cuMemGetAddressRange in its 64-bit form (CUDA 3.2 and later).
using AddressRangeQuery = CUresult(CUDAAPI*)(CUdeviceptr* base, size_t* size, CUdeviceptr pointer);

// The driver's allocation-range query, looked up through the runtime the
// first time it is needed: the engine links the CUDA runtime, never the
// driver library, which only a machine with the NVIDIA driver has. A failed
// lookup is not remembered.
AddressRangeQuery address_range_query(const char* label) {
  // Shared by all engines and threads. Two threads may both find it null and both do the lookup;
  // they store the same entry point, so no lock is needed.
  static std::atomic<AddressRangeQuery> resolved{nullptr};
  AddressRangeQuery query = resolved.load(std::memory_order_acquire);
  if (query != nullptr) return query;
  void* entry = nullptr;
  cudaDriverEntryPointQueryResult found = cudaDriverEntryPointSymbolNotFound;
#if CUDART_VERSION >= 12050
  // The form of the oldest CUDA version the build supports, whatever the
  // driver's version.
  check_cuda(cudaGetDriverEntryPointByVersion("cuMemGetAddressRange", &entry, 12000,
                                              cudaEnableDefault, &found),
             label);
#else
  check_cuda(cudaGetDriverEntryPoint("cuMemGetAddressRange", &entry, cudaEnableDefault, &found),
             label);
#endif
  // The lookup reports in two ways: the runtime's return code, checked above, and the state of the
  // symbol in found. Both have to be good before the pointer may be called.
  if (found != cudaDriverEntryPointSuccess || entry == nullptr) {
    throw_failure(VLM_CUDA_RUNTIME_ERROR,
                  std::string(label) + ": the CUDA driver has no cuMemGetAddressRange");
  }
  query = reinterpret_cast<AddressRangeQuery>(entry);
  // Stored only after the checks passed, so a failed lookup leaves null behind and the next call
  // tries again.
  resolved.store(query, std::memory_order_release);
  return query;
}

// W = weight_sum + batch_weight, which must be finite and positive.
double cumulative_weight(const vlm_cuda_engine& engine, double batch_weight) {
  // Two finite terms can still add up to infinity: 1e308 + 1e308 exceeds the double range and is
  // refused here.
  const double weight = batch_weight + engine.weight_sum;
  if (!is_finite(weight) || !(weight > 0.0)) {
    refuse("cumulative sample weight must be finite and positive");
  }
  return weight;
}

// ln(max(n_features_in, 2)): never 0, so the bandwidth stays finite for a
// single feature.
double log_features(const vlm_cuda_update_config& config) {
  // One feature counts as two and gives ln 2, about 0.693; 100 features give about 4.605.
  return std::log(static_cast<double>(std::max<int64_t>(config.n_features_in, 2)));
}

}  // namespace

// Accepts n_features_in equal to p, or to p - 1 when the engine has one extra coefficient for the
// intercept.
void check_n_features_in(int64_t n_features_in, const vlm_cuda_engine& engine) {
  // Unsigned difference: a value above p wraps to a huge number and fails.
  const uint64_t missing =
      static_cast<uint64_t>(engine.n_parameters) - static_cast<uint64_t>(n_features_in);
  // With p = 5, the values 5 and 4 give differences 0 and 1 and pass, 3 gives 2 and fails, and 6
  // wraps to 2^64 - 1 and fails. The first test is still needed: with p = 1, a value of 0 would
  // give the difference 1 and pass.
  if (n_features_in < 1 || missing > 1) {
    refuse("n_features_in is incompatible with engine state");
  }
}

// Looks at host values only and changes nothing. check_record comes first because every later line
// reads fields of the record.
void validate_update_config(const vlm_cuda_update_config* config, const vlm_cuda_engine& engine) {
  check_record(config, "update config");
  check_n_features_in(config->n_features_in, engine);
  if (config->max_iter < 1 || config->max_iter > kInt32Limit) {
    refuse("max_iter must be in the CUDA solver range");
  }
  for (const double positive : {config->tau, config->bandwidth_scale, config->tolerance}) {
    // Written as !(x > 0) so that a NaN is refused by this form too; x <= 0 would be false for it.
    if (!is_finite(positive) || !(positive > 0.0)) {
      refuse("update config contains an invalid numerical value");
    }
  }
  // Unlike the three values above, a ridge of exactly 0 is allowed.
  if (!is_finite(config->ridge) || !(config->ridge >= 0.0)) {
    refuse("update config contains an invalid numerical value");
  }
  if (config->penalty != VLM_CUDA_PENALTY_NONE && config->penalty != VLM_CUDA_PENALTY_L1) {
    refuse("update config names an unknown penalty");
  }
  // The L1-penalized update scores residuals with launch_weighted_huber_score, which knows only
  // the clamped Huber score.
  if (config->penalty == VLM_CUDA_PENALTY_L1 && engine.loss != VLM_CUDA_LOSS_HUBER) {
    refuse("the L1 penalty is available for the Huber loss only");
  }
  if (config->reserved0 != 0) refuse("update config reserved0 must be zero");
  // Checked whatever the penalty is, so a bad value is refused even when update_lambda_value would
  // not use it.
  if (!is_finite(config->lambda_scale) || !(config->lambda_scale >= 0.0)) {
    refuse("lambda_scale must be finite and non-negative");
  }
}

// Expects a configuration that validate_update_config has passed, as n_features_in is used here as
// a reference. A null sample_weight is allowed and not tested.
void validate_batch(const BatchDescriptor& batch, const vlm_cuda_update_config& config,
                    const vlm_cuda_engine& engine) {
  if (batch.x_design == nullptr || batch.y == nullptr) {
    refuse("x_design and y must not be null");
  }
  if (batch.n_rows < 1 || batch.n_rows > kInt32Limit) {
    refuse("n_rows must be in the CUDA BLAS range");
  }
  // With p = 5 and n_features_in = 4, a batch may have 4 columns, and ingest_batch appends the
  // ones, or 5, with the last column already in place.
  if (batch.n_cols != engine.n_parameters && batch.n_cols != config.n_features_in) {
    refuse("feature columns must match n_features_in or the expanded engine parameters");
  }
  if (!is_finite(batch.batch_weight) || !(batch.batch_weight > 0.0)) {
    refuse("batch_weight must be finite and positive");
  }
}

void check_device_pointer(const vlm_cuda_engine& engine, const void* pointer, const char* label) {
  // Null passes because sample weights are optional; the callers refuse a null design or target
  // themselves.
  if (pointer == nullptr) return;
  cudaPointerAttributes attributes{};
  check_cuda(cudaPointerGetAttributes(&attributes, pointer), label);
  // Memory of another kind, such as pinned host or managed memory, is refused as well as device
  // memory of another GPU.
  if (attributes.type != cudaMemoryTypeDevice || attributes.device != engine.device_id) {
    refuse(kNotOnEngineDevice);
  }
}

// Requires rows >= 1, which the callers establish. cols = 0 marks a vector: it counts as one
// column and is printed as a one-dimensional shape.
void check_device_range(const vlm_cuda_engine& engine, const void* pointer, int64_t rows,
                        int64_t cols, size_t element_size, const char* name, const char* label) {
  if (pointer == nullptr) return;
  check_device_pointer(engine, pointer, label);
  // The whole range must lie in the allocation that holds its first byte. A
  // shape that claims more elements than that allocation holds would have the
  // kernels read past its end, into unmapped memory or into a neighbouring
  // allocation, whose bytes are device memory of this device as well.
  const CUdeviceptr first = reinterpret_cast<uintptr_t>(pointer);
  CUdeviceptr base = 0;
  size_t size = 0;
  // The pointer may lie inside an allocation, so the driver is asked for the base and size of the
  // block around it.
  const CUresult result = address_range_query(label)(&base, &size, first);
  if (result != CUDA_SUCCESS) {
    throw_failure(VLM_CUDA_RUNTIME_ERROR, std::string(label) + ": CUDA driver error " +
                                              std::to_string(static_cast<int>(result)));
  }
  // Bytes from the pointer to the end of its block: with base 1000, size 400 and first 1100, 300
  // bytes are available. The two comparisons keep the unsigned subtractions from wrapping.
  const uint64_t available = first >= base && first - base < size ? size - (first - base) : 0;
  const uint64_t columns = cols > 0 ? static_cast<uint64_t>(cols) : 1;
  uint64_t count = 0;
  uint64_t bytes = 0;
  // The products are formed in 64 bits with an overflow test, since a wrapped product could look
  // small enough to fit. If the first one overflows, the second is not computed and bytes stays 0,
  // so bytes is used only when overflows is false.
  const bool overflows = __builtin_mul_overflow(static_cast<uint64_t>(rows), columns, &count) ||
                         __builtin_mul_overflow(count, static_cast<uint64_t>(element_size), &bytes);
  if (!overflows && bytes <= available) return;
  std::string message = std::string(name) + " of shape (" + std::to_string(rows) +
                        (cols > 0 ? ", " + std::to_string(cols) + ")" : ",)") + " extends ";
  // For a 10 x 8 design of doubles, 640 bytes, with 300 available, the message says 340 bytes.
  // After an overflow there is no meaningful number, so it is left out.
  if (!overflows) message += std::to_string(bytes - available) + " bytes ";
  message += "past the end of its device allocation";
  throw_failure(VLM_CUDA_INVALID_ARGUMENT, message);
}

// Diagnostics are required and host_state is optional, but a host_state that is given must bring
// both output buffers. Needs a validated batch, as the counter test subtracts n_rows. Testing the
// counters at admission means a refused update has not altered any state.
void check_update_records(const vlm_cuda_engine& engine, const BatchDescriptor& batch,
                          const vlm_cuda_diagnostics* diagnostics,
                          const vlm_cuda_host_state* host_state) {
  check_record(diagnostics, "diagnostics");
  if (host_state != nullptr) {
    check_record(host_state, "host state");
    if (host_state->coefficients == nullptr || host_state->information == nullptr) {
      refuse("host state output buffers must not be null");
    }
  }
  // n_rows >= 1 here, so the subtraction cannot overflow.
  if (engine.n_samples_seen > kCounterLimit - batch.n_rows || engine.batch_count == kCounterLimit) {
    refuse("state counters would overflow");
  }
}

double update_bandwidth(const vlm_cuda_engine& engine, const vlm_cuda_update_config& config,
                        double batch_weight) {
  // Computed before the quantile return, so an unusable cumulative weight is refused for both
  // losses.
  const double weight = cumulative_weight(engine, batch_weight);
  // The quantile loss is smoothed by its own bandwidth, tau.
  if (engine.loss == VLM_CUDA_LOSS_QUANTILE) return config.tau;
  // Shrinks with the square root of the cumulative weight. With bandwidth_scale 1 and 2 features,
  // W = 4 gives 1 / (0.693 * 2) = 0.721 and W = 100 gives 0.144.
  const double scaled = config.bandwidth_scale / (log_features(config) * std::sqrt(weight));
  // Capped at tau: for tau = 0.5 the two values above become 0.5 and 0.144.
  return config.tau < scaled ? config.tau : scaled;
}

// Computes sqrt(ln(d) / W) * lambda_scale * tau, or 0 without the L1 penalty. With d = 100, W =
// 400, lambda_scale 1 and tau 1.5, this is sqrt(0.01151) * 1.5, about 0.161.
double update_lambda_value(const vlm_cuda_engine& engine, const vlm_cuda_update_config& config,
                           double batch_weight) {
  if (config.penalty != VLM_CUDA_PENALTY_L1) return 0.0;
  const double weight = cumulative_weight(engine, batch_weight);
  return std::sqrt(log_features(config) / weight) * (config.lambda_scale * config.tau);
}

// Shared by updates and predictions; the prediction argument decides which flags are out of place.
// The arrays are read only after the flags that announce them have been accepted.
void check_update_extras(const vlm_cuda_engine& engine, const vlm_cuda_update_extras* extras,
                         int64_t n_features_in, bool prediction) {
  check_record(extras, "update extras", VLM_CUDA_UPDATE_EXTRAS_SCORE_SIZE);
  constexpr uint32_t known = VLM_CUDA_EXTRAS_STANDARDIZE | VLM_CUDA_EXTRAS_SCORE_SUMS |
                             VLM_CUDA_EXTRAS_SCORE_MEAT | VLM_CUDA_EXTRAS_DEVICE_OUTPUT |
                             VLM_CUDA_EXTRAS_RESIDUAL_SUMMARY;
  const uint32_t flags = extras->flags;
  // An unknown bit is refused rather than ignored, so a caller does not believe that an option
  // took effect when it did not.
  if ((flags & ~known) != 0 || extras->reserved0 != 0) {
    refuse("update extras name unknown flags or reserved0 is not zero");
  }
  const uint32_t scores = VLM_CUDA_EXTRAS_SCORE_SUMS | VLM_CUDA_EXTRAS_SCORE_MEAT |
                          VLM_CUDA_EXTRAS_RESIDUAL_SUMMARY;
  if (prediction && (flags & scores) != 0) refuse("score sums are an update's, not a prediction's");
  // struct_size is tested first, and the short circuit matters: a shorter record may end before
  // previous_score, which must not be read then.
  if ((flags & VLM_CUDA_EXTRAS_RESIDUAL_SUMMARY) != 0 &&
      (extras->struct_size < sizeof(vlm_cuda_update_extras) || extras->previous_score == nullptr)) {
    refuse("the residual summary needs the 112-byte update extras and a host score buffer");
  }
  if (!prediction && (flags & VLM_CUDA_EXTRAS_DEVICE_OUTPUT) != 0) {
    refuse("device output is a prediction's, not an update's");
  }
  // The meat flag is valid only together with the sums flag, and it needs a host buffer to receive
  // the matrix.
  if ((flags & VLM_CUDA_EXTRAS_SCORE_MEAT) != 0 &&
      ((flags & VLM_CUDA_EXTRAS_SCORE_SUMS) == 0 || extras->meat == nullptr)) {
    refuse("the score matrix needs the score sums and a host buffer");
  }
  // Without this flag the centres, scales and target units are not looked at, so they may hold
  // anything.
  if ((flags & VLM_CUDA_EXTRAS_STANDARDIZE) == 0) return;
  if (extras->x_center == nullptr || extras->x_scale == nullptr) {
    refuse("standardization needs x_center and x_scale");
  }
  // Bounds the loop below, which reads n_features_in doubles from each of the caller's arrays.
  if (n_features_in < 1 || n_features_in > engine.n_parameters) {
    refuse("n_features_in is incompatible with engine state");
  }
  // The scales and the target unit are divisors in the standardizing kernels, so zero, negative
  // and non-finite values have to be stopped here.
  for (int64_t j = 0; j < n_features_in; ++j) {
    if (!is_finite(extras->x_center[j]) || !is_finite(extras->x_scale[j]) ||
        !(extras->x_scale[j] > 0.0)) {
      refuse("standardization needs finite centres and finite positive scales");
    }
  }
  if (!is_finite(extras->y_center) || !is_finite(extras->y_unit) || !(extras->y_unit > 0.0)) {
    refuse("standardization needs a finite target centre and a finite positive unit");
  }
}

void load_units(vlm_cuda_engine& engine, const vlm_cuda_update_extras& extras,
                int64_t n_features_in) {
  // The units change rarely (once per stream after its warm-up), so the
  // device copy is refreshed only when they differ from the ones it holds.
  const size_t bytes = static_cast<size_t>(n_features_in) * sizeof(double);
  // Layout of the pinned buffer and its device copy: all centres, then all scales. For 3 features,
  // the centres are at 0 to 2 and the scales at 3 to 5.
  double* pinned = engine.pinned_unit_parameters;
  // The count is compared first because it fixes where the scales begin. The comparison is
  // bytewise, so 0.0 and -0.0 count as different, which costs one extra copy and nothing else.
  if (engine.loaded_unit_count == n_features_in &&
      std::memcmp(pinned, extras.x_center, bytes) == 0 &&
      std::memcmp(pinned + n_features_in, extras.x_scale, bytes) == 0) {
    return;
  }
  // The previous operation waited for its stream, so no queued copy still
  // reads the pinned buffer.
  std::memcpy(pinned, extras.x_center, bytes);
  std::memcpy(pinned + n_features_in, extras.x_scale, bytes);
  // Marked empty until the copy is queued. If queuing fails, the pinned buffer already holds the
  // new units but the device does not, and without this the next call would find a match and skip
  // the copy.
  engine.loaded_unit_count = 0;
  check_cuda(cudaMemcpyAsync(engine.unit_parameters, pinned, 2 * bytes, cudaMemcpyHostToDevice,
                             engine.stream),
             "copy batch units to device");
  // The copy may still be pending here. That is enough, because the kernels that read the units
  // are queued later on the same stream.
  engine.loaded_unit_count = n_features_in;
}

// Takes the engine as const and queues nothing, so a refusal leaves it as it was. The order
// matters: the batch check relies on the configuration, and the record check on a valid n_rows.
UpdateAdmission admit_update(const vlm_cuda_engine& engine, const BatchDescriptor& batch,
                             const vlm_cuda_update_config* config,
                             const vlm_cuda_diagnostics* diagnostics,
                             const vlm_cuda_host_state* host_state) {
  validate_update_config(config, engine);
  validate_batch(batch, *config, engine);
  check_update_records(engine, batch, diagnostics, host_state);
  if (batch.extras != nullptr) {
    check_update_extras(engine, batch.extras, config->n_features_in, false);
  }
  UpdateAdmission admission{};
  // These values are computed from the state before the batch is added, with the batch's weight
  // included, and are returned instead of stored in the engine.
  admission.bandwidth = update_bandwidth(engine, *config, batch.batch_weight);
  admission.lambda_value = update_lambda_value(engine, *config, batch.batch_weight);
  admission.cumulative_weight = cumulative_weight(engine, batch.batch_weight);
  return admission;
}

// Brings the batch into batch_design, batch_target and batch_weights by queuing copies and kernels
// on the engine's stream. It does not wait for them, so the caller's arrays must stay valid until
// the stream has run them.
template <class T>
void ingest_batch(vlm_cuda_engine& engine, const BatchDescriptor& batch, int64_t n_features_in) {
  const int64_t p = engine.n_parameters;
  const uint64_t features = check_extents(batch.n_rows, batch.n_cols, "batch features");

  // Every refusal comes before the first device work, workspace growth
  // included.
  const bool device_batch = batch.copy_direction == cudaMemcpyDeviceToDevice;
  // Only device pointers can be checked against an allocation this way; host arrays are taken at
  // the shape the caller states.
  if (device_batch) {
    check_device_range(engine, batch.x_design, batch.n_rows, batch.n_cols, sizeof(T), "device X",
                       "inspect device X");
    check_device_range(engine, batch.y, batch.n_rows, 0, sizeof(T), "device y", "inspect device y");
    check_device_range(engine, batch.sample_weight, batch.n_rows, 0, sizeof(T),
                       "device sample_weight", "inspect device sample_weight");
  }
  const bool standardize = batch.standardizes();
  // Keeps the standardizing kernel within the batch's columns, since n_features_in counts the
  // columns it scales.
  if (standardize && (n_features_in < 1 || n_features_in > batch.n_cols)) {
    refuse("n_features_in is incompatible with engine state");
  }
  // Workspace pointers are read after this line only, because growing the buffers can replace
  // them.
  ensure_batch_capacity<T>(engine, batch.n_rows);
  if (standardize) load_units(engine, *batch.extras, n_features_in);

  const size_t row_bytes = static_cast<size_t>(batch.n_rows) * sizeof(T);
  T* design = typed<T>(engine.batch_design);
  // The one case where the design can be copied as it is: the intercept column is present and
  // there are no units to apply.
  if (batch.n_cols == p && !standardize) {
    check_cuda(cudaMemcpyAsync(design, batch.x_design, features * sizeof(T), batch.copy_direction,
                               engine.stream),
               "copy X_design into engine workspace");
  } else {
    // The intercept column is appended and the units applied on the device:
    // from a staging copy of a host design, straight from the caller's
    // memory for a device one.
    const T* features_in = static_cast<const T*>(batch.x_design);
    // weighted_design serves as scratch space for the raw host features, so whatever it held is
    // overwritten.
    if (!device_batch) {
      check_cuda(cudaMemcpyAsync(engine.weighted_design, batch.x_design, features * sizeof(T),
                                 cudaMemcpyHostToDevice, engine.stream),
                 "copy unexpanded features into engine workspace");
      features_in = typed<const T>(engine.weighted_design);
    }
    if (standardize) {
      // Same layout as in load_units: centres at the start, scales n_features_in doubles further
      // on.
      const double* units = engine.unit_parameters;
      // With p = 5 and n_features_in = 4, a 4-column batch gets a column of ones appended, while a
      // 5-column batch has its fifth column copied unscaled.
      check_cuda(launch_standardize_design(features_in, design, batch.n_rows, batch.n_cols,
                                           n_features_in, batch.n_cols != p, units,
                                           units + n_features_in, engine.stream),
                 "standardize design on device");
    } else {
      check_cuda(
          launch_append_intercept(features_in, design, batch.n_rows, batch.n_cols, engine.stream),
          "append intercept column on device");
    }
  }

  // A device batch's targets are read in place for the whole update, unless
  // they are standardized into the engine's own buffer.
  if (!device_batch) {
    check_cuda(cudaMemcpyAsync(engine.batch_target, batch.y, row_bytes, cudaMemcpyHostToDevice,
                               engine.stream),
               "copy y into engine workspace");
  }
  if (standardize) {
    // A host target is standardized in place, as it already sits in the engine's buffer. A device
    // target goes from the caller's memory into that buffer, so the caller's y is not written.
    const T* source = device_batch ? static_cast<const T*>(batch.y) : typed<const T>(engine.batch_target);
    check_cuda(launch_standardize_vector(source, typed<T>(engine.batch_target), batch.n_rows,
                                         batch.extras->y_center, batch.extras->y_unit,
                                         engine.stream),
               "standardize y on device");
  }
  // Unlike the targets, device weights are copied too. Without sample weights the buffer keeps its
  // earlier contents, so it must not be read for such a batch.
  if (batch.sample_weight != nullptr) {
    check_cuda(cudaMemcpyAsync(engine.batch_weights, batch.sample_weight, row_bytes,
                               batch.copy_direction, engine.stream),
               "copy sample_weight into engine workspace");
  }
}

// The template is defined in this source, so both element types are instantiated here for callers
// elsewhere.
template void ingest_batch<float>(vlm_cuda_engine&, const BatchDescriptor&, int64_t);
template void ingest_batch<double>(vlm_cuda_engine&, const BatchDescriptor&, int64_t);

// Counts NaNs, infinities and weight signs on the device and waits for the result. It does not
// pass through admit_update, so it makes its own null and shape checks, and the column count need
// not fit the engine.
template <class T>
void inspect_device_batch(vlm_cuda_engine& engine, const BatchDescriptor& batch,
                          vlm_cuda_batch_inspection* inspection) {
  if (batch.x_design == nullptr || batch.y == nullptr) refuse("x_design and y must not be null");
  if (batch.n_rows < 1 || batch.n_cols < 1) refuse("device batch must not be empty");
  const uint64_t count = check_extents(batch.n_rows, batch.n_cols, "batch features");
  check_device_range(engine, batch.x_design, batch.n_rows, batch.n_cols, sizeof(T), "device X",
                     "inspect device X");
  check_device_range(engine, batch.y, batch.n_rows, 0, sizeof(T), "device y", "inspect device y");
  check_device_range(engine, batch.sample_weight, batch.n_rows, 0, sizeof(T),
                     "device sample_weight", "inspect device sample_weight");
  // The statistics buffers are shared between several passes; the inspection uses the terms from
  // kInspectionSlot on, at the same offset in the device and the pinned buffer.
  double* results = engine.statistic_results + kInspectionSlot;
  check_cuda(launch_inspect_batch(static_cast<const T*>(batch.x_design),
                                  static_cast<int64_t>(count), static_cast<const T*>(batch.y),
                                  static_cast<const T*>(batch.sample_weight), batch.n_rows,
                                  engine.statistic_partials, results, engine.stream),
             "inspect device batch");
  double* pinned = engine.pinned_statistic_results + kInspectionSlot;
  check_cuda(cudaMemcpyAsync(pinned, results, kInspectionTerms * sizeof(double),
                             cudaMemcpyDeviceToHost, engine.stream),
             "read device batch inspection");
  // The pinned values are valid only after this wait, since the kernel and the copy were merely
  // queued.
  check_cuda(cudaStreamSynchronize(engine.stream), "complete device batch inspection");
  // The kernel delivers counts as doubles, which hold integers exactly up to 2^53, so the casts
  // lose nothing below that. The order of the terms is that of launch_inspect_batch.
  inspection->x_nan = static_cast<int64_t>(pinned[0]);
  inspection->x_inf = static_cast<int64_t>(pinned[1]);
  inspection->y_nan = static_cast<int64_t>(pinned[2]);
  inspection->y_inf = static_cast<int64_t>(pinned[3]);
  inspection->weight_nan = static_cast<int64_t>(pinned[4]);
  inspection->weight_inf = static_cast<int64_t>(pinned[5]);
  inspection->weight_negative = static_cast<int64_t>(pinned[6]);
  inspection->weight_positive = static_cast<int64_t>(pinned[7]);
  // Sum of the finite weights, or the row count when the batch has no weights.
  inspection->weight_sum = pinned[8];
}

template void inspect_device_batch<float>(vlm_cuda_engine&, const BatchDescriptor&,
                                          vlm_cuda_batch_inspection*);
template void inspect_device_batch<double>(vlm_cuda_engine&, const BatchDescriptor&,
                                           vlm_cuda_batch_inspection*);

// Points the engine's batch_target at the caller's device y for the lifetime of this object. The
// condition mirrors ingest_batch, which leaves the engine's own buffer unfilled in exactly this
// case. The own pointer is saved at construction, so the target buffer must not be regrown while
// the object lives.
BatchTargetSubstitution::BatchTargetSubstitution(vlm_cuda_engine& engine,
                                                 const BatchDescriptor& batch) noexcept
    : engine_(engine),
      own_target_(engine.batch_target),
      substituted_(batch.copy_direction == cudaMemcpyDeviceToDevice && !batch.standardizes()) {
  // The const_cast only fits the member's type; the memory still belongs to the caller and must
  // not be written through batch_target.
  if (substituted_) engine_.batch_target = const_cast<void*>(batch.y);
}

// Runs on a thrown failure as well, so the engine does not keep a pointer to memory it does not
// own.
BatchTargetSubstitution::~BatchTargetSubstitution() {
  if (substituted_) engine_.batch_target = own_target_;
}

}  // namespace vlm_cuda::engine
