// Streams, copies, memsets, stream capture and graphs of the emulated device.
//
// Work queued on a stream does not run when it is queued: it runs, in stream
// order, on the thread that waits for the stream (cudaStreamSynchronize, a
// synchronous copy, cudaDeviceSynchronize, cudaFree, ...). Code that forgets a
// wait therefore reads stale data here exactly as it would on a GPU.
#include <algorithm>
#include <cstring>
#include <memory>

#include "state.h"

// Keeps a queue of work items per stream and turns copies, memsets and graph launches into such
// items. enqueue puts an item in the queue or, during a capture, in the capture's node list;
// ending the capture makes a graph of that list, and a launch queues the whole graph as one item.
// Queued items run in drain_one, which the waiting calls reach through drain or drain_device. The
// first error of a stream's work is kept in the stream and handed to the next thread that drains
// it. Where a queue's mutex and the emulator's mutex nest, the queue's is taken first.
struct CUstream_st {
  int device = 0;
  unsigned int flags = cudaStreamDefault;
  // Set on the default streams that resolve_stream makes. They cannot be captured, and they wait
  // for the blocking streams of their device.
  bool legacy = false;

  std::mutex queue_mutex;  // guards queue and capture
  std::deque<vlm_emu::detail::Node> queue;
  // Null unless a capture is open. While it is set, enqueue records work here instead of queueing
  // it.
  std::unique_ptr<vlm_emu::detail::Capture> capture;

  std::mutex drain_mutex;  // one drainer at a time; guards async_error
  cudaError_t async_error = cudaSuccess;
};

// Lives behind a raw handle: cudaStreamEndCapture creates it, the emulator's graph set lists it as
// valid, and cudaGraphDestroy deletes it.
struct CUgraph_st {
  std::vector<vlm_emu::detail::Node> nodes;
};

struct CUgraphExec_st {
  // Shared with queued launches, so that the nodes outlive the handle if it is destroyed before
  // the work has run.
  std::shared_ptr<const std::vector<vlm_emu::detail::Node>> nodes;
};

namespace vlm_emu::detail {

namespace {

// Streams whose capture this thread began in a mode other than relaxed.
thread_local std::vector<CUstream_st*> tls_capturing;

cudaError_t drain_one(CUstream_st* stream) {
  // Held for the whole loop, not just for one item. Otherwise two waiting threads could each take
  // an item and run them at the same time, breaking the stream's order.
  std::lock_guard<std::mutex> drain_lock(stream->drain_mutex);
  for (;;) {
    Node node;
    {
      // The queue is locked only while an item is taken out, so other threads can add work while
      // this one runs. Items added in the meantime are run too, as the loop ends only on an empty
      // queue.
      std::lock_guard<std::mutex> lock(stream->queue_mutex);
      if (stream->queue.empty()) break;
      node = std::move(stream->queue.front());
      stream->queue.pop_front();
    }
    cudaError_t error = cudaSuccess;
    {
      // The device's work may touch device memory; the host's may not.
      DeviceAccess open;
      error = node.work();
    }
    // A failed item does not stop the ones after it; the first error is kept and later ones are
    // dropped.
    if (error != cudaSuccess && stream->async_error == cudaSuccess) stream->async_error = error;
  }
  const cudaError_t error = stream->async_error;
  // The error is handed over once: a second wait with no new failure returns success.
  stream->async_error = cudaSuccess;
  return error;
}

// Streams of `device` (-1: all) that synchronise with the legacy stream.
std::vector<std::shared_ptr<CUstream_st>> device_streams(int device, bool blocking_only) {
  Emulator& emu = emulator();
  std::lock_guard<std::mutex> lock(emu.mutex);
  std::vector<std::shared_ptr<CUstream_st>> result;
  for (const auto& entry : emu.legacy_streams) {
    // Default streams are included even with blocking_only set, since they always take part in
    // that waiting.
    if (device < 0 || entry.first == device) result.push_back(entry.second);
  }
  for (const auto& entry : emu.streams) {
    const auto& stream = entry.second;
    if ((device < 0 || stream->device == device) &&
        (!blocking_only || (stream->flags & cudaStreamNonBlocking) == 0)) {
      // Copying the shared pointer keeps the stream alive after the lock is released, even if
      // another thread destroys it before it is drained.
      result.push_back(stream);
    }
  }
  return result;
}

}  // namespace

CUstream_st* resolve_stream(cudaStream_t stream) {
  Emulator& emu = emulator();
  std::lock_guard<std::mutex> lock(emu.mutex);
  // Null and both special handles lead to the same default stream, the one of the calling thread's
  // current device. The result therefore changes after cudaSetDevice.
  if (stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread) {
    const int device = current_device();
    auto& slot = emu.legacy_streams[device];
    // The default stream is made on first use for a device and then reused, with the map owning
    // it.
    if (!slot) {
      slot = std::make_shared<CUstream_st>();
      slot->device = device;
      slot->legacy = true;
    }
    return slot.get();
  }
  // The handle is looked up before anything reads through it, so a destroyed or made-up one gives
  // null. Callers turn that into cudaErrorInvalidResourceHandle.
  return emu.streams.count(stream) != 0 ? stream : nullptr;
}

int stream_device(CUstream_st* stream) { return stream->device; }

cudaError_t enqueue(cudaStream_t stream, const char* what, Work work, std::vector<PinnedUse> pinned) {
  CUstream_st* resolved = resolve_stream(stream);
  if (resolved == nullptr) return cudaErrorInvalidResourceHandle;
  std::lock_guard<std::mutex> lock(resolved->queue_mutex);
  if (resolved->capture) {
    // Once a capture is invalid nothing more is recorded; the stream refuses work until the
    // capture is ended.
    if (resolved->capture->invalidated) return cudaErrorStreamCaptureInvalidated;
    // The pinned uses are stored with the node and not marked as queued, because a recorded copy
    // is not in flight until its graph is launched.
    resolved->capture->nodes.push_back(Node{what, std::move(work), std::move(pinned)});
  } else {
    if (!pinned.empty()) {
      // Marking happens before the item is visible and under the queue's lock. If the item were
      // pushed first, a draining thread could run it and report its copies done before they were
      // counted as queued.
      std::lock_guard<std::mutex> table(emulator().mutex);
      pinned_copies_queued(pinned);
    }
    // The queued node needs no pinned list of its own: the work item carries what it must mark as
    // done.
    resolved->queue.push_back(Node{what, std::move(work), {}});
  }
  return cudaSuccess;
}

cudaError_t drain(cudaStream_t stream) {
  CUstream_st* resolved = resolve_stream(stream);
  if (resolved == nullptr) return cudaErrorInvalidResourceHandle;
  cudaError_t first = cudaSuccess;
  // A non-blocking stream skips this step and runs only its own queue.
  if (resolved->legacy || (resolved->flags & cudaStreamNonBlocking) == 0) {
    // The legacy stream and blocking streams wait for each other.
    for (const auto& other : device_streams(resolved->device, true)) {
      // The stream itself is left for last, so that work it may depend on in the other streams has
      // finished first.
      if (other.get() == resolved) continue;
      const cudaError_t error = drain_one(other.get());
      if (first == cudaSuccess) first = error;
    }
  }
  const cudaError_t error = drain_one(resolved);
  return first != cudaSuccess ? first : error;
}

cudaError_t drain_device(int device) {
  cudaError_t first = cudaSuccess;
  // Takes non-blocking streams as well, and goes on after an error so that no stream is left with
  // work queued. The first error is the one returned.
  for (const auto& stream : device_streams(device, false)) {
    const cudaError_t error = drain_one(stream.get());
    if (first == cudaSuccess) first = error;
  }
  return first;
}

bool is_capturing(cudaStream_t stream) {
  // An unknown handle also gives false, so callers that need to tell the two apart resolve the
  // stream first. An invalidated capture still counts as capturing.
  CUstream_st* resolved = resolve_stream(stream);
  if (resolved == nullptr) return false;
  std::lock_guard<std::mutex> lock(resolved->queue_mutex);
  return resolved->capture != nullptr;
}

void invalidate_capture(cudaStream_t stream) {
  CUstream_st* resolved = resolve_stream(stream);
  if (resolved == nullptr) return;
  std::lock_guard<std::mutex> lock(resolved->queue_mutex);
  // Only marks the capture. The stream stays in capture until cudaStreamEndCapture removes it and
  // reports the failure.
  if (resolved->capture) resolved->capture->invalidated = true;
}

cudaError_t refuse_if_capturing_thread() {
  if (tls_capturing.empty()) return cudaSuccess;
  // One blocking call spoils every capture listed for this thread. Relaxed captures are not in the
  // list, so they do not block such calls. Each handle is resolved again, so a stream no longer in
  // the table is skipped.
  for (CUstream_st* stream : tls_capturing) invalidate_capture(stream);
  return cudaErrorStreamCaptureUnsupported;
}

}  // namespace vlm_emu::detail

using namespace vlm_emu::detail;

// ---------------------------------------------------------------- streams --

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  VLM_ENTER("cudaStreamCreateWithFlags");
  // cudaStreamNonBlocking is the only flag bit accepted; any other bit is an invalid value.
  if (stream == nullptr || (flags & ~static_cast<unsigned int>(cudaStreamNonBlocking)) != 0) {
    return record_error(cudaErrorInvalidValue);
  }
  cudaError_t error = cudaSuccess;
  if (!machine_usable(&error)) return record_error(error);
  auto created = std::make_shared<CUstream_st>();
  // The stream is tied to the device current at creation and does not follow a later
  // cudaSetDevice.
  created->device = current_device();
  created->flags = flags;
  Emulator& emu = emulator();
  std::lock_guard<std::mutex> lock(emu.mutex);
  // The map holds the owning pointer, and the handle given out is simply the object's address.
  emu.streams[created.get()] = created;
  *stream = created.get();
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  return cudaStreamCreateWithFlags(stream, cudaStreamDefault);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  VLM_ENTER("cudaStreamDestroy");
  std::shared_ptr<CUstream_st> owned;
  {
    Emulator& emu = emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    auto found = emu.streams.find(stream);
    // Default streams are not in this map, so null and the special handles are refused as well.
    if (found == emu.streams.end()) return record_error(cudaErrorInvalidResourceHandle);
    // A share is taken before the entry is erased, so that the stream outlives its place in the
    // table until its queue has been drained. Erasing it first stops new calls from resolving the
    // handle.
    owned = found->second;
    emu.streams.erase(found);
  }
  {
    std::lock_guard<std::mutex> lock(owned->queue_mutex);
    // An open capture is thrown away without making a graph, and the work recorded in it does not
    // run.
    owned->capture.reset();
  }
  // The pointer must leave the list before the memory is freed, because a later stream could get
  // the same address and be taken for a capturing one.
  tls_capturing.erase(std::remove(tls_capturing.begin(), tls_capturing.end(), owned.get()),
                      tls_capturing.end());
  // Work still queued completes before the stream's resources go away.
  drain_one(owned.get());
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  VLM_ENTER("cudaStreamSynchronize");
  if (resolve_stream(stream) == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  // Waiting cannot be recorded in a graph, so it spoils the capture instead of running the queue.
  if (is_capturing(stream)) {
    invalidate_capture(stream);
    return record_error(cudaErrorStreamCaptureUnsupported);
  }
  // Reached only by waits that passed the checks, so refused ones are not counted here.
  count("stream.wait");
  return record_error(drain(stream));
}

// A query lets the emulated device catch up, so polling loops terminate.
cudaError_t cudaStreamQuery(cudaStream_t stream) {
  VLM_ENTER("cudaStreamQuery");
  if (resolve_stream(stream) == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  if (is_capturing(stream)) {
    invalidate_capture(stream);
    return record_error(cudaErrorStreamCaptureUnsupported);
  }
  // Drains just as cudaStreamSynchronize does but leaves the stream.wait count alone, so tests can
  // tell polls from waits.
  return record_error(drain(stream));
}

// ----------------------------------------------------------------- copies --

namespace {

bool device_side(MemoryKind kind) { return kind == MemoryKind::device || kind == MemoryKind::managed; }

// Checks a copy's direction against what the pointers are and its extent
// against their allocations.
cudaError_t check_copy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind,
                       MemoryInfo* dst_info, MemoryInfo* src_info, cudaMemcpyKind* resolved) {
  if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
  // Relies on the direction values being consecutive, from host-to-host up to default.
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
  *dst_info = classify(dst);
  *src_info = classify(src);
  const bool dst_device = device_side(dst_info->kind);
  const bool src_device = device_side(src_info->kind);
  if (kind == cudaMemcpyDefault) {
    // Pinned memory counts as host here. A device source with a pageable destination, for example,
    // becomes device-to-host.
    kind = src_device ? (dst_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost)
                      : (dst_device ? cudaMemcpyHostToDevice : cudaMemcpyHostToHost);
  }
  const bool managed_dst = dst_info->kind == MemoryKind::managed;
  const bool managed_src = src_info->kind == MemoryKind::managed;
  bool ok = false;
  switch (kind) {
    // Managed memory may stand on either side. Host-to-device therefore accepts a managed source,
    // while a plain device source is refused as an invalid value.
    case cudaMemcpyHostToDevice: ok = dst_device && (!src_device || managed_src); break;
    case cudaMemcpyDeviceToHost: ok = src_device && (!dst_device || managed_dst); break;
    case cudaMemcpyDeviceToDevice: ok = dst_device && src_device; break;
    case cudaMemcpyHostToHost: ok = (!dst_device || managed_dst) && (!src_device || managed_src); break;
    default: break;
  }
  if (!ok) return cudaErrorInvalidValue;
  // Pageable memory is left out of the extent checks; only memory of the other kinds is compared
  // with its size.
  if (dst_info->kind != MemoryKind::pageable && bytes > dst_info->size) return cudaErrorInvalidValue;
  if (src_info->kind != MemoryKind::pageable && bytes > src_info->size) return cudaErrorInvalidValue;
  *resolved = kind;
  return cudaSuccess;
}

const char* copy_counter(cudaMemcpyKind kind) {
  // The direction has already been resolved by check_copy, so the default case here means
  // host-to-host.
  switch (kind) {
    case cudaMemcpyHostToDevice: return "memcpy.h2d";
    case cudaMemcpyDeviceToHost: return "memcpy.d2h";
    case cudaMemcpyDeviceToDevice: return "memcpy.d2d";
    default: return "memcpy.h2h";
  }
}

// Bytes moved in each direction, beside the number of copies.
const char* copy_bytes_counter(cudaMemcpyKind kind) {
  switch (kind) {
    case cudaMemcpyHostToDevice: return "memcpy.h2d.bytes";
    case cudaMemcpyDeviceToHost: return "memcpy.d2h.bytes";
    case cudaMemcpyDeviceToDevice: return "memcpy.d2d.bytes";
    default: return "memcpy.h2h.bytes";
  }
}

// The copy rules of the runtime for one asynchronous copy:
// - from pageable host memory the source is staged when the call is made, so
//   the caller may reuse it at once; the device write happens in stream order;
// - into pageable host memory the call returns only once the copy is done;
// - between host buffers the copy is synchronous;
// - otherwise (pinned or device memory on both sides) the copy is fully
//   asynchronous and reads its source when it runs.
cudaError_t copy_async(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind,
                       cudaStream_t stream) {
  // An empty copy succeeds before the pointers or the stream are looked at, so null pointers are
  // accepted with it.
  if (bytes == 0) return cudaSuccess;
  if (resolve_stream(stream) == nullptr) return cudaErrorInvalidResourceHandle;
  MemoryInfo dst_info, src_info;
  cudaMemcpyKind resolved = kind;
  if (const cudaError_t error = check_copy(dst, src, bytes, kind, &dst_info, &src_info, &resolved)) {
    return error;
  }
  const bool src_pageable = src_info.kind == MemoryKind::pageable;
  const bool dst_pageable = dst_info.kind == MemoryKind::pageable;
  // A graph replays its nodes later, perhaps many times, so a copy that must be staged or finished
  // during the call cannot be part of one.
  if (is_capturing(stream) && (src_pageable || dst_pageable || resolved == cudaMemcpyHostToHost)) {
    invalidate_capture(stream);
    return cudaErrorStreamCaptureUnsupported;
  }
  // Counted when the call is made, so a copy recorded in a capture counts once and replaying its
  // graph adds nothing.
  count(copy_counter(resolved));
  count(copy_bytes_counter(resolved), bytes);
  if (resolved == cudaMemcpyHostToHost) {
    // Earlier work on the stream may still have to write the source, so it runs first. The copy is
    // made even if that work reported an error, which is then returned.
    const cudaError_t error = drain(stream);
    std::memmove(dst, src, bytes);
    return error;
  }
  if (src_pageable) {
    count("memcpy.staged");
    // The destination is device or managed memory here, as host-to-host copies have already
    // returned. Copies of the work item share this one buffer, and the last of them frees it.
    auto staged = std::make_shared<std::vector<unsigned char>>(
        static_cast<const unsigned char*>(src), static_cast<const unsigned char*>(src) + bytes);
    return enqueue(stream, "copy", [dst, staged]() {
      std::memcpy(dst, staged->data(), staged->size());
      return cudaSuccess;
    });
  }
  // A pinned side is in flight until the copy has run.
  std::vector<PinnedUse> pinned;
  // The flag says whether the copy writes the buffer: false for a source, true for a destination.
  if (src_info.kind == MemoryKind::pinned) pinned.push_back(PinnedUse{src_info.base, false});
  if (dst_info.kind == MemoryKind::pinned) pinned.push_back(PinnedUse{dst_info.base, true});
  const cudaError_t error = enqueue(
      stream, "copy",
      [dst, src, bytes, pinned]() {
        std::memmove(dst, src, bytes);
        // Balances the mark that enqueue or a graph launch made, and comes after the bytes have
        // moved because the buffer is in use until then.
        for (const PinnedUse& use : pinned) pinned_copy_done(use);
        return cudaSuccess;
      },
      pinned);
  // If enqueue refused the work, nothing was queued and there is nothing to wait for. A pageable
  // destination must be filled before the call returns, so the stream is drained now.
  if (error != cudaSuccess || !dst_pageable) return error;
  return drain(stream);
}

cudaError_t set_async(void* ptr, int value, size_t bytes, cudaStream_t stream) {
  if (bytes == 0) return cudaSuccess;
  if (resolve_stream(stream) == nullptr) return cudaErrorInvalidResourceHandle;
  const MemoryInfo info = classify(ptr);
  // Pageable memory is refused: only device, managed and pinned memory can be set through a
  // stream.
  if (info.kind == MemoryKind::pageable || bytes > info.size) return cudaErrorInvalidValue;
  std::vector<PinnedUse> pinned;
  if (info.kind == MemoryKind::pinned) pinned.push_back(PinnedUse{info.base, true});
  return enqueue(
      stream, "memset",
      [ptr, value, bytes, pinned]() {
        // memset uses only the low byte of the value, so 0x1FF fills with 0xFF.
        std::memset(ptr, value, bytes);
        for (const PinnedUse& use : pinned) pinned_copy_done(use);
        return cudaSuccess;
      },
      pinned);
}

}  // namespace

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  VLM_ENTER("cudaMemcpyAsync");
  return record_error(copy_async(dst, src, count, kind, stream));
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  VLM_ENTER("cudaMemcpy");
  if (const cudaError_t refused = refuse_if_capturing_thread()) return record_error(refused);
  // The null stream is the current device's default stream, so this copy queues behind work
  // already there.
  if (const cudaError_t error = copy_async(dst, src, count, kind, nullptr)) return record_error(error);
  // Draining the default stream first runs the blocking streams of the device, then its own queue
  // with this copy in it. A copy of zero bytes still waits for all that.
  return record_error(drain(nullptr));
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
  VLM_ENTER("cudaMemsetAsync");
  return record_error(set_async(ptr, value, count, stream));
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
  VLM_ENTER("cudaMemset");
  if (const cudaError_t refused = refuse_if_capturing_thread()) return record_error(refused);
  // Follows the same path as cudaMemcpy: queue on the default stream, then drain it together with
  // the blocking streams.
  if (const cudaError_t error = set_async(ptr, value, count, nullptr)) return record_error(error);
  return record_error(drain(nullptr));
}

// ------------------------------------------------------- capture, graphs --

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
  VLM_ENTER("cudaStreamBeginCapture");
  if (mode < cudaStreamCaptureModeGlobal || mode > cudaStreamCaptureModeRelaxed) {
    return record_error(cudaErrorInvalidValue);
  }
  CUstream_st* resolved = resolve_stream(stream);
  if (resolved == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  // This covers null and the special handles too, so only user-created streams can be captured.
  if (resolved->legacy) return record_error(cudaErrorStreamCaptureUnsupported);
  {
    std::lock_guard<std::mutex> lock(resolved->queue_mutex);
    if (resolved->capture) return record_error(cudaErrorIllegalState);
    // Work queued before this point stays in the queue and does not become part of the graph.
    resolved->capture = std::make_unique<Capture>();
    resolved->capture->mode = mode;
    resolved->capture->owner = std::this_thread::get_id();
  }
  // Listed only once the capture exists, so the early returns above leave no entry behind. Relaxed
  // captures stay out, which lets their thread go on making blocking calls.
  if (mode != cudaStreamCaptureModeRelaxed) tls_capturing.push_back(resolved);
  return cudaSuccess;
}

cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* graph) {
  // An injected failure ends the capture without a graph, as a real failure
  // of this call does.
  const int injected = enter_call("cudaStreamEndCapture");
  // Returns here and in the checks below leave the capture open, even when a failure was injected.
  if (graph == nullptr) return record_error(cudaErrorInvalidValue);
  CUstream_st* resolved = resolve_stream(stream);
  if (resolved == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  std::unique_ptr<Capture> capture;
  {
    std::lock_guard<std::mutex> lock(resolved->queue_mutex);
    if (!resolved->capture) return record_error(cudaErrorIllegalState);
    // A relaxed capture may be ended by any thread, the other modes only by the thread that began
    // them. A wrong thread changes nothing, so the owner can still end it.
    if (resolved->capture->mode != cudaStreamCaptureModeRelaxed &&
        resolved->capture->owner != std::this_thread::get_id()) {
      return record_error(cudaErrorStreamCaptureWrongThread);
    }
    // Moving the capture out leaves null in the stream, so new work is queued normally again.
    capture = std::move(resolved->capture);
  }
  tls_capturing.erase(std::remove(tls_capturing.begin(), tls_capturing.end(), resolved),
                      tls_capturing.end());
  *graph = nullptr;
  // Checked only after the capture has been taken out: with an injected or an invalidated failure
  // the capture is over and the caller's graph is null.
  if (injected != 0) return record_error(static_cast<cudaError_t>(injected));
  if (capture->invalidated) return record_error(cudaErrorStreamCaptureInvalidated);
  auto* created = new CUgraph_st{std::move(capture->nodes)};
  std::lock_guard<std::mutex> lock(emulator().mutex);
  emulator().graphs.insert(created);
  *graph = created;
  return cudaSuccess;
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* status) {
  VLM_ENTER("cudaStreamIsCapturing");
  if (status == nullptr) return record_error(cudaErrorInvalidValue);
  CUstream_st* resolved = resolve_stream(stream);
  if (resolved == nullptr) return record_error(cudaErrorInvalidResourceHandle);
  std::lock_guard<std::mutex> lock(resolved->queue_mutex);
  if (!resolved->capture) {
    *status = cudaStreamCaptureStatusNone;
  } else {
    *status = resolved->capture->invalidated ? cudaStreamCaptureStatusInvalidated
                                             : cudaStreamCaptureStatusActive;
  }
  return cudaSuccess;
}

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long flags) {
  VLM_ENTER("cudaGraphInstantiate");
  (void)flags;
  if (exec == nullptr) return record_error(cudaErrorInvalidValue);
  Emulator& emu = emulator();
  std::lock_guard<std::mutex> lock(emu.mutex);
  // The handle must be in the set before it is read through. The lock stays held while the nodes
  // are copied, so another thread cannot destroy the graph in between.
  if (graph == nullptr || emu.graphs.count(graph) == 0) return record_error(cudaErrorInvalidValue);
  // The executable gets its own copy of the nodes, so the graph may be destroyed right afterwards.
  auto* created = new CUgraphExec_st{std::make_shared<const std::vector<Node>>(graph->nodes)};
  emu.graph_execs.insert(created);
  *exec = created;
  return cudaSuccess;
}

cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream) {
  VLM_ENTER("cudaGraphLaunch");
  std::shared_ptr<const std::vector<Node>> nodes;
  {
    Emulator& emu = emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    if (exec == nullptr || emu.graph_execs.count(exec) == 0) {
      return record_error(cudaErrorInvalidResourceHandle);
    }
    // The queued work holds this share of the nodes and not the handle, so the executable may be
    // destroyed before the stream is drained.
    nodes = exec->nodes;
  }
  // The graph's copies are in flight from its launch.
  std::vector<PinnedUse> pinned;
  // A buffer used by two nodes is listed twice, which matches the two done marks their work makes
  // when it runs.
  for (const Node& node : *nodes) pinned.insert(pinned.end(), node.pinned.begin(), node.pinned.end());
  return record_error(enqueue(
      stream, "graph",
      [nodes]() {
        cudaError_t first = cudaSuccess;
        for (const Node& node : *nodes) {
          // Nodes run in the order they were recorded. A failing node does not stop the rest, so
          // the done marks of later copies are still made.
          const cudaError_t error = node.work();
          if (first == cudaSuccess) first = error;
        }
        return first;
      },
      std::move(pinned)));
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec) {
  VLM_ENTER("cudaGraphExecDestroy");
  {
    std::lock_guard<std::mutex> lock(emulator().mutex);
    // erase returns 0 for an unknown or already destroyed handle. Of two threads destroying the
    // same one, only the thread that removed the entry goes on to the delete.
    if (exec == nullptr || emulator().graph_execs.erase(exec) == 0) {
      return record_error(cudaErrorInvalidValue);
    }
  }
  delete exec;
  return cudaSuccess;
}

cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
  VLM_ENTER("cudaGraphDestroy");
  {
    std::lock_guard<std::mutex> lock(emulator().mutex);
    if (graph == nullptr || emulator().graphs.erase(graph) == 0) {
      return record_error(cudaErrorInvalidValue);
    }
  }
  // Executables made from this graph go on working, as they hold their own copy of its nodes.
  delete graph;
  return cudaSuccess;
}
