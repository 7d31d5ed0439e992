// Device-side language support of the emulated CUDA device.
//
// Kernels are ordinary host functions here. The emulator runs every thread of
// a block on its own user-space context, so barriers and warp shuffles really
// suspend the thread until its block (or warp) has caught up, and per-thread
// locals live on per-thread stacks. Blocks of one launch run one after another
// on the thread that drains the stream; `__shared__` variables are therefore
// thread-local statics, which gives each running block its own copy. Arrays
// declared with VLM_EMU_SHARED_ARRAY are also race-checked.
#ifndef VLM_EMU_DEVICE_H
#define VLM_EMU_DEVICE_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#define VLM_EMU_EXPORT __attribute__((visibility("default")))

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __shared__ static thread_local
#define __launch_bounds__(...)
// `__shared__ type name[count];` with every access race-checked (see
// SharedArray); each running block has its own copy, as with __shared__.
#define VLM_EMU_SHARED_ARRAY(type, name, count) \
  static thread_local ::vlm_emu::SharedArray<type, count> name { #name }

namespace vlm_emu {

// What one emulated device thread sees of itself.
struct ThreadContext {
  uint3 thread_idx;
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
  unsigned int linear_id;  // index of the thread within its block
};

namespace detail {

VLM_EMU_EXPORT extern thread_local ThreadContext* tls_context
    __attribute__((tls_model("initial-exec")));
// Non-null while a block runs with weak global memory: the block's private
// view of the small buffers it may write (see the executor).
VLM_EMU_EXPORT extern thread_local void* tls_weak_view __attribute__((tls_model("initial-exec")));

// Weak global memory. The address in the running block's view of a
// device address it may write (the address itself for anything else).
VLM_EMU_EXPORT void* view_address(const void* address);
// The device address behind an address in the block's view (itself for
// anything else), for atomics, which act on device memory at once.
VLM_EMU_EXPORT void* device_address(const void* address);
// After an atomic on device_address(address): the block's view takes the
// new value of those bytes.
VLM_EMU_EXPORT void atomic_done(const void* address, size_t bytes);
// __threadfence: publishes the block's stores and takes in what other blocks
// have published.
VLM_EMU_EXPORT void memory_fence();

// Non-null while a block runs on an overlap worker (see the executor).
VLM_EMU_EXPORT extern thread_local void* tls_overlap __attribute__((tls_model("initial-exec")));
// A switch point of overlapped blocks: another block may run before the
// calling thread goes on.
VLM_EMU_EXPORT void interleave_point();

inline void switch_point() {
  if (tls_overlap != nullptr) interleave_point();
}

// A kernel argument as the running block sees it.
template <class T>
inline T in_view(T value) {
  if constexpr (std::is_pointer_v<T> && std::is_object_v<std::remove_pointer_t<T>>) {
    if (tls_weak_view != nullptr && value != nullptr) {
      return static_cast<T>(view_address(static_cast<const void*>(value)));
    }
  }
  return value;
}

// Runs `op` on the device memory behind `address`, as an atomic does.
template <class T, class Op>
inline T atomic_on_device(T* address, Op op) {
  switch_point();
  if (tls_weak_view == nullptr) return op(address);
  T* device = static_cast<T*>(device_address(address));
  const T old = op(device);
  atomic_done(address, sizeof(T));
  return old;
}

inline ThreadContext& context() { return *tls_context; }

VLM_EMU_EXPORT void block_barrier();
VLM_EMU_EXPORT void warp_barrier(unsigned int mask);
// Exchanges one 64-bit value among the lanes of `mask` and returns the value
// deposited by `source_lane` (a lane number within the warp).
VLM_EMU_EXPORT uint64_t warp_exchange(unsigned int mask, uint64_t value, unsigned int source_lane);
// Returns the ballot of `predicate` over the lanes of `mask`.
VLM_EMU_EXPORT unsigned int warp_vote(unsigned int mask, int predicate);

// Queues a kernel launch on `stream` (or records it while the stream is being
// captured). The pointer arguments are checked against the allocation table:
// a kernel that would dereference pageable host memory faults as on a GPU.
// `writable[i]` tells whether the kernel may write through pointer_args[i].
VLM_EMU_EXPORT void launch(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes,
                           cudaStream_t stream, std::function<void()> body,
                           const void* const* pointer_args, const bool* writable,
                           size_t pointer_count);

template <class T>
inline uint64_t to_bits(T value) {
  static_assert(sizeof(T) <= sizeof(uint64_t), "shuffle operand too large");
  uint64_t bits = 0;
  memcpy(&bits, &value, sizeof(T));
  return bits;
}

template <class T>
inline T from_bits(uint64_t bits) {
  T value;
  memcpy(&value, &bits, sizeof(T));
  return value;
}

inline unsigned int lane_id() { return context().linear_id % 32u; }

template <class T>
inline T shuffle_from(unsigned int mask, T var, unsigned int source_lane) {
  return from_bits<T>(warp_exchange(mask, to_bits(var), source_lane));
}

template <class T>
inline void collect_pointer(const T& value, const void** out, bool* writable, size_t* count) {
  if constexpr (std::is_pointer_v<T>) {
    if (value != nullptr) {
      writable[*count] = !std::is_const_v<std::remove_pointer_t<T>>;
      out[(*count)++] = static_cast<const void*>(value);
    }
  }
}

// What the shared-memory race checker keeps of one shared element: its last
// write and the reads since, each with the thread that made it, the
// interval between two block barriers it fell in and the generation of the
// thread's warp (a completed warp operation orders the lanes of a warp).
struct SharedWord {
  uint64_t write_interval = 0;  // 0: no write in this block yet
  uint64_t read_interval = 0;
  uint32_t writer = 0;
  uint32_t writer_generation = 0;
  uint32_t reader = 0;
  uint32_t reader_generation = 0;
  bool other_readers = false;  // more than one unordered reader
};

// Checks one access to element `index` of the shared array `name` against
// the accesses since the last barrier, and fails the launch on a race or on
// a read of an element no thread of the block has written since the block
// started. False for such a read: the reader gets the poison pattern.
VLM_EMU_EXPORT bool shared_access(SharedWord* word, bool write, const char* name, size_t index);
// Fails the launch: element `index` of a shared array of `count`.
VLM_EMU_EXPORT void shared_out_of_range(const char* name, size_t index, size_t count);

}  // namespace detail

// A checked shared-memory array: what kernels declare with
// VLM_EMU_SHARED_ARRAY. Each element access goes through the race checker,
// which fails the launch, naming the kernel, the array and both threads,
// when two threads of a block touch one element, at least one of them
// writing, with no barrier (or, within a warp, no warp operation) in
// between. A read of an element that no thread of the block has written
// since the block started fails the launch as well (on a GPU it reads
// whatever an earlier block or kernel left there) and reads the poison
// pattern, 0xff bytes (NaN in floating point): every block starts with
// its shared memory poisoned, never zeroed and never the previous block's.
// An index past the end fails the launch too.
template <class T, size_t N>
class SharedArray {
 public:
  constexpr explicit SharedArray(const char* name) : name_(name) {}

  class Element {
   public:
    Element(SharedArray* array, size_t index) : array_(array), index_(index) {}
    operator T() const {
      switch (array_->check(index_, false)) {
        case Access::ok: return array_->data_[index_];
        case Access::unwritten: return poison();
        case Access::out_of_range: break;
      }
      return T();
    }
    Element& operator=(T value) {
      if (array_->check(index_, true) == Access::ok) array_->data_[index_] = value;
      return *this;
    }
    Element& operator=(const Element& other) { return *this = static_cast<T>(other); }
    Element& operator+=(T value) { return *this = static_cast<T>(*this) + value; }

   private:
    static T poison() {
      if constexpr (std::is_same_v<T, bool>) {
        return true;  // 0xff is no valid bool
      } else {
        T value;
        memset(static_cast<void*>(&value), 0xff, sizeof value);
        return value;
      }
    }

    SharedArray* array_;
    size_t index_;
  };

  Element operator[](size_t index) { return Element(this, index); }

 private:
  enum class Access { ok, unwritten, out_of_range };

  Access check(size_t index, bool write) {
    if (index >= N) {
      detail::shared_out_of_range(name_, index, N);
      return Access::out_of_range;
    }
    return detail::shared_access(&words_[index], write, name_, index) ? Access::ok
                                                                     : Access::unwritten;
  }

  const char* name_;
  T data_[N]{};
  detail::SharedWord words_[N]{};
};

// Queues `kernel(args...)` with the given geometry: the emulated `<<<>>>`.
template <class... Params, class... Args>
inline void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared_bytes,
                          cudaStream_t stream, Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kernel argument count mismatch");
  std::tuple<std::decay_t<Params>...> bound(
      static_cast<std::decay_t<Params>>(std::forward<Args>(args))...);
  const void* pointers[sizeof...(Params) + 1] = {nullptr};
  bool writable[sizeof...(Params) + 1] = {false};
  size_t pointer_count = 0;
  std::apply(
      [&](const auto&... value) { (detail::collect_pointer(value, pointers, writable, &pointer_count), ...); },
      bound);
  detail::launch(
      reinterpret_cast<const void*>(kernel), grid, block, shared_bytes, stream,
      [kernel, bound]() {
        std::apply([kernel](const auto&... value) { kernel(detail::in_view(value)...); }, bound);
      },
      pointers, writable, pointer_count);
}

}  // namespace vlm_emu

#define threadIdx (::vlm_emu::detail::context().thread_idx)
#define blockIdx (::vlm_emu::detail::context().block_idx)
#define blockDim (::vlm_emu::detail::context().block_dim)
#define gridDim (::vlm_emu::detail::context().grid_dim)
#define warpSize 32

inline void __syncthreads() { ::vlm_emu::detail::block_barrier(); }
inline void __syncwarp(unsigned int mask = 0xffffffffu) { ::vlm_emu::detail::warp_barrier(mask); }

// Memory fences. With weak global memory on, __threadfence publishes the
// block's stores to the other blocks; otherwise one host thread runs every
// block of a launch in turn and a sequentially consistent fence is stronger
// than any device ordering. The threads of a block always see each other's
// stores.
inline void __threadfence() {
  ::vlm_emu::detail::switch_point();
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (::vlm_emu::detail::tls_weak_view != nullptr) ::vlm_emu::detail::memory_fence();
}
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

template <class T>
inline T __shfl_sync(unsigned int mask, T var, int src_lane, int width = 32) {
  const unsigned int lane = ::vlm_emu::detail::lane_id();
  const unsigned int base = lane - lane % static_cast<unsigned int>(width);
  const unsigned int source = base + static_cast<unsigned int>(src_lane) % static_cast<unsigned int>(width);
  return ::vlm_emu::detail::shuffle_from(mask, var, source);
}

template <class T>
inline T __shfl_down_sync(unsigned int mask, T var, unsigned int delta, int width = 32) {
  const unsigned int lane = ::vlm_emu::detail::lane_id();
  const unsigned int within = lane % static_cast<unsigned int>(width);
  const unsigned int source = within + delta < static_cast<unsigned int>(width) ? lane + delta : lane;
  return ::vlm_emu::detail::shuffle_from(mask, var, source);
}

template <class T>
inline T __shfl_up_sync(unsigned int mask, T var, unsigned int delta, int width = 32) {
  const unsigned int lane = ::vlm_emu::detail::lane_id();
  const unsigned int within = lane % static_cast<unsigned int>(width);
  const unsigned int source = within >= delta ? lane - delta : lane;
  return ::vlm_emu::detail::shuffle_from(mask, var, source);
}

template <class T>
inline T __shfl_xor_sync(unsigned int mask, T var, int lane_mask, int width = 32) {
  const unsigned int lane = ::vlm_emu::detail::lane_id();
  const unsigned int w = static_cast<unsigned int>(width);
  const unsigned int source = lane ^ static_cast<unsigned int>(lane_mask);
  return ::vlm_emu::detail::shuffle_from(mask, var, source / w == lane / w ? source : lane);
}

// Warp votes.
inline unsigned int __ballot_sync(unsigned int mask, int predicate) {
  return ::vlm_emu::detail::warp_vote(mask, predicate);
}
inline int __all_sync(unsigned int mask, int predicate) {
  return ::vlm_emu::detail::warp_vote(mask, predicate) == mask;
}
inline int __any_sync(unsigned int mask, int predicate) {
  return ::vlm_emu::detail::warp_vote(mask, predicate) != 0;
}

// Atomics. Every block of a launch runs on one host thread, but device memory
// may be touched by launches drained on other threads, so the read-modify-write
// is a real atomic operation. With weak global memory on, it acts on device
// memory at once, whatever the block's view holds.
template <class T>
inline T __vlm_atomic_update(T* address, T (*op)(T, T), T operand) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "atomic operand size");
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  return ::vlm_emu::detail::atomic_on_device(address, [op, operand](T* device) {
    Bits* raw = reinterpret_cast<Bits*>(device);
    Bits expected = __atomic_load_n(raw, __ATOMIC_SEQ_CST);
    for (;;) {
      T old_value;
      memcpy(&old_value, &expected, sizeof(T));
      const T new_value = op(old_value, operand);
      Bits desired;
      memcpy(&desired, &new_value, sizeof(T));
      if (__atomic_compare_exchange_n(raw, &expected, desired, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
        return old_value;
      }
    }
  });
}

#define VLM_EMU_ATOMIC(address, body) \
  ::vlm_emu::detail::atomic_on_device(address, [&](auto* device) { return body; })

inline int atomicAdd(int* a, int v) { return VLM_EMU_ATOMIC(a, __atomic_fetch_add(device, v, __ATOMIC_SEQ_CST)); }
inline unsigned int atomicAdd(unsigned int* a, unsigned int v) {
  return VLM_EMU_ATOMIC(a, __atomic_fetch_add(device, v, __ATOMIC_SEQ_CST));
}
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v) {
  return VLM_EMU_ATOMIC(a, __atomic_fetch_add(device, v, __ATOMIC_SEQ_CST));
}
inline float atomicAdd(float* a, float v) {
  return __vlm_atomic_update<float>(a, [](float x, float y) { return x + y; }, v);
}
inline double atomicAdd(double* a, double v) {
  return __vlm_atomic_update<double>(a, [](double x, double y) { return x + y; }, v);
}
// ((old >= limit) ? 0 : old + 1), as the device instruction defines it.
inline unsigned int atomicInc(unsigned int* a, unsigned int limit) {
  return __vlm_atomic_update<unsigned int>(
      a, [](unsigned int old, unsigned int top) { return old >= top ? 0u : old + 1u; }, limit);
}
inline int atomicCAS(int* a, int compare, int value) {
  return VLM_EMU_ATOMIC(a, (__atomic_compare_exchange_n(device, &compare, value, false, __ATOMIC_SEQ_CST,
                                                        __ATOMIC_SEQ_CST),
                            compare));
}
inline unsigned int atomicCAS(unsigned int* a, unsigned int compare, unsigned int value) {
  return VLM_EMU_ATOMIC(a, (__atomic_compare_exchange_n(device, &compare, value, false, __ATOMIC_SEQ_CST,
                                                        __ATOMIC_SEQ_CST),
                            compare));
}
inline unsigned long long atomicCAS(unsigned long long* a, unsigned long long compare,
                                    unsigned long long value) {
  return VLM_EMU_ATOMIC(a, (__atomic_compare_exchange_n(device, &compare, value, false, __ATOMIC_SEQ_CST,
                                                        __ATOMIC_SEQ_CST),
                            compare));
}
inline int atomicExch(int* a, int v) { return VLM_EMU_ATOMIC(a, __atomic_exchange_n(device, v, __ATOMIC_SEQ_CST)); }
inline unsigned int atomicExch(unsigned int* a, unsigned int v) {
  return VLM_EMU_ATOMIC(a, __atomic_exchange_n(device, v, __ATOMIC_SEQ_CST));
}
inline int atomicMax(int* a, int v) {
  return __vlm_atomic_update<int>(a, [](int x, int y) { return x > y ? x : y; }, v);
}
inline int atomicMin(int* a, int v) {
  return __vlm_atomic_update<int>(a, [](int x, int y) { return x < y ? x : y; }, v);
}

#undef VLM_EMU_ATOMIC

// Cache-controlled loads and stores: plain memory accesses on the host. The
// ones that bypass a multiprocessor's cache, where blocks exchange data, are
// switch points of overlapped blocks.
template <class T>
inline T __ldg(const T* p) { return *p; }
template <class T>
inline T __ldcg(const T* p) {
  ::vlm_emu::detail::switch_point();
  return *p;
}
template <class T>
inline T __ldca(const T* p) { return *p; }
template <class T>
inline T __ldcv(const T* p) {
  ::vlm_emu::detail::switch_point();
  return *p;
}
template <class T>
inline void __stcg(T* p, T v) {
  ::vlm_emu::detail::switch_point();
  *p = v;
}

// Device math. The math library functions that kernels call by their CUDA
// names (fabs, fma, exp, erfc and their float forms fabsf, fmaf, expf, erfcf)
// are the host C library's, declared by <math.h> above: same names, same
// argument types, results within the accuracy the CUDA math library
// documents but not always the same bits as a real device's. Bits are
// compared between runs of one backend only.

// Correctly rounded intrinsics.
inline float __fmaf_rn(float a, float b, float c) { return fmaf(a, b, c); }
inline double __fma_rn(double a, double b, double c) { return fma(a, b, c); }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline double __ddiv_rn(double a, double b) { return a / b; }

#endif  // VLM_EMU_DEVICE_H
