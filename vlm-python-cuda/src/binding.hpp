// The small binding layer the module is written on: matching call arguments
// to parameter names, converting them with the standard argument errors, the
// per-object borrow guard and GIL release.
#ifndef VLM_PYTHON_BINDING_HPP
#define VLM_PYTHON_BINDING_HPP

#include "errors.hpp"

#include <cstdint>

namespace vlm_python {

// Parameter names of one callable, all required up to `required`.
struct Signature {
  const char* function;  // as shown in messages, e.g. "update"
  const char* const* names;
  Py_ssize_t count;
  Py_ssize_t required;
  // Parameters that may be given by position; the others are keyword-only.
  // -1: all of them.
  Py_ssize_t positional = -1;
};

// Matches vectorcall arguments (positional array plus keyword names) to the
// signature's parameters. `out` receives `count` borrowed references, null
// for an omitted optional parameter. Raises TypeError as CPython's own
// argument parser does (too many, duplicate, missing or unknown arguments).
void match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out);
// The same for a call that arrives as an argument tuple and keyword dict.
void match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                     PyObject** out);

// Conversions. Each raises the standard argument error naming the function
// and the parameter: TypeError for a value of the wrong kind, OverflowError
// for an integer out of range.
// A str of any content, lone surrogates included: its value is only ever
// compared (PyUnicode_EqualToUTF8), never encoded.
void check_str(const Signature& signature, Py_ssize_t index, PyObject* value);
uint64_t to_u64(const Signature& signature, Py_ssize_t index, PyObject* value);
int64_t to_i64(const Signature& signature, Py_ssize_t index, PyObject* value);
int32_t to_i32(const Signature& signature, Py_ssize_t index, PyObject* value);
double to_f64(const Signature& signature, Py_ssize_t index, PyObject* value);
// `bool` or a NumPy boolean scalar; plain integers are refused.
bool to_flag(const Signature& signature, Py_ssize_t index, PyObject* value);

// Borrow guard over one machine word: 0 free, all bits set exclusively
// borrowed, anything else the number of shared borrows.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(uintptr_t* flag);
  ~ExclusiveBorrow() { __atomic_store_n(flag_, uintptr_t{0}, __ATOMIC_RELEASE); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  uintptr_t* flag_;
};

class SharedBorrow {
 public:
  explicit SharedBorrow(uintptr_t* flag);
  ~SharedBorrow() { __atomic_fetch_sub(flag_, uintptr_t{1}, __ATOMIC_RELEASE); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  uintptr_t* flag_;
};

// Releases the GIL for its lifetime; re-acquires it on every way out,
// exceptions included, so errors are converted with the GIL held.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Owned reference that is dropped on scope exit.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* object) : object_(object) {}
  ~Ref() { Py_XDECREF(object_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = other.release();
    }
    return *this;
  }

  PyObject* get() const { return object_; }
  PyObject* release() {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// Checks a new reference returned by the C API; unwinds when it is null.
inline PyObject* checked(PyObject* object) {
  if (object == nullptr) throw_python_error();
  return object;
}

// Adds `value` (a new reference, checked) to `dict` under `key`.
void dict_put(PyObject* dict, const char* key, PyObject* value);

}  // namespace vlm_python

#endif  // VLM_PYTHON_BINDING_HPP
