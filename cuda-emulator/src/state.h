// Process-wide state of the emulated device: the machine's shape, the
// allocation table, streams, captures, and the test controls.
#ifndef VLM_EMU_STATE_H
#define VLM_EMU_STATE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal.h"

// Opaque handle types of the runtime API, defined here.
struct CUstream_st;

namespace vlm_emu::detail {

constexpr int kRuntimeVersion = 12080;
constexpr int kDefaultDriverVersion = 12080;

struct Allocation {
  MemoryKind kind = MemoryKind::device;
  int device = 0;
  size_t size = 0;
  bool from_pool = false;
  // Pages of its own (device and pinned memory when memory protection is
  // on), null otherwise.
  void* mapping = nullptr;
  size_t mapping_bytes = 0;
  // Queued copies that read it or write it (pinned memory).
  uint32_t copies_reading = 0;
  uint32_t copies_writing = 0;
  bool reserved = false;  // address space only (vlm_emu_set_reserve_only)
};

// One step of a captured graph: the same work a stream would have run.
struct Node {
  const char* what = "";
  Work work;
  std::vector<PinnedUse> pinned;  // pinned allocations it copies from or into
};

struct Capture {
  std::vector<Node> nodes;
  bool invalidated = false;
  cudaStreamCaptureMode mode = cudaStreamCaptureModeThreadLocal;
  std::thread::id owner;
};

struct FaultRule {
  int code = 0;
  int skip = 0;
  int times = 0;  // remaining failures; -1 = until cleared
};

struct Gate {
  bool closed = false;
  int held = 0;  // threads waiting at the gate
};

struct Emulator {
  std::mutex mutex;  // guards every member below
  std::condition_variable gate_changed;

  int device_count = 1;
  int driver_version = kDefaultDriverVersion;
  std::map<int, uint64_t> memory_limit;        // device -> bytes (absent: none)
  std::map<int, bool> pools_unsupported;       // device -> true when pools are off
  std::map<int, uint64_t> device_bytes;        // device -> live bytes
  std::map<uintptr_t, Allocation> allocations;  // base address -> allocation
  // Streams are shared so that a device-wide drain on one thread never sees a
  // stream freed under it by another.
  std::map<CUstream_st*, std::shared_ptr<CUstream_st>> streams;  // user-created
  std::map<int, std::shared_ptr<CUstream_st>> legacy_streams;    // device -> default stream
  std::set<const void*> pools;
  std::set<const void*> graphs;
  std::set<const void*> graph_execs;

  std::unordered_map<std::string, FaultRule> faults;
  std::unordered_map<std::string, uint64_t> call_counts;
  std::unordered_map<std::string, Gate> gates;

  uint64_t blas_handles = 0;
  uint64_t solver_handles = 0;
  uint64_t gesvdj_infos = 0;
  int block_order = 0;
  int thread_order = 0;
  uint64_t seed = 0;
  bool poison = false;
  bool weak_memory = false;
  bool overlap = false;
  // What a reset restores: the settings the process started with (see
  // read_environment in runtime.cpp).
  int default_block_order = 0;
  int default_thread_order = 0;
  uint64_t default_seed = 0;
  bool default_poison = false;
  bool default_weak_memory = false;
  bool default_overlap = false;
  std::vector<uint64_t> sample_starts;  // blocks a launch runs (empty: all)
  uint64_t sample_length = 0;
  bool reserve_only = false;
  std::string last_fault;  // description of the last failed launch
  uint64_t launches = 0;   // kernel launches run since the last reset
};

// The one emulator instance. Never destroyed, so that code running at process
// exit (the engine's pool registry) still finds it.
Emulator& emulator();


// The per-device legacy default stream for a null (or legacy) handle, or the
// stream itself; null when the handle is unknown.
CUstream_st* resolve_stream(cudaStream_t stream);
int stream_device(CUstream_st* stream);

// Called on the calling thread's blocking calls (cudaMalloc, cudaMemcpy, ...):
// refused with cudaErrorStreamCaptureUnsupported while this thread captures,
// which also invalidates its captures.
cudaError_t refuse_if_capturing_thread();

// Runs all work queued on every stream of `device` (-1: every device).
cudaError_t drain_device(int device);

// Kernel execution (executor.cpp).
enum class WarpOp { shuffle, vote, sync };

struct LaunchInfo {
  const void* kernel = nullptr;  // the kernel function, for messages
  dim3 grid;
  dim3 block;
  const std::function<void()>* body = nullptr;
  const std::vector<const void*>* pointers = nullptr;  // its pointer arguments
  const std::vector<bool>* writable = nullptr;         // whether it may write through each
};

// The schedule launches run with (runtime.cpp).
struct Schedule {
  int block_order = 0;
  int thread_order = 0;
  uint64_t seed = 0;
  uint64_t launch = 0;  // launches run since the last reset, this one included
  bool weak_memory = false;
  bool overlap = false;
  std::vector<uint64_t> sample_starts;  // see vlm_emu_set_block_sample
  uint64_t sample_length = 0;
};
// Also counts the launch.
Schedule current_schedule();

// Records the description of a failed launch (and prints it to stderr, as
// a device-side sanitizer would).
void report_fault(const std::string& message);

// A readable name of the kernel function at `address` (symbols.cpp).
std::string kernel_name(const void* address);

// Allocation helpers (memory.cpp).
cudaError_t allocate(void** out, size_t size, MemoryKind kind, int device, bool from_pool);
// `call` names the freeing call in the report of overwritten guard zones
// (which fails the free with cudaErrorIllegalAddress).
cudaError_t release(void* pointer, bool require_device, const char* call);
// Checks the guard zones of the allocations the pointers point into: on the
// first damage found (which it repairs) reports "{who}: {damage}" and returns
// cudaErrorIllegalAddress; cudaSuccess when intact.
cudaError_t check_guard_zones(const std::string& who, const void* const* pointers, size_t count);
// Bytes of guard zone on each side of every allocation (0 under the address
// sanitizer, which keeps its own).
size_t guard_bytes();

// Memory protection (protection.cpp). Whether device and pinned memory
// live in protected pages of their own (set up on first use).
bool memory_protected();
// While one lives on a host thread, that thread may touch device memory
// and pinned memory in flight: it runs device work, or the emulator's own
// fills and checks. Nests.
class DeviceAccess {
 public:
  DeviceAccess();
  ~DeviceAccess();
  DeviceAccess(const DeviceAccess&) = delete;
  DeviceAccess& operator=(const DeviceAccess&) = delete;

 private:
  bool counted_ = false;  // protection was on when it was made
};
// Closes the calling thread's access whatever it inherited (a thread
// created while its creator ran device work).
void close_device_access();
// Pages for an allocation of `bytes` (guard zones included), tagged for
// device memory when `kind` is device; null when out of memory.
void* map_protected(size_t bytes, MemoryKind kind, bool reserve_only = false);
void unmap_protected(void* mapping, size_t bytes);
size_t protected_mapping_bytes(size_t bytes);
// With the emulator's lock held: protects a pinned allocation's pages as
// its copies in flight require.
void protect_in_flight(const Allocation& allocation);
// With the emulator's lock held: the copies marked as queued.
void pinned_copies_queued(const std::vector<PinnedUse>& uses);

}  // namespace vlm_emu::detail

#endif  // VLM_EMU_STATE_H
