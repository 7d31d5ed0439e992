// Pieces shared by the cuBLAS and cuSOLVER parts: the set of live library
// objects, the device memory a queued routine dereferences, and queuing it.
#ifndef VLM_EMU_LIBRARY_H
#define VLM_EMU_LIBRARY_H

#include <cstddef>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal.h"
#include "state.h"

// Entry of a library API function: returns the injected failure, as the
// library's status type, when one is armed.
#define VLM_LIBRARY_ENTER(name, status_type)                       \
  do {                                                             \
    if (const int injected_ = ::vlm_emu::detail::enter_call(name)) \
      return static_cast<status_type>(injected_);                  \
  } while (0)

namespace vlm_emu::detail {

// The objects a library has created and not destroyed yet. Anything else
// (never created, destroyed already, null) is not live.
class LiveObjects {
 public:
  bool contains(const void* object) const {
    if (object == nullptr) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_.count(object) != 0;
  }
  void add(const void* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    objects_.insert(object);
  }
  // False when the object was not live.
  bool remove(const void* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    return object != nullptr && objects_.erase(object) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<const void*> objects_;
};

// A new library object, live until destroy_object and counted as a live
// handle of its kind.
template <class Object>
Object* create_object(LiveObjects& live, Handle kind) {
  auto* created = new Object;
  live.add(created);
  track_handle(kind, 1);
  return created;
}

// Destroys a live object; false, touching nothing, when it is not live.
template <class Object>
bool destroy_object(LiveObjects& live, Handle kind, Object* object) {
  if (!live.remove(object)) return false;
  delete object;
  track_handle(kind, -1);
  return true;
}

// The device memory a queued routine dereferences: checked when it runs.
struct Footprint {
  std::vector<std::pair<const void*, size_t>> ranges;

  void add(const void* pointer, size_t bytes) {
    if (bytes != 0) ranges.emplace_back(pointer, bytes);
  }
  bool accessible() const {
    for (const auto& range : ranges) {
      if (!device_accessible(range.first, range.second)) return false;
    }
    return true;
  }
};

// Bytes spanned by a column-major rows x cols matrix with leading dimension ld.
template <class T>
size_t matrix_bytes(int rows, int cols, int ld) {
  if (rows <= 0 || cols <= 0) return 0;
  return (static_cast<size_t>(cols - 1) * static_cast<size_t>(ld) + static_cast<size_t>(rows)) *
         sizeof(T);
}

inline int at_least_one(int value) { return value > 1 ? value : 1; }

// A routine's workspace against what its own size query returns for the
// same arguments: the allocation holding it must have `required` bytes from
// the workspace pointer on. False, with a report naming the routine, the
// query and the allocation, when it has fewer; a workspace that is not
// device memory at all faults when the routine runs, as any operand does.
bool workspace_fits(const char* routine, const void* workspace, size_t required);

// Queues `body` on `stream`, or a fault (cudaErrorIllegalAddress, touching
// nothing) when an operand is not device memory by the time the work runs.
// Returns what enqueuing returned.
template <class Body>
cudaError_t enqueue_routine(cudaStream_t stream, const char* name, Footprint footprint, Body body) {
  Work work = [name, footprint = std::move(footprint), body = std::move(body)]() -> cudaError_t {
    if (!footprint.accessible()) return cudaErrorIllegalAddress;
    body();
    std::vector<const void*> pointers;
    for (const auto& range : footprint.ranges) pointers.push_back(range.first);
    return check_guard_zones(name, pointers.data(), pointers.size());
  };
  return enqueue(stream, name, std::move(work));
}

}  // namespace vlm_emu::detail

#endif  // VLM_EMU_LIBRARY_H
