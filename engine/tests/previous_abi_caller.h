// A caller of the engine built against the header as it was released before
// the update extras (previous_abi/vlm_cuda_engine.h): the test of the
// current header drives the same stream and compares. Only plain types
// cross this header, so neither side sees the other's records.
#ifndef VLM_CUDA_PREVIOUS_ABI_CALLER_H
#define VLM_CUDA_PREVIOUS_ABI_CALLER_H

#include <cstdint>
#include <string>
#include <vector>

namespace vlm_cuda::testing {

struct PreviousCallerRun {
  int32_t status = -1;
  std::string error;
  std::vector<double> coefficients;  // after each update, p values per update
  std::vector<double> information;   // after the last update, row-major
  std::vector<double> predictions;   // of the first batch's rows, from device memory
  std::vector<double> objectives;
  int64_t n_samples_seen = 0;
  int64_t batch_count = 0;
  // sizeof of the records as the old caller sees them, in the order host
  // batch, device batch, update config, diagnostics, host state, prediction.
  std::vector<uint32_t> record_sizes;
};

// A float64 engine with n_features + 1 parameters fed `batches` batches of
// `rows` rows each (x row-major, then y), alternating host and device input,
// through the previous header's records and entry points.
PreviousCallerRun run_previous_caller(const std::vector<double>& x, const std::vector<double>& y,
                                      int64_t rows, int64_t n_features, int batches);

}  // namespace vlm_cuda::testing

#endif  // VLM_CUDA_PREVIOUS_ABI_CALLER_H
