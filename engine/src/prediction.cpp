// Predictions X * beta_hat with the committed coefficients, for rows in host
// memory or in device memory of the engine's device, raw or already
// expanded with the intercept column. The results always land in a host
// buffer, or with the device-output extras in a device buffer in the units
// of the data; the call waits once, at the end.
#include <cublas_v2.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "engine.h"
#include "failure.h"
#include "huber_kernels.h"
#include "typed_blas.h"
#include "update_stages.h"

namespace vlm_cuda::engine {
namespace {

// This is the largest 32-bit int, so the row count that passes the check in predict can be cast to
// int for the cuBLAS call.
constexpr int64_t kMaxPredictionRows = 2147483647;

void refuse(const char* message) { throw_failure(VLM_CUDA_INVALID_ARGUMENT, message); }

}  // namespace

// Validates the whole request before queueing its own work, then brings the design into expanded
// form on the device, multiplies it by the committed coefficients and delivers the result. It
// borrows batch_design, weighted_design and residual from the engine as scratch, so their earlier
// contents do not survive.
template <class T>
void predict(vlm_cuda_engine& engine, const vlm_cuda_prediction_request* request,
             const vlm_cuda_update_extras* extras) {
  const vlm_cuda_prediction_request& r = *request;
  if (r.x_design == nullptr || r.output == nullptr || r.n_rows < 1 ||
      r.n_rows > kMaxPredictionRows || r.reserved != 0) {
    refuse("prediction request is malformed");
  }
  // The unsigned cast turns negative values into large ones, so one comparison refuses both -1 and
  // 2.
  if (static_cast<uint32_t>(r.input_location) > 1) {
    refuse("prediction input_location is unknown");
  }
  check_n_features_in(r.n_features_in, engine);
  const int64_t p = engine.n_parameters;
  if (r.n_cols != p && r.n_cols != r.n_features_in) {
    refuse("prediction columns must match n_features_in or the expanded engine parameters");
  }
  const uint64_t count = check_extents(r.n_rows, r.n_cols, "prediction design");
  const bool device_input = r.input_location == 1;
  const uint32_t flags = extras != nullptr ? extras->flags : 0u;
  if (extras != nullptr) check_update_extras(engine, extras, r.n_features_in, true);
  const bool standardize = (flags & VLM_CUDA_EXTRAS_STANDARDIZE) != 0;
  const bool device_output = (flags & VLM_CUDA_EXTRAS_DEVICE_OUTPUT) != 0;
  if (device_input) {
    check_device_range(engine, r.x_design, r.n_rows, r.n_cols, sizeof(T), "device prediction X",
                       "inspect device prediction X");
  }
  if (device_output) {
    check_device_range(engine, r.output, r.n_rows, 0, sizeof(double), "device prediction output",
                       "inspect device prediction output");
  }

  // Comes before the engine's buffer pointers are read below.
  ensure_batch_capacity<T>(engine, r.n_rows);
  if (standardize) load_units(engine, *extras, r.n_features_in);

  const T* x = static_cast<const T*>(r.x_design);
  // A width equal to p counts as expanded, even if it also equals n_features_in.
  const bool expanded = r.n_cols == p;
  const T* design = typed<const T>(engine.batch_design);
  if (device_input && expanded && !standardize) {
    design = x;  // read in place
  } else {
    const T* raw = x;
    if (!device_input) {
      // A host design that needs no further work goes straight to batch_design, where `design`
      // already points. Otherwise it is staged in weighted_design, because the kernels below write
      // their output to batch_design.
      void* target = expanded && !standardize ? engine.batch_design : engine.weighted_design;
      check_cuda(
          cudaMemcpyAsync(target, x, count * sizeof(T), cudaMemcpyHostToDevice, engine.stream),
          expanded ? "copy prediction design to device" : "copy prediction features to device");
      // After a direct copy to batch_design this pointer goes unused, since neither branch below
      // runs.
      raw = typed<const T>(engine.weighted_design);
    }
    if (standardize) {
      // Two arrays lie back to back here: with 3 features, the second starts at element 3.
      const double* units = engine.unit_parameters;
      check_cuda(launch_standardize_design<T>(raw, typed<T>(engine.batch_design), r.n_rows,
                                              r.n_cols, r.n_features_in, !expanded, units,
                                              units + r.n_features_in, engine.stream),
                 "standardize prediction design on device");
    } else if (!expanded) {
      check_cuda(launch_append_intercept<T>(raw, typed<T>(engine.batch_design), r.n_rows, r.n_cols,
                                            engine.stream),
                 "append prediction intercept column on device");
    }
  }

  const T one = T(1);
  const T zero = T(0);
  // Rows are contiguous, while cuBLAS expects column-major storage, so the design is passed as a p
  // x n_rows matrix and transposed. With p = 3 and 2 rows, elements 0..2 are the first row and
  // yield the first prediction.
  check_cublas(
      typed_blas::gemv(engine.blas, CUBLAS_OP_T, static_cast<int>(p), static_cast<int>(r.n_rows),
                       &one, design, static_cast<int>(p), typed<const T>(engine.coefficients), 1,
                       &zero, typed<T>(engine.residual), 1),
      "compute prediction");
  if (device_output) {
    // The predictions stay on the device, in the units of the data.
    const double center = standardize ? extras->y_center : 0.0;
    // Without standardization, center 0 and unit 1 are the neutral values.
    const double unit = standardize ? extras->y_unit : 1.0;
    check_cuda(launch_data_units<T>(typed<const T>(engine.residual), static_cast<double*>(r.output),
                                    r.n_rows, center, unit, engine.stream),
               "map predictions to data units on device");
  } else {
    // Host output holds elements of T, not double, and y_center and y_unit are not applied to it.
    check_cuda(cudaMemcpyAsync(r.output, engine.residual,
                               static_cast<size_t>(r.n_rows) * sizeof(T), cudaMemcpyDeviceToHost,
                               engine.stream),
               "copy prediction to host");
  }
  // The queued work uses the caller's buffers, so x_design must stay alive and the output is not
  // ready until this wait returns.
  check_cuda(cudaStreamSynchronize(engine.stream), "complete prediction");
}

template void predict<float>(vlm_cuda_engine&, const vlm_cuda_prediction_request*,
                             const vlm_cuda_update_extras*);
template void predict<double>(vlm_cuda_engine&, const vlm_cuda_prediction_request*,
                              const vlm_cuda_update_extras*);

}  // namespace vlm_cuda::engine
