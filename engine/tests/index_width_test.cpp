// Element indices past 2^32: the kernels' index arithmetic must be 64-bit
// throughout, or a design matrix of more than 2^32 elements is read and
// written at wrapped positions. The emulated device runs only the blocks
// around the first and the 2^32-th element of such a launch, over buffers
// that are address space until written, and the elements those blocks
// wrote are checked against the 64-bit expectation.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <cstdint>
#include <vector>

#include "huber_kernels.h"

namespace vlm_cuda::testing {
namespace {

constexpr int64_t kWrap = int64_t{1} << 32;
constexpr int64_t kBlock = 256;  // threads per block of the elementwise kernels
constexpr int64_t kTail = 3 * kBlock;

class IndexWidth : public ::testing::Test {
 protected:
  void SetUp() override {
    vlm_emu_reset();
    (void)cudaGetLastError();
    vlm_emu_set_reserve_only(1);
  }
  void TearDown() override {
    for (void* pointer : buffers_) cudaFree(pointer);
    vlm_emu_reset();
  }

  float* reserve(int64_t count) {
    void* pointer = nullptr;
    EXPECT_EQ(cudaMalloc(&pointer, static_cast<size_t>(count) * sizeof(float)), cudaSuccess);
    buffers_.push_back(pointer);
    return static_cast<float*>(pointer);
  }
  // Element at + k holds value(at + k), for k < count.
  template <class Value>
  void write(float* buffer, int64_t at, int64_t count, Value value) {
    std::vector<float> values(static_cast<size_t>(count));
    for (int64_t k = 0; k < count; ++k) values[static_cast<size_t>(k)] = value(at + k);
    ASSERT_EQ(cudaMemcpy(buffer + at, values.data(), values.size() * sizeof(float), cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  std::vector<float> read(const float* buffer, int64_t at, int64_t count) {
    std::vector<float> values(static_cast<size_t>(count));
    EXPECT_EQ(cudaMemcpy(values.data(), buffer + at, values.size() * sizeof(float), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return values;
  }
  // The next launch runs the first block and the blocks from the one
  // holding element 2^32 - kBlock on.
  static void sample_first_and_wrap() {
    const uint64_t starts[] = {0, static_cast<uint64_t>(kWrap / kBlock - 1)};
    vlm_emu_set_block_sample(starts, 2, 1 + kTail / kBlock);
  }

  std::vector<void*> buffers_;
};

// Small integers, exact in float, different for every element near a probe.
float pattern(int64_t i) { return static_cast<float>(i % 1000 + 1); }

TEST_F(IndexWidth, ElementwiseKernelsIndexPast32Bits) {
  // out = a - b over 2^32 + kTail elements.
  const int64_t n = kWrap + kTail;
  float* a = reserve(n);
  float* b = reserve(n);
  float* out = reserve(n);
  for (int64_t at : {int64_t{0}, kWrap - kBlock}) {
    write(a, at, kBlock + kTail, [](int64_t i) { return 3.0f * pattern(i); });
    write(b, at, kBlock + kTail, pattern);
  }
  sample_first_and_wrap();
  ASSERT_EQ(launch_subtract<float>(a, b, out, n, nullptr), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int64_t at : {int64_t{0}, kWrap - kBlock}) {
    const std::vector<float> got = read(out, at, kBlock + kTail);
    for (int64_t k = 0; k < kBlock + kTail; ++k) {
      ASSERT_EQ(got[static_cast<size_t>(k)], 2.0f * pattern(at + k)) << "subtract, element " << at + k;
    }
  }

  // The intercept column appended to a one-column design of 2^31 + kTail / 2
  // rows: 2^32 + kTail elements out, row i / 2 in.
  const int64_t rows = kWrap / 2 + kTail / 2;
  float* design = reserve(rows);
  float* widened = reserve(2 * rows);
  for (int64_t at : {int64_t{0}, (kWrap - kBlock) / 2}) write(design, at, (kBlock + kTail) / 2, pattern);
  ASSERT_EQ(launch_append_intercept<float>(design, widened, rows, 1, nullptr), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int64_t at : {int64_t{0}, kWrap - kBlock}) {
    const std::vector<float> got = read(widened, at, kBlock + kTail);
    for (int64_t k = 0; k < kBlock + kTail; ++k) {
      const int64_t i = at + k;
      ASSERT_EQ(got[static_cast<size_t>(k)], i % 2 == 1 ? 1.0f : pattern(i / 2))
          << "append intercept, element " << i;
    }
  }
}

}  // namespace
}  // namespace vlm_cuda::testing
