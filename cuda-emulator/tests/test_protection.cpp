// Memory protection: host accesses that a GPU punishes with a segmentation
// fault (device memory) or that race a queued copy (pinned memory in
// flight) end the process here too, with a message naming the allocation;
// the same accesses through the runtime, or after the wait, pass.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <vector>

namespace {

class Protection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vlm_emu_memory_protected()) GTEST_SKIP() << "memory protection is off in this build or on this processor";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vlm_emu_reset();
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&device_, kCount * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned_, kCount * sizeof(double)), cudaSuccess);
  }
  void TearDown() override {
    if (!vlm_emu_memory_protected()) return;
    cudaStreamDestroy(stream_);
    cudaFree(device_);
    cudaFreeHost(pinned_);
    vlm_emu_reset();
    cudaGetLastError();
  }

  static constexpr size_t kCount = 16;
  cudaStream_t stream_ = nullptr;
  double* device_ = nullptr;
  double* pinned_ = nullptr;
};

__global__ void fill_kernel(double* out, double value) { out[threadIdx.x] = value; }

TEST_F(Protection, HostAccessToDeviceMemoryEndsTheProcessNamingTheAllocation) {
  const char* allocation = "of the 128-byte device allocation at 0x[0-9a-f]+";
  EXPECT_DEATH((void)*static_cast<volatile double*>(device_ + 3),
               std::string("host read of device memory: byte 24 ") + allocation);
  EXPECT_DEATH(*static_cast<volatile double*>(device_ + 15) = 1.0,
               std::string("host write of device memory: byte 120 ") + allocation);
  // Kernels, copies and memsets reach it, also from graph replays and on
  // overlapped blocks.
  vlm_emu_set_overlap(1);
  vlm_emu::launch_kernel(fill_kernel, dim3(2), dim3(kCount), 0, stream_, device_, 2.0);
  ASSERT_EQ(cudaMemcpyAsync(pinned_, device_, kCount * sizeof(double), cudaMemcpyDeviceToHost, stream_),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(pinned_[kCount - 1], 2.0);
  ASSERT_EQ(cudaMemset(device_, 0, kCount * sizeof(double)), cudaSuccess);
}

TEST_F(Protection, PinnedMemoryIsTheCopysUntilTheWait) {
  for (size_t i = 0; i < kCount; ++i) pinned_[i] = static_cast<double>(i);
  ASSERT_EQ(cudaMemcpyAsync(device_, pinned_, kCount * sizeof(double), cudaMemcpyHostToDevice, stream_),
            cudaSuccess);
  // The device still reads the source: the host may read it, not write it.
  EXPECT_EQ(pinned_[2], 2.0);
  EXPECT_DEATH(pinned_[2] = 7.0,
               "host write of pinned memory while a queued copy reads it: byte 16 of the 128-byte "
               "pinned allocation");
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  pinned_[2] = 7.0;

  // A result copied back is the device's until the wait.
  ASSERT_EQ(cudaMemcpyAsync(pinned_, device_, kCount * sizeof(double), cudaMemcpyDeviceToHost, stream_),
            cudaSuccess);
  EXPECT_DEATH((void)*static_cast<volatile double*>(pinned_ + 1),
               "host read of pinned memory while a queued copy writes it: byte 8 of the 128-byte "
               "pinned allocation");
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(pinned_[2], 2.0);

  // A captured copy is in flight from each launch of its graph to the wait.
  ASSERT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned_, device_, kCount * sizeof(double), cudaMemcpyDeviceToHost, stream_),
            cudaSuccess);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(stream_, &graph), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  pinned_[0] = -1.0;
  for (int replay = 0; replay < 2; ++replay) {
    ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);
    EXPECT_DEATH((void)*static_cast<volatile double*>(pinned_), "while a queued copy writes it");
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(pinned_[0], 0.0);
    pinned_[0] = -1.0;
  }
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
}

}  // namespace
