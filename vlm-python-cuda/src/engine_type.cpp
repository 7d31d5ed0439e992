// The class NativeCudaEngine: one engine handle per Python object.
//
// Every method matches its arguments, takes the object's exclusive borrow,
// converts and checks the arguments, and only then touches the engine. Calls
// that queue device work run with the GIL released; the borrow keeps a second
// thread off the same engine meanwhile.
#include "module.hpp"

#include "arrays.hpp"
#include "binding.hpp"
#include "errors.hpp"
#include "numpy_api.hpp"
#include "vlm_cuda_engine.h"

#include <climits>
#include <cmath>
#include <string>

namespace vlm_python {

namespace {

// The ABI this binding is written for. engine_new compares it with the linked library, and
// record_with_header stamps it into each record it makes.
constexpr uint32_t kExpectedAbiVersion = 2;
// Counts are unsigned in this file but signed in the ABI; below this limit the casts to int64_t
// keep the value.
constexpr uint64_t kLargestParameterCount = static_cast<uint64_t>(INT64_MAX);
constexpr uint64_t kLargestExtent = static_cast<uint64_t>(INT64_MAX);  // below 2^63

// The object owns its engine handle from a successful engine_new until engine_dealloc. Apart from
// borrow_flag, the fields are written at creation and only read while the object lives, because
// size, dtype and loss cannot change for an existing engine.
struct EngineObject {
  PyObject_HEAD
  vlm_cuda_engine* engine;
  // Length of the coefficient vector, intercept column included; between 1 and INT64_MAX.
  uint64_t n_parameters;
  int32_t device_id;
  uint8_t dtype;           // 0 float32, 1 float64
  int32_t loss;            // VLM_CUDA_LOSS_HUBER or VLM_CUDA_LOSS_QUANTILE
  // Holds 0.0 for the Huber loss, whatever level the caller passed; get_quantile then reports
  // None.
  double quantile;         // q of the quantile loss
  uintptr_t borrow_flag;   // see ExclusiveBorrow / SharedBorrow
};

EngineObject* as_engine(PyObject* self) { return reinterpret_cast<EngineObject*>(self); }
Dtype dtype_of(const EngineObject* self) { return static_cast<Dtype>(self->dtype); }

// Starts from an all-zero record, so fields the caller leaves alone reach the library as zero or
// null. Record needs the members abi_version and struct_size.
template <class Record>
Record record_with_header() {
  Record record{};
  record.abi_version = kExpectedAbiVersion;
  record.struct_size = sizeof(Record);
  return record;
}

// ---------------------------------------------------------------------------
// Construction and destruction

const char* const kNewNames[] = {"dtype",     "n_parameters", "device_id", "cuda_graphs",
                                 "fast_math", "loss",         "quantile"};
// Only dtype and n_parameters are required, and all seven parameters may come by position. The
// `values` array in engine_new needs as many slots as the count given here.
const Signature kNewSignature{"NativeCudaEngine", kNewNames, 7, 2};

constexpr const char* kL1HuberOnly = "the L1 penalty is available for the Huber loss only";

// Converts the arguments, checks their values, then creates the engine and last the Python object
// around it. A refused argument therefore costs no device work.
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* values[7];
    match_arguments(kNewSignature, args, kwargs, values);
    check_str(kNewSignature, 0, values[0]);
    // The integers and flags are converted before the value checks further down, so device_id='0'
    // is reported as a TypeError even when n_parameters is 0.
    const uint64_t n_parameters = to_u64(kNewSignature, 1, values[1]);
    const int32_t device_id = values[2] != nullptr ? to_i32(kNewSignature, 2, values[2]) : 0;
    const bool cuda_graphs = values[3] != nullptr && to_flag(kNewSignature, 3, values[3]);
    const bool fast_math = values[4] != nullptr && to_flag(kNewSignature, 4, values[4]);
    int32_t loss = VLM_CUDA_LOSS_HUBER;
    if (values[5] != nullptr) {
      check_str(kNewSignature, 5, values[5]);
      if (PyUnicode_EqualToUTF8(values[5], "quantile")) {
        loss = VLM_CUDA_LOSS_QUANTILE;
      } else if (!PyUnicode_EqualToUTF8(values[5], "huber")) {
        refuse("loss must be either 'huber' or 'quantile'");
      }
    }
    // The level is the quantile loss's; the Huber loss ignores it.
    const double quantile = values[6] != nullptr ? to_f64(kNewSignature, 6, values[6]) : 0.5;
    // The negated form refuses NaN as well, since both comparisons are false for it. The end
    // points 0 and 1 are refused too.
    if (loss == VLM_CUDA_LOSS_QUANTILE && !(quantile > 0.0 && quantile < 1.0)) {
      refuse("quantile must be a number strictly between 0 and 1");
    }

    Dtype dtype;
    if (PyUnicode_EqualToUTF8(values[0], "float32")) {
      dtype = Dtype::float32;
    } else if (PyUnicode_EqualToUTF8(values[0], "float64")) {
      dtype = Dtype::float64;
    } else {
      refuse("dtype must be either 'float32' or 'float64'");
    }
    if (n_parameters == 0) refuse("n_parameters must be greater than zero");
    if (device_id < 0) refuse("device_id must be non-negative");
    if (dtype == Dtype::float64 && fast_math) {
      refuse("fast_math is supported only by float32 CUDA engines");
    }
    // Compared before the first record is handed over, because a library with another ABI version
    // may lay the records out differently.
    const uint32_t abi_version = cached_abi_version();
    if (abi_version != kExpectedAbiVersion) {
      refuse("the linked CUDA library reports ABI version " + std::to_string(abi_version) +
             ", but this build expects " + std::to_string(kExpectedAbiVersion) +
             "; rebuild the native CUDA extension");
    }
    // The count goes into a signed 64-bit field below, where 2**63 would turn negative.
    if (n_parameters > kLargestParameterCount) refuse("n_parameters exceeds the CUDA ABI limit");

    auto options = record_with_header<vlm_cuda_engine_options>();
    options.dtype = dtype == Dtype::float32 ? VLM_CUDA_DTYPE_FLOAT32 : VLM_CUDA_DTYPE_FLOAT64;
    options.device_id = device_id;
    options.n_parameters = static_cast<int64_t>(n_parameters);
    options.tuning_flags = (cuda_graphs ? VLM_CUDA_FLAG_CUDA_GRAPHS : 0) |
                           (fast_math ? VLM_CUDA_FLAG_FAST_MATH : 0);
    options.loss = loss;
    options.reserved1 = 0;
    options.quantile = loss == VLM_CUDA_LOSS_QUANTILE ? quantile : 0.0;
    vlm_cuda_engine* engine = nullptr;
    const int32_t status = vlm_cuda_engine_create(&options, &engine);
    if (status != VLM_CUDA_OK) throw engine_less_error(status, "CUDA engine creation failed");
    // Success without a handle would leave an object whose methods pass null to the library, so it
    // is treated as an internal error.
    if (engine == nullptr) {
      throw NativeCudaError::engine_call(VLM_CUDA_INTERNAL_ERROR,
                                         "CUDA ABI returned a null engine on success");
    }

    // The engine exists before the object, so a finished object has a handle. If this allocation
    // fails, nothing owns the engine yet and it has to be destroyed by hand.
    auto* self = reinterpret_cast<EngineObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
      vlm_cuda_engine_destroy(engine);
      throw_python_error();
    }
    self->engine = engine;
    self->n_parameters = n_parameters;
    self->device_id = device_id;
    self->dtype = static_cast<uint8_t>(dtype);
    self->loss = loss;
    self->quantile = options.quantile;
    self->borrow_flag = 0;
    return reinterpret_cast<PyObject*>(self);
  });
}

// Takes no borrow: a running method implies a caller that holds a reference, so the count cannot
// reach zero during one. The reference to the heap type is dropped last, because tp_free is
// reached through the type.
void engine_dealloc(PyObject* object) {
  EngineObject* self = as_engine(object);
  PyTypeObject* type = Py_TYPE(object);
  vlm_cuda_engine_destroy(self->engine);
  self->engine = nullptr;
  type->tp_free(object);
  Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Properties (shared borrow)

PyObject* get_dtype(PyObject* object, void*) {
  // Shared borrows let several property reads overlap. While another thread is inside a method
  // that holds the exclusive borrow with the GIL released, such as update, the read fails with
  // RuntimeError and does not wait.
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(&as_engine(object)->borrow_flag);
    return PyUnicode_FromString(dtype_name(dtype_of(as_engine(object))));
  });
}

PyObject* get_n_parameters(PyObject* object, void*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(&as_engine(object)->borrow_flag);
    return PyLong_FromUnsignedLongLong(as_engine(object)->n_parameters);
  });
}

PyObject* get_device_id(PyObject* object, void*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(&as_engine(object)->borrow_flag);
    return PyLong_FromLong(as_engine(object)->device_id);
  });
}

PyObject* get_loss(PyObject* object, void*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(&as_engine(object)->borrow_flag);
    return PyUnicode_FromString(as_engine(object)->loss == VLM_CUDA_LOSS_QUANTILE ? "quantile"
                                                                                  : "huber");
  });
}

PyObject* get_quantile(PyObject* object, void*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(&as_engine(object)->borrow_flag);
    const EngineObject* self = as_engine(object);
    if (self->loss != VLM_CUDA_LOSS_QUANTILE) Py_RETURN_NONE;
    return PyFloat_FromDouble(self->quantile);
  });
}

// ---------------------------------------------------------------------------
// features() and synchronize()

PyObject* engine_features(PyObject* object, PyObject*) {
  return guarded([&]() -> PyObject* {
    EngineObject* self = as_engine(object);
    // Exclusive although nothing is changed here, because the call enters the engine itself and
    // does not just read fields of the object.
    ExclusiveBorrow borrow(&self->borrow_flag);
    // Requested and enabled flags are separate bit sets, and both are reported, so a caller can
    // tell a feature that was asked for from one that is in effect.
    auto features = record_with_header<vlm_cuda_features>();
    check_engine_call(self->engine, vlm_cuda_engine_features(self->engine, &features));
    Ref dict(checked(PyDict_New()));
    dict_put(dict.get(), "cuda_graphs_requested",
             PyBool_FromLong((features.requested_flags & VLM_CUDA_FLAG_CUDA_GRAPHS) != 0));
    dict_put(dict.get(), "cuda_graphs_enabled",
             PyBool_FromLong((features.enabled_flags & VLM_CUDA_FLAG_CUDA_GRAPHS) != 0));
    dict_put(dict.get(), "fast_math_requested",
             PyBool_FromLong((features.requested_flags & VLM_CUDA_FLAG_FAST_MATH) != 0));
    dict_put(dict.get(), "fast_math_enabled",
             PyBool_FromLong((features.enabled_flags & VLM_CUDA_FLAG_FAST_MATH) != 0));
    dict_put(dict.get(), "graph_captures", PyLong_FromUnsignedLongLong(features.graph_captures));
    dict_put(dict.get(), "graph_replays", PyLong_FromUnsignedLongLong(features.graph_replays));
    dict_put(dict.get(), "graph_fallbacks", PyLong_FromUnsignedLongLong(features.graph_fallbacks));
    return dict.release();
  });
}

PyObject* engine_synchronize(PyObject* object, PyObject*) {
  return guarded([&]() -> PyObject* {
    EngineObject* self = as_engine(object);
    ExclusiveBorrow borrow(&self->borrow_flag);
    {
      // Other Python threads can run while this waits. If the engine reports an error, unwinding
      // destroys `unlocked` first, so the GIL is held again when guarded() gets the exception.
      GilRelease unlocked;
      check_engine_call(self->engine, vlm_cuda_engine_synchronize(self->engine));
    }
    Py_RETURN_NONE;
  });
}

// ---------------------------------------------------------------------------
// State export and restore

// The coefficient and information arrays a state export or an update writes
// into, zero-filled, of the engine dtype.
struct StateArrays {
  // One value per parameter, n in all.
  Ref coefficients;
  // An n by n matrix in C order.
  Ref information;
};

StateArrays allocate_state_arrays(const EngineObject* self) {
  // Called for its overflow check alone; the result is dropped. With n = 2**32 the square is
  // 2**64, and the call fails before any array is requested.
  squared_parameters(self->n_parameters);
  const int64_t n = static_cast<int64_t>(self->n_parameters);
  const int64_t matrix[2] = {n, n};
  StateArrays arrays;
  arrays.coefficients = zero_array(dtype_of(self), 1, &n);
  arrays.information = zero_array(dtype_of(self), 2, matrix);
  return arrays;
}

// The record holds raw pointers into `arrays`, which must stay alive and unreleased until the
// engine call is over. The scalar fields start at zero.
vlm_cuda_host_state state_record(const StateArrays& arrays) {
  auto state = record_with_header<vlm_cuda_host_state>();
  state.coefficients = array_data(arrays.coefficients.get());
  state.information = array_data(arrays.information.get());
  return state;
}

// Puts the six checkpoint values into `dict`, the two arrays taken over.
void put_state(PyObject* dict, const EngineObject* self, StateArrays& arrays,
               const vlm_cuda_host_state& state) {
  // The element count is checked before the arrays change hands. The release() calls below empty
  // both references, so this function can run only once for a given StateArrays.
  uint64_t squared = 0;
  if (__builtin_mul_overflow(self->n_parameters, self->n_parameters, &squared) ||
      PyArray_SIZE(reinterpret_cast<PyArrayObject*>(arrays.information.get())) !=
          static_cast<npy_intp>(squared)) {
    raise_python(PyExc_RuntimeError, "native information matrix has an invalid shape");
  }
  dict_put(dict, "coefficients", arrays.coefficients.release());
  dict_put(dict, "information", arrays.information.release());
  dict_put(dict, "n_samples_seen", PyLong_FromLongLong(state.n_samples_seen));
  dict_put(dict, "batch_count", PyLong_FromLongLong(state.batch_count));
  dict_put(dict, "previous_lambda", PyFloat_FromDouble(state.previous_lambda));
  dict_put(dict, "weight_sum", PyFloat_FromDouble(state.weight_sum));
}

PyObject* engine_state(PyObject* object, PyObject*) {
  return guarded([&]() -> PyObject* {
    EngineObject* self = as_engine(object);
    ExclusiveBorrow borrow(&self->borrow_flag);
    // Allocating the arrays and building the dict need the GIL, so they stand on either side of
    // the unlocked block. Inside it the engine gets a record whose pointers lead straight into the
    // new arrays.
    StateArrays arrays = allocate_state_arrays(self);
    vlm_cuda_host_state state = state_record(arrays);
    {
      GilRelease unlocked;
      check_engine_call(self->engine, vlm_cuda_engine_state(self->engine, &state));
    }
    Ref dict(checked(PyDict_New()));
    put_state(dict.get(), self, arrays, state);
    return dict.release();
  });
}

const char* const kRestoreNames[] = {"coefficients",   "information", "n_samples_seen",
                                     "batch_count",    "previous_lambda", "weight_sum"};
// All six parameters are required. The numbers given to the converters below are positions in
// kRestoreNames, so the list and those calls must change together.
const Signature kRestoreSignature{"restore", kRestoreNames, 6, 6};

PyObject* engine_restore(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    EngineObject* self = as_engine(object);
    PyObject* values[6];
    match_arguments(kRestoreSignature, args, nargs, kwnames, values);
    // Taken before the conversions, which can run Python code through __index__ or __float__. If
    // such code calls back into this engine, it gets a RuntimeError instead of entering it a
    // second time.
    ExclusiveBorrow borrow(&self->borrow_flag);
    const int64_t n_samples_seen = to_i64(kRestoreSignature, 2, values[2]);
    const int64_t batch_count = to_i64(kRestoreSignature, 3, values[3]);
    const double previous_lambda = to_f64(kRestoreSignature, 4, values[4]);
    const double weight_sum = to_f64(kRestoreSignature, 5, values[5]);

    const Dtype dtype = dtype_of(self);
    // Both arrays pass the kind rule before either meets the layout rule, with the shape of
    // `information` tested in between. This order decides which error a caller sees when several
    // apply.
    const HostArray coefficients = host_array_kind(values[0], "coefficients", 1, dtype);
    const HostArray information = host_array_kind(values[1], "information", 2, dtype);
    const uint64_t n = self->n_parameters;
    if (static_cast<uint64_t>(information.dims[0]) != n ||
        static_cast<uint64_t>(information.dims[1]) != n) {
      refuse("information has the wrong square shape");
    }
    host_array_layout(coefficients, "coefficients");
    host_array_layout(information, "information");

    {
      // From here on only plain numbers and raw pointers are used, no Python API. The caller's
      // references keep the two arrays alive meanwhile.
      GilRelease unlocked;
      uint64_t squared = 0;
      // Both sides of `information` already equal n, so the test below fails for a coefficient
      // vector of another length, or for an n whose square does not fit in 64 bits.
      const bool overflow = __builtin_mul_overflow(n, n, &squared);
      if (static_cast<uint64_t>(coefficients.dims[0]) != n || overflow ||
          static_cast<uint64_t>(information.dims[0]) * static_cast<uint64_t>(information.dims[1]) !=
              squared) {
        const std::string text = std::to_string(n);
        refuse("state shapes must be (" + text + ",) and (" + text + ", " + text + ")");
      }
      if (n_samples_seen < 0 || batch_count < 0) refuse("state counters must be non-negative");
      // NaN < 0.0 is false, so it is the isfinite test that refuses NaN, here and for weight_sum.
      if (!std::isfinite(previous_lambda) || previous_lambda < 0.0) {
        refuse("previous_lambda must be finite and non-negative");
      }
      if (!std::isfinite(weight_sum) || weight_sum < 0.0) {
        refuse("weight_sum must be finite and non-negative");
      }
      // The same record type that state() has filled, which is why its array pointers are
      // non-const. Here it carries the caller's own storage, without a copy in this layer.
      auto state = record_with_header<vlm_cuda_host_state>();
      state.coefficients = const_cast<void*>(coefficients.data);
      state.information = const_cast<void*>(information.data);
      state.n_samples_seen = n_samples_seen;
      state.batch_count = batch_count;
      state.previous_lambda = previous_lambda;
      state.weight_sum = weight_sum;
      check_engine_call(self->engine, vlm_cuda_engine_restore(self->engine, &state));
    }
    Py_RETURN_NONE;
  });
}

// ---------------------------------------------------------------------------
// Updates

const char* const kUpdateNames[] = {"x_design",      "y",        "sample_weight", "batch_weight",
                                    "n_features_in", "fit_intercept", "tau",      "bandwidth_scale",
                                    "max_iter",      "tol",      "ridge",         "penalty",
                                    "lambda_scale",  "units",    "scores",        "residual_summary"};
// Thirteen required parameters that may come by position, then three optional keyword-only ones in
// slots 13 to 15. sample_weight is among the required ones, so an unweighted batch passes None.
const Signature kUpdateSignature{"update", kUpdateNames, 16, 13, 13};
// Shares the names and limits of update; a separate signature makes messages name the right
// function.
const Signature kUpdateDeviceSignature{"update_device", kUpdateNames, 16, 13, 13};

// The optional `units` argument: (x_center, x_scale, y_center, y_unit), two
// C-contiguous float64 vectors of n_features_in values and two floats.
struct UnitsArgument {
  // Stays false for an omitted or None argument; check_units and extras_record then ignore the
  // other members.
  bool given = false;
  HostArray center;
  HostArray scale;
  double y_center = 0.0;
  double y_unit = 1.0;
};

// The two vectors are borrowed from the tuple's items, so the tuple has to outlive their use. They
// must be float64 even for a float32 engine. Lengths and values are left to check_units, because
// n_features_in has not been checked at this point.
UnitsArgument convert_units(const Signature& signature, Py_ssize_t index, PyObject* value) {
  UnitsArgument units;
  if (value == nullptr || value == Py_None) return units;
  if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 4) {
    raise_python(PyExc_TypeError, "units must be a tuple (x_center, x_scale, y_center, y_unit)");
  }
  units.given = true;
  units.center = host_array_kind(PyTuple_GET_ITEM(value, 0), "units x_center", 1, Dtype::float64);
  units.scale = host_array_kind(PyTuple_GET_ITEM(value, 1), "units x_scale", 1, Dtype::float64);
  host_array_layout(units.center, "units x_center");
  host_array_layout(units.scale, "units x_scale");
  // The index is that of `units` as a whole, so a bad number inside the tuple is reported against
  // the argument `units`.
  units.y_center = to_f64(signature, index, PyTuple_GET_ITEM(value, 2));
  units.y_unit = to_f64(signature, index, PyTuple_GET_ITEM(value, 3));
  return units;
}

// False for NaN and infinity as well as for zero and negative values.
bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

// Runs without the GIL.
void check_units(const UnitsArgument& units, int64_t n_features_in) {
  if (!units.given) return;
  // Guards the loop below, which reads n_features_in values from each vector. Both callers have
  // refused n_features_in <= 0 before, so the vectors are not empty when their data is read.
  if (units.center.dims[0] != n_features_in || units.scale.dims[0] != n_features_in) {
    refuse("units x_center and x_scale must hold n_features_in values");
  }
  const auto* center = static_cast<const double*>(units.center.data);
  const auto* scale = static_cast<const double*>(units.scale.data);
  for (int64_t j = 0; j < n_features_in; ++j) {
    if (!std::isfinite(center[j]) || !finite_positive(scale[j])) {
      refuse("units need finite centres and finite positive scales");
    }
  }
  if (!std::isfinite(units.y_center) || !finite_positive(units.y_unit)) {
    refuse("units need a finite target centre and a finite positive unit");
  }
}

// The optional `scores` argument: None, "sums" or "meat" (the sums and K).
uint32_t convert_scores(const Signature& signature, Py_ssize_t index, PyObject* value) {
  // No flags means that no score output is allocated and no "scores" key appears in the result.
  if (value == nullptr || value == Py_None) return 0;
  check_str(signature, index, value);
  if (PyUnicode_EqualToUTF8(value, "sums")) return VLM_CUDA_EXTRAS_SCORE_SUMS;
  // Sets both bits, because put_scores places the matrix inside the dict that it builds for the
  // sums bit.
  if (PyUnicode_EqualToUTF8(value, "meat")) {
    return VLM_CUDA_EXTRAS_SCORE_SUMS | VLM_CUDA_EXTRAS_SCORE_MEAT;
  }
  refuse("scores must be None, 'sums' or 'meat'");
}

// The flags stay 0 when there are no units and nothing else was asked for, and callers use that to
// choose the plain entry point. x_center and x_scale point into the caller's arrays, so the record
// must not outlive them.
vlm_cuda_update_extras extras_record(const UnitsArgument& units, uint32_t score_flags) {
  auto extras = record_with_header<vlm_cuda_update_extras>();
  extras.flags = score_flags | (units.given ? VLM_CUDA_EXTRAS_STANDARDIZE : 0u);
  if (units.given) {
    extras.x_center = static_cast<const double*>(units.center.data);
    extras.x_scale = static_cast<const double*>(units.scale.data);
    extras.y_center = units.y_center;
    extras.y_unit = units.y_unit;
  }
  return extras;
}

// The score outputs of an update: the sums, K when asked for, and the
// residual summary around the update when asked for.
struct ScoreOutputs {
  // The requested bits, kept so that put_scores adds the keys that were asked for.
  uint32_t flags = 0;
  Ref meat;
  Ref previous_score;
};

// An output that was not requested stays an empty Ref. The square of n needs no overflow check
// here, because UpdateCall runs allocate_state_arrays first and that would have failed.
ScoreOutputs allocate_score_outputs(const EngineObject* self, uint32_t flags) {
  ScoreOutputs out;
  out.flags = flags;
  const int64_t n = static_cast<int64_t>(self->n_parameters);
  if ((flags & VLM_CUDA_EXTRAS_SCORE_MEAT) != 0) {
    const int64_t matrix[2] = {n, n};
    out.meat = zero_array(dtype_of(self), 2, matrix);
  }
  if ((flags & VLM_CUDA_EXTRAS_RESIDUAL_SUMMARY) != 0) {
    out.previous_score = zero_array(dtype_of(self), 1, &n);
  }
  return out;
}

// With 'sums' the inner dict has four keys, with 'meat' a fifth. The arrays are moved out of
// `outputs`, so this works once per update.
void put_scores(PyObject* dict, ScoreOutputs& outputs, const vlm_cuda_update_extras& extras) {
  if ((outputs.flags & VLM_CUDA_EXTRAS_SCORE_SUMS) != 0) {
    Ref scores(checked(PyDict_New()));
    dict_put(scores.get(), "rows", PyLong_FromLongLong(extras.score_rows));
    dict_put(scores.get(), "weight", PyFloat_FromDouble(extras.score_weight));
    dict_put(scores.get(), "psi_sq", PyFloat_FromDouble(extras.score_psi_sq));
    dict_put(scores.get(), "psi_deriv", PyFloat_FromDouble(extras.score_psi_deriv));
    if (outputs.meat) dict_put(scores.get(), "meat", outputs.meat.release());
    dict_put(dict, "scores", scores.release());
  }
  if ((outputs.flags & VLM_CUDA_EXTRAS_RESIDUAL_SUMMARY) != 0) {
    Ref summary(checked(PyDict_New()));
    dict_put(summary.get(), "previous_score", outputs.previous_score.release());
    dict_put(summary.get(), "previous_abs_error", PyFloat_FromDouble(extras.previous_abs_error));
    dict_put(summary.get(), "final_abs_median", PyFloat_FromDouble(extras.final_abs_median));
    dict_put(dict, "residual_summary", summary.release());
  }
}

// The scalar arguments of an update, converted.
struct UpdateScalars {
  double batch_weight;
  int64_t n_features_in;
  bool fit_intercept;
  double tau;
  double bandwidth_scale;
  int64_t max_iter;
  double tol;
  double ridge;
  uint32_t penalty;
  double lambda_scale;
};

// Converts the scalar parameters in their fixed order and parses `penalty`.
UpdateScalars convert_update_scalars(const Signature& signature, PyObject* const* values) {
  // The order of these lines decides which error is raised first. `penalty` is tested as a str in
  // its place, but its spelling only after lambda_scale is converted: penalty='l2' with
  // lambda_scale='x' reports lambda_scale. Ranges are tested later, in check_update_config and,
  // for batch_weight, in run().
  UpdateScalars s{};
  s.batch_weight = to_f64(signature, 3, values[3]);
  s.n_features_in = to_i64(signature, 4, values[4]);
  s.fit_intercept = to_flag(signature, 5, values[5]);
  s.tau = to_f64(signature, 6, values[6]);
  s.bandwidth_scale = to_f64(signature, 7, values[7]);
  s.max_iter = to_i64(signature, 8, values[8]);
  s.tol = to_f64(signature, 9, values[9]);
  s.ridge = to_f64(signature, 10, values[10]);
  check_str(signature, 11, values[11]);
  s.lambda_scale = to_f64(signature, 12, values[12]);
  if (PyUnicode_EqualToUTF8(values[11], "none")) {
    s.penalty = VLM_CUDA_PENALTY_NONE;
  } else if (PyUnicode_EqualToUTF8(values[11], "l1")) {
    s.penalty = VLM_CUDA_PENALTY_L1;
  } else {
    refuse("penalty must be either 'none' or 'l1'");
  }
  return s;
}

// Like finite_positive, except that zero passes.
bool finite_non_negative(double value) { return std::isfinite(value) && value >= 0.0; }

// n_features_in plus the intercept column must make n_parameters.
void check_feature_count(int64_t n_features_in, bool fit_intercept, uint64_t n_parameters) {
  // Refusing zero and negative counts first keeps the unsigned cast below exact. Four features
  // need n_parameters = 5 with an intercept and 4 without one.
  if (n_features_in <= 0) refuse("n_features_in must be greater than zero");
  if (static_cast<uint64_t>(n_features_in) + (fit_intercept ? 1u : 0u) != n_parameters) {
    refuse("n_parameters must equal n_features_in plus the intercept column");
  }
}

// Runs without the GIL.
void check_update_config(const UpdateScalars& s, uint64_t n_parameters) {
  // Comes first because the later column and units checks build on a valid n_features_in.
  check_feature_count(s.n_features_in, s.fit_intercept, n_parameters);
  if (s.max_iter <= 0) refuse("max_iter must be positive");
  if (!finite_positive(s.tau)) refuse_configuration("tau must be finite and positive");
  // Tested whatever the penalty is, so a NaN is refused with penalty='none' too.
  if (!finite_non_negative(s.lambda_scale)) {
    refuse_configuration("lambda_scale must be finite and non-negative");
  }
  if (!finite_positive(s.bandwidth_scale)) {
    refuse_configuration("bandwidth_scale must be finite and positive");
  }
  if (!finite_positive(s.tol)) refuse_configuration("tolerance must be finite and positive");
  if (!finite_non_negative(s.ridge)) refuse_configuration("ridge must be finite and non-negative");
}

// Accepts the expanded design or the raw features: with four features and an intercept, both 5 and
// 4 columns fit. Without an intercept the two numbers are the same.
bool column_count_fits(int64_t columns, const UpdateScalars& s, uint64_t n_parameters) {
  return static_cast<uint64_t>(columns) == n_parameters || columns == s.n_features_in;
}

// Callers cast signed extents to unsigned, so a negative one would show up as a huge value and be
// refused as well: -1 becomes 2**64 - 1.
void check_batch_extents(uint64_t rows, uint64_t columns) {
  if (rows > kLargestExtent) refuse("batch row count exceeds the CUDA ABI limit");
  if (columns > kLargestExtent) refuse("batch column count exceeds the CUDA ABI limit");
}

// Two scalars are not copied: batch_weight travels in the batch record, and fit_intercept is
// implied by the difference between n_parameters and n_features_in, which check_feature_count has
// held to 0 or 1.
vlm_cuda_update_config config_record(const UpdateScalars& s) {
  auto config = record_with_header<vlm_cuda_update_config>();
  config.n_features_in = s.n_features_in;
  config.max_iter = s.max_iter;
  config.tau = s.tau;
  config.bandwidth_scale = s.bandwidth_scale;
  config.tolerance = s.tol;
  config.ridge = s.ridge;
  config.penalty = s.penalty;
  config.reserved0 = 0;
  config.lambda_scale = s.lambda_scale;
  return config;
}

PyObject* update_result(const EngineObject* self, StateArrays& arrays,
                        const vlm_cuda_host_state& state, const vlm_cuda_diagnostics& diagnostics,
                        bool from_dlpack, ScoreOutputs& scores,
                        const vlm_cuda_update_extras& extras) {
  Ref dict(checked(PyDict_New()));
  put_state(dict.get(), self, arrays, state);
  // dict_put consumes one reference, so the shared Py_True has to be passed as a new one.
  dict_put(dict.get(), "state_is_detached", Py_NewRef(Py_True));
  // The key is present only for device updates; a host update leaves it out altogether.
  if (from_dlpack) dict_put(dict.get(), "input_transport", PyUnicode_FromString("dlpack"));
  dict_put(dict.get(), "iterations", PyLong_FromLongLong(diagnostics.iterations));
  dict_put(dict.get(), "converged", PyBool_FromLong(diagnostics.converged != 0));
  dict_put(dict.get(), "used_regularized_fallback",
           PyBool_FromLong(diagnostics.used_regularized_fallback != 0));
  dict_put(dict.get(), "objective", PyFloat_FromDouble(diagnostics.objective));
  dict_put(dict.get(), "lambda_value", PyFloat_FromDouble(diagnostics.lambda_value));
  dict_put(dict.get(), "bandwidth", PyFloat_FromDouble(diagnostics.bandwidth));
  put_scores(dict.get(), scores, extras);
  return dict.release();
}

// What both updates convert and allocate before they take the batch: the
// scalars, the units, the requested outputs and the records they fill.
struct UpdateCall {
  UpdateScalars scalars;
  UnitsArgument units;
  StateArrays arrays;
  vlm_cuda_host_state state;
  vlm_cuda_diagnostics diagnostics;
  ScoreOutputs outputs;
  // Filled in the constructor body, once the flags are known. It points into `units` and
  // `outputs`, which live in the same object.
  vlm_cuda_update_extras extras;

  // Members are initialised in the order they are declared, and this constructor depends on it:
  // `state` takes its pointers from `arrays`. All of it needs the GIL. Since it runs before the
  // batch is looked at, a bad scalar is reported ahead of a bad matrix, and update_device has not
  // yet consumed a tensor.
  UpdateCall(const EngineObject* self, const Signature& signature, PyObject* const* values)
      : scalars(convert_update_scalars(signature, values)),
        units(convert_units(signature, 13, values[13])),
        arrays(allocate_state_arrays(self)),
        state(state_record(arrays)),
        diagnostics(record_with_header<vlm_cuda_diagnostics>()) {
    uint32_t flags = convert_scores(signature, 14, values[14]);
    // An omitted argument and False both leave the bit clear; None is refused by to_flag.
    if (values[15] != nullptr && to_flag(signature, 15, values[15])) {
      flags |= VLM_CUDA_EXTRAS_RESIDUAL_SUMMARY;
    }
    outputs = allocate_score_outputs(self, flags);
    extras = extras_record(units, flags);
    // For an output that was not requested the pointer in the record stays null.
    if (outputs.meat) extras.meat = array_data(outputs.meat.get());
    if (outputs.previous_score) extras.previous_score = array_data(outputs.previous_score.get());
  }

  // Runs without the GIL: the checks every update makes before its batch's.
  void check(const EngineObject* self) const {
    check_update_config(scalars, self->n_parameters);
    // The penalty belongs to the call but the loss to the engine, so this pair can only be tested
    // here and not while the arguments are converted.
    if (scalars.penalty == VLM_CUDA_PENALTY_L1 && self->loss != VLM_CUDA_LOSS_HUBER) {
      refuse(kL1HuberOnly);
    }
    check_units(units, scalars.n_features_in);
  }

  // Runs without the GIL, after the batch's checks.
  template <class BatchRecord, class Plain, class Extended>
  void run(const EngineObject* self, const BatchRecord& batch, Plain plain, Extended extended) {
    // Tested here and not in check(), so the shape errors of the batch, which the callers raise in
    // between, come first.
    if (!finite_positive(scalars.batch_weight)) {
      refuse("batch_weight must be finite and greater than zero");
    }
    check_batch_extents(static_cast<uint64_t>(batch.n_rows), static_cast<uint64_t>(batch.n_cols));
    const auto config = config_record(scalars);
    // Host and device updates each pass their own pair of entry points. A call without extras
    // takes the plain one; any set flag selects the extended one, which also receives the `extras`
    // record.
    if (extras.flags != 0) {
      check_engine_call(self->engine,
                        extended(self->engine, &batch, &config, &diagnostics, &state, &extras));
    } else {
      check_engine_call(self->engine, plain(self->engine, &batch, &config, &diagnostics, &state));
    }
  }

  // Needs the GIL and may be called once, after run(), because it hands the arrays over to the new
  // dict.
  PyObject* result(const EngineObject* self, bool from_dlpack) {
    return update_result(self, arrays, state, diagnostics, from_dlpack, outputs, extras);
  }
};

PyObject* engine_update(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    EngineObject* self = as_engine(object);
    PyObject* values[16];
    match_arguments(kUpdateSignature, args, nargs, kwnames, values);
    // Held until the lambda returns, so it also covers the stretch without the GIL, in which
    // another thread could otherwise call into the same engine.
    ExclusiveBorrow borrow(&self->borrow_flag);
    UpdateCall call(self, kUpdateSignature, values);

    const Dtype dtype = dtype_of(self);
    const HostArray x = host_array_kind(values[0], "X_design", 2, dtype);
    const HostArray y = host_array_kind(values[1], "y", 1, dtype);
    host_array_layout(x, "X_design");
    host_array_layout(y, "y");
    // sample_weight is a required parameter, so the slot cannot be null and None alone means an
    // unweighted batch.
    const bool weighted = values[2] != Py_None;
    HostArray weight;
    if (weighted) {
      weight = host_array_kind(values[2], "sample_weight", 1, dtype);
      host_array_layout(weight, "sample_weight");
    }
    {
      GilRelease unlocked;
      call.check(self);
      const int64_t rows = x.dims[0];
      const int64_t columns = x.dims[1];
      // The lengths of y and the weights are compared with `rows` right after this, before the raw
      // pointers go into the record, since the record carries a single row count for all three
      // arrays.
      if (rows == 0 || !column_count_fits(columns, call.scalars, self->n_parameters)) {
        refuse("X must have at least one row and either n_features_in or n_parameters columns");
      }
      if (y.dims[0] != rows) refuse("X_design and y must have the same number of rows");
      if (weighted && weight.dims[0] != rows) {
        refuse("sample_weight and X_design must have the same number of rows");
      }
      auto batch = record_with_header<vlm_cuda_host_batch>();
      batch.x_design = x.data;
      batch.y = y.data;
      // A null pointer stands for an unweighted batch.
      batch.sample_weight = weighted ? weight.data : nullptr;
      batch.n_rows = rows;
      batch.n_cols = columns;
      batch.batch_weight = call.scalars.batch_weight;
      call.run(self, batch, vlm_cuda_engine_update, vlm_cuda_engine_update_ex);
    }
    // Runs after the unlocked block has ended, since building the dict needs the GIL again.
    return call.result(self, false);
  });
}

// The engine's private stream, asked for with the GIL held.
void* engine_stream(const EngineObject* self) {
  // CUstream_st is the struct behind CUDA's stream handle; it is returned as void* because
  // consume() takes it in that form.
  CUstream_st* stream = nullptr;
  check_engine_call(self->engine, vlm_cuda_engine_stream(self->engine, &stream));
  return stream;
}

// X, y and the optional weights of a device batch, consumed from their
// DLPack producers on the engine's stream (with the GIL held), with the row
// counts checked. The tensors are released in reverse order (sample_weight,
// y, X_design) with the GIL held, whichever way the caller leaves.
struct DeviceBatch {
  ConsumedTensor x;
  ConsumedTensor y;
  ConsumedTensor weight;
  bool weighted = false;

  DeviceBatch(const EngineObject* self, PyObject* x_object, PyObject* y_object,
              PyObject* weight_object) {
    // If a later step throws, the members already built are destroyed, so tensors consumed before
    // the failure still go back to their producers.
    void* stream = engine_stream(self);
    const Dtype dtype = dtype_of(self);
    x.consume(x_object, "X_design", 2, dtype, self->device_id, stream);
    y.consume(y_object, "y", 1, dtype, self->device_id, stream);
    if (y.dims()[0] != rows()) refuse("X_design and y must have the same number of rows");
    // A null object comes from inspect_device, where the argument may be omitted. update_device
    // requires it and gets None for an unweighted batch.
    weighted = weight_object != nullptr && weight_object != Py_None;
    if (weighted) {
      weight.consume(weight_object, "sample_weight", 1, dtype, self->device_id, stream);
      if (weight.dims()[0] != rows()) {
        refuse("sample_weight and X_design must have the same number of rows");
      }
    }
  }

  // Until release().
  int64_t rows() const { return x.dims()[0]; }
  int64_t columns() const { return x.dims()[1]; }

  // The record holds raw device pointers that the tensors own, so it must be used before
  // release().
  vlm_cuda_device_batch record(double batch_weight) const {
    auto batch = record_with_header<vlm_cuda_device_batch>();
    batch.x_design = x.data();
    batch.y = y.data();
    batch.sample_weight = weighted ? weight.data() : nullptr;
    batch.n_rows = rows();
    batch.n_cols = columns();
    batch.batch_weight = batch_weight;
    return batch;
  }

  // On the success path this returns the tensors before the result dict is built; the destructors
  // then have nothing left to give back.
  void release() {
    weight.release();
    y.release();
    x.release();
  }
};

PyObject* engine_update_device(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    EngineObject* self = as_engine(object);
    PyObject* values[16];
    match_arguments(kUpdateDeviceSignature, args, nargs, kwnames, values);
    ExclusiveBorrow borrow(&self->borrow_flag);
    UpdateCall call(self, kUpdateDeviceSignature, values);
    // Declared outside the unlocked block on purpose: when something in the block throws, the GIL
    // is taken back first, and only then do the destructors call the producers' deleters.
    DeviceBatch tensors(self, values[0], values[1], values[2]);
    {
      GilRelease unlocked;
      call.check(self);
      // The row counts of y and the weights were compared with X in the DeviceBatch constructor,
      // so only the shape of X is left to test.
      if (tensors.rows() == 0 ||
          !column_count_fits(tensors.columns(), call.scalars, self->n_parameters)) {
        refuse("device X must be non-empty and have n_features_in or n_parameters columns");
      }
      call.run(self, tensors.record(call.scalars.batch_weight), vlm_cuda_engine_update_device,
               vlm_cuda_engine_update_device_ex);
    }
    tensors.release();
    return call.result(self, true);
  });
}

// ---------------------------------------------------------------------------
// Prediction

const char* const kPredictNames[] = {"x_design", "n_features_in", "fit_intercept", "units",
                                     "device_output"};
// Uses the first three of the five shared names, so `units` or `device_output` given to predict is
// an unexpected keyword.
const Signature kPredictSignature{"predict", kPredictNames, 3, 3};
// The last two parameters are optional and keyword-only.
const Signature kPredictDeviceSignature{"predict_device", kPredictNames, 5, 3, 3};

// Needs no GIL; runs before the output array is allocated.
void check_prediction(const EngineObject* self, int64_t n_features_in, bool fit_intercept,
                      int64_t rows, int64_t columns) {
  // Makes sure first that n_features_in and n_parameters are positive and agree, so a matrix
  // without columns cannot pass the shape test that follows.
  check_feature_count(n_features_in, fit_intercept, self->n_parameters);
  if (rows == 0 ||
      (static_cast<uint64_t>(columns) != self->n_parameters && columns != n_features_in)) {
    refuse("prediction shape does not match engine parameters");
  }
  if (static_cast<uint64_t>(rows) > kLargestExtent) {
    refuse("prediction row count exceeds the CUDA ABI limit");
  }
  if (static_cast<uint64_t>(columns) > kLargestExtent) {
    refuse("prediction column count exceeds the CUDA ABI limit");
  }
}

// `location` describes x_design only. That the output lies on the device is announced separately,
// through a flag in the extras record of predict_device.
vlm_cuda_prediction_request prediction_record(const void* x_design, void* output, int64_t rows,
                                               int64_t columns, int64_t n_features_in,
                                               int32_t location) {
  auto request = record_with_header<vlm_cuda_prediction_request>();
  request.x_design = x_design;
  request.output = output;
  request.n_rows = rows;
  request.n_cols = columns;
  request.n_features_in = n_features_in;
  request.input_location = location;
  request.reserved = 0;
  return request;
}

PyObject* engine_predict(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    EngineObject* self = as_engine(object);
    PyObject* values[3];
    match_arguments(kPredictSignature, args, nargs, kwnames, values);
    ExclusiveBorrow borrow(&self->borrow_flag);
    const int64_t n_features_in = to_i64(kPredictSignature, 1, values[1]);
    const bool fit_intercept = to_flag(kPredictSignature, 2, values[2]);
    const HostArray x = host_array_kind(values[0], "X_design", 2, dtype_of(self));
    host_array_layout(x, "X_design");
    // The shape is checked before the output exists: a refused matrix may
    // claim rows far beyond memory (an empty one with 2**40 rows, say).
    check_prediction(self, n_features_in, fit_intercept, x.dims[0], x.dims[1]);
    // One value per row. The Ref owns the array until release() at the end, so an engine error
    // frees it during unwinding.
    Ref output = zero_array(dtype_of(self), 1, &x.dims[0]);
    {
      GilRelease unlocked;
      const auto request = prediction_record(x.data, array_data(output.get()), x.dims[0],
                                             x.dims[1], n_features_in, VLM_CUDA_INPUT_HOST);
      check_engine_call(self->engine, vlm_cuda_engine_predict(self->engine, &request));
    }
    return output.release();
  });
}

PyObject* engine_predict_device(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    EngineObject* self = as_engine(object);
    PyObject* values[5];
    match_arguments(kPredictDeviceSignature, args, nargs, kwnames, values);
    ExclusiveBorrow borrow(&self->borrow_flag);
    const int64_t n_features_in = to_i64(kPredictDeviceSignature, 1, values[1]);
    const bool fit_intercept = to_flag(kPredictDeviceSignature, 2, values[2]);
    const UnitsArgument units = convert_units(kPredictDeviceSignature, 3, values[3]);
    const bool device_output =
        values[4] != nullptr && to_flag(kPredictDeviceSignature, 4, values[4]);
    // Fetched after all scalar conversions and before the tensor is consumed, so a wrong argument
    // leaves the producer's tensor untouched.
    void* stream = engine_stream(self);
    ConsumedTensor x;
    x.consume(values[0], "X_design", 2, dtype_of(self), self->device_id, stream);
    const int64_t rows = x.dims()[0];
    const int64_t columns = x.dims()[1];
    // As in engine_predict, the checks stand before the output is allocated, because its size
    // comes from `rows`.
    check_prediction(self, n_features_in, fit_intercept, rows, columns);
    check_units(units, n_features_in);
    // Host output in the engine dtype, or device output in float64 (in the
    // units of the data when `units` are given).
    Ref output = device_output ? Ref(new_device_vector(self->device_id, rows))
                               : zero_array(dtype_of(self), 1, &rows);
    // A device address for a DeviceVector, a host address for a NumPy array. Host code must not
    // dereference the first.
    void* output_data = device_output ? device_vector_data(output.get()) : array_data(output.get());
    // Units and device output are independent, and either one makes the flags non-zero and selects
    // predict_ex. With units alone, the result is still a host array in the engine dtype.
    auto extras = extras_record(units, device_output ? VLM_CUDA_EXTRAS_DEVICE_OUTPUT : 0u);
    {
      GilRelease unlocked;
      const auto request = prediction_record(x.data(), output_data, rows, columns, n_features_in,
                                             VLM_CUDA_INPUT_DEVICE);
      if (extras.flags != 0) {
        check_engine_call(self->engine, vlm_cuda_engine_predict_ex(self->engine, &request, &extras));
      } else {
        check_engine_call(self->engine, vlm_cuda_engine_predict(self->engine, &request));
      }
    }
    // The input goes back to its producer once the engine call has returned. On an error the
    // destructor does this, after the inner scope has restored the GIL.
    x.release();
    return output.release();
  });
}

// ---------------------------------------------------------------------------
// Inspection of a device batch

const char* const kInspectNames[] = {"x_design", "y", "sample_weight"};
// The weights may be left out or given as None; DeviceBatch treats both alike.
const Signature kInspectSignature{"inspect_device", kInspectNames, 3, 2};

PyObject* engine_inspect_device(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    EngineObject* self = as_engine(object);
    PyObject* values[3];
    match_arguments(kInspectSignature, args, nargs, kwnames, values);
    ExclusiveBorrow borrow(&self->borrow_flag);
    DeviceBatch tensors(self, values[0], values[1], values[2]);
    // Both extents are copied now, because the tensors are released before the result dict needs
    // them.
    const int64_t rows = tensors.rows();
    const int64_t columns = tensors.columns();
    auto inspection = record_with_header<vlm_cuda_batch_inspection>();
    {
      GilRelease unlocked;
      // Only the size limits are tested. Unlike update_device, this neither refuses an empty batch
      // nor compares the columns with n_parameters.
      check_batch_extents(static_cast<uint64_t>(rows), static_cast<uint64_t>(columns));
      // The record has a batch weight field but this method takes no such argument, so 1.0 is
      // filled in.
      const vlm_cuda_device_batch batch = tensors.record(1.0);
      check_engine_call(self->engine,
                        vlm_cuda_engine_inspect_device_batch(self->engine, &batch, &inspection));
    }
    tensors.release();
    Ref dict(checked(PyDict_New()));
    dict_put(dict.get(), "rows", PyLong_FromLongLong(rows));
    dict_put(dict.get(), "columns", PyLong_FromLongLong(columns));
    dict_put(dict.get(), "x_nan", PyLong_FromLongLong(inspection.x_nan));
    dict_put(dict.get(), "x_inf", PyLong_FromLongLong(inspection.x_inf));
    dict_put(dict.get(), "y_nan", PyLong_FromLongLong(inspection.y_nan));
    dict_put(dict.get(), "y_inf", PyLong_FromLongLong(inspection.y_inf));
    dict_put(dict.get(), "weight_nan", PyLong_FromLongLong(inspection.weight_nan));
    dict_put(dict.get(), "weight_inf", PyLong_FromLongLong(inspection.weight_inf));
    dict_put(dict.get(), "weight_negative", PyLong_FromLongLong(inspection.weight_negative));
    dict_put(dict.get(), "weight_positive", PyLong_FromLongLong(inspection.weight_positive));
    dict_put(dict.get(), "weight_sum", PyFloat_FromDouble(inspection.weight_sum));
    return dict.release();
  });
}

// ---------------------------------------------------------------------------
// An explicit copy of a device tensor to the host

const char* const kToHostNames[] = {"tensor"};
const Signature kToHostSignature{"to_host", kToHostNames, 1, 1};

PyObject* engine_to_host(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    EngineObject* self = as_engine(object);
    PyObject* values[1];
    match_arguments(kToHostSignature, args, nargs, kwnames, values);
    ExclusiveBorrow borrow(&self->borrow_flag);
    void* stream = engine_stream(self);
    ConsumedTensor tensor;
    // One or two dimensions: try the vector first only when it is one.
    Ref ndim_probe;
    // The value used when the object has neither `ndim` nor `shape`.
    int ndim = 2;
    // consume() has to be told the number of dimensions in advance, so it is read from the object:
    // `ndim` if there is one, else the length of `shape`. In both branches -1 may be a result or
    // an error, and only a pending exception tells which.
    if (PyObject_HasAttrString(values[0], "ndim")) {
      ndim_probe = Ref(checked(PyObject_GetAttrString(values[0], "ndim")));
      ndim = static_cast<int>(PyLong_AsLong(ndim_probe.get()));
      if (ndim == -1 && PyErr_Occurred()) throw_python_error();
    } else if (PyObject_HasAttrString(values[0], "shape")) {
      ndim_probe = Ref(checked(PyObject_GetAttrString(values[0], "shape")));
      ndim = static_cast<int>(PyObject_Length(ndim_probe.get()));
      if (ndim == -1 && PyErr_Occurred()) throw_python_error();
    }
    // Anything other than 1 is requested as 2, so a 3-D tensor is refused by consume() and not
    // copied in part.
    tensor.consume(values[0], "tensor", ndim == 1 ? 1 : 2, dtype_of(self), self->device_id, stream);
    const std::vector<int64_t>& dims = tensor.dims();
    Ref array = zero_array(dtype_of(self), static_cast<int>(dims.size()), dims.data());
    // The host array has the tensor's shape and dtype, so this product is also its size: 3 by 4
    // float32 values give a count of 12 and 48 bytes. A zero dimension gives 0 bytes.
    uint64_t count = 1;
    for (const int64_t d : dims) count *= static_cast<uint64_t>(d);
    const uint64_t bytes = count * (dtype_of(self) == Dtype::float32 ? 4u : 8u);
    int32_t status = 0;
    {
      GilRelease unlocked;
      // The producer was asked to make its data valid on the engine's stream, but the read below
      // is given neither engine nor stream. Waiting for the stream first keeps the read from
      // overtaking work still queued there.
      check_engine_call(self->engine, vlm_cuda_engine_synchronize(self->engine));
      status = vlm_cuda_device_buffer_read(self->device_id, tensor.data(),
                                           array_data(array.get()), bytes);
    }
    // `dims` refers to the tensor's own vector, so it must not be used after this line; the array
    // and the byte count were made from it earlier.
    tensor.release();
    // The status is kept until the GIL is back and the tensor is returned. The read has no engine
    // handle, so check_engine_call does not fit and the error is built from the status.
    if (status != VLM_CUDA_OK) throw engine_less_error(status, "device tensor read failed");
    return array.release();
  });
}

// ---------------------------------------------------------------------------
// The type

#define VLM_FASTCALL(function) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))

// The flags must match each function's real parameter list, since the cast hides a mismatch from
// the compiler. CPython takes the text before the "--" line as the signature shown by help() and
// inspect, so it has to be kept in step with the name lists and counts above.
PyMethodDef engine_methods[] = {
    {"features", engine_features, METH_NOARGS, "features($self)\n--\n\n"},
    {"restore", VLM_FASTCALL(engine_restore), METH_FASTCALL | METH_KEYWORDS,
     "restore($self, coefficients, information, n_samples_seen, batch_count, previous_lambda, "
     "weight_sum)\n--\n\n"
     "Restore host checkpoint state into persistent device allocations."},
    {"update", VLM_FASTCALL(engine_update), METH_FASTCALL | METH_KEYWORDS,
     "update($self, x_design, y, sample_weight, batch_weight, n_features_in, fit_intercept, tau, "
     "bandwidth_scale, max_iter, tol, ridge, penalty, lambda_scale, *, units=None, scores=None, "
     "residual_summary=False)"
     "\n--\n\n"
     "Execute one validated batch and return flat state/diagnostic fields\n"
     "consumed by the Python native backend. `penalty` is `\"none\"` or\n"
     "`\"l1\"`; any other value is rejected before the engine is touched, and\n"
     "\"l1\" with the quantile loss too. `tau` is the Huber threshold, or the\n"
     "bandwidth of the quantile loss.\n"
     "\n"
     "`batch_weight` is positional immediately after `sample_weight` to match\n"
     "the backend dispatcher.  It is calculated by the Python estimator from\n"
     "the original validated sample-weight vector so the native engine cannot\n"
     "accidentally change streaming semantics.\n"
     "\n"
     "`units=(x_center, x_scale, y_center, y_unit)` has the engine standardize\n"
     "the batch on the device; `scores='sums'` (or 'meat', which adds K) adds\n"
     "the key \"scores\" with the batch's score sums at the new estimate.\n"
     "`residual_summary=True` adds the key \"residual_summary\": the batch's\n"
     "score and sum w|r| (the check loss for the quantile loss) at the\n"
     "estimate before the update\n"
     "(\"previous_score\", \"previous_abs_error\") and the median |r| at the\n"
     "new estimate over the rows with w > 0 (\"final_abs_median\")."},
    {"update_device", VLM_FASTCALL(engine_update_device), METH_FASTCALL | METH_KEYWORDS,
     "update_device($self, x_design, y, sample_weight, batch_weight, n_features_in, "
     "fit_intercept, tau, bandwidth_scale, max_iter, tol, ridge, penalty, lambda_scale, *, "
     "units=None, scores=None, residual_summary=False)\n--\n\n"
     "Consume CUDA tensors through the Python DLPack protocol. The producer\n"
     "is asked to make this engine's private stream a valid consumer stream;\n"
     "no host staging or implicit dtype/device conversion is performed."},
    {"predict", VLM_FASTCALL(engine_predict), METH_FASTCALL | METH_KEYWORDS,
     "predict($self, x_design, n_features_in, fit_intercept)\n--\n\n"
     "Predict from a C-contiguous host matrix and return a NumPy array in this\n"
     "engine's strict dtype. The matrix may hold the expanded design or the\n"
     "raw `n_features_in` features; the engine appends the intercept column."},
    {"predict_device", VLM_FASTCALL(engine_predict_device), METH_FASTCALL | METH_KEYWORDS,
     "predict_device($self, x_design, n_features_in, fit_intercept, *, units=None, "
     "device_output=False)\n--\n\n"
     "Predict from a CUDA DLPack tensor on this engine's device. The tensor is\n"
     "read in place on the engine stream; only the n_rows predictions cross\n"
     "to the host, as a NumPy array. With device_output=True nothing crosses:\n"
     "the result is a DeviceVector of float64, in the units of the data when\n"
     "`units` are given."},
    {"to_host", VLM_FASTCALL(engine_to_host), METH_FASTCALL | METH_KEYWORDS,
     "to_host($self, tensor)\n--\n\n"
     "Copy a 1-D or 2-D CUDA tensor of the engine dtype on this engine's device\n"
     "to a new NumPy array: the one explicit host copy, for the rows that fix a\n"
     "stream's units."},
    {"inspect_device", VLM_FASTCALL(engine_inspect_device), METH_FASTCALL | METH_KEYWORDS,
     "inspect_device($self, x_design, y, sample_weight=None)\n--\n\n"
     "Count the NaNs and infinities of a device batch and its weights' signs\n"
     "and sum, on the device; changes nothing."},
    {"state", engine_state, METH_NOARGS,
     "state($self)\n--\n\n"
     "Export a portable host mirror of the persistent device state."},
    {"synchronize", engine_synchronize, METH_NOARGS, "synchronize($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The setter column is null throughout, so assigning to a property raises AttributeError.
PyGetSetDef engine_properties[] = {
    {"dtype", get_dtype, nullptr, nullptr, nullptr},
    {"n_parameters", get_n_parameters, nullptr, nullptr, nullptr},
    {"device_id", get_device_id, nullptr, nullptr, nullptr},
    {"loss", get_loss, nullptr, const_cast<char*>("'huber' or 'quantile', chosen at creation"),
     nullptr},
    {"quantile", get_quantile, nullptr,
     const_cast<char*>("the quantile level of the quantile loss; None for the Huber loss"),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no tp_init slot: construction is complete when engine_new returns, and a second
// __init__ call cannot swap the engine of an existing object.
PyType_Slot engine_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, engine_methods},
    {Py_tp_getset, engine_properties},
    {Py_tp_doc, const_cast<char*>(
                    "NativeCudaEngine(dtype, n_parameters, device_id=0, cuda_graphs=False, "
                    "fast_math=False, loss='huber', quantile=0.5)\n--\n\n"
                    "Host-fed adapter for one persistent, single-device native CUDA engine.\n"
                    "\n"
                    "`loss` is 'huber' or 'quantile' (the check loss at level `quantile`\n"
                    "smoothed with a Gaussian kernel, whose bandwidth is each update's `tau`).\n"
                    "The loss is the engine's for its whole life.\n"
                    "\n"
                    "Sequential calls may move between Python threads. The engine ABI selects\n"
                    "the owning device on every call, and the binding's exclusive borrow of\n"
                    "the object prevents concurrent access to one engine.")},
    {0, nullptr},
};

// Unlike DeviceVector, this type may be instantiated from Python. The base type flag is not set,
// so it cannot be subclassed, and its attributes cannot be reassigned.
PyType_Spec engine_spec = {
    "velomar._native_cuda.NativeCudaEngine",
    sizeof(EngineObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    engine_slots,
};

PyObject* g_engine_type = nullptr;  // created once, kept for the process

}  // namespace

// Returns a new reference, or null with a Python exception set; it does not throw. The global
// keeps its own reference, so the type outlives whatever the caller does with the one returned.
PyObject* engine_type() {
  if (g_engine_type == nullptr) {
    g_engine_type = PyType_FromSpec(&engine_spec);
    if (g_engine_type == nullptr) return nullptr;
  }
  return Py_NewRef(g_engine_type);
}

}  // namespace vlm_python
