// Device, pinned and managed memory, stream-ordered pools and pointer
// attributes of the emulated device.
//
// Every allocation, pool allocations included, is a host allocation of its
// own of exactly the requested size, recorded in one table: under the
// address sanitizer each one has its own guard zones, so an access one
// element past the end of any device buffer is reported, where a GPU would
// silently read or write a neighbour. Device memory is filled with 0xff
// bytes (NaN for floating point) because a GPU hands out memory with stale
// contents, and code that reads before writing must not get lucky zeros;
// with poison on, managed memory is filled too and device and managed memory
// is filled again when freed, so a read after the free sees NaN as well.
#include <cstring>
#include <new>

#include "state.h"

namespace vlm_emu::detail {

namespace {

constexpr std::align_val_t kAlignment{256};
constexpr int kPoison = 0xff;  // a NaN in every floating-point type

}  // namespace

MemoryInfo classify(const void* pointer) {
  MemoryInfo info;
  if (pointer == nullptr) return info;
  Emulator& emu = emulator();
  std::lock_guard<std::mutex> lock(emu.mutex);
  const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
  auto next = emu.allocations.upper_bound(address);
  if (next == emu.allocations.begin()) return info;
  const auto& [base, allocation] = *std::prev(next);
  if (address >= base + (allocation.size == 0 ? 1 : allocation.size)) return info;
  info.kind = allocation.kind;
  info.device = allocation.device;
  info.base = reinterpret_cast<void*>(base);
  info.size = allocation.size - (address - base);
  return info;
}

bool device_accessible(const void* pointer, size_t bytes) {
  const MemoryInfo info = classify(pointer);
  return info.kind != MemoryKind::pageable && bytes <= info.size;
}

cudaError_t allocate(void** out, size_t size, MemoryKind kind, int device, bool from_pool) {
  *out = nullptr;
  if (size == 0) return cudaSuccess;
  Emulator& emu = emulator();
  const bool counts_against_device = kind == MemoryKind::device || kind == MemoryKind::managed;
  bool poisoned = kind == MemoryKind::device;
  {
    std::lock_guard<std::mutex> lock(emu.mutex);
    if (emu.poison && kind == MemoryKind::managed) poisoned = true;
    if (counts_against_device) {
      auto limit = emu.memory_limit.find(device);
      const uint64_t used = emu.device_bytes[device];
      if (limit != emu.memory_limit.end() && (size > limit->second || used > limit->second - size)) {
        return cudaErrorMemoryAllocation;
      }
    }
  }
  void* memory = ::operator new(size, kAlignment, std::nothrow);
  if (memory == nullptr) return cudaErrorMemoryAllocation;
  std::memset(memory, poisoned ? kPoison : 0, size);
  std::lock_guard<std::mutex> lock(emu.mutex);
  emu.allocations[reinterpret_cast<uintptr_t>(memory)] = Allocation{kind, device, size, from_pool};
  if (counts_against_device) emu.device_bytes[device] += size;
  *out = memory;
  return cudaSuccess;
}

CUresult CUDAAPI driver_address_range(CUdeviceptr* base, size_t* size, CUdeviceptr pointer) {
  if (const int injected = enter_call("cuMemGetAddressRange")) return static_cast<CUresult>(injected);
  const MemoryInfo info = classify(reinterpret_cast<const void*>(static_cast<uintptr_t>(pointer)));
  if (info.kind != MemoryKind::device && info.kind != MemoryKind::managed) {
    return CUDA_ERROR_NOT_FOUND;
  }
  const uintptr_t start = reinterpret_cast<uintptr_t>(info.base);
  if (base != nullptr) *base = start;
  // info.size counts the bytes from `pointer` on.
  if (size != nullptr) *size = info.size + (static_cast<uintptr_t>(pointer) - start);
  return CUDA_SUCCESS;
}

// Frees an allocation made by allocate(). With require_device, pinned memory
// is refused (cudaFree), otherwise only pinned memory is accepted
// (cudaFreeHost).
cudaError_t release(void* pointer, bool require_device) {
  if (pointer == nullptr) return cudaSuccess;
  Emulator& emu = emulator();
  size_t poison_bytes = 0;
  {
    std::lock_guard<std::mutex> lock(emu.mutex);
    auto found = emu.allocations.find(reinterpret_cast<uintptr_t>(pointer));
    if (found == emu.allocations.end()) return cudaErrorInvalidValue;
    const bool pinned = found->second.kind == MemoryKind::pinned;
    if (pinned == require_device) return cudaErrorInvalidValue;
    if (found->second.kind != MemoryKind::pinned) {
      emu.device_bytes[found->second.device] -= found->second.size;
      if (emu.poison) poison_bytes = found->second.size;
    }
    emu.allocations.erase(found);
  }
  std::memset(pointer, kPoison, poison_bytes);
  ::operator delete(pointer, kAlignment);
  return cudaSuccess;
}

}  // namespace vlm_emu::detail

using namespace vlm_emu::detail;

static cudaError_t usable_device() {
  cudaError_t error = cudaSuccess;
  if (!machine_usable(&error)) return error;
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** ptr, size_t size) {
  VLM_ENTER("cudaMalloc");
  if (ptr == nullptr) return record_error(cudaErrorInvalidValue);
  if (const cudaError_t error = usable_device()) return record_error(error);
  if (const cudaError_t refused = refuse_if_capturing_thread()) return record_error(refused);
  return record_error(allocate(ptr, size, MemoryKind::device, current_device(), false));
}

cudaError_t cudaFree(void* ptr) {
  VLM_ENTER("cudaFree");
  if (ptr == nullptr) return cudaSuccess;
  if (const cudaError_t refused = refuse_if_capturing_thread()) return record_error(refused);
  // cudaFree waits for the device to finish the work that may still use it.
  const MemoryInfo info = classify(ptr);
  const cudaError_t pending = drain_device(info.kind == MemoryKind::pageable ? -1 : info.device);
  const cudaError_t error = release(ptr, true);
  return record_error(error != cudaSuccess ? error : pending);
}

cudaError_t cudaMallocHost(void** ptr, size_t size) {
  VLM_ENTER("cudaMallocHost");
  if (ptr == nullptr) return record_error(cudaErrorInvalidValue);
  if (const cudaError_t error = usable_device()) return record_error(error);
  if (const cudaError_t refused = refuse_if_capturing_thread()) return record_error(refused);
  return record_error(allocate(ptr, size, MemoryKind::pinned, current_device(), false));
}

cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int flags) {
  VLM_ENTER("cudaHostAlloc");
  if (ptr == nullptr || flags > 0x0f) return record_error(cudaErrorInvalidValue);
  if (const cudaError_t error = usable_device()) return record_error(error);
  if (const cudaError_t refused = refuse_if_capturing_thread()) return record_error(refused);
  return record_error(allocate(ptr, size, MemoryKind::pinned, current_device(), false));
}

cudaError_t cudaFreeHost(void* ptr) {
  VLM_ENTER("cudaFreeHost");
  if (ptr == nullptr) return cudaSuccess;
  if (const cudaError_t refused = refuse_if_capturing_thread()) return record_error(refused);
  const cudaError_t pending = drain_device(-1);
  const cudaError_t error = release(ptr, false);
  return record_error(error != cudaSuccess ? error : pending);
}

cudaError_t cudaMallocManaged(void** ptr, size_t size, unsigned int flags) {
  VLM_ENTER("cudaMallocManaged");
  if (ptr == nullptr || (flags != cudaMemAttachGlobal && flags != 0x02)) {
    return record_error(cudaErrorInvalidValue);
  }
  if (const cudaError_t error = usable_device()) return record_error(error);
  if (const cudaError_t refused = refuse_if_capturing_thread()) return record_error(refused);
  return record_error(allocate(ptr, size, MemoryKind::managed, current_device(), false));
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
  VLM_ENTER("cudaMemGetInfo");
  if (free_bytes == nullptr || total_bytes == nullptr) return record_error(cudaErrorInvalidValue);
  if (const cudaError_t error = usable_device()) return record_error(error);
  Emulator& emu = emulator();
  std::lock_guard<std::mutex> lock(emu.mutex);
  const int device = current_device();
  auto limit = emu.memory_limit.find(device);
  const uint64_t total = limit != emu.memory_limit.end() ? limit->second : (uint64_t{16} << 30);
  const uint64_t used = emu.device_bytes[device];
  *total_bytes = total;
  *free_bytes = used >= total ? 0 : total - used;
  return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr) {
  VLM_ENTER("cudaPointerGetAttributes");
  if (attributes == nullptr) return record_error(cudaErrorInvalidValue);
  const MemoryInfo info = classify(ptr);
  void* address = const_cast<void*>(ptr);
  switch (info.kind) {
    case MemoryKind::pageable:
      *attributes = {cudaMemoryTypeUnregistered, -2, nullptr, address};
      break;
    case MemoryKind::device:
      *attributes = {cudaMemoryTypeDevice, info.device, address, nullptr};
      break;
    case MemoryKind::pinned:
      *attributes = {cudaMemoryTypeHost, info.device, address, address};
      break;
    case MemoryKind::managed:
      *attributes = {cudaMemoryTypeManaged, info.device, address, address};
      break;
  }
  return cudaSuccess;
}

// ------------------------------------------------------------------ pools --

struct CUmemPoolHandle_st {
  int device = 0;
  uint64_t release_threshold = 0;
};

static bool known_pool(cudaMemPool_t pool) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  return pool != nullptr && emulator().pools.count(pool) != 0;
}

cudaError_t cudaMemPoolCreate(cudaMemPool_t* pool, const cudaMemPoolProps* props) {
  VLM_ENTER("cudaMemPoolCreate");
  if (pool == nullptr || props == nullptr) return record_error(cudaErrorInvalidValue);
  if (const cudaError_t error = usable_device()) return record_error(error);
  if (props->allocType != cudaMemAllocationTypePinned ||
      props->location.type != cudaMemLocationTypeDevice) {
    return record_error(cudaErrorInvalidValue);
  }
  {
    std::lock_guard<std::mutex> lock(emulator().mutex);
    const int device = props->location.id;
    if (device < 0 || device >= emulator().device_count) return record_error(cudaErrorInvalidDevice);
    if (emulator().pools_unsupported[device]) return record_error(cudaErrorNotSupported);
  }
  auto* created = new CUmemPoolHandle_st{props->location.id, 0};
  std::lock_guard<std::mutex> lock(emulator().mutex);
  emulator().pools.insert(created);
  *pool = created;
  return cudaSuccess;
}

cudaError_t cudaMemPoolDestroy(cudaMemPool_t pool) {
  VLM_ENTER("cudaMemPoolDestroy");
  {
    std::lock_guard<std::mutex> lock(emulator().mutex);
    if (pool == nullptr || emulator().pools.erase(pool) == 0) {
      return record_error(cudaErrorInvalidValue);
    }
  }
  delete pool;
  return cudaSuccess;
}

cudaError_t cudaMemPoolSetAttribute(cudaMemPool_t pool, cudaMemPoolAttr attr, void* value) {
  VLM_ENTER("cudaMemPoolSetAttribute");
  if (!known_pool(pool) || value == nullptr) return record_error(cudaErrorInvalidValue);
  switch (attr) {
    case cudaMemPoolAttrReleaseThreshold:
      std::memcpy(&pool->release_threshold, value, sizeof(uint64_t));
      return cudaSuccess;
    case cudaMemPoolReuseFollowEventDependencies:
    case cudaMemPoolReuseAllowOpportunistic:
    case cudaMemPoolReuseAllowInternalDependencies:
      return cudaSuccess;
    default:
      return record_error(cudaErrorInvalidValue);
  }
}

cudaError_t cudaMemPoolGetAttribute(cudaMemPool_t pool, cudaMemPoolAttr attr, void* value) {
  VLM_ENTER("cudaMemPoolGetAttribute");
  if (!known_pool(pool) || value == nullptr) return record_error(cudaErrorInvalidValue);
  uint64_t result = 0;
  switch (attr) {
    case cudaMemPoolAttrReleaseThreshold: result = pool->release_threshold; break;
    case cudaMemPoolAttrUsedMemCurrent:
    case cudaMemPoolAttrReservedMemCurrent: {
      std::lock_guard<std::mutex> lock(emulator().mutex);
      for (const auto& entry : emulator().allocations) {
        if (entry.second.from_pool && entry.second.device == pool->device) result += entry.second.size;
      }
      break;
    }
    default: {
      int flag = 1;
      std::memcpy(value, &flag, sizeof(int));
      return cudaSuccess;
    }
  }
  std::memcpy(value, &result, sizeof(uint64_t));
  return cudaSuccess;
}

cudaError_t cudaMallocFromPoolAsync(void** ptr, size_t size, cudaMemPool_t pool,
                                    cudaStream_t stream) {
  VLM_ENTER("cudaMallocFromPoolAsync");
  if (ptr == nullptr || !known_pool(pool)) return record_error(cudaErrorInvalidValue);
  if (resolve_stream(stream) == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  return record_error(allocate(ptr, size, MemoryKind::device, pool->device, true));
}

cudaError_t cudaMallocAsync(void** ptr, size_t size, cudaStream_t stream) {
  VLM_ENTER("cudaMallocAsync");
  if (ptr == nullptr) return record_error(cudaErrorInvalidValue);
  CUstream_st* resolved = resolve_stream(stream);
  if (resolved == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  return record_error(allocate(ptr, size, MemoryKind::device, stream_device(resolved), true));
}

cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream) {
  VLM_ENTER("cudaFreeAsync");
  if (ptr == nullptr) return cudaSuccess;
  const MemoryInfo info = classify(ptr);
  if (info.kind != MemoryKind::device || info.base != ptr) return record_error(cudaErrorInvalidValue);
  if (is_capturing(stream)) {
    invalidate_capture(stream);
    return record_error(cudaErrorStreamCaptureUnsupported);
  }
  // The memory stays valid until the free is reached in stream order.
  return record_error(enqueue(stream, "cudaFreeAsync", [ptr]() { return release(ptr, true); }));
}
