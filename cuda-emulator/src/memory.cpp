// Device, pinned and managed memory, stream-ordered pools and pointer
// attributes of the emulated device.
//
// Every allocation, pool allocations included, is a host allocation of its
// own, recorded in one table, with guard zones on both sides, so a write
// just before or past the end of any device buffer is caught where a GPU
// would silently overwrite a neighbour. In the regular build the guard zones
// are 256-byte canaries of our own, checked after every kernel that received
// a pointer into the allocation, after every library routine and at the
// free, each reporting the kernel or call by name; under the address
// sanitizer the allocation has exactly the requested size and the
// sanitizer's own guard zones report any access, reads included. Device
// memory is filled with 0xff bytes (NaN for floating point) because a GPU
// hands out memory with stale contents, and code that reads before writing
// must not get lucky zeros; with poison on, managed and pinned host memory
// are filled too, and every allocation is filled again when freed, so a read
// after the free (or a host read before the copy into pinned memory is done)
// sees NaN as well.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "state.h"

namespace vlm_emu::detail {

namespace {

constexpr std::align_val_t kAlignment{256};
constexpr int kPoison = 0xff;  // a NaN in every floating-point type
#if VLM_EMU_ASAN_FIBERS
constexpr size_t kGuardBytes = 0;  // the sanitizer's guard zones instead
#else
constexpr size_t kGuardBytes = 256;  // on each side; keeps the 256-byte alignment
#endif
constexpr unsigned char kGuardByte = 0xa5;

void fill_guards(unsigned char* data, size_t size) {
  std::memset(data - kGuardBytes, kGuardByte, kGuardBytes);
  std::memset(data + size, kGuardByte, kGuardBytes);
}

// Bytes of the guard zone at `zone` that are no longer the canary: the
// offset of the first and of the last, or false when it is intact.
bool damaged_range(const unsigned char* zone, size_t* first, size_t* last) {
  size_t i = 0;
  while (i < kGuardBytes && zone[i] == kGuardByte) ++i;
  if (i == kGuardBytes) return false;
  size_t j = kGuardBytes;
  while (zone[j - 1] == kGuardByte) --j;
  *first = i;
  *last = j - 1;
  return true;
}

// Describes the damage to one allocation's guard zones and repairs them, so
// that one overrun is reported once; empty when both are intact.
std::string check_and_repair(uintptr_t base, const Allocation& allocation) {
  if (kGuardBytes == 0) return {};
  auto* data = reinterpret_cast<unsigned char*>(base);
  size_t first = 0, last = 0;
  std::string damage;
  char text[256];
  if (damaged_range(data - kGuardBytes, &first, &last)) {
    std::snprintf(text, sizeof text, "bytes %zu to %zu before the start",
                  kGuardBytes - first, kGuardBytes - last);
    damage = text;
  }
  if (damaged_range(data + allocation.size, &first, &last)) {
    std::snprintf(text, sizeof text, "%sbytes %zu to %zu past the end", damage.empty() ? "" : " and ",
                  first, last);
    damage += text;
  }
  if (damage.empty()) return {};
  fill_guards(data, allocation.size);
  std::snprintf(text, sizeof text, " of the %zu-byte %s allocation at %p", allocation.size,
                allocation.kind == MemoryKind::pinned ? "pinned host" : "device",
                reinterpret_cast<void*>(base));
  return "wrote " + damage + text;
}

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
  bool counts_against_device = kind == MemoryKind::device || kind == MemoryKind::managed;
  bool poisoned = kind == MemoryKind::device;
  bool reserved = false;
  {
    std::lock_guard<std::mutex> lock(emu.mutex);
    if (emu.poison && kind != MemoryKind::device) poisoned = true;
    // Address space only: reads as zero until written (see
    // vlm_emu_set_reserve_only).
    reserved = emu.reserve_only && kind == MemoryKind::device;
    if (reserved) counts_against_device = false;
    if (counts_against_device) {
      auto limit = emu.memory_limit.find(device);
      const uint64_t used = emu.device_bytes[device];
      if (limit != emu.memory_limit.end() && (size > limit->second || used > limit->second - size)) {
        return cudaErrorMemoryAllocation;
      }
    }
  }
  // Device and pinned memory take pages of their own when they are
  // protected from the host (see protection.cpp); the guard zones keep the
  // 256-byte alignment either way.
  const bool mapped =
      reserved || ((kind == MemoryKind::device || kind == MemoryKind::pinned) && memory_protected());
  void* raw = mapped ? map_protected(size + 2 * kGuardBytes, kind, reserved)
                     : ::operator new(size + 2 * kGuardBytes, kAlignment, std::nothrow);
  if (raw == nullptr) return cudaErrorMemoryAllocation;
  void* memory = static_cast<unsigned char*>(raw) + kGuardBytes;
  {
    DeviceAccess open;
    if (!reserved) std::memset(memory, poisoned ? kPoison : 0, size);
    fill_guards(static_cast<unsigned char*>(memory), size);
  }
  Allocation allocation{kind, device, size, from_pool};
  allocation.reserved = reserved;
  if (mapped) {
    allocation.mapping = raw;
    allocation.mapping_bytes = protected_mapping_bytes(size + 2 * kGuardBytes);
  }
  std::lock_guard<std::mutex> lock(emu.mutex);
  emu.allocations[reinterpret_cast<uintptr_t>(memory)] = allocation;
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
cudaError_t release(void* pointer, bool require_device, const char* call) {
  if (pointer == nullptr) return cudaSuccess;
  Emulator& emu = emulator();
  size_t poison_bytes = 0;
  std::string damage;
  void* mapping = nullptr;
  size_t size = 0;
  DeviceAccess open;
  {
    std::lock_guard<std::mutex> lock(emu.mutex);
    auto found = emu.allocations.find(reinterpret_cast<uintptr_t>(pointer));
    if (found == emu.allocations.end()) return cudaErrorInvalidValue;
    const bool pinned = found->second.kind == MemoryKind::pinned;
    if (pinned == require_device) return cudaErrorInvalidValue;
    if (found->second.kind != MemoryKind::pinned && !found->second.reserved) {
      emu.device_bytes[found->second.device] -= found->second.size;
    }
    if (emu.poison && !found->second.reserved) poison_bytes = found->second.size;
    damage = check_and_repair(found->first, found->second);
    mapping = found->second.mapping;
    size = found->second.size;
    emu.allocations.erase(found);
  }
  std::memset(pointer, kPoison, poison_bytes);
  if (mapping != nullptr) {
    unmap_protected(mapping, size + 2 * kGuardBytes);
  } else {
    ::operator delete(static_cast<unsigned char*>(pointer) - kGuardBytes, kAlignment);
  }
  if (!damage.empty()) {
    report_fault(std::string(call) + ": freed memory whose guard zones were overwritten: " +
                 "something " + damage);
    return cudaErrorIllegalAddress;
  }
  return cudaSuccess;
}

size_t guard_bytes() { return kGuardBytes; }

namespace {

// With the lock held: the pinned allocation at `base` (null when gone).
Allocation* pinned_allocation(const void* base) {
  auto found = emulator().allocations.find(reinterpret_cast<uintptr_t>(base));
  if (found == emulator().allocations.end() || found->second.kind != MemoryKind::pinned) return nullptr;
  return &found->second;
}

}  // namespace

bool workspace_fits(const char* routine, const void* workspace, size_t required) {
  const MemoryInfo info = classify(workspace);
  if (info.kind != MemoryKind::device || info.size >= required) return true;
  char text[512];
  std::snprintf(text, sizeof text,
                "%s: workspace too small: %zu bytes from %p to the end of the %zu-byte device "
                "allocation at %p, where %s_bufferSize asks for %zu bytes with these arguments",
                routine, info.size, workspace,
                info.size + static_cast<size_t>(static_cast<const char*>(workspace) -
                                                static_cast<const char*>(info.base)),
                info.base, routine, required);
  report_fault(text);
  return false;
}

void pinned_copies_queued(const std::vector<PinnedUse>& uses) {
  for (const PinnedUse& use : uses) {
    Allocation* allocation = pinned_allocation(use.base);
    if (allocation == nullptr) continue;
    (use.writes ? allocation->copies_writing : allocation->copies_reading) += 1;
    protect_in_flight(*allocation);
  }
}

void pinned_copy_done(const PinnedUse& use) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  Allocation* allocation = pinned_allocation(use.base);
  if (allocation == nullptr) return;
  uint32_t& copies = use.writes ? allocation->copies_writing : allocation->copies_reading;
  if (copies > 0) copies -= 1;
  protect_in_flight(*allocation);
}

namespace {

// The first damage found in the guard zones of the allocations the pointers
// point into (repaired), or empty.
std::string guard_damage(const void* const* pointers, size_t count) {
  if (kGuardBytes == 0) return {};
  Emulator& emu = emulator();
  DeviceAccess open;
  std::lock_guard<std::mutex> lock(emu.mutex);
  for (size_t i = 0; i < count; ++i) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(pointers[i]);
    auto next = emu.allocations.upper_bound(address);
    if (next == emu.allocations.begin()) continue;
    const auto& [base, allocation] = *std::prev(next);
    if (address >= base + allocation.size) continue;
    std::string damage = check_and_repair(base, allocation);
    if (!damage.empty()) return damage;
  }
  return {};
}

}  // namespace

cudaError_t check_guard_zones(const std::string& who, const void* const* pointers, size_t count) {
  const std::string damage = guard_damage(pointers, count);
  if (damage.empty()) return cudaSuccess;
  report_fault(who + ": " + damage);
  return cudaErrorIllegalAddress;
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
  const cudaError_t error = release(ptr, true, "cudaFree");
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
  const cudaError_t error = release(ptr, false, "cudaFreeHost");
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
  return record_error(enqueue(stream, "cudaFreeAsync", [ptr]() { return release(ptr, true, "cudaFreeAsync"); }));
}
