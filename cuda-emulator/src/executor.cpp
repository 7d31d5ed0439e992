// Kernel launches and the block scheduler of the emulated device.
//
// A launch runs block after block on the host thread that drains the stream.
// Inside a block every emulated thread runs on a user-space context (a fiber
// from Boost.Context's fcontext switch), so `__syncthreads` and the warp
// shuffles genuinely suspend a thread until every thread they wait for has
// arrived. Fibers are started lazily and reused: a kernel without barriers
// runs all its threads one after another on a single fiber.
//
// Barrier rules are those of the hardware, checked strictly: a block barrier
// that some threads of the block never reach (because they returned or wait
// elsewhere) and a shuffle whose mask names a lane that never arrives are
// deadlocks on a GPU; here they fail the launch with cudaErrorLaunchFailure.
#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "state.h"

#if VLM_EMU_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif

namespace vlm_emu::detail {

thread_local ThreadContext* tls_context = nullptr;

namespace {

namespace fc = boost::context::detail;

#if VLM_EMU_ASAN_FIBERS
constexpr size_t kStackSize = 512 * 1024;
#else
constexpr size_t kStackSize = 128 * 1024;
#endif

enum class Wait { running, block_barrier, warp, finished };

struct Fiber;

struct EmuThread {
  ThreadContext ctx{};
  Wait wait = Wait::running;
  Fiber* fiber = nullptr;
};

struct Warp {
  uint64_t slots[2][32] = {};
  unsigned int generation = 0;
  unsigned int arrived = 0;     // lanes waiting at a warp operation
  unsigned int mask_union = 0;  // lanes those operations wait for
};

struct Fiber {
  fc::fcontext_t context = nullptr;
  void* mapping = nullptr;  // stack mapping, guard page first
  size_t mapping_size = 0;
  EmuThread* thread = nullptr;  // the emulated thread it runs; null when idle

  const void* stack_bottom() const { return static_cast<char*>(mapping) + page_size(); }
  size_t stack_size() const { return mapping_size - page_size(); }
  void* stack_top() const { return static_cast<char*>(mapping) + mapping_size; }
  static size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
};

void fiber_main(fc::transfer_t transfer);

// Stack-switch wrapper that keeps the address sanitizer informed.
struct StackBounds {
  const void* bottom = nullptr;
  size_t size = 0;
};

fc::transfer_t switch_to(fc::fcontext_t target, void* data, StackBounds target_stack,
                         StackBounds* came_from) {
#if VLM_EMU_ASAN_FIBERS
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, target_stack.bottom, target_stack.size);
  fc::transfer_t transfer = fc::jump_fcontext(target, data);
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
  if (came_from != nullptr) *came_from = StackBounds{bottom, size};
  return transfer;
#else
  (void)target_stack;
  (void)came_from;
  return fc::jump_fcontext(target, data);
#endif
}

class Executor {
 public:
  ~Executor() {
    for (auto& fiber : fibers_) munmap(fiber->mapping, fiber->mapping_size);
  }

  cudaError_t run_grid(dim3 grid, dim3 block, const std::function<void()>& body);

  // Called on a fiber: suspends the current emulated thread. The arrival that
  // completes a warp operation or a block barrier makes its group runnable
  // again, in thread order.
  void suspend(EmuThread* thread, Wait wait, unsigned int mask) {
    thread->wait = wait;
    if (wait == Wait::warp) {
      const size_t first = thread->ctx.linear_id / 32 * 32;
      Warp& warp = warps_[first / 32];
      warp.arrived |= 1u << (thread->ctx.linear_id % 32);
      warp.mask_union |= mask;
      if ((warp.mask_union & ~warp.arrived) == 0) {
        warp.generation += 1;
        for (unsigned int lane = 0; lane < 32; ++lane) {
          if ((warp.arrived >> lane & 1u) != 0) make_runnable(&threads_[first + lane]);
        }
        warp.arrived = 0;
        warp.mask_union = 0;
      }
    } else {
      at_barrier_ += 1;
      if (at_barrier_ == threads_.size()) {
        for (EmuThread& waiting : threads_) make_runnable(&waiting);
        at_barrier_ = 0;
      }
    }
    yield(thread->fiber);
    tls_context = &thread->ctx;
  }

  uint64_t exchange(EmuThread* thread, unsigned int mask, uint64_t value, unsigned int source) {
    Warp& warp = warps_[thread->ctx.linear_id / 32];
    const unsigned int buffer = warp.generation & 1u;
    warp.slots[buffer][thread->ctx.linear_id % 32] = value;
    suspend(thread, Wait::warp, mask);
    return warp.slots[buffer][source % 32];
  }

  EmuThread* current() { return current_; }

  // Body of every fiber: take the next thread of the block that has not
  // started, run it to completion (suspending at barriers), repeat; idle when
  // the block has none left.
  [[noreturn]] void serve(Fiber* self) {
    for (;;) {
      if (next_unstarted_ < threads_.size() && !failed_) {
        EmuThread& thread = threads_[next_unstarted_++];
        thread.fiber = self;
        self->thread = &thread;
        current_ = &thread;
        tls_context = &thread.ctx;
        try {
          (*body_)();
        } catch (...) {
          failed_ = true;
        }
        thread.wait = Wait::finished;
        finished_ += 1;
        self->thread = nullptr;
        continue;
      }
      yield(self);
    }
  }

  void entered(fc::fcontext_t scheduler, StackBounds scheduler_stack) {
    scheduler_ = scheduler;
    if (scheduler_stack.bottom != nullptr) scheduler_stack_ = scheduler_stack;
  }

 private:
  void yield(Fiber* self) {
    (void)self;
    fc::transfer_t back = switch_to(scheduler_, nullptr, scheduler_stack_, &scheduler_stack_);
    scheduler_ = back.fctx;
  }

  void resume(Fiber* fiber) {
    if (fiber->thread != nullptr) {
      current_ = fiber->thread;
      tls_context = &fiber->thread->ctx;
    }
    StackBounds scheduler_stack;
    fc::transfer_t back = switch_to(fiber->context, fiber, StackBounds{fiber->stack_bottom(), fiber->stack_size()},
                                    &scheduler_stack);
    fiber->context = back.fctx;
    if (fiber->thread == nullptr) idle_.push_back(fiber);
  }

  Fiber* take_fiber() {
    if (!idle_.empty()) {
      Fiber* fiber = idle_.back();
      idle_.pop_back();
      return fiber;
    }
    auto fiber = std::make_unique<Fiber>();
    fiber->mapping_size = kStackSize + Fiber::page_size();
    fiber->mapping = mmap(nullptr, fiber->mapping_size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fiber->mapping == MAP_FAILED) return nullptr;
    mprotect(fiber->mapping, Fiber::page_size(), PROT_NONE);  // overflow guard
    fiber->context = fc::make_fcontext(fiber->stack_top(), fiber->stack_size(), fiber_main);
    fibers_.push_back(std::move(fiber));
    return fibers_.back().get();
  }

  // Fibers left suspended by a failed block are restarted from scratch; their
  // kernel frames are abandoned (kernels keep no resources on the stack).
  void recycle_suspended() {
    for (auto& fiber : fibers_) {
      if (fiber->thread == nullptr) continue;
      fiber->thread = nullptr;
      fiber->context = fc::make_fcontext(fiber->stack_top(), fiber->stack_size(), fiber_main);
      idle_.push_back(fiber.get());
    }
  }

  void make_runnable(EmuThread* thread) {
    thread->wait = Wait::running;
    runnable_.push_back(thread);
  }

  bool run_block(uint3 block_index);

  std::vector<std::unique_ptr<Fiber>> fibers_;
  std::vector<Fiber*> idle_;
  fc::fcontext_t scheduler_ = nullptr;
  StackBounds scheduler_stack_;

  const std::function<void()>* body_ = nullptr;
  std::vector<EmuThread> threads_;
  std::vector<Warp> warps_;
  std::deque<EmuThread*> runnable_;
  size_t next_unstarted_ = 0;
  size_t finished_ = 0;
  size_t at_barrier_ = 0;
  bool failed_ = false;
  EmuThread* current_ = nullptr;
};

Executor& executor() {
  thread_local Executor instance;
  return instance;
}

void fiber_main(fc::transfer_t transfer) {
  Fiber* self = static_cast<Fiber*>(transfer.data);
  StackBounds scheduler_stack;
#if VLM_EMU_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, &scheduler_stack.bottom, &scheduler_stack.size);
#endif
  executor().entered(transfer.fctx, scheduler_stack);
  executor().serve(self);
}

bool Executor::run_block(uint3 block_index) {
  for (EmuThread& thread : threads_) {
    thread.ctx.block_idx = block_index;
    thread.wait = Wait::running;
    thread.fiber = nullptr;
  }
  for (Warp& warp : warps_) warp = Warp{};
  runnable_.clear();
  next_unstarted_ = 0;
  finished_ = 0;
  at_barrier_ = 0;
  failed_ = false;
  for (;;) {
    if (!runnable_.empty()) {
      EmuThread* thread = runnable_.front();
      runnable_.pop_front();
      resume(thread->fiber);
      continue;
    }
    if (failed_) break;
    if (next_unstarted_ < threads_.size()) {
      Fiber* fiber = take_fiber();
      if (fiber == nullptr) {
        failed_ = true;
        break;
      }
      resume(fiber);
      continue;
    }
    // Nothing can run and not every thread has finished: some thread waits
    // for a barrier or a lane that never comes.
    if (finished_ != threads_.size()) failed_ = true;
    break;
  }
  if (failed_) recycle_suspended();
  current_ = nullptr;
  tls_context = nullptr;
  return !failed_;
}

cudaError_t Executor::run_grid(dim3 grid, dim3 block, const std::function<void()>& body) {
  body_ = &body;
  const size_t per_block = static_cast<size_t>(block.x) * block.y * block.z;
  threads_.assign(per_block, EmuThread{});
  warps_.assign((per_block + 31) / 32, Warp{});
  for (size_t linear = 0; linear < per_block; ++linear) {
    ThreadContext& ctx = threads_[linear].ctx;
    ctx.thread_idx = uint3{static_cast<unsigned int>(linear % block.x),
                           static_cast<unsigned int>(linear / block.x % block.y),
                           static_cast<unsigned int>(linear / (static_cast<size_t>(block.x) * block.y))};
    ctx.block_dim = block;
    ctx.grid_dim = grid;
    ctx.linear_id = static_cast<unsigned int>(linear);
  }
  const uint64_t blocks = static_cast<uint64_t>(grid.x) * grid.y * grid.z;
  int order = 0;
  {
    std::lock_guard<std::mutex> lock(emulator().mutex);
    order = emulator().block_order;
  }
  uint64_t stride = 1;
  if (order == 2) {
    // A fixed permutation: step through the blocks by a stride coprime with
    // their count.
    stride = blocks / 2 + 1;
    auto gcd = [](uint64_t a, uint64_t b) {
      while (b != 0) {
        const uint64_t t = a % b;
        a = b;
        b = t;
      }
      return a;
    };
    while (gcd(stride, blocks) != 1) stride += 1;
  }
  cudaError_t result = cudaSuccess;
  for (uint64_t step = 0; step < blocks; ++step) {
    uint64_t linear = step;
    if (order == 1) linear = blocks - 1 - step;
    if (order == 2) linear = step * stride % blocks;
    const uint3 index{static_cast<unsigned int>(linear % grid.x),
                      static_cast<unsigned int>(linear / grid.x % grid.y),
                      static_cast<unsigned int>(linear / (static_cast<uint64_t>(grid.x) * grid.y))};
    if (!run_block(index)) {
      result = cudaErrorLaunchFailure;
      break;
    }
  }
  body_ = nullptr;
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

void block_barrier() {
  Executor& ex = executor();
  ex.suspend(ex.current(), Wait::block_barrier, 0);
}

void warp_barrier(unsigned int mask) {
  Executor& ex = executor();
  ex.suspend(ex.current(), Wait::warp, mask);
}

uint64_t warp_exchange(unsigned int mask, uint64_t value, unsigned int source_lane) {
  Executor& ex = executor();
  return ex.exchange(ex.current(), mask, value, source_lane);
}

cudaError_t run_grid(dim3 grid, dim3 block, const std::function<void()>& body) {
  return executor().run_grid(grid, block, body);
}

void launch(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
            std::function<void()> body, const void* const* pointer_args, size_t pointer_count) {
  (void)kernel;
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
  record_error(enqueue(stream, "kernel", [grid, block, faults, shared_body]() -> cudaError_t {
    count("kernel.launch");
    if (faults) return cudaErrorIllegalAddress;
    return executor().run_grid(grid, block, *shared_body);
  }));
}

}  // namespace vlm_emu::detail
