// The old caller: compiled against the previous header only.
#include "previous_abi_caller.h"

#include <cuda_runtime.h>

#include "previous_abi/vlm_cuda_engine.h"

namespace vlm_cuda::testing {
namespace {

// Runs a stream of batches through an engine using the records and entry points of the previous
// header, and gathers what it reports into plain vectors. Each record is zeroed and stamped with
// the version and size that header defines. The run creates an engine, feeds it batches
// alternately from host memory and from temporary device copies, then predicts the first batch's
// rows. A failing status ends the sequence and its message is kept.
template <class Record>
Record header() {
  Record record{};
  record.abi_version = VLM_CUDA_ABI_VERSION;
  record.struct_size = sizeof(Record);
  return record;
}

// Returns null if the allocation fails; otherwise the caller owns the memory and must free it.
void* to_device(const double* host, size_t count) {
  void* device = nullptr;
  if (cudaMalloc(&device, count * sizeof(double)) != cudaSuccess) return nullptr;
  cudaMemcpy(device, host, count * sizeof(double), cudaMemcpyHostToDevice);
  return device;
}

}  // namespace

PreviousCallerRun run_previous_caller(const std::vector<double>& x, const std::vector<double>& y,
                                      int64_t rows, int64_t n_features, int batches) {
  PreviousCallerRun run;
  // Filled before anything can fail, so the sizes can be compared even when the engine is not
  // created.
  run.record_sizes = {sizeof(vlm_cuda_host_batch),    sizeof(vlm_cuda_device_batch),
                      sizeof(vlm_cuda_update_config), sizeof(vlm_cuda_diagnostics),
                      sizeof(vlm_cuda_host_state),    sizeof(vlm_cuda_prediction_request)};
  // One parameter more than the features, for the intercept; the batches below carry only the raw
  // feature columns.
  const int64_t p = n_features + 1;
  auto options = header<vlm_cuda_engine_options>();
  options.dtype = VLM_CUDA_DTYPE_FLOAT64;
  options.n_parameters = p;
  vlm_cuda_engine* engine = nullptr;
  run.status = vlm_cuda_engine_create(&options, &engine);
  if (run.status != VLM_CUDA_OK) {
    // No engine exists to ask at this point, so the message comes from the global error call.
    run.error = vlm_cuda_last_error();
    return run;
  }
  auto config = header<vlm_cuda_update_config>();
  config.n_features_in = n_features;
  config.max_iter = 50;
  config.tau = 1.345;
  config.bandwidth_scale = 1.0;
  config.tolerance = 1e-9;
  config.ridge = 1e-8;
  config.penalty = VLM_CUDA_PENALTY_NONE;
  config.lambda_scale = 1.0;
  std::vector<double> coefficients(static_cast<size_t>(p));
  run.information.assign(static_cast<size_t>(p * p), 0.0);
  for (int b = 0; b < batches && run.status == VLM_CUDA_OK; ++b) {
    // Batches lie back to back: with 240 rows and 3 features, batch 1 starts at x + 720 and y +
    // 240.
    const double* xb = x.data() + b * rows * n_features;
    const double* yb = y.data() + b * rows;
    auto diagnostics = header<vlm_cuda_diagnostics>();
    auto state = header<vlm_cuda_host_state>();
    state.coefficients = coefficients.data();
    state.information = run.information.data();
    // Even batches go in from host memory and odd ones from device memory, all into the same
    // engine state.
    if (b % 2 == 0) {
      auto batch = header<vlm_cuda_host_batch>();
      batch.x_design = xb;
      batch.y = yb;
      batch.n_rows = rows;
      batch.n_cols = n_features;
      batch.batch_weight = static_cast<double>(rows);
      run.status = vlm_cuda_engine_update(engine, &batch, &config, &diagnostics, &state);
    } else {
      void* dx = to_device(xb, static_cast<size_t>(rows * n_features));
      void* dy = to_device(yb, static_cast<size_t>(rows));
      auto batch = header<vlm_cuda_device_batch>();
      batch.x_design = dx;
      batch.y = dy;
      batch.n_rows = rows;
      batch.n_cols = n_features;
      batch.batch_weight = static_cast<double>(rows);
      run.status = vlm_cuda_engine_update_device(engine, &batch, &config, &diagnostics, &state);
      cudaFree(dx);
      cudaFree(dy);
    }
    // Leaves before the results are stored, so the vectors hold completed updates only.
    if (run.status != VLM_CUDA_OK) break;
    // The engine writes each update into the same buffer, so its values are appended here before
    // the next update replaces them.
    run.coefficients.insert(run.coefficients.end(), coefficients.begin(), coefficients.end());
    run.objectives.push_back(diagnostics.objective);
    run.n_samples_seen = state.n_samples_seen;
    run.batch_count = state.batch_count;
  }
  if (run.status == VLM_CUDA_OK) {
    void* dx = to_device(x.data(), static_cast<size_t>(rows * n_features));
    run.predictions.assign(static_cast<size_t>(rows), 0.0);
    auto request = header<vlm_cuda_prediction_request>();
    request.x_design = dx;
    request.output = run.predictions.data();
    request.n_rows = rows;
    request.n_cols = n_features;
    request.n_features_in = n_features;
    request.input_location = VLM_CUDA_INPUT_DEVICE;
    run.status = vlm_cuda_engine_predict(engine, &request);
    cudaFree(dx);
  }
  // The message belongs to the engine and has to be copied before the engine is destroyed.
  if (run.status != VLM_CUDA_OK) run.error = vlm_cuda_engine_error(engine);
  vlm_cuda_engine_destroy(engine);
  return run;
}

}  // namespace vlm_cuda::testing
