// Fidelity tests of the emulated CUDA runtime: stream order, copy rules,
// capture and replay, kernels with barriers and shuffles, pointer attributes,
// device shape and fault injection.
#include <cuda.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

namespace {

// Puts the emulator in a reset state before and after each test, with device 0 current, and keeps
// the counters read at that point. Tests that check for leaks compare live() with baseline_, so
// they depend on differences and not on absolute counts.
class Emulator : public ::testing::Test {
 protected:
  void SetUp() override {
    vlm_emu_reset();
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // cudaGetLastError returns the stored error and clears it, so an error left by earlier work
    // cannot be mistaken for one raised by the test body.
    cudaGetLastError();
    // Read after the reset; a snapshot taken before it could count objects that the reset then
    // drops.
    vlm_emu_get_counters(&baseline_);
  }
  void TearDown() override {
    vlm_emu_reset();
    cudaGetLastError();
  }
  vlm_emu_counters live() {
    vlm_emu_counters now;
    vlm_emu_get_counters(&now);
    return now;
  }
  vlm_emu_counters baseline_{};
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed allocation is
// therefore reported but does not stop the caller, which goes on with whatever p holds. The caller
// owns the memory and releases it with cudaFree.
template <class T>
T* device_alloc(size_t count) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, count * sizeof(T)), cudaSuccess);
  return static_cast<T*>(p);
}

// Same pattern for pinned host memory, which must go back through cudaFreeHost; cudaFree refuses
// it, as the pointer attribute test checks.
template <class T>
T* pinned_alloc(size_t count) {
  void* p = nullptr;
  EXPECT_EQ(cudaMallocHost(&p, count * sizeof(T)), cudaSuccess);
  return static_cast<T*>(p);
}

// The launch may have more threads than elements. With 2 blocks of 256 and n = 300, thread 44 of
// block 1 gets i = 300 and is the first to do nothing.
__global__ void scale_kernel(const double* in, double* out, double factor, long long n) {
  // The cast comes before the multiplication so that the product is formed in 64 bits and cannot
  // wrap as unsigned int.
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) out[i] = in[i] * factor;
}

// Sums `values` per block with warp shuffles, a shared array and barriers; the
// last block to finish (found with an atomic counter after a fence) adds the
// block sums in index order, as a deterministic two-level reduction does.
__global__ void reduce_kernel(const double* values, long long n, double* partials,
                              unsigned int* counter, double* total) {
  // Eight slots, one for each 32-lane warp of a 256-thread block. Thread 0 adds all eight, so a
  // smaller block would read slots nobody wrote and a larger one would write past the end.
  __shared__ double warp_sums[8];
  __shared__ bool last_block;
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  // Threads past the end carry 0.0 instead of returning, because every lane of the warp has to
  // take part in the shuffles and every thread in the barriers.
  double v = i < n ? values[i] : 0.0;
  // Offsets 16, 8, 4, 2, 1 halve the distance each time, so lane 0 ends with the sum of all 32
  // lanes. A lane whose partner would lie beyond lane 31 gets its own value back, so the other
  // lanes hold no usable sum, and the next line keeps lane 0 alone.
  for (unsigned int offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
  if (threadIdx.x % 32 == 0) warp_sums[threadIdx.x / 32] = v;
  // Thread 0 reads slots written by other warps, so all of them must have been stored first.
  __syncthreads();
  if (threadIdx.x == 0) {
    double sum = 0.0;
    for (int w = 0; w < 8; ++w) sum += warp_sums[w];
    partials[blockIdx.x] = sum;
  }
  // Makes the block sum visible before the counter announces it. Without this order the last block
  // could count a block as finished and still read its old partial.
  __threadfence();
  __syncthreads();
  // atomicInc returns the value before the increment, so of 8 blocks the one that sees 7 is the
  // last. The limit 0xffffffff keeps the counter from wrapping early.
  if (threadIdx.x == 0) last_block = atomicInc(counter, 0xffffffffu) == gridDim.x - 1;
  // last_block is shared and written by thread 0 alone; the barrier keeps the other threads from
  // testing it before it is set.
  __syncthreads();
  // One thread of one block writes the total. It also sets the counter back to zero, which lets
  // the same buffers serve the next launch without another memset.
  if (last_block && threadIdx.x == 0) {
    double sum = 0.0;
    // The partials come from other blocks, and __ldcg reads them past the L1 cache, which is not
    // kept coherent between blocks on a GPU.
    for (unsigned int b = 0; b < gridDim.x; ++b) sum += __ldcg(partials + b);
    *total = sum;
    *counter = 0;
  }
}

// Meant for a block of more than 16 threads: those from 16 up return, so the rest wait at a
// barrier that the whole block can no longer reach.
__global__ void divergent_barrier_kernel(double* out) {
  if (threadIdx.x >= 16) return;
  __syncthreads();
  out[threadIdx.x] = 1.0;
}

// Each step adds the partner's running sum, doubling the lanes covered. Lane 5 holds 5, then 5 + 4
// = 9, then adds lane 7's 13 to get 22, the sum of lanes 4 to 7. After mask 16 every lane holds 0
// + ... + 31 = 496.
__global__ void xor_butterfly_kernel(int* out) {
  int v = static_cast<int>(threadIdx.x);
  for (int mask = 1; mask < 32; mask *= 2) v += __shfl_xor_sync(0xffffffffu, v, mask);
  out[threadIdx.x] = v;
}

// Writes each thread's global linear index at its own slot, and a*b+c both
// as written (two roundings) and through fma (one rounding).
__global__ void geometry_kernel(unsigned int* index, double* separate, double* fused, double a, double b,
                                double c) {
  // x varies fastest, then y, then z, for blocks and threads alike. In a 3x2x2 grid of 4x2x3
  // blocks, block (1,1,1) is number 10 and thread (2,1,0) is number 6, so the slot is 10 * 24 + 6
  // = 246.
  const unsigned int block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned int thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const unsigned int linear = block * blockDim.x * blockDim.y * blockDim.z + thread;
  index[linear] = linear;
  // A single thread writes the two results, so there are no competing stores to them.
  if (linear == 0) {
    *separate = a * b + c;
    *fused = fma(a, b, c);
  }
}

TEST_F(Emulator, ThreeDimensionalGeometryAndDeviceRounding) {
  const dim3 grid(3, 2, 2), block(4, 2, 3);
  const unsigned int total = 3 * 2 * 2 * 4 * 2 * 3;
  unsigned int* index = device_alloc<unsigned int>(total);
  double* results = device_alloc<double>(2);
  // a*b is not representable: fused and separately rounded results differ.
  const double a = 1.0 + std::ldexp(1.0, -30), b = 1.0 - std::ldexp(1.0, -30), c = -1.0;
  vlm_emu::launch_kernel(geometry_kernel, grid, block, 0, nullptr, index, results, results + 1, a, b, c);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<unsigned int> seen(total);
  ASSERT_EQ(cudaMemcpy(seen.data(), index, total * sizeof(unsigned int), cudaMemcpyDeviceToHost), cudaSuccess);
  // Holds only if each of the 288 threads saw its own coordinates: a wrong blockIdx or threadIdx
  // would leave some slot without its index.
  for (unsigned int i = 0; i < total; ++i) EXPECT_EQ(seen[i], i);
  double rounded[2] = {0.0, 0.0};
  ASSERT_EQ(cudaMemcpy(rounded, results, sizeof(rounded), cudaMemcpyDeviceToHost), cudaSuccess);
  // Exactly, a*b is 1 - 2^-60, which rounds to 1.0 as a double, so adding -1 gives 0. The fused
  // form rounds once, after the addition, and keeps -2^-60.
  EXPECT_EQ(rounded[0], 0.0) << "a*b+c was contracted into an fma";
  EXPECT_EQ(rounded[1], -std::ldexp(1.0, -60));
  cudaFree(index);
  cudaFree(results);
}

TEST_F(Emulator, QueuedWorkRunsOnlyAfterAWait) {
  const size_t n = 300;
  double* pinned_in = pinned_alloc<double>(n);
  double* pinned_out = pinned_alloc<double>(n);
  for (size_t i = 0; i < n; ++i) {
    pinned_in[i] = static_cast<double>(i);
    // No result of the kernel is negative, so a slot that the copy back missed would still show
    // -1.
    pinned_out[i] = -1.0;
  }
  double* a = device_alloc<double>(n);
  double* b = device_alloc<double>(n);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);

  ASSERT_EQ(cudaMemcpyAsync(a, pinned_in, n * sizeof(double), cudaMemcpyHostToDevice, stream), cudaSuccess);
  // Two blocks of 256 give 512 threads for 300 elements; the bound check in the kernel drops the
  // last 212.
  vlm_emu::launch_kernel(scale_kernel, dim3(2), dim3(256), 0, stream, a, b, 2.0, static_cast<long long>(n));
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned_out, b, n * sizeof(double), cudaMemcpyDeviceToHost, stream), cudaSuccess);
  // Nothing has run yet (the pinned buffers are the copies' until the wait:
  // see test_protection.cpp). A synchronous copy on the legacy stream does
  // not wait for a non-blocking stream either.
  double probe = 0.0;
  ASSERT_EQ(cudaMemcpy(&probe, a, sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
  // pinned_in[0] is 0.0, so the probe would read 0.0 if the queued upload had run. NaN shows that
  // the allocation still has its initial fill.
  EXPECT_TRUE(std::isnan(probe)) << "fresh device memory holds stale bytes, not zeros";

  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(pinned_out[7], 14.0);
  EXPECT_EQ(pinned_out[n - 1], 2.0 * static_cast<double>(n - 1));

  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned_in), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned_out), cudaSuccess);
  // Read after the frees and the stream's destruction, so any object still alive shows up as a
  // difference from the baseline.
  const vlm_emu_counters now = live();
  EXPECT_EQ(now.device_allocations, baseline_.device_allocations);
  EXPECT_EQ(now.pinned_allocations, baseline_.pinned_allocations);
  EXPECT_EQ(now.streams, baseline_.streams);
}

TEST_F(Emulator, PageableCopiesFollowTheRuntimeRules) {
  const size_t n = 16;
  std::vector<double> host(n, 1.0), back(n, 0.0);
  double* a = device_alloc<double>(n);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  // From pageable memory the source is staged at the call: reusing it at once is safe.
  ASSERT_EQ(cudaMemcpyAsync(a, host.data(), n * sizeof(double), cudaMemcpyHostToDevice, stream), cudaSuccess);
  // Changes the source while the upload may still be queued. Reading 1.0 back below, and not 5.0,
  // shows that the copy used the bytes as they were at the call.
  std::fill(host.begin(), host.end(), 5.0);
  // Into pageable memory the call returns only once the copy has completed.
  ASSERT_EQ(cudaMemcpyAsync(back.data(), a, n * sizeof(double), cudaMemcpyDeviceToHost, stream), cudaSuccess);
  EXPECT_EQ(back[3], 1.0);
  // The upload from pageable memory is the one staged copy; the copy back into pageable memory
  // does not add to this count.
  EXPECT_EQ(vlm_emu_call_count("memcpy.staged"), 1u);
  EXPECT_EQ(vlm_emu_call_count("memcpy.h2d"), 1u);

  // Wrong directions and overruns are refused at the call.
  EXPECT_EQ(cudaMemcpyAsync(host.data(), back.data(), 8, cudaMemcpyHostToDevice, stream), cudaErrorInvalidValue);
  // 17 doubles are 136 bytes, 8 more than the 128-byte allocation holds.
  EXPECT_EQ(cudaMemcpyAsync(a, host.data(), (n + 1) * sizeof(double), cudaMemcpyHostToDevice, stream),
            cudaErrorInvalidValue);
  // The refused calls leave their error stored as well as returning it. The first read hands it
  // over and clears it, so the second reports success.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaStreamDestroy(stream);
  cudaFree(a);
}

TEST_F(Emulator, BlockReductionWithShufflesAndBarriersInEveryBlockOrder) {
  const long long n = 256 * 7 + 13;
  std::vector<double> values(static_cast<size_t>(n));
  for (long long i = 0; i < n; ++i) values[static_cast<size_t>(i)] = 0.5 + static_cast<double>(i % 97);
  const double expected = std::accumulate(values.begin(), values.end(), 0.0);
  double* d_values = device_alloc<double>(values.size());
  // Rounds up: 1805 values give (1805 + 255) / 256 = 8 blocks, the last with 13 values and 243
  // idle threads.
  const unsigned int blocks = static_cast<unsigned int>((n + 255) / 256);
  double* partials = device_alloc<double>(blocks);
  unsigned int* counter = device_alloc<unsigned int>(1);
  double* total = device_alloc<double>(1);
  ASSERT_EQ(cudaMemcpy(d_values, values.data(), values.size() * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
  // The kernel finds the last block by counting from zero, and fresh device memory is not zeroed.
  ASSERT_EQ(cudaMemset(counter, 0, sizeof(unsigned int)), cudaSuccess);

  std::vector<double> results;
  // Changing the block order changes which block finishes last and so which one adds the partials.
  // The total must not depend on it, since the partials are added by index.
  for (int order : {0, 1, 2}) {
    vlm_emu_set_block_order(order);
    vlm_emu::launch_kernel(reduce_kernel, dim3(blocks), dim3(256), 0, nullptr, d_values, n, partials, counter, total);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    double result = 0.0;
    ASSERT_EQ(cudaMemcpy(&result, total, sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
    results.push_back(result);
  }
  // The host adds from left to right and the kernel by warp and block, so this comparison has a
  // relative tolerance. The three kernel runs add in the same order and must agree exactly.
  EXPECT_NEAR(results[0], expected, 1e-9 * expected);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
  // Starts at a value other than 0, so that reading 0 proves both that the copy ran and that the
  // last block reset the counter.
  unsigned int counter_after = 7;
  cudaMemcpy(&counter_after, counter, sizeof(unsigned int), cudaMemcpyDeviceToHost);
  EXPECT_EQ(counter_after, 0u);

  int* lanes = device_alloc<int>(32);
  vlm_emu::launch_kernel(xor_butterfly_kernel, dim3(1), dim3(32), 0, nullptr, lanes);
  std::vector<int> butterfly(32);
  ASSERT_EQ(cudaMemcpy(butterfly.data(), lanes, 32 * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int v : butterfly) EXPECT_EQ(v, 31 * 32 / 2);
  cudaFree(lanes);
  cudaFree(d_values);
  cudaFree(partials);
  cudaFree(counter);
  cudaFree(total);
}

TEST_F(Emulator, KernelFaultsSurfaceAtTheNextWait) {
  double* out = device_alloc<double>(32);
  // A barrier that half the block never reaches hangs a GPU; here it fails.
  vlm_emu::launch_kernel(divergent_barrier_kernel, dim3(1), dim3(32), 0, nullptr, out);
  // The launch itself is accepted; the fault belongs to the kernel's execution and is reported by
  // the next synchronization.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  // The synchronization both returns the fault and stores it. Reading it here clears it, so the
  // checks after the next launch start without an error.
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  // The executor recovers for the next launch.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  // A pageable host pointer handed to a kernel is an illegal address.
  std::vector<double> host(4, 1.0);
  vlm_emu::launch_kernel(scale_kernel, dim3(1), dim3(32), 0, nullptr,
                         static_cast<const double*>(host.data()), out, 1.0, 4LL);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // With n = 4, threads 0 to 3 read the vector's memory, which the device cannot address; the
  // other 28 fail the bound check and touch nothing.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_EQ(host[0], 1.0);
  cudaFree(out);
}

TEST_F(Emulator, InvalidLaunchConfigurationsAreRejectedAtLaunch) {
  double* out = device_alloc<double>(4);
  struct Case {
    dim3 grid, block;
  };
  // The cases are an empty grid, a block wider than 1024 in x, a block of 32 * 32 * 2 = 2048
  // threads whose sides are each within range but whose product exceeds 1024, and a grid above
  // 65535 in y.
  for (const Case& c : {Case{dim3(0), dim3(256)}, Case{dim3(1), dim3(1025)}, Case{dim3(1), dim3(32, 32, 2)},
                        Case{dim3(1, 70000), dim3(32)}}) {
    vlm_emu::launch_kernel(scale_kernel, c.grid, c.block, 0, nullptr, static_cast<const double*>(out), out, 1.0, 0LL);
    // Kept in a variable because reading the error clears it, and two checks need it.
    const cudaError_t error = cudaGetLastError();
    EXPECT_EQ(error, cudaErrorInvalidConfiguration);
    EXPECT_STREQ(cudaGetErrorString(error), "invalid configuration argument");
  }
  // A rejected configuration never counts as a launch.
  EXPECT_EQ(vlm_emu_call_count("kernel.launch"), 0u);
  cudaFree(out);
}

TEST_F(Emulator, CaptureRecordsAndReplayReadsPinnedMemoryAtReplayTime) {
  const size_t n = 64;
  double* pinned_factor = pinned_alloc<double>(1);
  double* pinned_out = pinned_alloc<double>(n);
  double* in = device_alloc<double>(n);
  double* out = device_alloc<double>(n);
  double* factor = device_alloc<double>(1);
  std::vector<double> ones(n, 1.0);
  ASSERT_EQ(cudaMemcpy(in, ones.data(), n * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);

  *pinned_factor = 3.0;
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  // The capture records the pinned address, not the 3.0 stored there now, so each replay uploads
  // whatever the host has written by then.
  ASSERT_EQ(cudaMemcpyAsync(factor, pinned_factor, sizeof(double), cudaMemcpyHostToDevice, stream), cudaSuccess);
  vlm_emu::launch_kernel(scale_kernel, dim3(1), dim3(64), 0, stream, static_cast<const double*>(in), out, 2.0,
                         static_cast<long long>(n));
  ASSERT_EQ(cudaMemcpyAsync(pinned_out, out, n * sizeof(double), cudaMemcpyDeviceToHost, stream), cudaSuccess);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(vlm_emu_call_count("kernel.launch"), 0u) << "capture records instead of running";
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);

  for (int replay = 1; replay <= 3; ++replay) {
    // Overwrites the previous replay's result, so the check below cannot pass on an old value.
    // Writing pinned memory here is allowed because the wait at the end of the previous pass has
    // finished the copies.
    pinned_out[0] = -1.0;
    *pinned_factor = static_cast<double>(replay);
    ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    // The kernel's factor was passed by value at capture and stays 2.0, whatever the replay
    // number. The changing pinned value shows up only in the device buffer read next.
    EXPECT_EQ(pinned_out[0], 2.0);
    double seen = 0.0;
    ASSERT_EQ(cudaMemcpy(&seen, factor, sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(seen, static_cast<double>(replay));
  }
  // One recorded kernel, counted once for each of the three replays and not at capture.
  EXPECT_EQ(vlm_emu_call_count("kernel.launch"), 3u);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
  const vlm_emu_counters now = live();
  EXPECT_EQ(now.graphs, baseline_.graphs);
  EXPECT_EQ(now.graph_execs, baseline_.graph_execs);
  cudaStreamDestroy(stream);
  cudaFree(in);
  cudaFree(out);
  cudaFree(factor);
  cudaFreeHost(pinned_factor);
  cudaFreeHost(pinned_out);
}

TEST_F(Emulator, CaptureRefusesWhatCudaRefuses) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  std::vector<double> host(4, 0.0);
  double* d = device_alloc<double>(4);
  // A non-null placeholder that is never dereferenced: finding null after the failed end of
  // capture shows that the call wrote its output.
  cudaGraph_t graph = reinterpret_cast<cudaGraph_t>(0x1234);

  // Waiting for a capturing stream is refused and invalidates the capture.
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorStreamCaptureUnsupported);
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  EXPECT_EQ(cudaStreamIsCapturing(stream, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusInvalidated);
  // Ending an invalidated capture reports the error but still closes it, which is why the same
  // stream can begin a new capture below.
  EXPECT_EQ(cudaStreamEndCapture(stream, &graph), cudaErrorStreamCaptureInvalidated);
  EXPECT_EQ(graph, nullptr);

  // So are blocking calls of the capturing thread, and pageable copies.
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  void* p = nullptr;
  // The allocation names no stream, yet it is refused because the calling thread has a capture
  // open, and it invalidates that capture.
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorStreamCaptureUnsupported);
  EXPECT_EQ(cudaStreamEndCapture(stream, &graph), cudaErrorStreamCaptureInvalidated);
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(d, host.data(), 8, cudaMemcpyHostToDevice, stream), cudaErrorStreamCaptureUnsupported);
  EXPECT_EQ(cudaStreamEndCapture(stream, &graph), cudaErrorStreamCaptureInvalidated);

  // A capture ends on the thread that began it; the legacy stream cannot be captured.
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  cudaError_t other_thread = cudaSuccess;
  // Joined at once, so other_thread is written before it is read and the two threads never use the
  // stream at the same time.
  std::thread([&] { other_thread = cudaStreamEndCapture(stream, &graph); }).join();
  EXPECT_EQ(other_thread, cudaErrorStreamCaptureWrongThread);
  // The attempt from the wrong thread left the capture open and valid. Nothing was recorded, and
  // an empty capture still yields a graph to destroy.
  EXPECT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
  EXPECT_EQ(cudaStreamBeginCapture(nullptr, cudaStreamCaptureModeThreadLocal), cudaErrorStreamCaptureUnsupported);
  cudaGetLastError();
  cudaFree(d);
  cudaStreamDestroy(stream);
}

TEST_F(Emulator, PointerAttributesTellMemoryKindsApart) {
  void* device = nullptr;
  void* pinned = nullptr;
  void* managed = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 64), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&managed, 64), cudaSuccess);
  std::vector<char> pageable(64);
  // The two flags say whether devicePointer and hostPointer should be non-null. The table includes
  // a pointer inside the device allocation, which counts as part of it, and one just past its 64
  // bytes, which does not.
  struct Case {
    const void* pointer;
    cudaMemoryType type;
    bool device_alias;
    bool host_alias;
  };
  const Case cases[] = {
      {device, cudaMemoryTypeDevice, true, false},
      {static_cast<char*>(device) + 40, cudaMemoryTypeDevice, true, false},
      {pinned, cudaMemoryTypeHost, true, true},
      {managed, cudaMemoryTypeManaged, true, true},
      {pageable.data(), cudaMemoryTypeUnregistered, false, true},
      {static_cast<char*>(device) + 64, cudaMemoryTypeUnregistered, false, true},
  };
  for (const Case& c : cases) {
    cudaPointerAttributes attributes{};
    ASSERT_EQ(cudaPointerGetAttributes(&attributes, c.pointer), cudaSuccess);
    EXPECT_EQ(attributes.type, c.type);
    EXPECT_EQ(attributes.devicePointer != nullptr, c.device_alias);
    EXPECT_EQ(attributes.hostPointer != nullptr, c.host_alias);
    if (c.type != cudaMemoryTypeUnregistered) {
      EXPECT_EQ(attributes.device, 0);
    }
  }
  // The refused free leaves the allocation alive, so cudaFreeHost below is still needed.
  EXPECT_EQ(cudaFree(pinned), cudaErrorInvalidValue) << "pinned memory is freed with cudaFreeHost";
  cudaFree(device);
  cudaFreeHost(pinned);
  cudaFree(managed);
}

// The driver's allocation-range query, reached through the runtime's entry
// point lookup: the whole allocation that holds a device or managed pointer,
// from its start or from inside it, and no allocation for anything else.
TEST_F(Emulator, DriverReportsTheAllocationThatHoldsAPointer) {
  using AddressRange = CUresult (*)(CUdeviceptr*, size_t*, CUdeviceptr);
  void* entry = nullptr;
  cudaDriverEntryPointQueryResult found = cudaDriverEntryPointSymbolNotFound;
  // Versions are written as major * 1000 + minor * 10, so 12000 asks for the 12.0 form of the
  // function.
  ASSERT_EQ(cudaGetDriverEntryPointByVersion("cuMemGetAddressRange", &entry, 12000,
                                             cudaEnableDefault, &found),
            cudaSuccess);
  ASSERT_EQ(found, cudaDriverEntryPointSuccess);
  ASSERT_NE(entry, nullptr);
  const auto address_range = reinterpret_cast<AddressRange>(entry);

  void* device = nullptr;
  void* neighbour = nullptr;
  void* managed = nullptr;
  void* pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 100), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&neighbour, 100), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&managed, 64), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  void* pooled = nullptr;
  ASSERT_EQ(cudaMallocAsync(&pooled, 48, stream), cudaSuccess);
  // The driver interface takes device addresses as integers, so pointers are converted before the
  // offset is added.
  const auto at = [](void* base, size_t offset) {
    return static_cast<CUdeviceptr>(reinterpret_cast<uintptr_t>(base) + offset);
  };
  struct Held {
    CUdeviceptr pointer;
    void* base;
    size_t size;
  };
  // Offsets 99 and 63 are the last bytes of their allocations. The expected sizes are those
  // requested, so rounding 100 up to an alignment would fail the check.
  const Held held[] = {
      {at(device, 0), device, 100},       {at(device, 99), device, 100},
      {at(neighbour, 0), neighbour, 100}, {at(managed, 63), managed, 64},
      {at(pooled, 8), pooled, 48},
  };
  for (const Held& h : held) {
    CUdeviceptr base = 0;
    size_t size = 0;
    ASSERT_EQ(address_range(&base, &size, h.pointer), CUDA_SUCCESS);
    EXPECT_EQ(base, at(h.base, 0));
    EXPECT_EQ(size, h.size);
    // Either output may be left out.
    EXPECT_EQ(address_range(nullptr, &size, h.pointer), CUDA_SUCCESS);
    EXPECT_EQ(address_range(&base, nullptr, h.pointer), CUDA_SUCCESS);
  }
  std::vector<char> pageable(64);
  // The first address is one past the 100 bytes of the device block. Pinned memory is known to the
  // runtime but is still not found by this query.
  for (const CUdeviceptr outside :
       {at(device, 100), at(pinned, 0), at(pageable.data(), 0), CUdeviceptr{0}}) {
    // Set to 1 so the check below can tell that a failed query leaves its output untouched.
    CUdeviceptr base = 1;
    EXPECT_EQ(address_range(&base, nullptr, outside), CUDA_ERROR_NOT_FOUND);
    EXPECT_EQ(base, 1u);
  }

  // Lookups: an unknown symbol or a version before the 64-bit form is no
  // function, a version newer than the driver an error.
  struct Lookup {
    const char* symbol;
    unsigned int version;
    cudaDriverEntryPointQueryResult found;
  };
  for (const Lookup& l : {Lookup{"cuNoSuchFunction", 12000, cudaDriverEntryPointSymbolNotFound},
                          Lookup{"cuMemGetAddressRange", 3000,
                                 cudaDriverEntryPointVersionNotSufficent}}) {
    // Any non-null address will do; the lookup has to replace it with null although the call
    // itself returns success.
    entry = &found;
    ASSERT_EQ(cudaGetDriverEntryPointByVersion(l.symbol, &entry, l.version, cudaEnableDefault,
                                               &found),
              cudaSuccess);
    EXPECT_EQ(found, l.found);
    EXPECT_EQ(entry, nullptr);
  }
  EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuMemGetAddressRange", &entry, 99000,
                                             cudaEnableDefault, &found),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

  // The driver call takes injected failures like the runtime's calls.
  vlm_emu_fail_call("cuMemGetAddressRange", CUDA_ERROR_INVALID_CONTEXT, 0, 1);
  // The injected error is used up by this one call, so the same query succeeds on the next line,
  // where both outputs are left out.
  EXPECT_EQ(address_range(nullptr, nullptr, at(device, 0)), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(address_range(nullptr, nullptr, at(device, 0)), CUDA_SUCCESS);

  // The free is queued on the stream, so the wait makes it happen before the stream is destroyed.
  ASSERT_EQ(cudaFreeAsync(pooled, stream), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  cudaStreamDestroy(stream);
  cudaFree(device);
  cudaFree(neighbour);
  cudaFree(managed);
  cudaFreeHost(pinned);
}

TEST_F(Emulator, MachineShapeAndMemoryLimits) {
  int count = -1;
  // With no device the call fails but still writes 0 over the initial -1.
  vlm_emu_set_device_count(0);
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorNoDevice), "no CUDA-capable device is detected");

  vlm_emu_set_device_count(2);
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 2);
  // Two devices have ordinals 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  void* on_one = nullptr;
  ASSERT_EQ(cudaMalloc(&on_one, 8), cudaSuccess);
  cudaPointerAttributes attributes{};
  cudaPointerGetAttributes(&attributes, on_one);
  EXPECT_EQ(attributes.device, 1);
  cudaFree(on_one);
  cudaSetDevice(0);

  // 11080 is an 11.8 driver under a 12.x runtime, which is too old. Counting devices then fails,
  // while both version queries still answer.
  vlm_emu_set_driver_version(11080);
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInsufficientDriver);
  int runtime = 0, driver = 0;
  EXPECT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
  EXPECT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
  EXPECT_EQ(runtime / 1000, 12);
  EXPECT_EQ(driver, 11080);
  // Keeps the device count and driver version set above from affecting the memory limit steps
  // below.
  vlm_emu_reset();

  // With 1000 bytes, one block of 600 fits and a second would need 1200. Once the first is freed,
  // the same request succeeds, so freed memory counts as available again.
  vlm_emu_set_memory_limit(0, 1000);
  void* a = nullptr;
  void* b = nullptr;
  EXPECT_EQ(cudaMalloc(&a, 600), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&b, 600), cudaErrorMemoryAllocation);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
  cudaFree(a);
  EXPECT_EQ(cudaMalloc(&b, 600), cudaSuccess);
  cudaFree(b);
  cudaGetLastError();
}

TEST_F(Emulator, StreamOrderedPoolAllocation) {
  int supported = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&supported, cudaDevAttrMemoryPoolsSupported, 0), cudaSuccess);
  EXPECT_EQ(supported, 1);
  cudaMemPoolProps props{};
  // Pinned here is CUDA's term for memory that does not migrate, not for host memory; the
  // allocation below reports the device type.
  props.allocType = cudaMemAllocationTypePinned;
  props.handleTypes = cudaMemHandleTypeNone;
  props.location.type = cudaMemLocationTypeDevice;
  props.location.id = 0;
  cudaMemPool_t pool = nullptr;
  ASSERT_EQ(cudaMemPoolCreate(&pool, &props), cudaSuccess);
  // The attribute is passed by address and is 64 bits wide, so the variable has to be a uint64_t.
  uint64_t threshold = 1ull << 30;
  ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &threshold), cudaSuccess);
  uint64_t read_back = 0;
  ASSERT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &read_back), cudaSuccess);
  EXPECT_EQ(read_back, threshold);

  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  void* p = nullptr;
  ASSERT_EQ(cudaMallocFromPoolAsync(&p, 128, pool, stream), cudaSuccess);
  cudaPointerAttributes attributes{};
  cudaPointerGetAttributes(&attributes, p);
  EXPECT_EQ(attributes.type, cudaMemoryTypeDevice);
  ASSERT_EQ(cudaFreeAsync(p, stream), cudaSuccess);
  // The free happens in stream order: the memory stays allocated until then.
  EXPECT_EQ(live().device_allocations, baseline_.device_allocations + 1);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  // The wait ran the queued free, which brings the count back to the baseline.
  EXPECT_EQ(live().device_allocations, baseline_.device_allocations);

  vlm_emu_set_memory_pools_supported(0, 0);
  ASSERT_EQ(cudaDeviceGetAttribute(&supported, cudaDevAttrMemoryPoolsSupported, 0), cudaSuccess);
  EXPECT_EQ(supported, 0);
  cudaStreamDestroy(stream);
  EXPECT_EQ(cudaMemPoolDestroy(pool), cudaSuccess);
  EXPECT_EQ(live().memory_pools, baseline_.memory_pools);
}

TEST_F(Emulator, InjectedFailuresAndGates) {
  void* p = nullptr;
  // The last two arguments let one call through and then fail one: the first cudaMalloc succeeds,
  // the second fails and the third succeeds again.
  vlm_emu_fail_call("cudaMalloc", cudaErrorMemoryAllocation, 1, 1);
  EXPECT_EQ(cudaMalloc(&p, 8), cudaSuccess);
  cudaFree(p);
  EXPECT_EQ(cudaMalloc(&p, 8), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p, 8), cudaSuccess);
  cudaFree(p);

  // A count of -1 keeps the failure in force for every call until vlm_emu_clear_failures.
  vlm_emu_fail_call("cudaStreamCreateWithFlags", cudaErrorUnknown, 0, -1);
  cudaStream_t stream = nullptr;
  EXPECT_EQ(cudaStreamCreateWithFlags(&stream, 0), cudaErrorUnknown);
  EXPECT_EQ(cudaStreamCreateWithFlags(&stream, 0), cudaErrorUnknown);
  vlm_emu_clear_failures();
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, 0), cudaSuccess);

  vlm_emu_close_gate("cudaStreamSynchronize");
  // Starts as an error that the wait is not expected to return, so an unchanged value means the
  // call has not come back yet.
  cudaError_t waited = cudaErrorUnknown;
  std::thread waiter([&] { waited = cudaStreamSynchronize(stream); });
  // Returns 1 once the other thread has arrived at the gate. Without this step the next check
  // could pass merely because the thread had not started.
  ASSERT_EQ(vlm_emu_wait_gate("cudaStreamSynchronize", 5000), 1);
  EXPECT_EQ(waited, cudaErrorUnknown) << "the call is held at the gate";
  // The gate must open before the join, which would otherwise wait for a thread that is still
  // held.
  vlm_emu_open_gate("cudaStreamSynchronize");
  waiter.join();
  EXPECT_EQ(waited, cudaSuccess);
  cudaStreamDestroy(stream);
  cudaGetLastError();
}

}  // namespace
