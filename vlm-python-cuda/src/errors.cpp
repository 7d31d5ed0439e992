/*
 * Turns engine statuses and refused requests into message text and Python exceptions. A failing
 * status is paired with the engine's text in a NativeCudaError, which is thrown or returned;
 * guarded() catches a thrown one at the method boundary and calls raise(). Validation errors join
 * the same path, because into_request() wraps their text as an InvalidRequest.
 */
#include "errors.hpp"

#include <cstring>

namespace vlm_python {

void raise_python(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw_python_error();
}

std::string NativeCudaError::to_string() const {
  switch (kind_) {
    case Kind::Unavailable:
      return "the native extension was built without CUDA support";
    case Kind::InvalidRequest:
      return "invalid native CUDA request: " + message_;
    case Kind::EngineCall:
      return "CUDA engine call failed with status " + std::to_string(status_) + ": " + message_;
  }
  // Reached only if kind_ holds none of the enumerators, so that each path returns a string.
  return message_;
}

PyObject* NativeCudaError::raise() const {
  const std::string text = kind_ == Kind::InvalidRequest ? message_ : to_string();
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  // With "replace", malformed bytes cannot fail the decoding; null means another failure, such as
  // lack of memory, whose exception is already set.
  if (decoded == nullptr) return nullptr;
  PyErr_SetObject(kind_ == Kind::InvalidRequest ? PyExc_ValueError : PyExc_RuntimeError, decoded);
  // PyErr_SetObject takes its own reference, so this one is dropped.
  Py_DECREF(decoded);
  return nullptr;
}

std::string NativeValidationError::to_string() const {
  switch (kind_) {
    case Kind::InvalidConfiguration:
      return "invalid native configuration: " + detail_;
    case Kind::InvalidState:
      return "invalid native state: " + detail_;
    case Kind::InvalidBatch:
      return "invalid native batch: " + detail_;
    case Kind::BufferSizeOverflow:
      return "native buffer size overflow";
    case Kind::ScalarConversion:
      return "native scalar conversion failed";
    case Kind::LinearSolve:
      return "native linear solve failed";
    case Kind::NonFinite:
      return "native calculation produced a non-finite value";
  }
  return detail_;
}

void check_engine_call(const vlm_cuda_engine* engine, int32_t status) {
  if (status == VLM_CUDA_OK) return;
  const char* text = vlm_cuda_engine_error(engine);
  throw NativeCudaError::engine_call(
      status, text != nullptr ? std::string(text) : std::string("CUDA ABI returned no error detail"));
}

// Returns the error instead of throwing it, so a caller can drop it. The status is not tested
// here; callers must have seen it fail.
NativeCudaError engine_less_error(int32_t status, const char* fallback) {
  const char* text = vlm_cuda_last_error();
  if (text == nullptr || text[0] == '\0') return NativeCudaError::engine_call(status, fallback);
  return NativeCudaError::engine_call(status, text);
}

}  // namespace vlm_python
