// Shared helpers of the engine tests: a fixture that resets the emulated
// machine, option records, an owning engine handle and the emulator's
// counters of live objects.
#ifndef VLM_CUDA_ENGINE_TEST_SUPPORT_H
#define VLM_CUDA_ENGINE_TEST_SUPPORT_H

#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>

#include "vlm_cuda_engine.h"

namespace vlm_cuda::testing {

template <class T>
constexpr int32_t dtype_of() {
  return std::is_same_v<T, float> ? VLM_CUDA_DTYPE_FLOAT32 : VLM_CUDA_DTYPE_FLOAT64;
}

inline vlm_cuda_engine_options engine_options(int32_t dtype, int64_t n_parameters,
                                              int32_t device_id = 0, uint64_t flags = 0) {
  vlm_cuda_engine_options options{};
  options.abi_version = VLM_CUDA_ABI_VERSION;
  options.struct_size = sizeof(options);
  options.dtype = dtype;
  options.device_id = device_id;
  options.n_parameters = n_parameters;
  options.tuning_flags = flags;
  return options;
}

struct EngineDestroy {
  void operator()(vlm_cuda_engine* engine) const { vlm_cuda_engine_destroy(engine); }
};
using EngineHandle = std::unique_ptr<vlm_cuda_engine, EngineDestroy>;

// Creates an engine or fails the current test with the engine's message.
inline EngineHandle create_engine(const vlm_cuda_engine_options& options) {
  vlm_cuda_engine* engine = nullptr;
  const int32_t status = vlm_cuda_engine_create(&options, &engine);
  EXPECT_EQ(status, VLM_CUDA_OK) << vlm_cuda_last_error();
  return EngineHandle(engine);
}

inline EngineHandle create_engine(int32_t dtype, int64_t n_parameters) {
  return create_engine(engine_options(dtype, n_parameters));
}

// The counters that must return to their earlier values once an engine (or
// a failed creation) is gone.
struct LiveObjects {
  uint64_t device_allocations, device_bytes, pinned_allocations, streams, blas_handles,
      solver_handles, gesvdj_infos, memory_pools;

  static LiveObjects now() {
    vlm_emu_counters counters{};
    vlm_emu_get_counters(&counters);
    return {counters.device_allocations, counters.device_bytes, counters.pinned_allocations,
            counters.streams,            counters.blas_handles, counters.solver_handles,
            counters.gesvdj_infos,       counters.memory_pools};
  }

  bool operator==(const LiveObjects& other) const {
    return device_allocations == other.device_allocations && device_bytes == other.device_bytes &&
           pinned_allocations == other.pinned_allocations && streams == other.streams &&
           blas_handles == other.blas_handles && solver_handles == other.solver_handles &&
           gesvdj_infos == other.gesvdj_infos && memory_pools == other.memory_pools;
  }

  bool operator!=(const LiveObjects& other) const { return !(*this == other); }

  friend std::ostream& operator<<(std::ostream& out, const LiveObjects& live) {
    return out << "{device allocations " << live.device_allocations << ", device bytes "
               << live.device_bytes << ", pinned " << live.pinned_allocations << ", streams "
               << live.streams << ", blas " << live.blas_handles << ", solver "
               << live.solver_handles << ", gesvdj " << live.gesvdj_infos << ", pools "
               << live.memory_pools << "}";
  }
};

// Resets the emulated machine around every test. The first engine on a
// device creates that device's pool for the rest of the process, so the
// fixture makes sure device 0 has its pool before a test takes a baseline.
class EmulatedDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vlm_emu_reset();
    (void)cudaGetLastError();  // nothing recorded by an earlier test
    create_engine(VLM_CUDA_DTYPE_FLOAT64, 1);
  }
  void TearDown() override { vlm_emu_reset(); }
};

}  // namespace vlm_cuda::testing

#endif  // VLM_CUDA_ENGINE_TEST_SUPPORT_H
