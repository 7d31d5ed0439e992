// Test-only control interface of the emulated CUDA device.
//
// Lets tests shape the emulated machine (device count, driver version, memory
// limits, pool support), make a named API call fail with a chosen code, hold
// a named call until the test releases it, and read counters of live objects
// and of calls made. C++ tests call it directly; Python tests reach it through
// the helper extension module. The engine never includes this header.
#ifndef VLM_EMU_CONTROL_H
#define VLM_EMU_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VLM_EMU_CONTROL_API extern "C" __attribute__((visibility("default")))
#else
#define VLM_EMU_CONTROL_API __attribute__((visibility("default")))
#endif

// Restores the default machine: one device, no limits, no injected failures,
// no gates, call counters zeroed, and clears the calling thread's recorded
// error (cudaGetLastError). Live objects are left alone.
VLM_EMU_CONTROL_API void vlm_emu_reset(void);

// Number of devices `cudaGetDeviceCount` reports (default 1). 0 makes it
// return cudaErrorNoDevice.
VLM_EMU_CONTROL_API void vlm_emu_set_device_count(int count);
// Driver version `cudaDriverGetVersion` reports (default 12080). A value
// below the runtime version makes `cudaGetDeviceCount` report
// cudaErrorInsufficientDriver.
VLM_EMU_CONTROL_API void vlm_emu_set_driver_version(int version);
// Device memory limit in bytes for one device; 0 removes the limit.
VLM_EMU_CONTROL_API void vlm_emu_set_memory_limit(int device, uint64_t bytes);
// Whether the device reports stream-ordered memory pools (default 1).
VLM_EMU_CONTROL_API void vlm_emu_set_memory_pools_supported(int device, int supported);

// Makes the named call fail with `code` (a cudaError_t, cublasStatus_t or
// cusolverStatus_t value, whatever the call returns) after `skip` further
// successful calls, for `times` calls (-1: until cleared). Names are the API
// function names ("cudaMallocFromPoolAsync", "cublasCreate_v2",
// "cusolverDnDpotrf", "cudaLaunchKernel" for kernel launches, ...). A few
// pseudo-names set solver results instead of return codes:
// "cusolverDnXgesvdj.info" (the info value gesvdj reports, e.g. a
// non-convergence), "cusolverDnXpotrf.info", "cusolverDnXgetrf.info".
VLM_EMU_CONTROL_API void vlm_emu_fail_call(const char* name, int code, int skip, int times);
VLM_EMU_CONTROL_API void vlm_emu_clear_failures(void);

// Gates: the named call blocks on entry until released. `vlm_emu_wait_gate`
// waits (up to timeout_ms) until some thread is held at the gate and returns
// 1 if so, 0 on timeout.
VLM_EMU_CONTROL_API void vlm_emu_close_gate(const char* name);
VLM_EMU_CONTROL_API int vlm_emu_wait_gate(const char* name, int timeout_ms);
VLM_EMU_CONTROL_API void vlm_emu_open_gate(const char* name);

// Number of calls of the named API function (or counter name) since the last
// reset. Besides the API names: "memcpy.h2d", "memcpy.d2h", "memcpy.d2d",
// "memcpy.h2h" count queued copies by direction, "memcpy.staged" copies from
// pageable host memory, "stream.wait" host waits on a stream,
// "kernel.launch" kernel launches (also those replayed from graphs).
VLM_EMU_CONTROL_API uint64_t vlm_emu_call_count(const char* name);

typedef struct vlm_emu_counters {
  uint64_t device_allocations;  // live device allocations (pool or not)
  uint64_t device_bytes;        // bytes of them
  uint64_t pinned_allocations;  // live pinned host allocations
  uint64_t managed_allocations;
  uint64_t streams;             // live streams
  uint64_t blas_handles;
  uint64_t solver_handles;
  uint64_t gesvdj_infos;
  uint64_t graphs;
  uint64_t graph_execs;
  uint64_t memory_pools;
} vlm_emu_counters;

VLM_EMU_CONTROL_API void vlm_emu_get_counters(vlm_emu_counters* out);

// Hostile settings, which expose kernels that only work on a friendly
// machine. Their defaults (restored by vlm_emu_reset) come from the
// environment when the process starts: VLM_EMU_BLOCK_ORDER and
// VLM_EMU_THREAD_ORDER ("index", "reversed" or "random"), VLM_EMU_SEED (a
// number) and VLM_EMU_POISON (1 to turn it on); without them, index orders,
// seed 0 and poison off.
//
// Order in which the blocks of a launch run: 0 in index order, 1 reversed,
// 2 a pseudo-random permutation drawn anew for every launch from the seed and
// the launch's number. Correct kernels give the same result in every order.
VLM_EMU_CONTROL_API void vlm_emu_set_block_order(int order);
// Order in which the threads of a block run between two synchronisation
// points (block barriers, warp shuffles, votes and __syncwarp): 0 in index
// order, 1 reversed, 2 a seeded pseudo-random order: the threads start in a
// random order, and whenever a thread waits, the next to run is drawn from
// every thread able to run (those released by a barrier, shuffle or vote
// at any time, and those not started yet), so a warp may run ahead through
// several shuffles while another thread of the block has not resumed from
// the last barrier. A kernel that reads another thread's write without a
// barrier in between gives different results in different orders.
VLM_EMU_CONTROL_API void vlm_emu_set_thread_order(int order);
// Seed of the random orders.
VLM_EMU_CONTROL_API void vlm_emu_set_seed(uint64_t seed);
// Poison: with it on, device, managed and pinned host memory is filled with
// 0xff bytes (a NaN in every floating-point type) when it is allocated and
// when it is freed (fresh device memory always is), so a read of memory
// nobody wrote, of memory already returned, or of a pinned result before
// the copy into it has run, turns into a NaN that a test sees.
VLM_EMU_CONTROL_API void vlm_emu_set_poison(int on);

// Weak global memory: with it on, the plain stores of a block reach device
// memory, where other blocks of the launch see them, only at the block's
// __threadfence or at the end of the kernel, as stores held in one
// multiprocessor's cache would; until then other blocks read the values
// from before. Atomics act on device memory at once, and __ldcg/__ldcv read
// it. The blocks of a launch share four such views in turn (blocks sharing a
// view see each other's stores); it covers the small buffers (up to 64 KiB)
// a kernel receives a writable pointer to, where blocks exchange partial
// results and counters. A kernel that takes a last-block ticket without a
// fence before it, or counts with a plain read-modify-write instead of an
// atomic, then combines stale values. VLM_EMU_WEAK_MEMORY=1 turns it on for
// the process.
VLM_EMU_CONTROL_API void vlm_emu_set_weak_memory(int on);
VLM_EMU_CONTROL_API int vlm_emu_weak_memory(void);

// Overlapped blocks: with it on, the blocks of a launch run on two emulated
// multiprocessors whose blocks interleave, one running at a time, switching
// at completed block barriers, atomics, fences, __ldcg/__ldcv/__stcg
// accesses and block ends by a seeded draw (the block order gives the order
// in which the blocks are started). Each multiprocessor is a host thread of
// its own; with weak memory on, each has its own view. A kernel whose
// blocks depend on running one after another, or on which block takes a
// ticket first, shows it. VLM_EMU_OVERLAP=1 turns it on for the process.
VLM_EMU_CONTROL_API void vlm_emu_set_overlap(int on);
VLM_EMU_CONTROL_API int vlm_emu_overlap(void);

// Index width. Kernels compute 64-bit element indices from 32-bit block and
// thread indices; a product taken in 32 bits wraps past 2^32 elements,
// which no test could reach by running that many threads. A block sample
// runs only the blocks of the following launches whose linear index lies in
// [start, start + length) for one of the `count` starts (the others are
// skipped as if they had run and written nothing); count 0 runs every
// block again. With reserve-only allocations on, device allocations are
// address space that reads as zero until written, neither filled nor
// counted against real memory, so a buffer of more than 2^32 elements costs
// only the pages the sampled blocks touch. Together they run a kernel over
// a grid past 2^32 elements at the cost of a few blocks, and a test checks
// the elements those blocks wrote against the 64-bit expectation. Both are
// cleared by vlm_emu_reset.
VLM_EMU_CONTROL_API void vlm_emu_set_block_sample(const uint64_t* starts, size_t count, uint64_t length);
VLM_EMU_CONTROL_API void vlm_emu_set_reserve_only(int on);

// Memory protection: 1 when device memory is closed to the host outside
// device work, and pinned memory to the host while a queued copy involves
// it (a host read of a copy's destination or a write to its source), each
// such access ending the process with SIGSEGV and a message naming the
// allocation, as a GPU ends it. On where the processor has memory
// protection keys, outside the sanitizer build, unless VLM_EMU_PROTECT=0.
VLM_EMU_CONTROL_API int vlm_emu_memory_protected(void);

typedef struct vlm_emu_schedule {
  int block_order;
  int thread_order;
  uint64_t seed;
  int poison;
} vlm_emu_schedule;

VLM_EMU_CONTROL_API void vlm_emu_get_schedule(vlm_emu_schedule* out);

// Description of the last launch that failed on the device (a barrier not
// every thread reaches, a shuffle or vote whose mask names a lane that does
// not take part, a race on a checked shared array, a write into the guard
// zones of an allocation), starting with the kernel's name, or of a free or
// library routine that found overwritten guard zones, starting with the
// call's name; empty when none failed since the last reset. Copies at most size - 1 characters and a NUL into
// `out` and returns the full length.
VLM_EMU_CONTROL_API size_t vlm_emu_last_fault(char* out, size_t size);

#endif  // VLM_EMU_CONTROL_H
