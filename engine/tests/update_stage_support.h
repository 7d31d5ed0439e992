// Helpers of the update-stage tests: device arrays owned by the test, copies
// to and from the device, batch descriptors, seeded random data, dense host
// reference math in long double, a check for the Failure an operation
// throws, and host batches and exported states for the flat entry points.
#ifndef VLM_CUDA_ENGINE_UPDATE_STAGE_SUPPORT_H
#define VLM_CUDA_ENGINE_UPDATE_STAGE_SUPPORT_H

#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine.h"
#include "engine_test_support.h"
#include "failure.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::testing {

using Real = long double;

// A device array owned by the test.
template <class T>
class DeviceArray {
 public:
  explicit DeviceArray(size_t count) : count_(count) {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&data_), count * sizeof(T)), cudaSuccess);
  }
  explicit DeviceArray(const std::vector<T>& values) : DeviceArray(values.size()) {
    EXPECT_EQ(cudaMemcpy(data_, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  ~DeviceArray() { (void)cudaFree(data_); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  T* get() const { return data_; }
  size_t size() const { return count_; }

 private:
  T* data_ = nullptr;
  size_t count_;
};

// Waits for everything queued on the engine's stream.
inline void sync(vlm_cuda_engine& engine) {
  ASSERT_EQ(cudaStreamSynchronize(engine.stream), cudaSuccess);
}

// Copies `count` elements of a device buffer to the host; the caller has
// synchronised the engine stream.
template <class T>
std::vector<T> download(const void* device, size_t count) {
  std::vector<T> host(count);
  EXPECT_EQ(cudaMemcpy(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost),
            cudaSuccess);
  return host;
}

template <class T>
void upload(void* device, const std::vector<T>& host) {
  ASSERT_EQ(cudaMemcpy(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice),
            cudaSuccess);
}

inline engine::BatchDescriptor batch_descriptor(const void* x, const void* y,
                                                const void* sample_weight, int64_t rows,
                                                int64_t cols, double batch_weight = 1.0,
                                                bool device = false) {
  return engine::BatchDescriptor{x,
                                 y,
                                 sample_weight,
                                 rows,
                                 cols,
                                 batch_weight,
                                 device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice};
}

inline vlm_cuda_update_config update_config(int64_t n_features_in) {
  vlm_cuda_update_config config{};
  config.abi_version = VLM_CUDA_ABI_VERSION;
  config.struct_size = sizeof(config);
  config.n_features_in = n_features_in;
  config.max_iter = 50;
  config.tau = 1.345;
  config.bandwidth_scale = 1.0;
  config.tolerance = 1e-6;
  config.ridge = 1e-3;
  config.penalty = VLM_CUDA_PENALTY_NONE;
  config.reserved0 = 0;
  config.lambda_scale = 0.5;
  return config;
}

// Seeded uniform values rounded to T.
template <class T>
class RandomValues {
 public:
  explicit RandomValues(uint32_t seed) : engine_(seed) {}

  std::vector<T> uniform(size_t count, double low, double high) {
    std::uniform_real_distribution<double> distribution(low, high);
    std::vector<T> values(count);
    for (T& value : values) value = static_cast<T>(distribution(engine_));
    return values;
  }

 private:
  std::mt19937 engine_;
};

// Runs `operation` and expects it to throw a Failure with this status and
// message.
template <class Operation>
void expect_failure(Operation&& operation, int32_t status, const std::string& message) {
  try {
    operation();
    ADD_FAILURE() << "expected failure \"" << message << "\"";
  } catch (const engine::Failure& failure) {
    EXPECT_EQ(failure.status(), status) << failure.what();
    EXPECT_EQ(std::string(failure.what()), message);
  }
}

// Unit roundoff scale of T for tolerances.
template <class T>
constexpr Real epsilon_of() {
  return static_cast<Real>(std::numeric_limits<T>::epsilon());
}

// Expects |actual - expected| <= tolerance elementwise.
template <class T>
void expect_near_all(const std::vector<T>& actual, const std::vector<Real>& expected,
                     const std::vector<Real>& tolerance, const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  int reported = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    const Real error = std::fabs(static_cast<Real>(actual[i]) - expected[i]);
    if (!(error <= tolerance[i]) && reported++ < 5) {
      ADD_FAILURE() << what << "[" << i << "] = " << static_cast<double>(actual[i]) << ", expected "
                    << static_cast<double>(expected[i]) << " within "
                    << static_cast<double>(tolerance[i]);
    }
  }
}

// Huber score and the trapezoidal smoothed curvature of one residual.
inline Real huber_score(Real r, Real tau) { return r < -tau ? -tau : (r > tau ? tau : r); }

inline Real smoothed_curvature(Real r, Real tau, Real bandwidth) {
  const Real b = bandwidth < tau ? bandwidth : tau;
  if (r < -tau - b || r > tau + b) return 0;
  if (r <= b - tau) return (tau + r) / (2 * b) + Real(0.5);
  if (r < tau - b) return 1;
  return Real(0.5) - (r - tau) / (2 * b);
}

// Solves the dense column-major system a x = b by Gaussian elimination with
// partial pivoting.
inline std::vector<Real> solve_dense(std::vector<Real> a, std::vector<Real> b, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    size_t pivot = k;
    for (size_t r = k + 1; r < n; ++r) {
      if (std::fabs(a[r + k * n]) > std::fabs(a[pivot + k * n])) pivot = r;
    }
    for (size_t c = 0; c < n; ++c) std::swap(a[k + c * n], a[pivot + c * n]);
    std::swap(b[k], b[pivot]);
    for (size_t r = k + 1; r < n; ++r) {
      const Real factor = a[r + k * n] / a[k + k * n];
      for (size_t c = k; c < n; ++c) a[r + c * n] -= factor * a[k + c * n];
      b[r] -= factor * b[k];
    }
  }
  std::vector<Real> x(n);
  for (size_t k = n; k-- > 0;) {
    Real sum = b[k];
    for (size_t c = k + 1; c < n; ++c) sum -= a[k + c * n] * x[c];
    x[k] = sum / a[k + k * n];
  }
  return x;
}

// -------------------------------------------------- flat-API records --

// A batch held on the host: rows x cols sample-major design, targets and
// optional sample weights.
template <class T>
struct HostBatch {
  std::vector<T> x, y, weights;
  int64_t rows = 0;
  int64_t cols = 0;
  double batch_weight = 1.0;

  vlm_cuda_host_batch record() const {
    vlm_cuda_host_batch batch{};
    batch.abi_version = VLM_CUDA_ABI_VERSION;
    batch.struct_size = sizeof(batch);
    batch.x_design = x.data();
    batch.y = y.data();
    batch.sample_weight = weights.empty() ? nullptr : weights.data();
    batch.n_rows = rows;
    batch.n_cols = cols;
    batch.batch_weight = batch_weight;
    return batch;
  }

  // Row r of the design with the intercept column the engine appends.
  Real expanded(int64_t r, int64_t c, int64_t p) const {
    if (c == cols && cols == p - 1) return 1;
    return static_cast<Real>(x[r * cols + c]);
  }
  Real weight(int64_t r) const { return weights.empty() ? 1 : static_cast<Real>(weights[r]); }
};

// Diagnostics filled with a byte pattern, so that fields an entry point
// leaves alone show.
inline vlm_cuda_diagnostics sentinel_diagnostics() {
  vlm_cuda_diagnostics diagnostics;
  std::memset(&diagnostics, 0xA5, sizeof(diagnostics));
  diagnostics.abi_version = VLM_CUDA_ABI_VERSION;
  diagnostics.struct_size = sizeof(diagnostics);
  return diagnostics;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

inline bool same_bits(const vlm_cuda_diagnostics& a, const vlm_cuda_diagnostics& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// The engine state as exported: host buffers plus the counters.
template <class T>
struct State {
  std::vector<T> coefficients, information;  // information row-major
  int64_t n_samples_seen = 0;
  int64_t batch_count = 0;
  double previous_lambda = 0;
  double weight_sum = 0;

  // A host-state record writing into this object's buffers.
  vlm_cuda_host_state record(int64_t p) {
    coefficients.assign(static_cast<size_t>(p), T(0));
    information.assign(static_cast<size_t>(p * p), T(0));
    vlm_cuda_host_state state{};
    state.abi_version = VLM_CUDA_ABI_VERSION;
    state.struct_size = sizeof(state);
    state.coefficients = coefficients.data();
    state.information = information.data();
    return state;
  }
  void take_counters(const vlm_cuda_host_state& state) {
    n_samples_seen = state.n_samples_seen;
    batch_count = state.batch_count;
    previous_lambda = state.previous_lambda;
    weight_sum = state.weight_sum;
  }

  bool operator==(const State& other) const {
    return same_bits(coefficients, other.coefficients) &&
           same_bits(information, other.information) && n_samples_seen == other.n_samples_seen &&
           batch_count == other.batch_count &&
           std::memcmp(&previous_lambda, &other.previous_lambda, sizeof(double)) == 0 &&
           std::memcmp(&weight_sum, &other.weight_sum, sizeof(double)) == 0;
  }
};

template <class T>
std::ostream& operator<<(std::ostream& out, const State<T>& state) {
  out << "{n " << state.n_samples_seen << ", batches " << state.batch_count << ", lambda "
      << state.previous_lambda << ", W " << state.weight_sum << ", beta";
  for (const T value : state.coefficients) out << ' ' << static_cast<double>(value);
  return out << "}";
}

// An update through the host-batch entry point that must succeed; returns
// its diagnostics.
template <class T>
vlm_cuda_diagnostics must_update(vlm_cuda_engine* engine, const HostBatch<T>& batch,
                                 const vlm_cuda_update_config& config) {
  const vlm_cuda_host_batch record = batch.record();
  vlm_cuda_diagnostics diagnostics = sentinel_diagnostics();
  EXPECT_EQ(vlm_cuda_engine_update(engine, &record, &config, &diagnostics, nullptr), VLM_CUDA_OK)
      << vlm_cuda_engine_error(engine);
  return diagnostics;
}

// The engine's state through the export entry point.
template <class T>
State<T> read_state(vlm_cuda_engine* engine, int64_t p) {
  State<T> result;
  vlm_cuda_host_state record = result.record(p);
  EXPECT_EQ(vlm_cuda_engine_state(engine, &record), VLM_CUDA_OK) << vlm_cuda_engine_error(engine);
  result.take_counters(record);
  return result;
}

template <class T>
void restore_state(vlm_cuda_engine* engine, State<T> state) {
  vlm_cuda_host_state record{};
  record.abi_version = VLM_CUDA_ABI_VERSION;
  record.struct_size = sizeof(record);
  record.coefficients = state.coefficients.data();
  record.information = state.information.data();
  record.n_samples_seen = state.n_samples_seen;
  record.batch_count = state.batch_count;
  record.previous_lambda = state.previous_lambda;
  record.weight_sum = state.weight_sum;
  ASSERT_EQ(vlm_cuda_engine_restore(engine, &record), VLM_CUDA_OK) << vlm_cuda_engine_error(engine);
}

// The test's engine of element type T with p parameters, on a freshly reset
// emulated device.
template <class T>
class EngineTest : public EmulatedDeviceTest {
 protected:
  void create(int64_t p) {
    handle_ = create_engine(dtype_of<T>(), p);
    ASSERT_NE(handle_, nullptr);
  }
  vlm_cuda_engine& engine() { return *handle_; }
  void TearDown() override {
    handle_.reset();
    EmulatedDeviceTest::TearDown();
  }

 private:
  EngineHandle handle_;
};

}  // namespace vlm_cuda::testing

#endif  // VLM_CUDA_ENGINE_UPDATE_STAGE_SUPPORT_H
