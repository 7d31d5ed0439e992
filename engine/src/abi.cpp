// The entry points of the flat boundary: each runs its preamble and body in
// one error-capture wrapper, so that no exception crosses the boundary and
// every failure leaves a status code and a message behind.
#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "engine.h"
#include "error_capture.h"
#include "failure.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::engine {
namespace {

// The calling thread's message buffer.
thread_local char thread_error[VLM_CUDA_ERROR_BUFFER_SIZE];

// Fallback texts handed to capture_errors, one per family of entry points: calls on an engine,
// calls without one, engine creation, and the runtime-info query.
constexpr const char kUnknownEngineFailure[] = "unknown CUDA engine failure";
constexpr const char kUnknownRuntimeFailure[] = "unknown CUDA runtime failure";
constexpr const char kUnknownCreationFailure[] = "unknown CUDA engine creation failure";
constexpr const char kUnknownRuntimeInfoFailure[] = "unknown CUDA runtime-info failure";

// Writing the first byte is enough, since the buffer is read as a C string. Entry points do this
// before their capture wrapper, so that a message from an earlier call on this thread is not taken
// for this one's.
void clear_thread_error() noexcept { thread_error[0] = '\0'; }

// The preamble of every entry point that takes an engine, after the thread
// buffer was cleared: handle check, device selection, engine buffer cleared.
void enter_engine(vlm_cuda_engine* engine) {
  // The handle check has to come first, as the next two statements dereference the engine.
  if (engine == nullptr) throw_failure(VLM_CUDA_INVALID_ARGUMENT, "engine must not be null");
  // The current CUDA device is a property of the host thread, and calls for one engine may arrive
  // on different threads, so it is selected on each call.
  check_cuda(cudaSetDevice(engine->device_id), "cudaSetDevice");
  // Reached only once the device is selected. From here on, text in the engine's buffer belongs to
  // the current call.
  engine->last_error[0] = '\0';
}

// An entry point that works on an engine.
template <class Body>
int32_t engine_call(vlm_cuda_engine* engine, Body&& body) noexcept {
  // Happens outside the capture, so the wrapper finds an empty thread buffer. enter_engine runs
  // inside it, which turns a null handle or a failed device selection into a status code like a
  // failure of the body. The engine passed to capture_errors may therefore be null.
  clear_thread_error();
  return capture_errors(engine, kUnknownEngineFailure, [&] {
    enter_engine(engine);
    body(*engine);
  });
}

// The host and device batch records share their field names, so one template serves both, and the
// copy direction is all that tells them apart afterwards. The initializer follows the member order
// of BatchDescriptor; extras is not set here, update_call assigns it.
template <class BatchRecord>
BatchDescriptor translate_batch(const BatchRecord& batch, cudaMemcpyKind direction) {
  return BatchDescriptor{batch.x_design, batch.y,      batch.sample_weight,
                         batch.n_rows,   batch.n_cols, batch.batch_weight, direction};
}

// Common body of the four update entry points. They differ in the record type, the copy direction
// and whether extras take part: with_extras is false for the plain forms, which pass null extras
// on purpose, and true for the _ex forms, whose extras go through check_record.
template <class BatchRecord>
int32_t update_call(vlm_cuda_engine* engine, const BatchRecord* batch, const char* label,
                    cudaMemcpyKind direction, const vlm_cuda_update_config* config,
                    vlm_cuda_diagnostics* diagnostics, vlm_cuda_host_state* host_state,
                    const vlm_cuda_update_extras* extras, bool with_extras) noexcept {
  return engine_call(engine, [&](vlm_cuda_engine& live) {
    // The batch record is checked before translate_batch reads its fields.
    check_record(batch, label);
    // The explicit size goes with the shorter form of the extras. Fields beyond it may be missing
    // from the caller's record, which is why check_update_extras tests struct_size before it reads
    // previous_score.
    if (with_extras) check_record(extras, "update extras", VLM_CUDA_UPDATE_EXTRAS_SCORE_SIZE);
    BatchDescriptor descriptor = translate_batch(*batch, direction);
    descriptor.extras = extras;
    // The lambda's argument only carries a type: decltype(element) picks the float or double
    // instantiation, and its value is not used.
    dispatch_dtype(live, [&](auto element) {
      run_update<decltype(element)>(live, descriptor, config, diagnostics, host_state);
    });
  });
}

}  // namespace

// The buffer is thread-local, so the pointer must be used on the thread that asked for it and ends
// with that thread.
char* thread_error_buffer() noexcept { return thread_error; }

// The buffer must hold VLM_CUDA_ERROR_BUFFER_SIZE bytes. Longer text is cut to one byte less,
// which leaves room for the terminator, so the result is a valid C string at any input length.
// Nothing here allocates or throws, which lets it run while a failure is being handled.
void copy_message(char* buffer, const char* text) noexcept {
  if (text == nullptr) text = "unknown native CUDA failure";
  size_t length = std::strlen(text);
  if (length > VLM_CUDA_ERROR_BUFFER_SIZE - 1) length = VLM_CUDA_ERROR_BUFFER_SIZE - 1;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
}

}  // namespace vlm_cuda::engine

using namespace vlm_cuda::engine;

uint32_t vlm_cuda_abi_version(void) { return VLM_CUDA_ABI_VERSION; }

// Returns the live buffer, not a copy: a later call on the same thread can clear or overwrite the
// text, so callers that keep it must copy it first.
const char* vlm_cuda_last_error(void) { return thread_error; }

// Creation cannot go through engine_call, as there is no engine yet to select a device from or to
// hold a message.
int32_t vlm_cuda_engine_create(const vlm_cuda_engine_options* options,
                               vlm_cuda_engine** out_engine) {
  clear_thread_error();
  // Without an output pointer there is nowhere to put a handle, so this case is answered directly.
  // Past it the handle is set to null, so a failed creation does not leave a stale value with the
  // caller.
  if (out_engine == nullptr) {
    copy_message(thread_error, "out_engine must not be null");
    return VLM_CUDA_INVALID_ARGUMENT;
  }
  *out_engine = nullptr;
  // The half-built engine is gone before a failure is recorded, so only the
  // thread buffer receives the message.
  return capture_errors(nullptr, kUnknownCreationFailure,
                        [&] { create_engine(options, out_engine); });
}

// Runs outside engine_call and leaves the thread buffer uncleared, so the status is the same
// constant on each return. Text obtained from vlm_cuda_engine_error belongs to the engine and has
// to be read before this call.
int32_t vlm_cuda_engine_destroy(vlm_cuda_engine* engine) {
  destroy_engine(engine);
  return VLM_CUDA_OK;
}

// Clears nothing and selects no device, so it can be called after a failure without losing the
// message. A null handle yields a fixed text instead of a null pointer.
const char* vlm_cuda_engine_error(const vlm_cuda_engine* engine) {
  if (engine == nullptr) return "engine is null";
  return engine->last_error;
}

int32_t vlm_cuda_engine_update(vlm_cuda_engine* engine, const vlm_cuda_host_batch* batch,
                               const vlm_cuda_update_config* config,
                               vlm_cuda_diagnostics* diagnostics,
                               vlm_cuda_host_state* host_state) {
  return update_call(engine, batch, "host batch", cudaMemcpyHostToDevice, config, diagnostics,
                     host_state, nullptr, false);
}

int32_t vlm_cuda_engine_update_ex(vlm_cuda_engine* engine, const vlm_cuda_host_batch* batch,
                                  const vlm_cuda_update_config* config,
                                  vlm_cuda_diagnostics* diagnostics,
                                  vlm_cuda_host_state* host_state,
                                  vlm_cuda_update_extras* extras) {
  return update_call(engine, batch, "host batch", cudaMemcpyHostToDevice, config, diagnostics,
                     host_state, extras, true);
}

// With the device-to-device direction, ingest_batch checks the batch's pointers against the
// engine's device and their allocations before it queues any work.
int32_t vlm_cuda_engine_update_device_ex(vlm_cuda_engine* engine,
                                         const vlm_cuda_device_batch* batch,
                                         const vlm_cuda_update_config* config,
                                         vlm_cuda_diagnostics* diagnostics,
                                         vlm_cuda_host_state* host_state,
                                         vlm_cuda_update_extras* extras) {
  return update_call(engine, batch, "device batch", cudaMemcpyDeviceToDevice, config,
                     diagnostics, host_state, extras, true);
}

// Both records are checked before the dispatch, so predict receives records that passed.
int32_t vlm_cuda_engine_predict_ex(vlm_cuda_engine* engine,
                                   const vlm_cuda_prediction_request* request,
                                   const vlm_cuda_update_extras* extras) {
  return engine_call(engine, [&](vlm_cuda_engine& live) {
    check_record(request, "prediction");
    check_record(extras, "update extras", VLM_CUDA_UPDATE_EXTRAS_SCORE_SIZE);
    dispatch_dtype(live, [&](auto element) { predict<decltype(element)>(live, request, extras); });
  });
}

// Builds a descriptor without extras, so the inspection sees the batch as the caller stored it,
// before any standardization.
int32_t vlm_cuda_engine_inspect_device_batch(vlm_cuda_engine* engine,
                                             const vlm_cuda_device_batch* batch,
                                             vlm_cuda_batch_inspection* inspection) {
  return engine_call(engine, [&](vlm_cuda_engine& live) {
    check_record(batch, "device batch");
    check_record(inspection, "batch inspection");
    const BatchDescriptor descriptor = translate_batch(*batch, cudaMemcpyDeviceToDevice);
    dispatch_dtype(live, [&](auto element) {
      inspect_device_batch<decltype(element)>(live, descriptor, inspection);
    });
  });
}

int32_t vlm_cuda_device_buffer_create(int32_t device_id, uint64_t bytes, void** out_pointer) {
  clear_thread_error();
  return capture_errors(nullptr, kUnknownRuntimeFailure, [&] {
    // The null check sits inside the capture here, as a throw is enough to report it. After it the
    // output is set to null, and it changes again only when the allocation has succeeded.
    if (out_pointer == nullptr) {
      throw_failure(VLM_CUDA_INVALID_ARGUMENT, "out_pointer must not be null");
    }
    *out_pointer = nullptr;
    // The SIZE_MAX test protects the cast to size_t below, which would drop high bits where size_t
    // is narrower than 64 bits.
    if (bytes == 0 || bytes > SIZE_MAX) {
      throw_failure(VLM_CUDA_INVALID_ARGUMENT, "device buffer size must be positive");
    }
    check_cuda(cudaSetDevice(device_id), "cudaSetDevice");
    void* pointer = nullptr;
    const cudaError_t result = cudaMalloc(&pointer, static_cast<size_t>(bytes));
    // Handled without check_cuda so that the caller gets the allocation status code.
    // cudaGetLastError also resets the runtime's stored error; otherwise the next kernel launch on
    // this thread, which reads that same value, would report this failure as its own.
    if (result != cudaSuccess) {
      (void)cudaGetLastError();
      throw_failure(VLM_CUDA_ALLOCATION_FAILED,
                    std::string("allocate device buffer: ") + cudaGetErrorString(result));
    }
    *out_pointer = pointer;
  });
}

int32_t vlm_cuda_device_buffer_destroy(int32_t device_id, void* pointer) {
  clear_thread_error();
  return capture_errors(nullptr, kUnknownRuntimeFailure, [&] {
    // Releasing null does nothing and does not touch the device, as with free().
    if (pointer == nullptr) return;
    check_cuda(cudaSetDevice(device_id), "cudaSetDevice");
    check_cuda(cudaFree(pointer), "free device buffer");
  });
}

int32_t vlm_cuda_device_buffer_read(int32_t device_id, const void* pointer,
                                    void* host_destination, uint64_t bytes) {
  clear_thread_error();
  return capture_errors(nullptr, kUnknownRuntimeFailure, [&] {
    if (pointer == nullptr || host_destination == nullptr) {
      throw_failure(VLM_CUDA_INVALID_ARGUMENT, "device buffer and destination must not be null");
    }
    check_cuda(cudaSetDevice(device_id), "cudaSetDevice");
    // The blocking form of the copy: when it returns, the bytes are in host memory and no stream
    // has to be synchronized.
    check_cuda(cudaMemcpy(host_destination, pointer, static_cast<size_t>(bytes),
                          cudaMemcpyDeviceToHost),
               "read device buffer");
  });
}

int32_t vlm_cuda_engine_update_device(vlm_cuda_engine* engine,
                                      const vlm_cuda_device_batch* batch,
                                      const vlm_cuda_update_config* config,
                                      vlm_cuda_diagnostics* diagnostics,
                                      vlm_cuda_host_state* host_state) {
  return update_call(engine, batch, "device batch", cudaMemcpyDeviceToDevice, config,
                     diagnostics, host_state, nullptr, false);
}

int32_t vlm_cuda_engine_state(vlm_cuda_engine* engine, vlm_cuda_host_state* host_state) {
  return engine_call(engine, [&](vlm_cuda_engine& live) { export_state(live, host_state); });
}

int32_t vlm_cuda_engine_restore(vlm_cuda_engine* engine, const vlm_cuda_host_state* host_state) {
  return engine_call(engine, [&](vlm_cuda_engine& live) { restore_state(live, host_state); });
}

int32_t vlm_cuda_engine_predict(vlm_cuda_engine* engine,
                                const vlm_cuda_prediction_request* request) {
  return engine_call(engine, [&](vlm_cuda_engine& live) {
    check_record(request, "prediction");
    dispatch_dtype(live, [&](auto element) { predict<decltype(element)>(live, request); });
  });
}

// struct CUstream_st** is cudaStream_t* written without the CUDA typedef.
int32_t vlm_cuda_engine_stream(vlm_cuda_engine* engine, struct CUstream_st** out_stream) {
  return engine_call(engine, [&](vlm_cuda_engine& live) { engine_stream(live, out_stream); });
}

int32_t vlm_cuda_engine_synchronize(vlm_cuda_engine* engine) {
  return engine_call(engine, [&](vlm_cuda_engine& live) { engine_synchronize(live); });
}

int32_t vlm_cuda_engine_features(vlm_cuda_engine* engine, vlm_cuda_features* features) {
  return engine_call(engine, [&](vlm_cuda_engine& live) { engine_features(live, features); });
}

// Needs no engine and selects no device, so a failure is recorded in the thread buffer only.
int32_t vlm_cuda_device_count(int32_t* out_count) {
  clear_thread_error();
  return capture_errors(nullptr, kUnknownRuntimeFailure, [&] { query_device_count(out_count); });
}

int32_t vlm_cuda_is_available(int32_t* out_available) {
  clear_thread_error();
  return capture_errors(nullptr, kUnknownRuntimeFailure,
                        [&] { query_is_available(out_available); });
}

int32_t vlm_cuda_query_runtime_info(vlm_cuda_runtime_info* info) {
  clear_thread_error();
  return capture_errors(nullptr, kUnknownRuntimeInfoFailure, [&] { query_runtime_info(info); });
}
