// The one error-capture wrapper of the entry points and the message buffers
// it fills: the calling thread's buffer and, when there is one, the engine's.
// Both hold at most 1023 bytes of text and a NUL.
#ifndef VLM_CUDA_ENGINE_ERROR_CAPTURE_H
#define VLM_CUDA_ENGINE_ERROR_CAPTURE_H

#include <cuda_runtime.h>

#include <cstdint>
#include <exception>

#include "engine.h"
#include "failure.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::engine {

// The calling thread's message buffer (VLM_CUDA_ERROR_BUFFER_SIZE bytes).
char* thread_error_buffer() noexcept;

// Copies at most 1023 bytes of `text` and a NUL into a message buffer; a
// null text stores "unknown native CUDA failure".
void copy_message(char* buffer, const char* text) noexcept;

// Stores the failure's text. The runtime's recorded error of the failed call
// is cleared as well: the failure has been reported, and a later launch on
// this thread must not report it again as its own.
inline void record_failure(vlm_cuda_engine* engine, const char* text) noexcept {
  copy_message(thread_error_buffer(), text);
  if (engine != nullptr) copy_message(engine->last_error, text);
  (void)cudaGetLastError();
}

// Runs body() and turns whatever it throws into a status code and a stored
// message: a Failure keeps its status, any other standard exception is an
// internal error with its what() text, anything else an internal error with
// `unknown_text`.
template <class Body>
int32_t capture_errors(vlm_cuda_engine* engine, const char* unknown_text, Body&& body) noexcept {
  try {
    body();
    return VLM_CUDA_OK;
  } catch (const Failure& failure) {
    record_failure(engine, failure.what());
    return failure.status();
  } catch (const std::exception& error) {
    record_failure(engine, error.what());
    return VLM_CUDA_INTERNAL_ERROR;
  } catch (...) {
    record_failure(engine, unknown_text);
    return VLM_CUDA_INTERNAL_ERROR;
  }
}

}  // namespace vlm_cuda::engine

#endif  // VLM_CUDA_ENGINE_ERROR_CAPTURE_H
