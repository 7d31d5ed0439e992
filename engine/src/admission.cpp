// Admission of an update (configuration, batch, output records, counter
// headroom, cumulative weight) and ingestion of the admitted batch into the
// engine's batch workspaces.
#include <cuda.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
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

constexpr int64_t kInt32Limit = 2147483647;
constexpr int64_t kCounterLimit = std::numeric_limits<int64_t>::max();
constexpr const char* kNotOnEngineDevice = "device batch pointer is not on the engine CUDA device";

// Finite: no larger in magnitude than the largest finite double (NaN fails).
bool is_finite(double value) { return std::fabs(value) <= DBL_MAX; }

[[noreturn]] void refuse(const char* message) { throw_failure(VLM_CUDA_INVALID_ARGUMENT, message); }

// The driver's cuMemGetAddressRange in its 64-bit form (CUDA 3.2 and later).
using AddressRangeQuery = CUresult(CUDAAPI*)(CUdeviceptr* base, size_t* size, CUdeviceptr pointer);

// The driver's allocation-range query, looked up through the runtime the
// first time it is needed: the engine links the CUDA runtime, never the
// driver library, which only a machine with the NVIDIA driver has. A failed
// lookup is not remembered.
AddressRangeQuery address_range_query(const char* label) {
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
  if (found != cudaDriverEntryPointSuccess || entry == nullptr) {
    throw_failure(VLM_CUDA_RUNTIME_ERROR,
                  std::string(label) + ": the CUDA driver has no cuMemGetAddressRange");
  }
  query = reinterpret_cast<AddressRangeQuery>(entry);
  resolved.store(query, std::memory_order_release);
  return query;
}

// W = weight_sum + batch_weight, which must be finite and positive.
double cumulative_weight(const vlm_cuda_engine& engine, double batch_weight) {
  const double weight = batch_weight + engine.weight_sum;
  if (!is_finite(weight) || !(weight > 0.0)) {
    refuse("cumulative sample weight must be finite and positive");
  }
  return weight;
}

// ln(max(n_features_in, 2)): never 0, so the bandwidth stays finite for a
// single feature.
double log_features(const vlm_cuda_update_config& config) {
  return std::log(static_cast<double>(std::max<int64_t>(config.n_features_in, 2)));
}

}  // namespace

void check_n_features_in(int64_t n_features_in, const vlm_cuda_engine& engine) {
  // Unsigned difference: a value above p wraps to a huge number and fails.
  const uint64_t missing =
      static_cast<uint64_t>(engine.n_parameters) - static_cast<uint64_t>(n_features_in);
  if (n_features_in < 1 || missing > 1) {
    refuse("n_features_in is incompatible with engine state");
  }
}

void validate_update_config(const vlm_cuda_update_config* config, const vlm_cuda_engine& engine) {
  check_record(config, "update config");
  check_n_features_in(config->n_features_in, engine);
  if (config->max_iter < 1 || config->max_iter > kInt32Limit) {
    refuse("max_iter must be in the CUDA solver range");
  }
  for (const double positive : {config->tau, config->bandwidth_scale, config->tolerance}) {
    if (!is_finite(positive) || !(positive > 0.0)) {
      refuse("update config contains an invalid numerical value");
    }
  }
  if (!is_finite(config->ridge) || !(config->ridge >= 0.0)) {
    refuse("update config contains an invalid numerical value");
  }
  if (config->penalty != VLM_CUDA_PENALTY_NONE && config->penalty != VLM_CUDA_PENALTY_L1) {
    refuse("update config names an unknown penalty");
  }
  if (config->reserved0 != 0) refuse("update config reserved0 must be zero");
  if (!is_finite(config->lambda_scale) || !(config->lambda_scale >= 0.0)) {
    refuse("lambda_scale must be finite and non-negative");
  }
}

void validate_batch(const BatchDescriptor& batch, const vlm_cuda_update_config& config,
                    const vlm_cuda_engine& engine) {
  if (batch.x_design == nullptr || batch.y == nullptr) {
    refuse("x_design and y must not be null");
  }
  if (batch.n_rows < 1 || batch.n_rows > kInt32Limit) {
    refuse("n_rows must be in the CUDA BLAS range");
  }
  if (batch.n_cols != engine.n_parameters && batch.n_cols != config.n_features_in) {
    refuse("feature columns must match n_features_in or the expanded engine parameters");
  }
  if (!is_finite(batch.batch_weight) || !(batch.batch_weight > 0.0)) {
    refuse("batch_weight must be finite and positive");
  }
}

void check_device_pointer(const vlm_cuda_engine& engine, const void* pointer, const char* label) {
  if (pointer == nullptr) return;
  cudaPointerAttributes attributes{};
  check_cuda(cudaPointerGetAttributes(&attributes, pointer), label);
  if (attributes.type != cudaMemoryTypeDevice || attributes.device != engine.device_id) {
    refuse(kNotOnEngineDevice);
  }
}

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
  const CUresult result = address_range_query(label)(&base, &size, first);
  if (result != CUDA_SUCCESS) {
    throw_failure(VLM_CUDA_RUNTIME_ERROR, std::string(label) + ": CUDA driver error " +
                                              std::to_string(static_cast<int>(result)));
  }
  const uint64_t available = first >= base && first - base < size ? size - (first - base) : 0;
  const uint64_t columns = cols > 0 ? static_cast<uint64_t>(cols) : 1;
  uint64_t count = 0;
  uint64_t bytes = 0;
  const bool overflows = __builtin_mul_overflow(static_cast<uint64_t>(rows), columns, &count) ||
                         __builtin_mul_overflow(count, static_cast<uint64_t>(element_size), &bytes);
  if (!overflows && bytes <= available) return;
  std::string message = std::string(name) + " of shape (" + std::to_string(rows) +
                        (cols > 0 ? ", " + std::to_string(cols) + ")" : ",)") + " extends ";
  if (!overflows) message += std::to_string(bytes - available) + " bytes ";
  message += "past the end of its device allocation";
  throw_failure(VLM_CUDA_INVALID_ARGUMENT, message);
}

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
  const double weight = cumulative_weight(engine, batch_weight);
  const double scaled = config.bandwidth_scale / (log_features(config) * std::sqrt(weight));
  return config.tau < scaled ? config.tau : scaled;
}

double update_lambda_value(const vlm_cuda_engine& engine, const vlm_cuda_update_config& config,
                           double batch_weight) {
  if (config.penalty != VLM_CUDA_PENALTY_L1) return 0.0;
  const double weight = cumulative_weight(engine, batch_weight);
  return std::sqrt(log_features(config) / weight) * (config.lambda_scale * config.tau);
}

UpdateAdmission admit_update(const vlm_cuda_engine& engine, const BatchDescriptor& batch,
                             const vlm_cuda_update_config* config,
                             const vlm_cuda_diagnostics* diagnostics,
                             const vlm_cuda_host_state* host_state) {
  validate_update_config(config, engine);
  validate_batch(batch, *config, engine);
  check_update_records(engine, batch, diagnostics, host_state);
  UpdateAdmission admission{};
  admission.bandwidth = update_bandwidth(engine, *config, batch.batch_weight);
  admission.lambda_value = update_lambda_value(engine, *config, batch.batch_weight);
  admission.cumulative_weight = cumulative_weight(engine, batch.batch_weight);
  return admission;
}

template <class T>
void ingest_batch(vlm_cuda_engine& engine, const BatchDescriptor& batch) {
  const int64_t p = engine.n_parameters;
  const uint64_t features = check_extents(batch.n_rows, batch.n_cols, "batch features");

  // Every refusal comes before the first device work, workspace growth
  // included.
  const bool device_batch = batch.copy_direction == cudaMemcpyDeviceToDevice;
  if (device_batch) {
    check_device_range(engine, batch.x_design, batch.n_rows, batch.n_cols, sizeof(T), "device X",
                       "inspect device X");
    check_device_range(engine, batch.y, batch.n_rows, 0, sizeof(T), "device y", "inspect device y");
    check_device_range(engine, batch.sample_weight, batch.n_rows, 0, sizeof(T),
                       "device sample_weight", "inspect device sample_weight");
  }
  ensure_batch_capacity<T>(engine, batch.n_rows);

  const size_t row_bytes = static_cast<size_t>(batch.n_rows) * sizeof(T);
  T* design = typed<T>(engine.batch_design);
  if (batch.n_cols == p) {
    check_cuda(cudaMemcpyAsync(design, batch.x_design, features * sizeof(T), batch.copy_direction,
                               engine.stream),
               "copy X_design into engine workspace");
  } else {
    // The intercept column is appended on the device: from a staging copy
    // of a host design, straight from the caller's memory for a device one.
    const T* features_in = static_cast<const T*>(batch.x_design);
    if (!device_batch) {
      check_cuda(cudaMemcpyAsync(engine.weighted_design, batch.x_design, features * sizeof(T),
                                 cudaMemcpyHostToDevice, engine.stream),
                 "copy unexpanded features into engine workspace");
      features_in = typed<const T>(engine.weighted_design);
    }
    check_cuda(
        launch_append_intercept(features_in, design, batch.n_rows, batch.n_cols, engine.stream),
        "append intercept column on device");
  }

  // A device batch's targets are read in place for the whole update.
  if (!device_batch) {
    check_cuda(cudaMemcpyAsync(engine.batch_target, batch.y, row_bytes, cudaMemcpyHostToDevice,
                               engine.stream),
               "copy y into engine workspace");
  }
  if (batch.sample_weight != nullptr) {
    check_cuda(cudaMemcpyAsync(engine.batch_weights, batch.sample_weight, row_bytes,
                               batch.copy_direction, engine.stream),
               "copy sample_weight into engine workspace");
  }
}

template void ingest_batch<float>(vlm_cuda_engine&, const BatchDescriptor&);
template void ingest_batch<double>(vlm_cuda_engine&, const BatchDescriptor&);

BatchTargetSubstitution::BatchTargetSubstitution(vlm_cuda_engine& engine,
                                                 const BatchDescriptor& batch) noexcept
    : engine_(engine),
      own_target_(engine.batch_target),
      substituted_(batch.copy_direction == cudaMemcpyDeviceToDevice) {
  if (substituted_) engine_.batch_target = const_cast<void*>(batch.y);
}

BatchTargetSubstitution::~BatchTargetSubstitution() {
  if (substituted_) engine_.batch_target = own_target_;
}

}  // namespace vlm_cuda::engine
