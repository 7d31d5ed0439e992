// Helpers of the cuBLAS and cuSOLVER tests: device arrays filled from and
// read back to the host, and a fixture with a freshly reset device and a
// non-blocking stream for the library handle.
#ifndef VLM_EMU_LIBRARY_TEST_SUPPORT_H
#define VLM_EMU_LIBRARY_TEST_SUPPORT_H

#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <cstddef>
#include <vector>

template <class T>
class DeviceArray {
 public:
  explicit DeviceArray(const std::vector<T>& values) : size_(values.size()) {
    EXPECT_EQ(cudaMalloc(&data_, bytes()), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(data_, values.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
  }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  ~DeviceArray() { cudaFree(data_); }

  T* get() const { return data_; }
  // A synchronous copy on the legacy stream: it does not wait for work on
  // the non-blocking streams the tests use.
  std::vector<T> read() const {
    std::vector<T> values(size_);
    EXPECT_EQ(cudaMemcpy(values.data(), data_, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
    return values;
  }
  int read_one() const { return static_cast<int>(read()[0]); }

 private:
  size_t bytes() const { return size_ * sizeof(T); }
  T* data_ = nullptr;
  size_t size_;
};

// A reset device and a non-blocking stream, like the engine's: the
// legacy-stream copies that read results back do not wait for it. Derived
// fixtures create their handle after SetUp and destroy it before TearDown.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vlm_emu_reset();
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    cudaGetLastError();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    cudaStreamDestroy(stream_);
    vlm_emu_reset();
    cudaGetLastError();
  }
  void sync() { ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess); }

  cudaStream_t stream_ = nullptr;
};

#endif  // VLM_EMU_LIBRARY_TEST_SUPPORT_H
