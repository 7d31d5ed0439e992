/*
 * Turns the raw arguments of a Python call into checked C++ values and guards an object against
 * overlapping use. A callable first runs match_arguments, which fills an array of borrowed
 * references in signature order; the converters then take one entry each, with the same signature
 * and its index, so that a failure can name the function and the parameter. Failures set a Python
 * exception and unwind as a C++ one, so callers need the GIL and must expect a throw. The borrow
 * constructors work on one word stored in the guarded object and refuse a conflict at once instead
 * of waiting.
 */
#include "binding.hpp"

#include "numpy_api.hpp"

#include <climits>
#include <cstring>
#include <vector>

namespace vlm_python {

namespace {

// The returned index is also the parameter's slot in `out`; -1 marks a name the signature lacks.
Py_ssize_t find_parameter(const Signature& signature, PyObject* keyword) {
  for (Py_ssize_t i = 0; i < signature.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, signature.names[i]) == 0) return i;
  }
  return -1;
}

// Shared by both calling conventions: `keyword_value(i)` gives the value of
// the i-th keyword argument, whose name is item i of `kwnames`.
template <class KeywordValue>
void match(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
           PyObject* kwnames, KeywordValue keyword_value, PyObject** out) {
  // With count 16 and positional 13, thirteen arguments may come by position and slots 13 to 15
  // can be filled by keyword only.
  const Py_ssize_t positional = signature.positional >= 0 ? signature.positional : signature.count;
  if (nargs > positional) {
    if (positional == signature.required) {
      PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional argument%s (%zd given)",
                   signature.function, positional, positional == 1 ? "" : "s", nargs);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)",
                   signature.function, positional, positional == 1 ? "" : "s", nargs);
    }
    throw_python_error();
  }
  // Writes all `count` slots, so the null tests below read no stale value and an omitted optional
  // parameter stays null.
  for (Py_ssize_t i = 0; i < signature.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(keyword)) raise_python(PyExc_TypeError, "keywords must be strings");
    const Py_ssize_t index = find_parameter(signature, keyword);
    if (index < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                   signature.function, keyword);
      throw_python_error();
    }
    // A filled slot came from a position (index below nargs) or from an earlier keyword, and the
    // two cases get different messages. Positions in messages count from 1.
    if (out[index] != nullptr) {
      if (index < nargs) {
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                     signature.function, signature.names[index], index + 1);
      } else {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                     signature.function, signature.names[index]);
      }
      throw_python_error();
    }
    out[index] = keyword_value(k);
  }
  // Runs after the keywords, since a required parameter may also be given by name.
  for (Py_ssize_t i = 0; i < signature.required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)",
                   signature.function, signature.names[i], i + 1);
      throw_python_error();
    }
  }
}

[[noreturn]] void wrong_kind(const Signature& signature, Py_ssize_t index, const char* expected,
                             PyObject* value) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %T", signature.function,
               signature.names[index], expected, value);
  throw_python_error();
}

[[noreturn]] void out_of_range(const Signature& signature, Py_ssize_t index, const char* range) {
  PyErr_Format(PyExc_OverflowError, "%s() argument '%s' is out of range for %s",
               signature.function, signature.names[index], range);
  throw_python_error();
}

// The integer value of `value`, or a TypeError naming the parameter.
Ref as_index(const Signature& signature, Py_ssize_t index, PyObject* value) {
  // Floats are refused outright, so 3.0 is an error and not 3. NumPy integers and other objects
  // with __index__ pass, and so does bool, a subclass of int.
  if (PyFloat_Check(value) || !PyIndex_Check(value)) wrong_kind(signature, index, "int", value);
  return Ref(checked(PyNumber_Index(value)));
}

}  // namespace

void match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out) {
  // Keyword values follow the positional ones in the same array, so the k-th sits at nargs + k.
  // PyVectorcall_NARGS strips the flag bit that a vectorcall may carry in the count.
  match(signature, args, PyVectorcall_NARGS(nargs), kwnames,
        [&](Py_ssize_t k) { return args[PyVectorcall_NARGS(nargs) + k]; }, out);
}

void match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                     PyObject** out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  std::vector<PyObject*> positional(static_cast<size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) positional[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
  Ref kwnames;
  std::vector<PyObject*> values;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = Ref(checked(PyTuple_New(PyDict_GET_SIZE(kwargs))));
    Py_ssize_t position = 0;
    Py_ssize_t k = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Keys and values are collected in one pass, so entry k of both belongs together. The tuple
    // owns its keys; the values stay borrowed from `kwargs`.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
      values.push_back(value);
    }
  }
  match(signature, positional.data(), nargs, kwnames.get(),
        [&](Py_ssize_t k) { return values[static_cast<size_t>(k)]; }, out);
}

void check_str(const Signature& signature, Py_ssize_t index, PyObject* value) {
  if (!PyUnicode_Check(value)) wrong_kind(signature, index, "str", value);
}

uint64_t to_u64(const Signature& signature, Py_ssize_t index, PyObject* value) {
  Ref number = as_index(signature, index, value);
  const unsigned long long result = PyLong_AsUnsignedLongLong(number.get());
  // All bits set is also a valid result (2**64 - 1), so only a pending exception marks failure. A
  // negative number raises OverflowError too and gets the same message as one that is too large.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_python_error();
    PyErr_Clear();
    out_of_range(signature, index, "an unsigned 64-bit integer");
  }
  return result;
}

int64_t to_i64(const Signature& signature, Py_ssize_t index, PyObject* value) {
  Ref number = as_index(signature, index, value);
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  // Overflow is reported through the flag, without a Python exception, so it is tested before the
  // -1 that signals a real error.
  if (overflow != 0) out_of_range(signature, index, "a signed 64-bit integer");
  if (result == -1 && PyErr_Occurred()) throw_python_error();
  return result;
}

int32_t to_i32(const Signature& signature, Py_ssize_t index, PyObject* value) {
  Ref number = as_index(signature, index, value);
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  if (result == -1 && PyErr_Occurred()) throw_python_error();
  // The value is read as 64 bits and narrowed only after this test: 2**31 - 1 passes, 2**31 is
  // refused.
  if (overflow != 0 || result < INT32_MIN || result > INT32_MAX) {
    out_of_range(signature, index, "a signed 32-bit integer");
  }
  return static_cast<int32_t>(result);
}

double to_f64(const Signature& signature, Py_ssize_t index, PyObject* value) {
  const double result = PyFloat_AsDouble(value);
  if (result == -1.0 && PyErr_Occurred()) {
    // Only a TypeError is reworded. Others, such as the OverflowError for an int too large for a
    // double, go out unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      wrong_kind(signature, index, "a real number", value);
    }
    throw_python_error();
  }
  return result;
}

bool to_flag(const Signature& signature, Py_ssize_t index, PyObject* value) {
  if (PyBool_Check(value)) return value == Py_True;
  if (PyArray_IsScalar(value, Bool)) return PyArrayScalar_VAL(value, Bool) != 0;
  wrong_kind(signature, index, "bool", value);
}

ExclusiveBorrow::ExclusiveBorrow(uintptr_t* flag) : flag_(flag) {
  uintptr_t expected = 0;
  // Succeeds only from 0, so shared and exclusive holders both block it. On failure the flag is
  // unchanged, and because the constructor throws, the destructor that would reset it does not
  // run.
  if (!__atomic_compare_exchange_n(flag_, &expected, UINTPTR_MAX, false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED)) {
    raise_python(PyExc_RuntimeError, "Already borrowed");
  }
}

SharedBorrow::SharedBorrow(uintptr_t* flag) : flag_(flag) {
  uintptr_t current = __atomic_load_n(flag_, __ATOMIC_RELAXED);
  for (;;) {
    // UINTPTR_MAX is the exclusive mark. One below it, a further increment would produce that
    // mark, so the count stops there.
    if (current == UINTPTR_MAX || current == UINTPTR_MAX - 1) {
      raise_python(PyExc_RuntimeError, "Already mutably borrowed");
    }
    // A weak exchange may fail spuriously or lose a race; `current` then holds the fresh value and
    // is tested again.
    if (__atomic_compare_exchange_n(flag_, &current, current + 1, true, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      return;
    }
  }
}

void dict_put(PyObject* dict, const char* key, PyObject* value) {
  // Takes the reference over before the insert, which adds its own, so `value` is dropped once on
  // success and on failure alike.
  Ref owned(checked(value));
  if (PyDict_SetItemString(dict, key, owned.get()) < 0) throw_python_error();
}

}  // namespace vlm_python
