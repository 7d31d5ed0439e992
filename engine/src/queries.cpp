// Runtime queries that need no engine, and the engine's stream, wait and
// features. A machine without a usable GPU is not a failure for the queries.
#include <cuda_runtime.h>

#include <cstdint>

#include "engine.h"
#include "failure.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::engine {
namespace {

// cudaGetDeviceCount, with "no device" and "driver too old" read as zero
// devices; the runtime's recorded error is cleared in those two cases.
int32_t usable_device_count() {
  int count = 0;
  const cudaError_t result = cudaGetDeviceCount(&count);
  if (result == cudaErrorNoDevice || result == cudaErrorInsufficientDriver) {
    (void)cudaGetLastError();
    return 0;
  }
  check_cuda(result, "cudaGetDeviceCount");
  return count;
}

}  // namespace

void query_device_count(int32_t* out_count) {
  if (out_count == nullptr) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT, "count output pointer must not be null");
  }
  *out_count = 0;
  *out_count = usable_device_count();
}

void query_is_available(int32_t* out_available) {
  if (out_available == nullptr) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT, "available output pointer must not be null");
  }
  *out_available = 0;
  *out_available = usable_device_count() > 0 ? 1 : 0;
}

void query_runtime_info(vlm_cuda_runtime_info* info) {
  check_record(info, "runtime info");
  int runtime = 0;
  int driver = 0;
  check_cuda(cudaRuntimeGetVersion(&runtime), "cudaRuntimeGetVersion");
  check_cuda(cudaDriverGetVersion(&driver), "cudaDriverGetVersion");
  const int32_t count = usable_device_count();
  info->runtime_version = runtime;
  info->driver_version = driver;
  info->device_count = count;
}

void engine_stream(vlm_cuda_engine& engine, cudaStream_t* out_stream) {
  if (out_stream == nullptr) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT, "stream output must not be null");
  }
  *out_stream = engine.stream;
}

void engine_synchronize(vlm_cuda_engine& engine) {
  check_cuda(cudaStreamSynchronize(engine.stream), "engine synchronize");
}

void engine_features(vlm_cuda_engine& engine, vlm_cuda_features* features) {
  check_record(features, "engine features");
  features->requested_flags = engine.requested_flags;
  features->enabled_flags = engine.enabled_flags;
  features->graph_captures = engine.graph_captures;
  features->graph_replays = engine.graph_replays;
  features->graph_fallbacks = engine.graph_fallbacks;
}

}  // namespace vlm_cuda::engine
