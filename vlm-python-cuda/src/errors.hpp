// Error types of the extension module and their mapping to Python exceptions.
//
// Code that runs without the GIL reports failures by throwing NativeCudaError;
// the method wrapper (`guarded`) turns it into ValueError or RuntimeError once
// the GIL is held again. Code that holds the GIL and raises a Python exception
// directly throws PythonErrorSet after setting it.
#ifndef VLM_PYTHON_ERRORS_HPP
#define VLM_PYTHON_ERRORS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "vlm_cuda_engine.h"

namespace vlm_python {

// A Python exception is already set; unwind to the method boundary.
struct PythonErrorSet {};

[[noreturn]] inline void throw_python_error() { throw PythonErrorSet{}; }

// Sets `type` with `message` and unwinds.
[[noreturn]] void raise_python(PyObject* type, const char* message);

class NativeCudaError {
 public:
  enum class Kind { Unavailable, InvalidRequest, EngineCall };

  static NativeCudaError unavailable() { return NativeCudaError(Kind::Unavailable, {}, 0); }
  static NativeCudaError invalid_request(std::string message) {
    return NativeCudaError(Kind::InvalidRequest, std::move(message), 0);
  }
  // `message` holds the engine's bytes as read; they are decoded leniently
  // (invalid sequences become U+FFFD) when the error reaches Python.
  static NativeCudaError engine_call(int32_t status, std::string message) {
    return NativeCudaError(Kind::EngineCall, std::move(message), status);
  }

  Kind kind() const { return kind_; }
  int32_t status() const { return status_; }
  const std::string& message() const { return message_; }

  // "invalid native CUDA request: ...", "CUDA engine call failed with status
  // ...: ..." or the fixed text of Unavailable, as raw bytes.
  std::string to_string() const;

  // Sets the matching Python exception (GIL held) and returns nullptr:
  // InvalidRequest becomes ValueError with the bare message, the other kinds
  // RuntimeError with their to-string form.
  PyObject* raise() const;

 private:
  NativeCudaError(Kind kind, std::string message, int32_t status)
      : kind_(kind), message_(std::move(message)), status_(status) {}

  Kind kind_;
  std::string message_;
  int32_t status_;
};

class NativeValidationError {
 public:
  enum class Kind {
    InvalidConfiguration,
    InvalidState,
    InvalidBatch,
    BufferSizeOverflow,
    ScalarConversion,
    LinearSolve,
    NonFinite,
  };

  explicit NativeValidationError(Kind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  std::string to_string() const;

  // The request error the module reports for it.
  NativeCudaError into_request() const { return NativeCudaError::invalid_request(to_string()); }

 private:
  Kind kind_;
  std::string detail_;
};

[[noreturn]] inline void refuse(std::string message) {
  throw NativeCudaError::invalid_request(std::move(message));
}

[[noreturn]] inline void refuse_configuration(std::string detail) {
  throw NativeValidationError(NativeValidationError::Kind::InvalidConfiguration,
                              std::move(detail))
      .into_request();
}

// Engine-call check: after a call that took `engine`, a non-zero status
// becomes EngineCall with the engine's own message. Safe without the GIL.
void check_engine_call(const vlm_cuda_engine* engine, int32_t status);

// Engine-less check: a non-zero status becomes EngineCall with the calling
// thread's last-error text, or `fallback` when that text is missing or empty.
NativeCudaError engine_less_error(int32_t status, const char* fallback);

// Runs a method body and converts whatever it throws into a Python exception.
template <class Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (const PythonErrorSet&) {
    return nullptr;
  } catch (const NativeCudaError& error) {
    return error.raise();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native CUDA failure");
    return nullptr;
  }
}

}  // namespace vlm_python

#endif  // VLM_PYTHON_ERRORS_HPP
