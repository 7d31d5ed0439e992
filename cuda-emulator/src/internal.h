// Internals shared by the emulated runtime, cuBLAS and cuSOLVER.
#ifndef VLM_EMU_INTERNAL_H
#define VLM_EMU_INTERNAL_H

#include <cuda.h>
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vlm_emu::detail {

// A unit of queued device work. It runs on whichever host thread drains its
// stream and returns the asynchronous error it raises (cudaSuccess normally).
using Work = std::function<cudaError_t()>;

// Every API entry point starts with this: it counts the call, holds the call
// at a closed gate, and returns the injected failure code for it (0 when the
// call should go ahead).
int enter_call(const char* name);
// Entry of a runtime API function: returns the injected failure (also as
// the thread's last error) when one is armed.
#define VLM_ENTER(name)                                                   \
  do {                                                                    \
    if (const int injected_ = ::vlm_emu::detail::enter_call(name))        \
      return ::vlm_emu::detail::record_error(static_cast<cudaError_t>(injected_)); \
  } while (0)

// Injected pseudo-results (e.g. "cusolverDnXgesvdj.info"): returns true and
// stores the value when one is armed for this call.
bool injected_value(const char* name, int* value);
void count(const char* name, uint64_t amount = 1);

// Records `error` as the calling thread's last error (unless cudaSuccess)
// and returns it.
cudaError_t record_error(cudaError_t error);

// A pinned host allocation that a queued copy reads or writes: its pages
// are protected from the host from the moment the copy is queued until it
// has run (see protection.cpp).
struct PinnedUse {
  const void* base = nullptr;  // the allocation's base
  bool writes = false;         // the copy's destination
};
// The copy has run: the host may have the allocation back.
void pinned_copy_done(const PinnedUse& use);

// Queues work on a stream in order, or records it when the stream is being
// captured. Fails (and invalidates a capture) when the stream is unusable.
// `pinned` lists the pinned allocations the work copies from or into: they
// are in flight from now (or from the launch of the graph capturing it)
// until the work calls pinned_copy_done for each.
cudaError_t enqueue(cudaStream_t stream, const char* what, Work work,
                    std::vector<PinnedUse> pinned = {});
// Runs everything queued on the stream so far on the calling thread and
// returns the first asynchronous error raised (then cleared).
cudaError_t drain(cudaStream_t stream);
// Whether the stream is being captured; such streams refuse blocking calls.
bool is_capturing(cudaStream_t stream);
// Invalidates the capture in progress on `stream` (a refused call).
void invalidate_capture(cudaStream_t stream);

enum class MemoryKind { pageable, device, pinned, managed };

struct MemoryInfo {
  MemoryKind kind = MemoryKind::pageable;
  int device = -1;
  void* base = nullptr;
  size_t size = 0;  // bytes from base
};

// Classifies an address by the allocation table. Pageable host memory (and
// anything unknown) is MemoryKind::pageable.
MemoryInfo classify(const void* pointer);
// True when [pointer, pointer + bytes) lies inside one device, managed or
// pinned allocation: memory a kernel may dereference.
bool device_accessible(const void* pointer, size_t bytes);

// The driver's cuMemGetAddressRange (CUDA 3.2 form), reached only through
// cudaGetDriverEntryPointByVersion: the base and size of the device or
// managed allocation that holds `pointer` (either output may be null), or
// CUDA_ERROR_NOT_FOUND for any other address, pinned host memory included.
CUresult CUDAAPI driver_address_range(CUdeviceptr* base, size_t* size, CUdeviceptr pointer);

int current_device();
// False (with the runtime's error) when there is no device or the driver is
// older than the runtime.
bool machine_usable(cudaError_t* error);

// Counters of live library handles, kept by the cuBLAS and cuSOLVER parts.
enum class Handle { blas, solver, gesvdj_info };
void track_handle(Handle kind, int delta);

}  // namespace vlm_emu::detail

#endif  // VLM_EMU_INTERNAL_H
