// Export of the committed state into caller-owned host buffers, and restore
// of a checked host state. The information matrix is row-major on the host
// and column-major on the device.
#include <cuda_runtime.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "engine.h"
#include "failure.h"
#include "huber_kernels.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::engine {
namespace {

// Finite: no larger in magnitude than the largest finite double; float
// values are widened first.
template <class T>
bool is_finite_value(T value) {
  return std::fabs(static_cast<double>(value)) <= DBL_MAX;
}

bool is_finite_value(double value) { return std::fabs(value) <= DBL_MAX; }

// The counter and pointer invariants of a state the estimator could have
// produced (element finiteness is checked by scan_restored_state).
bool satisfies_renewable_invariants(const vlm_cuda_host_state& state) {
  if (state.coefficients == nullptr || state.information == nullptr) return false;
  if (state.n_samples_seen < 0 || state.batch_count < 0) return false;
  if (!is_finite_value(state.previous_lambda) || state.previous_lambda < 0.0) return false;
  if (!is_finite_value(state.weight_sum) || state.weight_sum < 0.0) return false;
  if (state.n_samples_seen != 0 && state.weight_sum == 0.0) return false;
  return true;
}

template <class T>
struct RestoreLabels;

template <>
struct RestoreLabels<float> {
  static constexpr const char* coefficients = "restore float32 coefficients";
  static constexpr const char* information = "restore float32 information";
  static constexpr const char* transpose = "transpose restored float32 information";
};

template <>
struct RestoreLabels<double> {
  static constexpr const char* coefficients = "restore float64 coefficients";
  static constexpr const char* information = "restore float64 information";
  static constexpr const char* transpose = "transpose restored float64 information";
};

// Stages the checked state in scratch buffers (the coefficients in
// trial_coefficients, the row-major matrix in weighted_gram, its column-major
// form in next_information) and commits it, symmetry flag included, only
// after the final wait: a restore that fails on the way leaves the committed
// state exactly as it was.
template <class T>
void restore_typed(vlm_cuda_engine& engine, const vlm_cuda_host_state& state) {
  const int64_t p = engine.n_parameters;
  const uint64_t matrix = check_extents(p, p, "restored information");
  const T* coefficients = static_cast<const T*>(state.coefficients);
  const T* information = static_cast<const T*>(state.information);

  const bool symmetric = scan_restored_state(coefficients, information, p);

  check_cuda(cudaMemcpyAsync(engine.trial_coefficients, coefficients,
                             static_cast<size_t>(p) * sizeof(T), cudaMemcpyHostToDevice,
                             engine.stream),
             RestoreLabels<T>::coefficients);
  check_cuda(cudaMemcpyAsync(engine.weighted_gram, information, matrix * sizeof(T),
                             cudaMemcpyHostToDevice, engine.stream),
             RestoreLabels<T>::information);
  check_cuda(launch_transpose(typed<const T>(engine.weighted_gram),
                              typed<T>(engine.next_information), p, p, engine.stream),
             RestoreLabels<T>::transpose);
  check_cuda(cudaStreamSynchronize(engine.stream), "complete state restore");

  // Nothing below can fail.
  std::swap(engine.coefficients, engine.trial_coefficients);
  std::swap(engine.information, engine.next_information);
  engine.information_symmetric = symmetric;
  engine.n_samples_seen = state.n_samples_seen;
  engine.batch_count = state.batch_count;
  engine.previous_lambda = state.previous_lambda;
  engine.weight_sum = state.weight_sum;
}

}  // namespace

template <class T>
void export_host_state(vlm_cuda_engine& engine, const T* source_coefficients,
                       const T* source_information, vlm_cuda_host_state* host_state) {
  check_record(host_state, "host state");
  if (host_state->coefficients == nullptr || host_state->information == nullptr) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT, "host state output buffers must not be null");
  }
  const int64_t p = engine.n_parameters;
  const uint64_t matrix = check_extents(p, p, "copied information");

  check_cuda(cudaMemcpyAsync(host_state->coefficients, source_coefficients,
                             static_cast<size_t>(p) * sizeof(T), cudaMemcpyDeviceToHost,
                             engine.stream),
             "copy coefficients to host");
  const T* row_major = source_information;
  if (!engine.information_symmetric) {
    check_cuda(launch_transpose(source_information, typed<T>(engine.weighted_gram), p, p,
                                engine.stream),
               "transpose information for host");
    row_major = typed<const T>(engine.weighted_gram);
  }
  check_cuda(cudaMemcpyAsync(host_state->information, row_major, matrix * sizeof(T),
                             cudaMemcpyDeviceToHost, engine.stream),
             "copy information to host");
}

template <class T>
bool scan_restored_state(const T* coefficients, const T* information, int64_t p) {
  for (int64_t i = 0; i < p; ++i) {
    if (!is_finite_value(coefficients[i])) {
      throw_failure(VLM_CUDA_INVALID_ARGUMENT, "restored coefficients must be finite");
    }
  }
  bool symmetric = true;
  for (int64_t r = 0; r < p; ++r) {
    for (int64_t c = 0; c < p; ++c) {
      const T element = information[r * p + c];
      if (!is_finite_value(element)) {
        throw_failure(VLM_CUDA_INVALID_ARGUMENT, "restored information must be finite");
      }
      // Bit patterns, not values: mirror entries 0.0 and -0.0 would export
      // as the wrong one of the two.
      if (c < r && std::memcmp(&element, &information[c * p + r], sizeof(T)) != 0) {
        symmetric = false;
      }
    }
  }
  return symmetric;
}

template void export_host_state<float>(vlm_cuda_engine&, const float*, const float*,
                                       vlm_cuda_host_state*);
template void export_host_state<double>(vlm_cuda_engine&, const double*, const double*,
                                        vlm_cuda_host_state*);
template bool scan_restored_state<float>(const float*, const float*, int64_t);
template bool scan_restored_state<double>(const double*, const double*, int64_t);

void export_state(vlm_cuda_engine& engine, vlm_cuda_host_state* host_state) {
  dispatch_dtype(engine, [&](auto element) {
    using T = decltype(element);
    export_host_state<T>(engine, typed<const T>(engine.coefficients),
                         typed<const T>(engine.information), host_state);
  });
  check_cuda(cudaStreamSynchronize(engine.stream), "complete state copy");
  host_state->n_samples_seen = engine.n_samples_seen;
  host_state->batch_count = engine.batch_count;
  host_state->previous_lambda = engine.previous_lambda;
  host_state->weight_sum = engine.weight_sum;
}

void restore_state(vlm_cuda_engine& engine, const vlm_cuda_host_state* host_state) {
  check_record(host_state, "host state");
  if (!satisfies_renewable_invariants(*host_state)) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT, "host state violates renewable invariants");
  }
  dispatch_dtype(engine, [&](auto element) {
    restore_typed<decltype(element)>(engine, *host_state);
  });
}

}  // namespace vlm_cuda::engine
