// Placeholders for the update driver and prediction: this build of the engine
// does not contain them yet, so both refuse with an internal error after the
// entry points' own checks have passed.
#include "engine.h"
#include "failure.h"

namespace vlm_cuda::engine {

template <class T>
void run_update(vlm_cuda_engine&, const BatchDescriptor&, const vlm_cuda_update_config*,
                vlm_cuda_diagnostics*, vlm_cuda_host_state*) {
  throw_failure(VLM_CUDA_INTERNAL_ERROR, "update is not available in this build");
}

template <class T>
void predict(vlm_cuda_engine&, const vlm_cuda_prediction_request*) {
  throw_failure(VLM_CUDA_INTERNAL_ERROR, "prediction is not available in this build");
}

template void run_update<float>(vlm_cuda_engine&, const BatchDescriptor&,
                                const vlm_cuda_update_config*, vlm_cuda_diagnostics*,
                                vlm_cuda_host_state*);
template void run_update<double>(vlm_cuda_engine&, const BatchDescriptor&,
                                 const vlm_cuda_update_config*, vlm_cuda_diagnostics*,
                                 vlm_cuda_host_state*);
template void predict<float>(vlm_cuda_engine&, const vlm_cuda_prediction_request*);
template void predict<double>(vlm_cuda_engine&, const vlm_cuda_prediction_request*);

}  // namespace vlm_cuda::engine
