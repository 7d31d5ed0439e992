// Kernel launches and the block scheduler of the emulated device.
//
// A launch runs block after block on the host thread that drains the stream.
// Inside a block every emulated thread runs on a user-space context (a fiber:
// our own register switch on x86-64, Boost.Context's fcontext elsewhere), so
// `__syncthreads` and the warp shuffles and votes genuinely suspend a thread
// until every thread they wait for has arrived. Fibers are started lazily and reused: a thread that never
// synchronises runs to completion and its fiber goes straight on to the next
// thread, so a kernel without barriers or shuffles runs its block as a plain
// loop on one fiber, with one switch per block; a thread gets a fiber of its
// own only when it first waits. A waiting thread hands over directly to the
// next runnable one.
//
// The order in which the threads of a block run between two synchronisation
// points is a control: index order, reversed, or a seeded pseudo-random order
// drawn anew at every barrier. A correct kernel gives the same result in
// every order; one that reads what another thread writes without a barrier
// in between does not.
//
// Barrier rules are those of the hardware, checked strictly: a block barrier
// that some threads of the block never reach (because they returned or wait
// elsewhere) and a shuffle or vote whose mask names a lane that does not take
// part are deadlocks or undefined on a GPU; here they fail the launch with
// cudaErrorLaunchFailure and a message naming the kernel.
#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "state.h"

#if VLM_EMU_ASAN_FIBERS
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace vlm_emu::detail {

// Read by every `threadIdx` in kernel code: the initial-exec model makes that
// a plain thread-pointer load instead of a call into the dynamic linker.
__attribute__((tls_model("initial-exec"))) thread_local ThreadContext* tls_context = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local void* tls_weak_view = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local void* tls_overlap = nullptr;

namespace {

namespace fc = boost::context::detail;

#if VLM_EMU_ASAN_FIBERS
constexpr size_t kStackSize = 512 * 1024;
#else
constexpr size_t kStackSize = 128 * 1024;
#endif

const size_t kPageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));

enum class Wait { running, block_barrier, warp, finished };

struct Fiber;

struct EmuThread {
  ThreadContext ctx{};
  Wait wait = Wait::running;
  WarpOp op = WarpOp::sync;  // the warp operation it waits at
  unsigned int mask = 0;     // the mask it named there
  Fiber* fiber = nullptr;
};

struct Warp {
  uint64_t slots[2][32] = {};
  unsigned int generation = 0;
  unsigned int arrived = 0;     // lanes waiting at a warp operation
  unsigned int mask_union = 0;  // lanes those operations wait for
  unsigned int present = 0;     // lanes the block has
  unsigned int finished = 0;    // lanes that have returned
};

struct Fiber {
  fc::fcontext_t context = nullptr;
  void* mapping = nullptr;  // stack mapping, guard page first
  size_t mapping_size = 0;
  EmuThread* thread = nullptr;  // the emulated thread it runs; null when idle
  size_t color = 0;             // bytes left unused at the top, see take_fiber

  const void* stack_bottom() const { return static_cast<char*>(mapping) + kPageSize; }
  size_t stack_size() const { return mapping_size - kPageSize; }
  void* stack_top() const { return static_cast<char*>(mapping) + mapping_size - color; }
};

void fiber_main(fc::transfer_t transfer);

// Stack-switch wrapper that keeps the address sanitizer informed.
struct StackBounds {
  const void* bottom = nullptr;
  size_t size = 0;
};

#if defined(__x86_64__) && defined(__linux__)
// A stack switch that saves only what the calling convention asks a callee
// to keep: the six callee-saved registers. Boost's switch also saves and
// restores the SSE control/status register and the x87 control word on every
// switch, which costs more than the rest together; every fiber here runs
// with the same floating-point environment (kernels never change rounding
// modes), so there is nothing to keep. Same interface as jump_fcontext and
// make_fcontext: the switch returns {context left, data passed}.
extern "C" fc::transfer_t vlm_emu_jump(fc::fcontext_t to, void* data);
extern "C" void vlm_emu_start();
asm(R"(
  .text
  .globl vlm_emu_jump
  .hidden vlm_emu_jump
  .type vlm_emu_jump, @function
  .p2align 4
vlm_emu_jump:
  pushq %rbp
  pushq %rbx
  pushq %r15
  pushq %r14
  pushq %r13
  pushq %r12
  movq %rsp, %rax
  movq %rdi, %rsp
  popq %r12
  popq %r13
  popq %r14
  popq %r15
  popq %rbx
  popq %rbp
  movq %rsi, %rdx
  ret
  .size vlm_emu_jump, .-vlm_emu_jump

  .globl vlm_emu_start
  .hidden vlm_emu_start
  .type vlm_emu_start, @function
  .p2align 4
vlm_emu_start:
  movq %rax, %rdi
  movq %rdx, %rsi
  callq *%rbx
  ud2
  .size vlm_emu_start, .-vlm_emu_start
)");

// A fresh context on [top - size, top) that calls `entry` with the first
// switch's transfer: six saved registers (rbx holding `entry`) and the
// start routine as return address, placed so that the stack is 16-byte
// aligned when the start routine calls `entry`.
fc::fcontext_t make_context(void* top, size_t, void (*entry)(fc::transfer_t)) {
  const uintptr_t aligned = reinterpret_cast<uintptr_t>(top) & ~uintptr_t{15};
  auto* frame = reinterpret_cast<uintptr_t*>(aligned - 16 - 8 - 6 * sizeof(uintptr_t));
  for (int i = 0; i < 6; ++i) frame[i] = 0;
  frame[4] = reinterpret_cast<uintptr_t>(entry);  // rbx
  frame[6] = reinterpret_cast<uintptr_t>(&vlm_emu_start);
  return frame;
}

inline fc::transfer_t jump(fc::fcontext_t to, void* data) { return vlm_emu_jump(to, data); }
#else
fc::fcontext_t make_context(void* top, size_t size, void (*entry)(fc::transfer_t)) {
  return fc::make_fcontext(top, size, entry);
}
inline fc::transfer_t jump(fc::fcontext_t to, void* data) { return fc::jump_fcontext(to, data); }
#endif

fc::transfer_t switch_to(fc::fcontext_t target, void* data, StackBounds target_stack,
                         StackBounds* came_from) {
#if VLM_EMU_ASAN_FIBERS
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, target_stack.bottom, target_stack.size);
  fc::transfer_t transfer = jump(target, data);
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
  if (came_from != nullptr) *came_from = StackBounds{bottom, size};
  return transfer;
#else
  (void)target_stack;
  (void)came_from;
  return jump(target, data);
#endif
}

const char* op_name(WarpOp op) {
  switch (op) {
    case WarpOp::shuffle: return "warp shuffle";
    case WarpOp::vote: return "warp vote";
    case WarpOp::sync: return "__syncwarp";
  }
  return "warp operation";
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  char buffer[512];
  va_list args;
  va_start(args, pattern);
  vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  return buffer;
}

// splitmix64: the seeded orders' random numbers.
uint64_t next_random(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Weak global memory: while a block runs, its writable kernel arguments
// into small device buffers point into a view of them of its own (one of
// kViewSlots, taken by the blocks in turn). Its plain stores stay in the
// view until a __threadfence of the block publishes them (the bytes that
// differ from the view's snapshot go to device memory), or the kernel ends;
// a fence also takes in what other views have published since.
constexpr size_t kViewSlots = 4;
constexpr size_t kViewLimit = 64 * 1024;

struct WeakMemory {
  struct Buffer {
    unsigned char* device = nullptr;
    size_t size = 0;
    uint64_t version = 0;  // publications and atomics so far
  };
  struct View {
    std::vector<unsigned char> copy;
    std::vector<unsigned char> snapshot;  // device contents the copy started from
    uint64_t seen = 0;                    // the buffer's version in the snapshot
  };
  std::vector<Buffer> buffers;
  std::vector<View> views[kViewSlots];  // per slot, one per buffer
  size_t slot = 0;                      // the running block's

  void start(const LaunchInfo& launch) {
    buffers.clear();
    for (size_t i = 0; i < launch.pointers->size(); ++i) {
      if (!(*launch.writable)[i]) continue;
      const MemoryInfo info = classify((*launch.pointers)[i]);
      if (info.kind != MemoryKind::device && info.kind != MemoryKind::managed) continue;
      // The view takes in the guard zones too, so a write past the end
      // lands in them when the view is published.
      auto* base = static_cast<unsigned char*>(info.base) - guard_bytes();
      const size_t size = info.size + 2 * guard_bytes() +
                          static_cast<size_t>(static_cast<const unsigned char*>((*launch.pointers)[i]) -
                                              static_cast<unsigned char*>(info.base));
      if (size > kViewLimit) continue;
      bool known = false;
      for (const Buffer& buffer : buffers) known = known || buffer.device == base;
      if (!known) buffers.push_back(Buffer{base, size, 0});
    }
    for (auto& slot_views : views) {
      slot_views.resize(buffers.size());
      for (size_t b = 0; b < buffers.size(); ++b) {
        slot_views[b].copy.assign(buffers[b].device, buffers[b].device + buffers[b].size);
        slot_views[b].snapshot = slot_views[b].copy;
        slot_views[b].seen = 0;
      }
    }
  }

  void* view_of(const void* address) {
    auto* byte = static_cast<const unsigned char*>(address);
    for (size_t b = 0; b < buffers.size(); ++b) {
      if (byte >= buffers[b].device && byte < buffers[b].device + buffers[b].size) {
        return views[slot][b].copy.data() + (byte - buffers[b].device);
      }
    }
    return const_cast<void*>(address);
  }

  // The buffer and offset of an address in the running slot's views.
  bool locate(const void* address, size_t* buffer, size_t* offset) {
    auto* byte = static_cast<const unsigned char*>(address);
    for (size_t b = 0; b < buffers.size(); ++b) {
      const unsigned char* copy = views[slot][b].copy.data();
      if (byte >= copy && byte < copy + buffers[b].size) {
        *buffer = b;
        *offset = static_cast<size_t>(byte - copy);
        return true;
      }
    }
    return false;
  }

  void* device_of(const void* address) {
    size_t b = 0, offset = 0;
    if (!locate(address, &b, &offset)) return const_cast<void*>(address);
    return buffers[b].device + offset;
  }

  void atomic_done(const void* address, size_t bytes) {
    size_t b = 0, offset = 0;
    if (!locate(address, &b, &offset)) return;
    View& view = views[slot][b];
    std::memcpy(view.copy.data() + offset, buffers[b].device + offset, bytes);
    std::memcpy(view.snapshot.data() + offset, buffers[b].device + offset, bytes);
    buffers[b].version += 1;
  }

  void publish(size_t s) {
    for (size_t b = 0; b < buffers.size(); ++b) {
      View& view = views[s][b];
      const size_t size = buffers[b].size;
      if (std::memcmp(view.copy.data(), view.snapshot.data(), size) == 0) continue;
      for (size_t i = 0; i < size; ++i) {
        if (view.copy[i] != view.snapshot[i]) buffers[b].device[i] = view.copy[i];
      }
      view.snapshot = view.copy;
      buffers[b].version += 1;
    }
  }

  void fence() {
    publish(slot);
    for (size_t b = 0; b < buffers.size(); ++b) {
      View& view = views[slot][b];
      if (view.seen == buffers[b].version) continue;
      view.copy.assign(buffers[b].device, buffers[b].device + buffers[b].size);
      view.snapshot = view.copy;
      view.seen = buffers[b].version;
    }
  }

  // The end of the kernel: every view reaches device memory.
  void finish() {
    for (size_t s = 0; s < kViewSlots; ++s) publish(s);
    buffers.clear();
  }
};

// A completed block barrier: a switch point of overlapped blocks.
void barrier_switch_point();

class Executor {
 public:
  ~Executor() {
    for (auto& fiber : fibers_) {
#if VLM_EMU_ASAN_FIBERS
      // A fiber's frames never return, so the sanitizer's marks for their
      // locals stay behind; cleared here, they cannot flag whatever the
      // process maps at these addresses next.
      __asan_unpoison_memory_region(fiber->mapping, fiber->mapping_size);
#endif
      munmap(fiber->mapping, fiber->mapping_size);
    }
  }

  cudaError_t run_grid(const LaunchInfo& launch);
  // The launch's threads and this executor's schedule (`worker` varies the
  // draws between the executors of one overlapped launch).
  void prepare(const LaunchInfo& launch, const Schedule& schedule, uint64_t worker);
  // The order the blocks are taken in, and the block taken at `step`.
  void plan_blocks(const Schedule& schedule);
  uint3 block_at(uint64_t step) const;
  bool run_block(uint3 block_index);
  const LaunchInfo* launch() const { return launch_; }
  void set_message(const std::string& message) { message_ = message; }

  // Called on a fiber: suspends the current emulated thread. The arrival that
  // completes a warp operation or a block barrier makes its group runnable
  // again, in the order of the schedule.
  void suspend(EmuThread* thread, Wait wait, WarpOp op, unsigned int mask) {
    thread->wait = wait;
    thread->op = op;
    thread->mask = mask;
    if (wait == Wait::warp) {
      arrive_at_warp(thread, mask);
    } else {
      at_barrier_ += 1;
      if (at_barrier_ == threads_.size()) {
        release_block();
        at_barrier_ = 0;
        barrier_switch_point();
      }
    }
    switch_away(thread);
    current_ = thread;
    tls_context = &thread->ctx;
  }

  uint64_t exchange(EmuThread* thread, WarpOp op, unsigned int mask, uint64_t value,
                    unsigned int source) {
    Warp& warp = warps_[thread->ctx.linear_id / 32];
    const unsigned int buffer = warp.generation & 1u;
    warp.slots[buffer][thread->ctx.linear_id % 32] = value;
    suspend(thread, Wait::warp, op, mask);
    if (op == WarpOp::vote) {
      uint64_t ballot = 0;
      for (unsigned int lane = 0; lane < 32; ++lane) {
        if ((mask >> lane & 1u) != 0 && warp.slots[buffer][lane] != 0) ballot |= uint64_t{1} << lane;
      }
      return ballot;
    }
    return warp.slots[buffer][source % 32];
  }

  EmuThread* current() { return current_; }

  // The shared-memory checks of one access by the current thread: false for
  // a read of an element not written since the block started.
  bool check_shared(SharedWord* word, bool write, const char* name, size_t index) {
    if (failed_ || current_ == nullptr) return true;
    const uint32_t self = current_->ctx.linear_id;
    if (!write && word->write_interval < block_start_) {
      const uint3 me = current_->ctx.thread_idx;
      fail(format("uninitialised shared memory in %s: thread (%u,%u,%u) reads %s[%zu], which no "
                  "thread of the block has written since the block started",
                  block_name().c_str(), me.x, me.y, me.z, name, index));
      return false;
    }
    const uint32_t generation = warps_[self / 32].generation;
    // Two accesses in one barrier interval are ordered when one thread made
    // both, or two lanes of a warp with a warp operation in between.
    auto ordered = [&](uint32_t other, uint32_t other_generation) {
      return other == self || (other / 32 == self / 32 && other_generation != generation);
    };
    const char* conflict = nullptr;
    uint32_t other = 0;
    if (word->write_interval == interval_ && !ordered(word->writer, word->writer_generation)) {
      conflict = "wrote";
      other = word->writer;
    } else if (write && word->read_interval == interval_ &&
               (!ordered(word->reader, word->reader_generation) || word->other_readers)) {
      conflict = "read";
      other = word->reader;
    }
    if (conflict != nullptr) {
      const uint3 me = current_->ctx.thread_idx;
      const uint3 them = threads_[other].ctx.thread_idx;
      const std::string who = other == self ? std::string("another thread")
                                            : format("thread (%u,%u,%u)", them.x, them.y, them.z);
      fail(format("shared-memory race in %s: thread (%u,%u,%u) %s %s[%zu] after %s %s it, with no "
                  "barrier in between",
                  block_name().c_str(), me.x, me.y, me.z, write ? "writes" : "reads", name, index,
                  who.c_str(), conflict));
      return true;
    }
    if (write) {
      word->write_interval = interval_;
      word->writer = self;
      word->writer_generation = generation;
      word->read_interval = 0;
    } else if (word->read_interval != interval_) {
      word->read_interval = interval_;
      word->reader = self;
      word->reader_generation = generation;
      word->other_readers = false;
    } else if (!ordered(word->reader, word->reader_generation)) {
      word->other_readers = true;
    }
    return true;
  }

  void fail_out_of_range(const char* name, size_t index, size_t count) {
    if (failed_ || current_ == nullptr) return;
    fail(format("%s, thread (%u,%u,%u): shared array %s[%zu] indexed at %zu", block_name().c_str(),
                current_->ctx.thread_idx.x, current_->ctx.thread_idx.y, current_->ctx.thread_idx.z,
                name, count, index));
  }

  // Body of every fiber: take the next thread of the block that has not
  // started, run it to completion (suspending at barriers), repeat; idle when
  // the block has none left.
  [[noreturn]] void serve(Fiber* self) {
    for (;;) {
      while (next_unstarted_ < threads_.size() && !failed_) {
        EmuThread& thread = threads_[start_order_[next_unstarted_++]];
        thread.fiber = self;
        self->thread = &thread;
        current_ = &thread;
        tls_context = &thread.ctx;
        try {
          (*launch_->body)();
        } catch (...) {
          fail(format("thread (%u,%u,%u) threw a C++ exception", thread.ctx.thread_idx.x,
                      thread.ctx.thread_idx.y, thread.ctx.thread_idx.z));
        }
        thread.wait = Wait::finished;
        warps_[thread.ctx.linear_id / 32].finished |= 1u << (thread.ctx.linear_id % 32);
        finished_ += 1;
      }
      self->thread = nullptr;
      yield(self);
    }
  }

  void entered(fc::transfer_t transfer, StackBounds came_from) { resumed(transfer, came_from); }

  Fiber* starting() const { return starting_; }

 private:
  void fail(std::string message) {
    if (!failed_) message_ = std::move(message);
    failed_ = true;
  }

  std::string block_name() const {
    return format("block (%u,%u,%u)", block_.x, block_.y, block_.z);
  }

  // A lane arrives at a warp operation. The mask must name the lane itself
  // and only lanes that can still arrive.
  void arrive_at_warp(EmuThread* thread, unsigned int mask) {
    const unsigned int lane = thread->ctx.linear_id % 32;
    const size_t first = thread->ctx.linear_id / 32 * 32;
    if ((mask >> lane & 1u) == 0) {
      fail(format("%s in %s, thread %u: mask 0x%08x does not include the calling lane %u",
                  op_name(thread->op), block_name().c_str(), thread->ctx.linear_id, mask, lane));
      return;
    }
    Warp& warp = warps_[first / 32];
    if ((mask & ~warp.present) != 0 || (mask & warp.finished) != 0) {
      const unsigned int missing = mask & ~warp.present;
      const unsigned int other = static_cast<unsigned int>(__builtin_ctz(missing != 0 ? missing : mask & warp.finished));
      fail(format("%s in %s, thread %u: mask 0x%08x names lane %u, which %s", op_name(thread->op),
                  block_name().c_str(), thread->ctx.linear_id, mask, other,
                  missing != 0 ? "the block does not have" : "has already returned"));
      return;
    }
    warp.arrived |= 1u << lane;
    warp.mask_union |= mask;
    if ((warp.mask_union & ~warp.arrived) == 0) {
      warp.generation += 1;
      order_.clear();
      for (unsigned int other = 0; other < 32; ++other) {
        if ((warp.arrived >> other & 1u) != 0) order_.push_back(static_cast<uint32_t>(first + other));
      }
      release(order_, false);
      warp.arrived = 0;
      warp.mask_union = 0;
    }
  }

  void release_block() {
    interval_ += 1;
    order_.resize(threads_.size());
    for (size_t i = 0; i < threads_.size(); ++i) order_[i] = static_cast<uint32_t>(i);
    release(order_, true);
  }

  // Makes the threads runnable in the schedule's order. In index and
  // reversed order they queue behind the threads already waiting. In the
  // random order a warp released by a shuffle, vote or __syncwarp goes, its
  // lanes shuffled, to a random place in the run queue, to its front on half
  // of the draws, so it may run ahead through several shuffles while threads
  // released before it still wait; a block barrier releases the warps in a
  // random order, each with its lanes shuffled.
  void release(std::vector<uint32_t>& group, bool whole_block) {
    if (thread_order_ == 2 && whole_block) {
      arrange_by_warp(group);
    } else {
      arrange(group);
    }
    size_t at = runnable_.size();
    if (thread_order_ == 2 && !whole_block) {
      const size_t waiting = runnable_.size() - runnable_head_;
      const uint64_t draw = next_random(&random_);
      at = runnable_head_ + ((draw & 1u) != 0 ? 0 : static_cast<size_t>((draw >> 1) % (waiting + 1)));
    }
    std::vector<EmuThread*> released;
    released.reserve(group.size());
    for (uint32_t index : group) {
      threads_[index].wait = Wait::running;
      released.push_back(&threads_[index]);
    }
    runnable_.insert(runnable_.begin() + static_cast<std::ptrdiff_t>(at), released.begin(), released.end());
  }

  // Whether the next thread to run is one that has not started yet: always
  // when nothing else can run; in the random order also, by a seeded draw,
  // when others could, so a thread may start after its neighbours have
  // passed several barriers and shuffles.
  bool start_next() {
    if (next_unstarted_ >= threads_.size()) return false;
    const size_t waiting = runnable_.size() - runnable_head_;
    if (waiting == 0) return true;
    return thread_order_ == 2 && next_random(&random_) % (waiting + 1) == 0;
  }

  // The head of the run queue.
  EmuThread* take_runnable() {
    EmuThread* next = runnable_[runnable_head_++];
    if (runnable_head_ == runnable_.size()) {
      runnable_.clear();
      runnable_head_ = 0;
    }
    return next;
  }

  // Puts ascending thread indices in the order of the thread schedule.
  void arrange(std::vector<uint32_t>& group) {
    if (thread_order_ == 1) {
      std::reverse(group.begin(), group.end());
    } else if (thread_order_ == 2) {
      for (size_t i = group.size(); i > 1; --i) {
        const size_t j = static_cast<size_t>(next_random(&random_) % i);
        std::swap(group[i - 1], group[j]);
      }
    }
  }

  // A whole block's ascending thread indices: its warps in a random order,
  // the lanes of each in a random order.
  void arrange_by_warp(std::vector<uint32_t>& group) {
    std::vector<uint32_t> warps((group.size() + 31) / 32);
    for (size_t w = 0; w < warps.size(); ++w) warps[w] = static_cast<uint32_t>(w);
    arrange(warps);
    std::vector<uint32_t> lanes;
    size_t out = 0;
    for (uint32_t w : warps) {
      lanes.clear();
      for (size_t i = size_t{w} * 32; i < group.size() && i < size_t{w} * 32 + 32; ++i) lanes.push_back(static_cast<uint32_t>(i));
      arrange(lanes);
      for (uint32_t lane : lanes) group[out++] = lane;
    }
  }

  // Every switch passes the fiber it leaves (null from the scheduler), so
  // whoever runs next can store that fiber's context: a suspended thread
  // hands over straight to the next runnable one, without a round trip
  // through the scheduler.
  void resumed(fc::transfer_t back, StackBounds came_from) {
    if (back.data == nullptr) {
      scheduler_ = back.fctx;
      if (came_from.bottom != nullptr) scheduler_stack_ = came_from;
    } else {
      static_cast<Fiber*>(back.data)->context = back.fctx;
    }
  }

  void yield(Fiber* self) {
    StackBounds came_from;
    resumed(switch_to(scheduler_, self, scheduler_stack_, &came_from), came_from);
  }

  // Leaves a suspended thread: runs the next runnable thread on its fiber, or
  // goes back to the scheduler when there is none (or the block failed).
  void switch_away(EmuThread* thread) {
    Fiber* self = thread->fiber;
    if (!failed_ && start_next()) {
      // Nothing to resume but threads to start: an idle fiber starts them.
      if (Fiber* fiber = take_fiber()) {
        starting_ = fiber;
        StackBounds came_from;
        resumed(switch_to(fiber->context, self, StackBounds{fiber->stack_bottom(), fiber->stack_size()},
                          &came_from),
                came_from);
        return;
      }
    }
    if (failed_ || runnable_head_ == runnable_.size()) {
      yield(self);
      return;
    }
    EmuThread* next = take_runnable();
    if (next == thread) return;  // released first: runs on
    Fiber* target = next->fiber;
    current_ = next;
    tls_context = &next->ctx;
    StackBounds came_from;
    resumed(switch_to(target->context, self, StackBounds{target->stack_bottom(), target->stack_size()},
                      &came_from),
            came_from);
  }

  void resume(Fiber* fiber) {
    if (fiber->thread != nullptr) {
      current_ = fiber->thread;
      tls_context = &fiber->thread->ctx;
    } else {
      starting_ = fiber;
    }
    StackBounds came_from;
    fc::transfer_t back = switch_to(fiber->context, nullptr, StackBounds{fiber->stack_bottom(), fiber->stack_size()},
                                    &came_from);
    Fiber* left = static_cast<Fiber*>(back.data);
    left->context = back.fctx;
    if (left->thread == nullptr) idle_.push_back(left);
  }

  Fiber* take_fiber() {
    if (!idle_.empty()) {
      Fiber* fiber = idle_.back();
      idle_.pop_back();
      return fiber;
    }
    auto fiber = std::make_unique<Fiber>();
    // Stacks start at different offsets within a page, so that the hot tops
    // of a block's hundreds of stacks do not all compete for the same cache
    // sets.
    fiber->color = fibers_.size() % 64 * 64;
    fiber->mapping_size = kStackSize + kPageSize;
    fiber->mapping = mmap(nullptr, fiber->mapping_size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fiber->mapping == MAP_FAILED) return nullptr;
    mprotect(fiber->mapping, kPageSize, PROT_NONE);  // overflow guard
    fiber->context = make_context(fiber->stack_top(), fiber->stack_size(), fiber_main);
    fibers_.push_back(std::move(fiber));
    return fibers_.back().get();
  }

  // Fibers left suspended by a failed block are restarted from scratch; their
  // kernel frames are abandoned (kernels keep no resources on the stack).
  void recycle_suspended() {
    for (auto& fiber : fibers_) {
      if (fiber->thread == nullptr) continue;
      fiber->thread = nullptr;
      fiber->context = make_context(fiber->stack_top(), fiber->stack_size(), fiber_main);
      idle_.push_back(fiber.get());
    }
  }

  // Nothing can run and not every thread has finished: says who waits for
  // whom.
  std::string describe_deadlock() const {
    size_t at_barrier = 0, finished = 0;
    const EmuThread* warp_waiter = nullptr;
    for (const EmuThread& thread : threads_) {
      if (thread.wait == Wait::block_barrier) at_barrier += 1;
      if (thread.wait == Wait::finished) finished += 1;
      if (thread.wait == Wait::warp && warp_waiter == nullptr) warp_waiter = &thread;
    }
    if (warp_waiter != nullptr) {
      const size_t first = warp_waiter->ctx.linear_id / 32 * 32;
      for (unsigned int lane = 0; lane < 32; ++lane) {
        if ((warp_waiter->mask >> lane & 1u) == 0 || first + lane >= threads_.size()) continue;
        const EmuThread& other = threads_[first + lane];
        if (other.wait == Wait::warp) continue;
        return format("%s in %s, thread %u: mask 0x%08x names lane %u, which %s", op_name(warp_waiter->op),
                      block_name().c_str(), warp_waiter->ctx.linear_id, warp_waiter->mask, lane,
                      other.wait == Wait::finished ? "returned without taking part"
                                                   : "waits at __syncthreads instead");
      }
      return format("%s in %s, thread %u: mask 0x%08x never completes", op_name(warp_waiter->op),
                    block_name().c_str(), warp_waiter->ctx.linear_id, warp_waiter->mask);
    }
    return format("__syncthreads in %s reached by %zu of %zu threads; %zu returned without it",
                  block_name().c_str(), at_barrier, threads_.size(), finished);
  }

  std::vector<std::unique_ptr<Fiber>> fibers_;
  std::vector<Fiber*> idle_;
  fc::fcontext_t scheduler_ = nullptr;
  StackBounds scheduler_stack_;

  Fiber* starting_ = nullptr;  // an idle fiber being resumed to serve
  const LaunchInfo* launch_ = nullptr;
  uint3 block_{};
  std::vector<EmuThread> threads_;
  std::vector<Warp> warps_;
  std::vector<uint32_t> start_order_;  // order in which threads start
  std::vector<uint32_t> order_;        // scratch for a release
  std::vector<uint64_t> block_sequence_;  // the random block order of a launch
  uint64_t block_offset_ = 0;             // beyond a million blocks: start and stride
  uint64_t block_stride_ = 1;
  int block_order_ = 0;
  WeakMemory weak_;
  std::vector<EmuThread*> runnable_;
  size_t runnable_head_ = 0;
  size_t next_unstarted_ = 0;
  size_t finished_ = 0;
  size_t at_barrier_ = 0;
  bool failed_ = false;
  // Number of the current barrier interval: advanced at every block start
  // and completed block barrier, never reused on this host thread.
  uint64_t interval_ = 1;
  // The interval the running block started in: a shared element whose last
  // write is older was written by an earlier block (or never).
  uint64_t block_start_ = 1;
  std::string message_;
  int thread_order_ = 0;
  uint64_t random_ = 0;
  EmuThread* current_ = nullptr;

 public:
  const std::string& message() const { return message_; }
};

__attribute__((tls_model("initial-exec"))) thread_local Executor* tls_executor = nullptr;
// The index of the overlap worker this host thread is; -1 on every other.
__attribute__((tls_model("initial-exec"))) thread_local int tls_worker = -1;

Executor& executor() {
  if (tls_executor == nullptr) {
    thread_local std::unique_ptr<Executor> owner;
    owner = std::make_unique<Executor>();
    tls_executor = owner.get();
  }
  return *tls_executor;
}

void fiber_main(fc::transfer_t transfer) {
  Fiber* self = executor().starting();
  StackBounds came_from;
#if VLM_EMU_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, &came_from.bottom, &came_from.size);
#endif
  // Started by the scheduler, or by a thread that had just suspended.
  executor().entered(transfer, came_from);
  executor().serve(self);
}

bool Executor::run_block(uint3 block_index) {
  block_ = block_index;
  interval_ += 1;
  block_start_ = interval_;
  for (EmuThread& thread : threads_) {
    thread.ctx.block_idx = block_index;
    thread.wait = Wait::running;
    thread.fiber = nullptr;
  }
  for (Warp& warp : warps_) {
    warp.arrived = 0;
    warp.mask_union = 0;
    warp.finished = 0;
  }
  if (thread_order_ == 2) {
    for (size_t i = 0; i < start_order_.size(); ++i) start_order_[i] = static_cast<uint32_t>(i);
    arrange_by_warp(start_order_);
  }
  runnable_.clear();
  runnable_head_ = 0;
  next_unstarted_ = 0;
  finished_ = 0;
  at_barrier_ = 0;
  failed_ = false;
  for (;;) {
    if (failed_) break;
    if (!start_next() && runnable_head_ < runnable_.size()) {
      resume(take_runnable()->fiber);
      continue;
    }
    if (next_unstarted_ < threads_.size()) {
      Fiber* fiber = take_fiber();
      if (fiber == nullptr) {
        fail("no memory for a thread's stack");
        break;
      }
      resume(fiber);
      continue;
    }
    if (finished_ != threads_.size()) fail(describe_deadlock());
    break;
  }
  if (failed_) recycle_suspended();
  current_ = nullptr;
  tls_context = nullptr;
  return !failed_;
}

// ------------------------------------------------------ overlapped blocks --

// Blocks that overlap: with the overlap mode on, the blocks of a launch run
// on kWorkers multiprocessors, each taking the next block in the block order
// as it finishes one: the thread that drains the stream is the first, host
// threads of a pool the others, each with its own executor (and so its own
// __shared__ variables). Only one of them runs at any moment: at every
// switch point (a completed block barrier, an atomic, a fence, an
// __ldcg/__ldcv/__stcg access) a seeded draw decides whether it goes on or
// hands over to another, so the blocks' phases interleave as on a GPU,
// reproducibly for a seed. A kernel without switch points runs on the first
// multiprocessor alone, at no extra cost. With weak memory on, each
// multiprocessor has a view of its own.
class OverlappedBlocks {
 public:
  static constexpr int kWorkers = 2;

  cudaError_t run(Executor& coordinator, const Schedule& schedule, uint64_t blocks, WeakMemory* views) {
    std::lock_guard<std::mutex> one_launch(launch_mutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    start_workers();
    coordinator_ = &coordinator;
    schedule_ = schedule;
    views_ = views;
    blocks_ = blocks;
    next_step_ = 0;
    failed_ = false;
    message_.clear();
    random_ = schedule.seed ^ (0x5851f42d4c957f2dull * (schedule.launch + 7));
    for (int w = 0; w < kWorkers; ++w) {
      active_[w] = true;
      started_[w] = w == 0;
    }
    running_ = kWorkers;
    generation_ += 1;
    turn_ = 0;
    tls_worker = 0;
    tls_overlap = this;
    work(0, coordinator, lock);
    tls_worker = -1;
    tls_overlap = nullptr;
    changed_.wait(lock, [this] { return running_ == 0; });
    coordinator_ = nullptr;
    if (!failed_) return cudaSuccess;
    coordinator.set_message(message_);
    return cudaErrorLaunchFailure;
  }

  // A switch point on worker `self` (holding the turn): goes on, or hands
  // over, one time in `odds`, and waits for the turn to come back. Block
  // barriers hand over every other time; the points every thread of a block
  // passes (atomics, fences, uncached accesses) one time in eight, which
  // keeps the cost of a launch near that of its barriers.
  void interleave(int self, uint64_t odds) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t draw = next_random(&random_);
    int others[kWorkers];
    int count = 0;
    for (int w = 0; w < kWorkers; ++w) {
      if (w != self && active_[w]) others[count++] = w;
    }
    if (count == 0 || draw % odds != 0) return;
    turn_ = others[(draw / odds) % static_cast<uint64_t>(count)];
    changed_.notify_all();
    changed_.wait(lock, [this, self] { return turn_ == self; });
    if (views_ != nullptr) views_->slot = static_cast<size_t>(self);
  }

 private:
  static constexpr int kNobody = -1;

  // Worker `self`, holding the turn and the lock: runs blocks until none is
  // left, then leaves, handing the turn to a worker still at work. Workers
  // that never started leave unwoken once no block is left.
  void work(int self, Executor& ex, std::unique_lock<std::mutex>& lock) {
    while (!failed_ && next_step_ < blocks_) {
      const uint3 index = coordinator_->block_at(next_step_++);
      if (views_ != nullptr) {
        views_->slot = static_cast<size_t>(self);
        tls_weak_view = views_;
      }
      lock.unlock();
      const bool ran = ex.run_block(index);
      lock.lock();
      tls_weak_view = nullptr;
      if (!ran && !failed_) {
        failed_ = true;
        message_ = ex.message();
      }
    }
    int others[kWorkers];
    int count = 0;
    for (int w = 0; w < kWorkers; ++w) {
      if (w == self || !active_[w]) continue;
      if (!started_[w]) {
        active_[w] = false;
        running_ -= 1;
        continue;
      }
      others[count++] = w;
    }
    active_[self] = false;
    running_ -= 1;
    turn_ = count == 0 ? kNobody : others[next_random(&random_) % static_cast<uint64_t>(count)];
    changed_.notify_all();
  }

  void start_workers() {
    // A forked child has none of its parent's threads.
    if (owner_ == getpid()) return;
    owner_ = getpid();
    const uint64_t seen = generation_;
    for (int w = 1; w < kWorkers; ++w) std::thread([this, w, seen] { serve(w, seen); }).detach();
  }

  // Body of pool worker `self`; `seen` is the last launch before it started.
  [[noreturn]] void serve(int self, uint64_t seen) {
    tls_worker = self;
    tls_overlap = this;
    // Started from a launch, with its creator's access to device memory;
    // it has that access only while it runs blocks.
    close_device_access();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return generation_ != seen && turn_ == self; });
      seen = generation_;
      started_[self] = true;
      Executor& ex = executor();
      ex.prepare(*coordinator_->launch(), schedule_, static_cast<uint64_t>(self));
      DeviceAccess open;
      work(self, ex, lock);
    }
  }

  std::mutex launch_mutex_;  // one overlapped launch at a time
  std::mutex mutex_;         // guards everything below
  std::condition_variable changed_;
  pid_t owner_ = 0;          // the process whose pool this is
  uint64_t generation_ = 0;  // launches posted so far
  int turn_ = kNobody;       // the worker that runs
  Executor* coordinator_ = nullptr;
  Schedule schedule_;
  WeakMemory* views_ = nullptr;
  uint64_t blocks_ = 0;
  uint64_t next_step_ = 0;
  bool active_[kWorkers] = {};
  bool started_[kWorkers] = {};
  int running_ = 0;
  bool failed_ = false;
  std::string message_;
  uint64_t random_ = 0;
};

OverlappedBlocks& overlapped_blocks() {
  // Never destroyed: its threads wait for work until the process ends.
  static OverlappedBlocks* instance = new OverlappedBlocks();
  return *instance;
}

void barrier_switch_point() {
  if (tls_worker >= 0) overlapped_blocks().interleave(tls_worker, 2);
}


void Executor::prepare(const LaunchInfo& launch, const Schedule& schedule, uint64_t worker) {
  launch_ = &launch;
  message_.clear();
  const dim3 grid = launch.grid;
  const dim3 block = launch.block;
  const size_t per_block = static_cast<size_t>(block.x) * block.y * block.z;
  threads_.assign(per_block, EmuThread{});
  warps_.assign((per_block + 31) / 32, Warp{});
  for (size_t w = 0; w < warps_.size(); ++w) {
    const size_t lanes = std::min<size_t>(32, per_block - w * 32);
    warps_[w].present = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1u;
  }
  for (size_t linear = 0; linear < per_block; ++linear) {
    ThreadContext& ctx = threads_[linear].ctx;
    ctx.thread_idx = uint3{static_cast<unsigned int>(linear % block.x),
                           static_cast<unsigned int>(linear / block.x % block.y),
                           static_cast<unsigned int>(linear / (static_cast<size_t>(block.x) * block.y))};
    ctx.block_dim = block;
    ctx.grid_dim = grid;
    ctx.linear_id = static_cast<unsigned int>(linear);
  }
  thread_order_ = schedule.thread_order;
  random_ = schedule.seed ^ (0xd1b54a32d192ed03ull * schedule.launch) ^ (0x8cb92ba72f3d8dd7ull * worker);
  start_order_.resize(per_block);
  for (size_t i = 0; i < per_block; ++i) start_order_[i] = static_cast<uint32_t>(i);
  arrange(start_order_);
}

void Executor::plan_blocks(const Schedule& schedule) {
  const dim3 grid = launch_->grid;
  const uint64_t blocks = static_cast<uint64_t>(grid.x) * grid.y * grid.z;
  block_order_ = schedule.block_order;
  // The random block order is a permutation drawn anew for every launch
  // from the seed and the launch's number, so two launches of one grid size
  // run their blocks in different orders: a full shuffle up to a million
  // blocks, beyond that a seeded start and a stride coprime with the count.
  uint64_t state = schedule.seed ^ (0x9e6c63d0676a9a99ull * (schedule.launch + 1));
  block_offset_ = 0;
  block_stride_ = 1;
  block_sequence_.clear();
  if (block_order_ == 2 && blocks <= (uint64_t{1} << 20)) {
    block_sequence_.resize(blocks);
    for (uint64_t b = 0; b < blocks; ++b) block_sequence_[b] = b;
    for (uint64_t i = blocks; i > 1; --i) {
      std::swap(block_sequence_[i - 1], block_sequence_[next_random(&state) % i]);
    }
  } else if (block_order_ == 2) {
    block_offset_ = next_random(&state) % blocks;
    block_stride_ = blocks / 2 + 1 + next_random(&state) % blocks;
    auto gcd = [](uint64_t a, uint64_t b) {
      while (b != 0) {
        const uint64_t t = a % b;
        a = b;
        b = t;
      }
      return a;
    };
    while (gcd(block_stride_, blocks) != 1) block_stride_ += 1;
  }
}

uint3 Executor::block_at(uint64_t step) const {
  const dim3 grid = launch_->grid;
  const uint64_t blocks = static_cast<uint64_t>(grid.x) * grid.y * grid.z;
  uint64_t linear = step;
  if (block_order_ == 1) linear = blocks - 1 - step;
  if (block_order_ == 2) {
    linear = block_sequence_.empty() ? (block_offset_ + step * block_stride_) % blocks : block_sequence_[step];
  }
  return uint3{static_cast<unsigned int>(linear % grid.x), static_cast<unsigned int>(linear / grid.x % grid.y),
               static_cast<unsigned int>(linear / (static_cast<uint64_t>(grid.x) * grid.y))};
}

cudaError_t Executor::run_grid(const LaunchInfo& launch) {
  const Schedule schedule = current_schedule();
  prepare(launch, schedule, 0);
  plan_blocks(schedule);
  const dim3 grid = launch.grid;
  const uint64_t blocks = static_cast<uint64_t>(grid.x) * grid.y * grid.z;
  const bool weak = schedule.weak_memory && launch.pointers != nullptr;
  if (weak) weak_.start(launch);
  WeakMemory* views = weak && !weak_.buffers.empty() ? &weak_ : nullptr;
  cudaError_t result = cudaSuccess;
  if (!schedule.sample_starts.empty()) {
    // A block sample: the chosen blocks in index order, the rest skipped.
    for (uint64_t start : schedule.sample_starts) {
      for (uint64_t linear = start; linear < blocks && linear - start < schedule.sample_length; ++linear) {
        if (views != nullptr) {
          views->slot = static_cast<size_t>(linear % kViewSlots);
          tls_weak_view = views;
        }
        const bool ran = run_block(uint3{static_cast<unsigned int>(linear % grid.x),
                                         static_cast<unsigned int>(linear / grid.x % grid.y),
                                         static_cast<unsigned int>(linear / (static_cast<uint64_t>(grid.x) * grid.y))});
        tls_weak_view = nullptr;
        if (!ran) {
          result = cudaErrorLaunchFailure;
          break;
        }
      }
      if (result != cudaSuccess) break;
    }
  } else if (schedule.overlap && blocks > 1) {
    result = overlapped_blocks().run(*this, schedule, blocks, views);
  } else {
    for (uint64_t step = 0; step < blocks; ++step) {
      if (views != nullptr) {
        views->slot = static_cast<size_t>(step % kViewSlots);
        tls_weak_view = views;
      }
      const bool ran = run_block(block_at(step));
      tls_weak_view = nullptr;
      if (!ran) {
        result = cudaErrorLaunchFailure;
        break;
      }
    }
  }
  if (weak) weak_.finish();
  launch_ = nullptr;
  return result;
}


bool valid_geometry(dim3 grid, dim3 block) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0) return false;
  if (grid.x > 0x7fffffffu || grid.y > 65535u || grid.z > 65535u) return false;
  if (block.x == 0 || block.y == 0 || block.z == 0) return false;
  if (block.x > 1024u || block.y > 1024u || block.z > 64u) return false;
  return static_cast<uint64_t>(block.x) * block.y * block.z <= 1024u;
}

}  // namespace

void interleave_point() {
  if (tls_worker >= 0) overlapped_blocks().interleave(tls_worker, 8);
}

void block_barrier() {
  Executor& ex = *tls_executor;
  ex.suspend(ex.current(), Wait::block_barrier, WarpOp::sync, 0);
}

void warp_barrier(unsigned int mask) {
  Executor& ex = *tls_executor;
  ex.suspend(ex.current(), Wait::warp, WarpOp::sync, mask);
}

uint64_t warp_exchange(unsigned int mask, uint64_t value, unsigned int source_lane) {
  Executor& ex = *tls_executor;
  return ex.exchange(ex.current(), WarpOp::shuffle, mask, value, source_lane);
}

unsigned int warp_vote(unsigned int mask, int predicate) {
  Executor& ex = *tls_executor;
  return static_cast<unsigned int>(ex.exchange(ex.current(), WarpOp::vote, mask, predicate != 0, 0));
}

void* view_address(const void* address) {
  return static_cast<WeakMemory*>(tls_weak_view)->view_of(address);
}

void* device_address(const void* address) {
  if (tls_weak_view == nullptr) return const_cast<void*>(address);
  return static_cast<WeakMemory*>(tls_weak_view)->device_of(address);
}

void atomic_done(const void* address, size_t bytes) {
  if (tls_weak_view != nullptr) static_cast<WeakMemory*>(tls_weak_view)->atomic_done(address, bytes);
}

void memory_fence() {
  if (tls_weak_view != nullptr) static_cast<WeakMemory*>(tls_weak_view)->fence();
}

bool shared_access(SharedWord* word, bool write, const char* name, size_t index) {
  return tls_executor == nullptr || tls_executor->check_shared(word, write, name, index);
}

void shared_out_of_range(const char* name, size_t index, size_t count) {
  if (tls_executor != nullptr) tls_executor->fail_out_of_range(name, index, count);
}

void launch(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
            std::function<void()> body, const void* const* pointer_args, const bool* writable,
            size_t pointer_count) {
  auto refuse = [stream](cudaError_t error) {
    if (is_capturing(stream)) invalidate_capture(stream);
    record_error(error);
  };
  if (const int injected = enter_call("cudaLaunchKernel")) {
    refuse(static_cast<cudaError_t>(injected));
    return;
  }
  cudaError_t usable = cudaSuccess;
  if (!machine_usable(&usable)) {
    record_error(usable);
    return;
  }
  if (!valid_geometry(grid, block)) {
    refuse(cudaErrorInvalidConfiguration);
    return;
  }
  if (shared_bytes > 48 * 1024) {
    refuse(cudaErrorInvalidValue);
    return;
  }
  CUstream_st* resolved = resolve_stream(stream);
  if (resolved == nullptr || stream_device(resolved) != current_device()) {
    record_error(cudaErrorInvalidResourceHandle);
    return;
  }
  // A pointer argument into pageable host memory, or into another device's
  // memory, makes the kernel fault when it runs.
  bool faults = false;
  for (size_t i = 0; i < pointer_count; ++i) {
    const MemoryInfo info = classify(pointer_args[i]);
    if (info.kind == MemoryKind::pageable ||
        (info.kind == MemoryKind::device && info.device != stream_device(resolved))) {
      faults = true;
    }
  }
  auto shared_body = std::make_shared<std::function<void()>>(std::move(body));
  std::vector<const void*> pointers(pointer_args, pointer_args + pointer_count);
  std::vector<bool> may_write(writable, writable + pointer_count);
  record_error(enqueue(stream, "kernel", [kernel, grid, block, faults, shared_body,
                                          pointers = std::move(pointers),
                                          may_write = std::move(may_write)]() -> cudaError_t {
    count("kernel.launch");
    if (faults) return cudaErrorIllegalAddress;
    const LaunchInfo info{kernel, grid, block, shared_body.get(), &pointers, &may_write};
    Executor& ex = executor();
    const cudaError_t result = ex.run_grid(info);
    if (result != cudaSuccess) {
      report_fault(kernel_name(kernel) + ": " + ex.message());
      return result;
    }
    // A write outside an allocation the kernel was given shows in its guard
    // zones.
    return check_guard_zones(kernel_name(kernel), pointers.data(), pointers.size());
  }));
}

}  // namespace vlm_emu::detail
