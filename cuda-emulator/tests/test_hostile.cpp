// The hostile device: thread and block schedules, poison, guard zones and
// synchronisation checks, each shown catching a deliberately faulty kernel
// that a friendly schedule lets pass.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

namespace {

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    vlm_emu_reset();
    vlm_emu_set_block_order(0);
    vlm_emu_set_thread_order(0);
    vlm_emu_set_poison(0);
    vlm_emu_set_weak_memory(0);
    vlm_emu_set_overlap(0);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    cudaGetLastError();
  }
  void TearDown() override {
    for (void* p : allocations_) cudaFree(p);
    vlm_emu_reset();
    cudaGetLastError();
  }
  template <class T>
  T* device(size_t count) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, count * sizeof(T)), cudaSuccess);
    allocations_.push_back(p);
    return static_cast<T*>(p);
  }
  template <class T>
  std::vector<T> fetch(const T* p, size_t count) {
    std::vector<T> host(count);
    EXPECT_EQ(cudaMemcpy(host.data(), p, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
  }
  static std::string last_fault() {
    std::string text(vlm_emu_last_fault(nullptr, 0) + 1, '\0');
    vlm_emu_last_fault(text.data(), text.size());
    text.resize(text.size() - 1);
    return text;
  }
  std::vector<void*> allocations_;
};

constexpr unsigned int kThreads = 64;

// Each thread publishes its value in shared memory and reads its left
// neighbour's. The barrier between the write and the read is missing, so
// the kernel only works when threads run in index order.
__global__ void missing_barrier_kernel(const double* in, double* out) {
  __shared__ double tile[kThreads];
  const unsigned int t = threadIdx.x;
  tile[t] = in[blockIdx.x * kThreads + t];
  const unsigned int left = t == 0 ? 0 : t - 1;
  out[blockIdx.x * kThreads + t] = tile[left];
}

__global__ void with_barrier_kernel(const double* in, double* out) {
  __shared__ double tile[kThreads];
  const unsigned int t = threadIdx.x;
  tile[t] = in[blockIdx.x * kThreads + t];
  __syncthreads();
  const unsigned int left = t == 0 ? 0 : t - 1;
  out[blockIdx.x * kThreads + t] = tile[left];
}

// Every thread takes a ticket before and after a barrier: the tickets are
// the order in which the schedule ran the threads in each phase.
__global__ void ticket_kernel(unsigned int* counter, unsigned int* before, unsigned int* after) {
  const unsigned int t = threadIdx.x;
  before[t] = atomicAdd(counter, 1u);
  __syncthreads();
  after[t] = atomicAdd(counter, 1u) - blockDim.x;
}

// Block b records when it ran among the blocks of the launch.
__global__ void block_ticket_kernel(unsigned int* counter, unsigned int* tickets) {
  if (threadIdx.x == 0) tickets[blockIdx.x] = atomicAdd(counter, 1u);
}

// Each block takes a ticket, passes a barrier and takes another; the blocks
// also count themselves with an uncached read and write instead of an
// atomic.
__global__ void two_tickets_kernel(unsigned int* counter, unsigned int* tickets, unsigned int* plain_count) {
  if (threadIdx.x == 0) tickets[2 * blockIdx.x] = atomicAdd(counter, 1u);
  __syncthreads();
  if (threadIdx.x == 0) {
    tickets[2 * blockIdx.x + 1] = atomicAdd(counter, 1u);
    const unsigned int seen = __ldcg(plain_count);
    __stcg(plain_count, seen + 1u);
  }
}

// Warp-level sum with shuffles and a vote; correct in every order.
__global__ void warp_sum_kernel(const double* in, double* out, unsigned int* ballots) {
  double v = in[threadIdx.x];
  for (unsigned int offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
  const unsigned int ballot = __ballot_sync(0xffffffffu, in[threadIdx.x] > 0.0);
  const int all = __all_sync(0xffffffffu, in[threadIdx.x] > -1.0);
  const int any = __any_sync(0xffffffffu, in[threadIdx.x] > 1e9);
  if (threadIdx.x % 32 == 0) {
    out[threadIdx.x / 32] = v;
    ballots[threadIdx.x / 32] = ballot ^ (all ? 0u : 1u) ^ (any ? 2u : 0u);
  }
}

__global__ void divergent_barrier_kernel(double* out) {
  if (threadIdx.x >= 16) return;
  __syncthreads();
  out[threadIdx.x] = 1.0;
}

// The upper half-warp returns; the lower half shuffles with a full mask.
__global__ void shuffle_with_absent_lanes_kernel(double* out) {
  if (threadIdx.x >= 16) return;
  out[threadIdx.x] = __shfl_down_sync(0xffffffffu, 1.0, 1);
}

// A vote whose mask leaves the calling lane out.
__global__ void vote_without_own_lane_kernel(unsigned int* out) {
  out[threadIdx.x] = __ballot_sync(0xfffffffeu, 1);
}

// A 48-thread block whose second warp shuffles with a full-warp mask.
__global__ void shuffle_beyond_block_kernel(double* out) {
  out[threadIdx.x] = __shfl_xor_sync(0xffffffffu, 1.0, 1);
}

__global__ void add_one_kernel(const double* in, double* out, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) out[i] = in[i] + 1.0;
}

// Sums of 64 values per block, twice: warp shuffles, the two warp sums in
// shared memory, thread 0 adding them. `trailing_barrier` false leaves out
// the barrier after thread 0's read, so the second round's shuffles and
// writes may overtake it: a run queue that always resumes thread 0 first
// hides that; a schedule that may resume a warp released later does not.
template <bool kTrailingBarrier, class WarpSums>
__device__ void two_block_sums(WarpSums& warp_sums, const double* in, double* out) {
  for (int round = 0; round < 2; ++round) {
    double v = in[round * 64 + threadIdx.x];
    for (unsigned int offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
    if (threadIdx.x % 32 == 0) warp_sums[threadIdx.x / 32] = v;
    __syncthreads();
    if (threadIdx.x == 0) out[round] = warp_sums[0] + warp_sums[1];
    if (kTrailingBarrier) __syncthreads();
  }
}

template <bool kTrailingBarrier>
__global__ void two_block_sums_kernel(const double* in, double* out) {
  __shared__ double warp_sums[2];
  two_block_sums<kTrailingBarrier>(warp_sums, in, out);
}

// The same with a checked shared array.
template <bool kTrailingBarrier>
__global__ void checked_block_sums_kernel(const double* in, double* out) {
  VLM_EMU_SHARED_ARRAY(double, warp_sums, 2);
  two_block_sums<kTrailingBarrier>(warp_sums, in, out);
}

// Reads its left neighbour's element without a barrier after the writes.
__global__ void checked_missing_barrier_kernel(const double* in, double* out) {
  VLM_EMU_SHARED_ARRAY(double, tile, kThreads);
  const unsigned int t = threadIdx.x;
  tile[t] = in[t];
  out[t] = tile[t == 0 ? 0 : t - 1];
}

// Indexes one past the end of its shared array.
__global__ void checked_past_the_end_kernel(double* out) {
  VLM_EMU_SHARED_ARRAY(double, tile, 32);
  tile[threadIdx.x] = 1.0;
  __syncthreads();
  out[threadIdx.x] = tile[threadIdx.x + 1];
}

// A block sum written for 256 threads: eight warp sums in shared memory,
// added by thread 0. A smaller block leaves slots that no warp wrote.
__global__ void eight_warp_sum_kernel(const double* in, double* out) {
  VLM_EMU_SHARED_ARRAY(double, warp_sums, 8);
  double v = in[threadIdx.x];
  for (unsigned int offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
  if (threadIdx.x % 32 == 0) warp_sums[threadIdx.x / 32] = v;
  __syncthreads();
  if (threadIdx.x == 0) {
    double total = 0.0;
    for (int k = 0; k < 8; ++k) total += warp_sums[k];
    out[blockIdx.x] = total;
  }
}

// Block 0 fills a table that every block reads: the other blocks read what
// nobody wrote for them.
__global__ void first_block_fills_kernel(double* out) {
  VLM_EMU_SHARED_ARRAY(double, table, 32);
  if (blockIdx.x == 0) table[threadIdx.x] = threadIdx.x;
  __syncthreads();
  out[threadIdx.x] = table[threadIdx.x];
}

// Every block adds its block index into `partials` and takes a ticket; the
// last block to finish sums the partials. The three variants: as it should
// be (fence, then atomic ticket), without the fence, and with a plain
// read-modify-write for the ticket.
enum class Ticket { fenced, unfenced, plain };
template <Ticket kTicket>
__global__ void last_block_sum_kernel(double* partials, unsigned int* counter, double* total) {
  VLM_EMU_SHARED_ARRAY(bool, last, 1);
  if (threadIdx.x == 0) partials[blockIdx.x] = static_cast<double>(blockIdx.x + 1);
  if (kTicket != Ticket::unfenced) __threadfence();
  __syncthreads();
  if (threadIdx.x == 0) {
    unsigned int ticket = 0;
    if (kTicket == Ticket::plain) {
      ticket = *counter;
      *counter = ticket + 1;
    } else {
      ticket = atomicAdd(counter, 1u);
    }
    last[0] = ticket == gridDim.x - 1;
  }
  __syncthreads();
  if (!last[0]) return;
  __threadfence();
  if (threadIdx.x == 0) {
    double sum = 0.0;
    for (unsigned int b = 0; b < gridDim.x; ++b) sum += __ldcg(partials + b);
    *total = sum;
    *counter = 0;
  }
}


TEST_F(Hostile, MissingBarrierPassesInIndexOrderAndFailsReversedOrRandom) {
  const unsigned int blocks = 3;
  std::vector<double> values(blocks * kThreads);
  std::iota(values.begin(), values.end(), 1.0);
  double* in = device<double>(values.size());
  double* out = device<double>(values.size());
  ASSERT_EQ(cudaMemcpy(in, values.data(), values.size() * sizeof(double), cudaMemcpyHostToDevice),
            cudaSuccess);
  std::vector<double> expected(values.size());
  for (size_t i = 0; i < values.size(); ++i) expected[i] = values[i % kThreads == 0 ? i : i - 1];

  struct Case {
    int order;
    bool buggy_passes;
  };
  for (const Case c : {Case{0, true}, Case{1, false}, Case{2, false}}) {
    vlm_emu_set_thread_order(c.order);
    for (auto kernel : {with_barrier_kernel, missing_barrier_kernel}) {
      ASSERT_EQ(cudaMemset(out, 0, values.size() * sizeof(double)), cudaSuccess);
      vlm_emu::launch_kernel(kernel, dim3(blocks), dim3(kThreads), 0, nullptr,
                             static_cast<const double*>(in), out);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      const bool correct = fetch(out, values.size()) == expected;
      if (kernel == with_barrier_kernel) {
        EXPECT_TRUE(correct) << "order " << c.order;
      } else {
        EXPECT_EQ(correct, c.buggy_passes) << "order " << c.order;
      }
    }
  }
}

// A warp released by a shuffle queues behind the threads already waiting in
// index and reversed order; in random order it may run ahead of thread 0,
// and some seed shows the missing trailing barrier where no fixed order does.
TEST_F(Hostile, RandomOrderLetsAWarpOvertakeThreadsReleasedBeforeIt) {
  std::vector<double> values(128);
  for (size_t i = 0; i < values.size(); ++i) values[i] = i < 64 ? 1.0 : 100.0;
  double* in = device<double>(values.size());
  double* out = device<double>(2);
  ASSERT_EQ(cudaMemcpy(in, values.data(), values.size() * sizeof(double), cudaMemcpyHostToDevice),
            cudaSuccess);
  const std::vector<double> expected{64.0, 6400.0};
  auto run = [&](void (*kernel)(const double*, double*), int order, uint64_t seed) {
    vlm_emu_set_thread_order(order);
    vlm_emu_set_seed(seed);
    vlm_emu::launch_kernel(kernel, dim3(1), dim3(64), 0, nullptr, static_cast<const double*>(in), out);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return fetch(out, 2);
  };
  for (int order : {0, 1}) EXPECT_EQ(run(two_block_sums_kernel<false>, order, 0), expected) << order;
  int caught = 0;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    EXPECT_EQ(run(two_block_sums_kernel<true>, 2, seed), expected) << seed;
    caught += run(two_block_sums_kernel<false>, 2, seed) != expected;
  }
  EXPECT_GT(caught, 0);
}

// The race checker reports a conflicting access with no barrier between in
// every order, naming the kernel, the array and both threads, and a read of
// a shared element the block has not written, naming the element (even
// when an earlier launch or block left a value there); correct kernels pass
// in every order.
TEST_F(Hostile, SharedRaceCheckerFailsTheLaunchInEveryOrderNamingKernelAndArray) {
  std::vector<double> values(256, 1.0);
  double* in = device<double>(values.size());
  double* out = device<double>(kThreads);
  ASSERT_EQ(cudaMemcpy(in, values.data(), values.size() * sizeof(double), cudaMemcpyHostToDevice),
            cudaSuccess);
  struct Case {
    const char* kernel;
    void (*launch)(const double*, double*);
    const char* says;  // null: passes
  };
  const Case cases[] = {
      {"checked_block_sums_kernel<true>",
       [](const double* i, double* o) { vlm_emu::launch_kernel(checked_block_sums_kernel<true>, dim3(2), dim3(64), 0, nullptr, i, o); },
       nullptr},
      {"checked_block_sums_kernel<false>",
       [](const double* i, double* o) { vlm_emu::launch_kernel(checked_block_sums_kernel<false>, dim3(2), dim3(64), 0, nullptr, i, o); },
       "after thread (0,0,0) read it, with no barrier in between"},
      {"checked_missing_barrier_kernel",
       [](const double* i, double* o) { vlm_emu::launch_kernel(checked_missing_barrier_kernel, dim3(1), dim3(kThreads), 0, nullptr, i, o); },
       "tile["},
      {"checked_past_the_end_kernel",
       [](const double*, double* o) { vlm_emu::launch_kernel(checked_past_the_end_kernel, dim3(1), dim3(32), 0, nullptr, o); },
       "shared array tile[32] indexed at 32"},
      {"eight_warp_sum_kernel",
       [](const double* i, double* o) { vlm_emu::launch_kernel(eight_warp_sum_kernel, dim3(2), dim3(256), 0, nullptr, i, o); },
       nullptr},
      {"eight_warp_sum_kernel",
       [](const double* i, double* o) { vlm_emu::launch_kernel(eight_warp_sum_kernel, dim3(1), dim3(128), 0, nullptr, i, o); },
       "uninitialised shared memory in block (0,0,0): thread (0,0,0) reads warp_sums[4], which no "
       "thread of the block has written since the block started"},
      {"first_block_fills_kernel",
       [](const double*, double* o) { vlm_emu::launch_kernel(first_block_fills_kernel, dim3(2), dim3(32), 0, nullptr, o); },
       "uninitialised shared memory in block (1,0,0)"},
  };
  for (int order : {0, 1, 2}) {
    vlm_emu_set_thread_order(order);
    for (const Case& c : cases) {
      c.launch(in, out);
      const cudaError_t result = cudaDeviceSynchronize();
      if (c.says == nullptr) {
        EXPECT_EQ(result, cudaSuccess) << c.kernel << " order " << order;
        continue;
      }
      EXPECT_EQ(result, cudaErrorLaunchFailure) << c.kernel << " order " << order;
      const std::string fault = last_fault();
      EXPECT_NE(fault.find(std::string("kernel ") + c.kernel), std::string::npos) << fault;
      EXPECT_NE(fault.find(c.says), std::string::npos) << fault;
      cudaGetLastError();
    }
  }
}

// On a friendly device the blocks run one after another and see each
// other's stores at once, so a last-block ticket works without its fence
// and with a plain read-modify-write. With weak memory a block's stores
// reach the others only at a fence or the end of the kernel: both faults
// give a wrong total, in every block order, and the correct kernel does not.
TEST_F(Hostile, WeakMemoryBreaksALastBlockTicketWithoutFenceOrAtomic) {
  const unsigned int blocks = 9;
  double* partials = device<double>(blocks);
  unsigned int* counter = device<unsigned int>(1);
  double* total = device<double>(1);
  const double expected = blocks * (blocks + 1) / 2.0;
  auto run = [&](void (*kernel)(double*, unsigned int*, double*)) {
    EXPECT_EQ(cudaMemset(partials, 0, blocks * sizeof(double)), cudaSuccess);
    EXPECT_EQ(cudaMemset(counter, 0, sizeof(unsigned int)), cudaSuccess);
    EXPECT_EQ(cudaMemset(total, 0, sizeof(double)), cudaSuccess);
    vlm_emu::launch_kernel(kernel, dim3(blocks), dim3(64), 0, nullptr, partials, counter, total);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return fetch(total, 1)[0];
  };
  for (int weak : {0, 1}) {
    vlm_emu_set_weak_memory(weak);
    for (int block_order : {0, 1, 2, 3}) {
      // 3: random order, the blocks overlapped.
      vlm_emu_set_overlap(block_order == 3);
      vlm_emu_set_block_order(block_order == 3 ? 2 : block_order);
      EXPECT_EQ(run(last_block_sum_kernel<Ticket::fenced>), expected);
      const bool unfenced_right = run(last_block_sum_kernel<Ticket::unfenced>) == expected;
      const bool plain_right = run(last_block_sum_kernel<Ticket::plain>) == expected;
      EXPECT_EQ(unfenced_right, weak == 0) << "block order " << block_order;
      EXPECT_EQ(plain_right, weak == 0) << "block order " << block_order;
    }
  }
}

// Blocks one after another take their two tickets back to back and count
// themselves right with a plain update; overlapped, another block may run
// between a block's tickets and between its read and its write of the count.
TEST_F(Hostile, OverlappedBlocksInterleaveAtBarriersAtomicsAndUncachedAccesses) {
  const unsigned int blocks = 6;
  unsigned int* counter = device<unsigned int>(1);
  unsigned int* tickets = device<unsigned int>(2 * blocks);
  unsigned int* plain_count = device<unsigned int>(1);
  struct Outcome {
    bool tickets_back_to_back;
    bool count_right;
  };
  auto run = [&](uint64_t seed) {
    vlm_emu_set_seed(seed);
    EXPECT_EQ(cudaMemset(counter, 0, sizeof(unsigned int)), cudaSuccess);
    EXPECT_EQ(cudaMemset(plain_count, 0, sizeof(unsigned int)), cudaSuccess);
    vlm_emu::launch_kernel(two_tickets_kernel, dim3(blocks), dim3(64), 0, nullptr, counter, tickets, plain_count);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<unsigned int> t = fetch(tickets, 2 * blocks);
    std::vector<unsigned int> sorted = t;
    std::sort(sorted.begin(), sorted.end());
    for (unsigned int k = 0; k < 2 * blocks; ++k) EXPECT_EQ(sorted[k], k);
    bool back_to_back = true;
    for (unsigned int b = 0; b < blocks; ++b) back_to_back = back_to_back && t[2 * b + 1] == t[2 * b] + 1;
    return Outcome{back_to_back, fetch(plain_count, 1)[0] == blocks};
  };
  vlm_emu_set_block_order(2);
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    const Outcome sequential = run(seed);
    EXPECT_TRUE(sequential.tickets_back_to_back && sequential.count_right) << seed;
  }
  vlm_emu_set_overlap(1);
  int interleaved = 0, lost = 0;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    const Outcome overlapped = run(seed);
    interleaved += !overlapped.tickets_back_to_back;
    lost += !overlapped.count_right;
  }
  EXPECT_GT(interleaved, 0);
  EXPECT_GT(lost, 0);
  // The same seed gives the same interleaving (the launch count is part of
  // the draw, hence the resets).
  std::vector<unsigned int> first;
  for (int again : {0, 1}) {
    vlm_emu_reset();
    vlm_emu_set_thread_order(0);
    vlm_emu_set_weak_memory(0);
    vlm_emu_set_overlap(1);
    vlm_emu_set_block_order(2);
    run(5);
    if (again == 0) first = fetch(tickets, 2 * blocks);
  }
  EXPECT_EQ(fetch(tickets, 2 * blocks), first);
}


TEST_F(Hostile, RandomBlockOrderIsANewPermutationForEveryLaunch) {
  const unsigned int blocks = 16;
  unsigned int* counter = device<unsigned int>(1);
  unsigned int* tickets = device<unsigned int>(blocks);
  vlm_emu_set_block_order(2);
  vlm_emu_set_seed(3);
  std::vector<std::vector<unsigned int>> orders;
  for (int launch = 0; launch < 3; ++launch) {
    ASSERT_EQ(cudaMemset(counter, 0, sizeof(unsigned int)), cudaSuccess);
    vlm_emu::launch_kernel(block_ticket_kernel, dim3(blocks), dim3(32), 0, nullptr, counter, tickets);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    orders.push_back(fetch(tickets, blocks));
    std::vector<unsigned int> sorted = orders.back();
    std::sort(sorted.begin(), sorted.end());
    for (unsigned int b = 0; b < blocks; ++b) EXPECT_EQ(sorted[b], b);
  }
  EXPECT_NE(orders[0], orders[1]);
  EXPECT_NE(orders[1], orders[2]);
}


TEST_F(Hostile, ThreadOrdersAreIndexReversedOrSeededAndRedrawnAtEveryBarrier) {
  unsigned int* counter = device<unsigned int>(1);
  unsigned int* before = device<unsigned int>(kThreads);
  unsigned int* after = device<unsigned int>(kThreads);
  auto run = [&](int order, uint64_t seed) {
    vlm_emu_set_thread_order(order);
    vlm_emu_set_seed(seed);
    EXPECT_EQ(cudaMemset(counter, 0, sizeof(unsigned int)), cudaSuccess);
    vlm_emu::launch_kernel(ticket_kernel, dim3(1), dim3(kThreads), 0, nullptr, counter, before, after);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return std::make_pair(fetch(before, kThreads), fetch(after, kThreads));
  };
  std::vector<unsigned int> index(kThreads), reversed(kThreads);
  std::iota(index.begin(), index.end(), 0u);
  std::iota(reversed.rbegin(), reversed.rend(), 0u);
  EXPECT_EQ(run(0, 0), std::make_pair(index, index));
  EXPECT_EQ(run(1, 0), std::make_pair(reversed, reversed));

  vlm_emu_reset();
  const auto random = run(2, 7);
  for (const auto& phase : {random.first, random.second}) {
    std::vector<unsigned int> sorted = phase;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, index);  // a permutation
    EXPECT_NE(phase, index);
    EXPECT_NE(phase, reversed);
  }
  EXPECT_NE(random.first, random.second) << "the order is redrawn at the barrier";
  // Launch after launch the orders differ, and a seed gives the same
  // sequence of orders again.
  EXPECT_NE(run(2, 7).first, random.first);
  vlm_emu_reset();
  EXPECT_EQ(run(2, 7), random);
  EXPECT_NE(run(2, 8).first, random.first);
}

TEST_F(Hostile, CorrectWarpAndBlockReductionsGiveTheSameBitsInEveryOrder) {
  std::vector<double> values(96);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.1 * static_cast<double>(i) - (i % 3 == 0 ? 2.0 : 0.0);
  double* in = device<double>(values.size());
  double* out = device<double>(3);
  unsigned int* ballots = device<unsigned int>(3);
  ASSERT_EQ(cudaMemcpy(in, values.data(), values.size() * sizeof(double), cudaMemcpyHostToDevice),
            cudaSuccess);
  std::vector<std::pair<std::vector<double>, std::vector<unsigned int>>> results;
  for (int thread_order : {0, 1, 2}) {
    for (int block_order : {0, 1, 2}) {
      vlm_emu_set_thread_order(thread_order);
      vlm_emu_set_block_order(block_order);
      vlm_emu::launch_kernel(warp_sum_kernel, dim3(1), dim3(96), 0, nullptr,
                             static_cast<const double*>(in), out, ballots);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      results.emplace_back(fetch(out, 3), fetch(ballots, 3));
    }
  }
  for (const auto& result : results) EXPECT_EQ(result, results.front());
  for (unsigned int w = 0; w < 3; ++w) {
    unsigned int ballot = 0;
    for (unsigned int lane = 0; lane < 32; ++lane) {
      if (values[w * 32 + lane] > 0.0) ballot |= 1u << lane;
    }
    // all() holds (every value > -1 fails for the -2.0 entries), any() does not.
    const bool all = std::all_of(values.begin() + w * 32, values.begin() + w * 32 + 32,
                                 [](double v) { return v > -1.0; });
    EXPECT_EQ(results.front().second[w], ballot ^ (all ? 0u : 1u)) << "warp " << w;
  }
}

TEST_F(Hostile, SynchronisationMisuseFailsTheLaunchNamingTheKernel) {
  double* out = device<double>(64);
  unsigned int* flags = device<unsigned int>(64);
  struct Case {
    const char* kernel;
    const char* says;
  };
  const Case cases[] = {
      {"divergent_barrier_kernel", "__syncthreads in block (0,0,0) reached by 16 of 32 threads"},
      {"shuffle_with_absent_lanes_kernel", "mask 0xffffffff names lane"},
      {"vote_without_own_lane_kernel", "does not include the calling lane 0"},
      {"shuffle_beyond_block_kernel", "names lane 16, which the block does not have"},
  };
  for (int thread_order : {0, 1, 2}) {
    vlm_emu_set_thread_order(thread_order);
    for (const Case& c : cases) {
      const std::string kernel = c.kernel;
      if (kernel == "divergent_barrier_kernel") {
        vlm_emu::launch_kernel(divergent_barrier_kernel, dim3(1), dim3(32), 0, nullptr, out);
      } else if (kernel == "shuffle_with_absent_lanes_kernel") {
        vlm_emu::launch_kernel(shuffle_with_absent_lanes_kernel, dim3(1), dim3(32), 0, nullptr, out);
      } else if (kernel == "vote_without_own_lane_kernel") {
        vlm_emu::launch_kernel(vote_without_own_lane_kernel, dim3(1), dim3(32), 0, nullptr, flags);
      } else {
        vlm_emu::launch_kernel(shuffle_beyond_block_kernel, dim3(1), dim3(48), 0, nullptr, out);
      }
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
      EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure) << kernel;
      const std::string fault = last_fault();
      EXPECT_NE(fault.find("kernel " + kernel), std::string::npos) << fault;
      EXPECT_NE(fault.find(c.says), std::string::npos) << fault;
      cudaGetLastError();
    }
  }
  // The device recovers for correct work.
  vlm_emu::launch_kernel(divergent_barrier_kernel, dim3(1), dim3(16), 0, nullptr, out);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(Hostile, PoisonMakesUnwrittenMemoryReadAsNaN) {
  const int n = 40;
  vlm_emu_set_poison(1);
  void* plain = nullptr;
  void* pooled = nullptr;
  void* managed = nullptr;
  ASSERT_EQ(cudaMalloc(&plain, n * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMallocAsync(&pooled, n * sizeof(double), nullptr), cudaSuccess);
  ASSERT_EQ(cudaMallocManaged(&managed, n * sizeof(double), cudaMemAttachGlobal), cudaSuccess);
  double* out = device<double>(n);
  for (void* unwritten : {plain, pooled, managed}) {
    // A kernel that forgets to initialise its input reads NaN, not zero.
    vlm_emu::launch_kernel(add_one_kernel, dim3(1), dim3(64), 0, nullptr,
                           static_cast<const double*>(unwritten), out, n);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (double v : fetch(out, n)) EXPECT_TRUE(std::isnan(v));
  }
  EXPECT_EQ(cudaFree(plain), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(pooled, nullptr), cudaSuccess);
  EXPECT_EQ(cudaFree(managed), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  // Pinned host memory too: a host read of a result before the copy into it
  // has run sees NaN (where memory protection is on, the read faults
  // instead: see test_protection.cpp).
  void* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, n * sizeof(double)), cudaSuccess);
  EXPECT_TRUE(std::isnan(static_cast<double*>(pinned)[0]));
  if (!vlm_emu_memory_protected()) {
    ASSERT_EQ(cudaMemcpyAsync(pinned, out, n * sizeof(double), cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
    EXPECT_TRUE(std::isnan(static_cast<double*>(pinned)[0]));
  }
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);

  // Without poison managed memory starts zeroed, as it does on a GPU's first
  // touch; device memory never does.
  vlm_emu_set_poison(0);
  ASSERT_EQ(cudaMallocManaged(&managed, n * sizeof(double), cudaMemAttachGlobal), cudaSuccess);
  EXPECT_EQ(static_cast<double*>(managed)[0], 0.0);
  EXPECT_EQ(cudaFree(managed), cudaSuccess);
}

#if !defined(__SANITIZE_ADDRESS__)
// Writes `out[at]`, one element outside `out` when `at` is -1 or n.
__global__ void write_at_kernel(double* out, int at) {
  if (threadIdx.x == 0) out[at] = 2.0;
}

// Every allocation has guard zones of its own in the regular build: a write
// just before the start or past the end of any buffer fails the kernel that
// made it, named, and a host write past the end of pinned memory fails the
// free.
TEST_F(Hostile, WritesOutsideAnAllocationFailTheKernelOrTheFreeByName) {
  const int n = 8;
  for (bool pool : {false, true}) {
    for (int at : {n, -1, n + 31}) {
      void* out = nullptr;
      if (pool) {
        ASSERT_EQ(cudaMallocAsync(&out, n * sizeof(double), nullptr), cudaSuccess);
      } else {
        ASSERT_EQ(cudaMalloc(&out, n * sizeof(double)), cudaSuccess);
      }
      vlm_emu::launch_kernel(write_at_kernel, dim3(1), dim3(32), 0, nullptr, static_cast<double*>(out), at);
      EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << pool << " " << at;
      const std::string fault = last_fault();
      EXPECT_NE(fault.find("kernel write_at_kernel"), std::string::npos) << fault;
      EXPECT_NE(fault.find(at < 0 ? "before the start" : "past the end"), std::string::npos) << fault;
      // Reported once: the guard zone is repaired and the buffer is usable.
      vlm_emu::launch_kernel(write_at_kernel, dim3(1), dim3(32), 0, nullptr, static_cast<double*>(out), 0);
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      EXPECT_EQ(cudaFree(out), cudaSuccess);
      cudaGetLastError();
    }
  }
  void* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, n * sizeof(double)), cudaSuccess);
  static_cast<double*>(pinned)[n] = 1.0;
  EXPECT_EQ(cudaFreeHost(pinned), cudaErrorIllegalAddress);
  EXPECT_NE(last_fault().find("cudaFreeHost"), std::string::npos) << last_fault();
  cudaGetLastError();
}
#else
// Reads one element past the end of `in` (n elements).
__global__ void one_past_the_end_kernel(const double* in, double* out, int n) {
  if (threadIdx.x == 0) *out = in[n];
}

// Under the address sanitizer every device allocation, pool allocations
// included, has its own guard zone: a read one element past the end is
// reported, where a GPU would quietly read the neighbouring buffer.
TEST_F(Hostile, OnePastTheEndIsReportedForPlainAndPoolAllocations) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int n = 8;
  for (bool pool : {false, true}) {
    auto read_past_end = [&]() {
      void* in = nullptr;
      void* neighbour = nullptr;
      if (pool) {
        cudaMallocAsync(&in, n * sizeof(double), nullptr);
        cudaMallocAsync(&neighbour, n * sizeof(double), nullptr);
      } else {
        cudaMalloc(&in, n * sizeof(double));
        cudaMalloc(&neighbour, n * sizeof(double));
      }
      vlm_emu::launch_kernel(one_past_the_end_kernel, dim3(1), dim3(32), 0, nullptr,
                             static_cast<const double*>(in), static_cast<double*>(neighbour), n);
      cudaDeviceSynchronize();
    };
    EXPECT_DEATH(read_past_end(), "heap-buffer-overflow") << (pool ? "pool" : "plain");
  }
}
#endif

TEST_F(Hostile, ScheduleAndPoisonComeBackToTheProcessDefaultsOnReset) {
  vlm_emu_reset();
  vlm_emu_schedule defaults;
  vlm_emu_get_schedule(&defaults);
  vlm_emu_set_block_order(2);
  vlm_emu_set_thread_order(1);
  vlm_emu_set_seed(99);
  vlm_emu_set_poison(1);
  vlm_emu_schedule changed;
  vlm_emu_get_schedule(&changed);
  EXPECT_EQ(changed.block_order, 2);
  EXPECT_EQ(changed.thread_order, 1);
  EXPECT_EQ(changed.seed, 99u);
  EXPECT_EQ(changed.poison, 1);
  vlm_emu_reset();
  vlm_emu_schedule restored;
  vlm_emu_get_schedule(&restored);
  // The process started with whatever VLM_EMU_* settings its environment
  // holds; a reset returns to them, not to the friendly machine.
  EXPECT_EQ(restored.block_order, defaults.block_order);
  EXPECT_EQ(restored.seed, defaults.seed);
  EXPECT_EQ(std::getenv("VLM_EMU_THREAD_ORDER") == nullptr, restored.thread_order == 0);
  EXPECT_EQ(std::getenv("VLM_EMU_POISON") == nullptr, restored.poison == 0);
}

}  // namespace
