// Devices, versions, errors and the test controls of the emulated runtime.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "state.h"
#include "vlm_emu/control.h"

namespace vlm_emu::detail {

namespace {

// Answers device, version and error queries from one shared Emulator, and lets tests change what
// that machine reports. The control functions write its fields under its mutex, and the queries,
// enter_call and current_schedule read them under the same mutex, so a change shows at the next
// call or launch. The last error and the current device are kept per thread and need no lock.
// enter_call counts a named call, may hold it at a gate, and then yields an injected error code if
// a rule asks for one. Defaults taken from the environment are stored apart from the live
// settings, so that a reset can restore them.
thread_local cudaError_t tls_last_error = cudaSuccess;
// A thread starts on device 0 and changes only its own choice, through cudaSetDevice.
// vlm_emu_reset does not put it back to 0.
thread_local int tls_current_device = 0;

}  // namespace

namespace {

// "index", "reversed" or "random" (also 0, 1, 2); -1 when not one of them.
int parse_order(const char* text) {
  // getenv gives null for an unset variable. Unset and empty both mean index order, so -1 is left
  // for text that was really mistyped.
  if (text == nullptr || *text == '\0') return 0;
  if (std::strcmp(text, "index") == 0 || std::strcmp(text, "0") == 0) return 0;
  if (std::strcmp(text, "reversed") == 0 || std::strcmp(text, "1") == 0) return 1;
  if (std::strcmp(text, "random") == 0 || std::strcmp(text, "2") == 0) return 2;
  return -1;
}

int order_setting(const char* variable) {
  const int order = parse_order(std::getenv(variable));
  // Bad text falls back to index order with a message instead of stopping the process. The
  // variable is set here, because parse_order turns null into 0, so printing its value is valid.
  if (order < 0) {
    std::fprintf(stderr, "vlm_emu: ignoring %s=%s (index, reversed or random)\n", variable,
                 std::getenv(variable));
    return 0;
  }
  return order;
}

// A variable that is set, not empty and not "0".
bool flag_setting(const char* variable) {
  const char* value = std::getenv(variable);
  // Only the exact text "0" switches a flag off: "1", "00" and even "false" all count as on.
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// The machine's defaults can be made hostile for a whole process, so that
// unchanged test binaries run under other schedules:
//   VLM_EMU_THREAD_ORDER, VLM_EMU_BLOCK_ORDER  index | reversed | random
//   VLM_EMU_SEED                               seed of the random orders
//   VLM_EMU_POISON=1                           NaN-fill fresh and freed memory
//   VLM_EMU_WEAK_MEMORY=1                      blocks see each other's stores late
//   VLM_EMU_OVERLAP=1                          the blocks of a launch interleave
void read_environment(Emulator& emu) {
  // Only the default_ fields are filled here; the live settings change when apply_defaults copies
  // them over.
  emu.default_thread_order = order_setting("VLM_EMU_THREAD_ORDER");
  emu.default_block_order = order_setting("VLM_EMU_BLOCK_ORDER");
  if (const char* seed = std::getenv("VLM_EMU_SEED")) {
    // Base 0 lets the prefix choose the notation: "16" and "0x10" both give 16, while "010" is
    // octal and gives 8. Text that is no number gives 0.
    emu.default_seed = std::strtoull(seed, nullptr, 0);
  }
  emu.default_poison = flag_setting("VLM_EMU_POISON");
  emu.default_weak_memory = flag_setting("VLM_EMU_WEAK_MEMORY");
  emu.default_overlap = flag_setting("VLM_EMU_OVERLAP");
}

// Runs while the emulator is being created, when no other thread can see it yet, and again in
// vlm_emu_reset with the mutex held. It takes no lock itself, so another caller would have to hold
// the mutex.
void apply_defaults(Emulator& emu) {
  emu.block_order = emu.default_block_order;
  emu.thread_order = emu.default_thread_order;
  emu.seed = emu.default_seed;
  emu.poison = emu.default_poison;
  emu.weak_memory = emu.default_weak_memory;
  emu.overlap = emu.default_overlap;
}

}  // namespace

Emulator& emulator() {
  // A static local is initialised once even if several threads arrive together, so the environment
  // is read at first use and later changes to it go unseen. The helpers take the object as a
  // parameter because calling emulator() from inside this initialiser would re-enter it.
  static Emulator* instance = [] {
    auto* created = new Emulator();
    read_environment(*created);
    apply_defaults(*created);
    return created;
  }();
  return *instance;
}

Schedule current_schedule() {
  Emulator& emu = emulator();
  std::lock_guard<std::mutex> lock(emu.mutex);
  // Values follow the member order of Schedule, and neighbours of the same type would swap
  // silently if that order changed. The counter is raised before it is copied, so the first launch
  // after a reset is number 1. The result is a snapshot: later control calls do not touch a launch
  // that already has it.
  return Schedule{emu.block_order, emu.thread_order, emu.seed, ++emu.launches, emu.weak_memory,
                  emu.overlap, emu.sample_starts, emu.sample_length};
}

// Takes the emulator's mutex, so the caller must not hold it. A new message replaces the previous
// one, and vlm_emu_last_fault returns the latest.
void report_fault(const std::string& message) {
  std::fprintf(stderr, "vlm_emu: launch failed: %s\n", message.c_str());
  Emulator& emu = emulator();
  std::lock_guard<std::mutex> lock(emu.mutex);
  emu.last_fault = message;
}

int current_device() { return tls_current_device; }

cudaError_t record_error(cudaError_t error) {
  // Success does not wipe an earlier error: after a failed cudaSetDevice and then a call that
  // works, cudaGetLastError still gives the failure. Returning the argument lets callers record
  // and return in one expression.
  if (error != cudaSuccess) tls_last_error = error;
  return error;
}

// Locks the mutex, which is not recursive, so it must be called without it. A name seen for the
// first time starts from zero.
void count(const char* name, uint64_t amount) {
  Emulator& emu = emulator();
  std::lock_guard<std::mutex> lock(emu.mutex);
  emu.call_counts[name] += amount;
}

// Works in a fixed order: count the call, wait while its gate is closed, then look for a failure
// rule. The result is 0 when the call should go on, otherwise the code to fail with. The call is
// counted even if it is then held or made to fail.
int enter_call(const char* name) {
  Emulator& emu = emulator();
  std::unique_lock<std::mutex> lock(emu.mutex);
  emu.call_counts[name] += 1;
  auto gate = emu.gates.find(name);
  if (gate != emu.gates.end() && gate->second.closed) {
    // The raised count is announced before waiting, since vlm_emu_wait_gate sleeps on the same
    // condition variable until it sees a thread held here.
    gate->second.held += 1;
    emu.gate_changed.notify_all();
    // Waiting releases the mutex, and other threads may then add gates and rehash the map, which
    // would invalidate the iterator. From here on the gate is therefore looked up by name again.
    emu.gate_changed.wait(lock, [&] { return !emu.gates[name].closed; });
    emu.gates[name].held -= 1;
  }
  // The rule is looked up after the gate, so one set while the thread was held still applies to
  // it.
  auto rule = emu.faults.find(name);
  if (rule == emu.faults.end() || rule->second.times == 0) return 0;
  // With skip 2 and times 1, the first two calls lower skip to 0 and pass, the third fails and
  // lowers times to 0, and later calls pass.
  if (rule->second.skip > 0) {
    rule->second.skip -= 1;
    return 0;
  }
  // A negative times is not counted down, so such a rule keeps failing calls until it is cleared
  // or replaced.
  if (rule->second.times > 0) rule->second.times -= 1;
  return rule->second.code;
}

// Goes through enter_call, so asking also counts the call, may wait at its gate and uses up one
// step of the rule. The output is written only when a code was injected.
bool injected_value(const char* name, int* value) {
  const int code = enter_call(name);
  if (code == 0) return false;
  *value = code;
  return true;
}

bool machine_usable(cudaError_t* error) {
  Emulator& emu = emulator();
  std::lock_guard<std::mutex> lock(emu.mutex);
  // The driver is checked before the devices, so a machine with both an old driver and no device
  // reports the driver. With a runtime of 12080, a driver version of 12070 fails here and 12080
  // passes. The error is written only on failure.
  if (emu.driver_version < kRuntimeVersion) {
    *error = cudaErrorInsufficientDriver;
    return false;
  }
  if (emu.device_count <= 0) {
    *error = cudaErrorNoDevice;
    return false;
  }
  return true;
}

void track_handle(Handle kind, int delta) {
  Emulator& emu = emulator();
  std::lock_guard<std::mutex> lock(emu.mutex);
  switch (kind) {
    // The counters are unsigned, so a delta of -1 is widened to 64 bits and added modulo 2^64,
    // which turns 3 into 2. Each decrement has to match an earlier increment.
    case Handle::blas: emu.blas_handles += static_cast<uint64_t>(static_cast<int64_t>(delta)); break;
    case Handle::solver: emu.solver_handles += static_cast<uint64_t>(static_cast<int64_t>(delta)); break;
    case Handle::gesvdj_info: emu.gesvdj_infos += static_cast<uint64_t>(static_cast<int64_t>(delta)); break;
  }
}

}  // namespace vlm_emu::detail

using namespace vlm_emu::detail;

// ---------------------------------------------------------------- devices --

cudaError_t cudaGetDeviceCount(int* count) {
  VLM_ENTER("cudaGetDeviceCount");
  if (count == nullptr) return record_error(cudaErrorInvalidValue);
  cudaError_t error = cudaSuccess;
  // The count is set to 0 as well as returning the error, so a caller that looks only at the count
  // sees no devices.
  if (!machine_usable(&error)) {
    *count = 0;
    return record_error(error);
  }
  // machine_usable has released the mutex by now, so it must be taken again for this read.
  std::lock_guard<std::mutex> lock(emulator().mutex);
  *count = emulator().device_count;
  return cudaSuccess;
}

// Returns the error without recording it; the public callers do that. Indexes run from 0 to
// device_count - 1, so with two devices 0 and 1 pass and 2 is invalid.
static cudaError_t check_device(int device) {
  cudaError_t error = cudaSuccess;
  if (!machine_usable(&error)) return error;
  std::lock_guard<std::mutex> lock(emulator().mutex);
  if (device < 0 || device >= emulator().device_count) return cudaErrorInvalidDevice;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  VLM_ENTER("cudaSetDevice");
  const cudaError_t error = check_device(device);
  // A refused device leaves the thread's earlier choice in place.
  if (error != cudaSuccess) return record_error(error);
  tls_current_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  VLM_ENTER("cudaGetDevice");
  if (device == nullptr) return record_error(cudaErrorInvalidValue);
  cudaError_t error = cudaSuccess;
  if (!machine_usable(&error)) return record_error(error);
  *device = tls_current_device;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  VLM_ENTER("cudaDeviceGetAttribute");
  if (value == nullptr) return record_error(cudaErrorInvalidValue);
  const cudaError_t error = check_device(device);
  if (error != cudaSuccess) return record_error(error);
  // The device was checked first, so a bad index is reported ahead of an unknown attribute. The
  // numeric limits are the same for each device; only memory pool support can differ between them.
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = 1024; break;
    case cudaDevAttrWarpSize: *value = 32; break;
    case cudaDevAttrMultiProcessorCount: *value = 4; break;
    case cudaDevAttrComputeCapabilityMajor: *value = 8; break;
    case cudaDevAttrComputeCapabilityMinor: *value = 6; break;
    case cudaDevAttrMemoryPoolsSupported: {
      // The lookup inserts false for a device that was never configured, which makes pools
      // supported by default. Because it can change the map, it needs the lock.
      std::lock_guard<std::mutex> lock(emulator().mutex);
      *value = emulator().pools_unsupported[device] ? 0 : 1;
      break;
    }
    default: return record_error(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  VLM_ENTER("cudaDeviceSynchronize");
  if (const cudaError_t refused = refuse_if_capturing_thread()) return record_error(refused);
  return record_error(drain_device(tls_current_device));
}

cudaError_t cudaRuntimeGetVersion(int* version) {
  VLM_ENTER("cudaRuntimeGetVersion");
  if (version == nullptr) return record_error(cudaErrorInvalidValue);
  *version = kRuntimeVersion;
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) {
  VLM_ENTER("cudaDriverGetVersion");
  if (version == nullptr) return record_error(cudaErrorInvalidValue);
  // The machine is not checked first, so the version can be read even when the driver is too old
  // or there are no devices.
  std::lock_guard<std::mutex> lock(emulator().mutex);
  *version = emulator().driver_version;
  return cudaSuccess;
}

// One driver function, by the CUDA version that introduced its current form;
// an older cudaVersion would ask for a form the emulated driver lacks.
struct DriverEntry {
  const char* symbol;
  unsigned int introduced;
  void* function;
};

cudaError_t cudaGetDriverEntryPointByVersion(const char* symbol, void** funcPtr,
                                             unsigned int cudaVersion, unsigned long long flags,
                                             cudaDriverEntryPointQueryResult* driverStatus) {
  VLM_ENTER("cudaGetDriverEntryPointByVersion");
  if (symbol == nullptr || funcPtr == nullptr || flags > cudaEnablePerThreadDefaultStream) {
    return record_error(cudaErrorInvalidValue);
  }
  *funcPtr = nullptr;
  {
    // A version newer than the driver is an error, not a missing symbol.
    std::lock_guard<std::mutex> lock(emulator().mutex);
    // The output pointer is already null at this point, so an error here leaves no stale function
    // behind.
    if (cudaVersion > static_cast<unsigned int>(emulator().driver_version)) {
      return record_error(cudaErrorInvalidValue);
    }
  }
  static const DriverEntry entries[] = {
      {"cuMemGetAddressRange", 3020, reinterpret_cast<void*>(&driver_address_range)},
  };
  cudaDriverEntryPointQueryResult result = cudaDriverEntryPointSymbolNotFound;
  for (const DriverEntry& entry : entries) {
    if (std::strcmp(symbol, entry.symbol) != 0) continue;
    // For cuMemGetAddressRange a requested version of 3020 or later gets the function, while 3010
    // gets a null pointer and the "version not sufficient" result.
    if (cudaVersion >= entry.introduced) {
      *funcPtr = entry.function;
      result = cudaDriverEntryPointSuccess;
    } else {
      result = cudaDriverEntryPointVersionNotSufficent;
    }
  }
  // A missing symbol or too old a version still returns success, so callers must look at the
  // status or at the pointer. The status output is optional.
  if (driverStatus != nullptr) *driverStatus = result;
  return cudaSuccess;
}

// ----------------------------------------------------------------- errors --

cudaError_t cudaGetLastError(void) {
  // Reading also clears, so a second call in a row returns success; cudaPeekAtLastError leaves the
  // error in place.
  const cudaError_t error = tls_last_error;
  tls_last_error = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError(void) { return tls_last_error; }

namespace {

struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
     "invalid configuration argument"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection",
     "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorIllegalState, "cudaErrorIllegalState",
     "the operation cannot be performed in the present state"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress",
     "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources",
     "too many resources requested for launch"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorStreamCaptureUnsupported, "cudaErrorStreamCaptureUnsupported",
     "operation not permitted when stream is capturing"},
    {cudaErrorStreamCaptureInvalidated, "cudaErrorStreamCaptureInvalidated",
     "operation failed due to a previous error during capture"},
    {cudaErrorStreamCaptureImplicit, "cudaErrorStreamCaptureImplicit",
     "operation would make the legacy stream depend on a capturing blocking stream"},
    {cudaErrorStreamCaptureWrongThread, "cudaErrorStreamCaptureWrongThread",
     "attempt to terminate a thread-local capture sequence from another thread"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// The result points into a constant table, so its strings last as long as the process and callers
// must not free them. Codes without an entry give null.
const ErrorText* find_error(cudaError_t error) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == error) return &entry;
  }
  return nullptr;
}

}  // namespace

const char* cudaGetErrorString(cudaError_t error) {
  const ErrorText* entry = find_error(error);
  return entry != nullptr ? entry->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  const ErrorText* entry = find_error(error);
  // An unlisted code shares the name of cudaErrorUnknown, but cudaGetErrorString gives the two
  // different texts.
  return entry != nullptr ? entry->name : "cudaErrorUnknown";
}

// --------------------------------------------------------------- controls --

void vlm_emu_reset(void) {
  // The calling thread's recorded error belongs to the machine being reset.
  tls_last_error = cudaSuccess;
  // Only the test controls, counts and fault text are put back. Allocations, streams, graphs and
  // handle counts stay, because they describe objects the program still holds.
  Emulator& emu = emulator();
  std::lock_guard<std::mutex> lock(emu.mutex);
  emu.device_count = 1;
  emu.driver_version = kDefaultDriverVersion;
  emu.memory_limit.clear();
  emu.pools_unsupported.clear();
  emu.faults.clear();
  emu.call_counts.clear();
  // Gates are opened rather than erased, since a thread held in enter_call still has to find its
  // entry and lower its held count after waking.
  for (auto& entry : emu.gates) entry.second.closed = false;
  emu.gate_changed.notify_all();
  apply_defaults(emu);
  emu.sample_starts.clear();
  emu.sample_length = 0;
  emu.reserve_only = false;
  emu.last_fault.clear();
  emu.launches = 0;
}

void vlm_emu_set_block_sample(const uint64_t* starts, size_t count, uint64_t length) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  // The list is copied, so the caller may free it afterwards. Null starts give an empty list
  // whatever the count, which means that every block runs.
  emulator().sample_starts.assign(starts, starts + (starts == nullptr ? 0 : count));
  emulator().sample_length = length;
}

void vlm_emu_set_reserve_only(int on) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  emulator().reserve_only = on != 0;
}

void vlm_emu_set_device_count(int count) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  // A negative count becomes 0, and machine_usable then answers cudaErrorNoDevice.
  emulator().device_count = count < 0 ? 0 : count;
}

void vlm_emu_set_driver_version(int version) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  emulator().driver_version = version;
}

void vlm_emu_set_memory_limit(int device, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  // Zero removes the limit instead of forbidding allocations, because a device without an entry
  // has no limit.
  if (bytes == 0) {
    emulator().memory_limit.erase(device);
  } else {
    emulator().memory_limit[device] = bytes;
  }
}

void vlm_emu_set_memory_pools_supported(int device, int supported) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  // The map stores the opposite of the argument, so that an absent entry means supported.
  emulator().pools_unsupported[device] = supported == 0;
}

void vlm_emu_fail_call(const char* name, int code, int skip, int times) {
  if (name == nullptr) return;
  std::lock_guard<std::mutex> lock(emulator().mutex);
  // Replaces any earlier rule for the name, along with its remaining counts. A negative skip
  // counts as 0; times of 0 makes the rule inactive.
  emulator().faults[name] = FaultRule{code, skip < 0 ? 0 : skip, times};
}

void vlm_emu_clear_failures(void) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  emulator().faults.clear();
}

void vlm_emu_close_gate(const char* name) {
  if (name == nullptr) return;
  std::lock_guard<std::mutex> lock(emulator().mutex);
  // Stops threads that reach enter_call with this name from now on; those already past the check
  // carry on.
  emulator().gates[name].closed = true;
}

int vlm_emu_wait_gate(const char* name, int timeout_ms) {
  if (name == nullptr) return 0;
  Emulator& emu = emulator();
  std::unique_lock<std::mutex> lock(emu.mutex);
  // The wait releases the mutex so that enter_call can raise held. It returns 1 at once if a
  // thread is already held, and 0 if none has arrived when the time is up.
  return emu.gate_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return emu.gates[name].held > 0; })
             ? 1
             : 0;
}

void vlm_emu_open_gate(const char* name) {
  if (name == nullptr) return;
  std::lock_guard<std::mutex> lock(emulator().mutex);
  emulator().gates[name].closed = false;
  // One condition variable serves all gates, so every waiter is woken and each checks its own gate
  // again.
  emulator().gate_changed.notify_all();
}

uint64_t vlm_emu_call_count(const char* name) {
  if (name == nullptr) return 0;
  std::lock_guard<std::mutex> lock(emulator().mutex);
  // Uses find so that asking about a name does not add an entry for it.
  auto found = emulator().call_counts.find(name);
  return found == emulator().call_counts.end() ? 0 : found->second;
}

void vlm_emu_get_counters(vlm_emu_counters* out) {
  if (out == nullptr) return;
  Emulator& emu = emulator();
  std::lock_guard<std::mutex> lock(emu.mutex);
  *out = vlm_emu_counters{};
  // Live objects are counted by walking the table, and only device allocations add to the byte
  // total.
  for (const auto& entry : emu.allocations) {
    switch (entry.second.kind) {
      case MemoryKind::device:
        out->device_allocations += 1;
        out->device_bytes += entry.second.size;
        break;
      case MemoryKind::pinned: out->pinned_allocations += 1; break;
      case MemoryKind::managed: out->managed_allocations += 1; break;
      case MemoryKind::pageable: break;
    }
  }
  // Counts user-created streams only; the default streams live in a separate map.
  out->streams = emu.streams.size();
  out->blas_handles = emu.blas_handles;
  out->solver_handles = emu.solver_handles;
  out->gesvdj_infos = emu.gesvdj_infos;
  out->graphs = emu.graphs.size();
  out->graph_execs = emu.graph_execs.size();
  out->memory_pools = emu.pools.size();
}

void vlm_emu_set_block_order(int order) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  // Uses the numbering of parse_order: 0 index, 1 reversed, 2 random. A launch sees it at its next
  // current_schedule.
  emulator().block_order = order;
}

void vlm_emu_set_thread_order(int order) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  emulator().thread_order = order;
}

void vlm_emu_set_seed(uint64_t seed) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  emulator().seed = seed;
}

void vlm_emu_set_poison(int on) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  emulator().poison = on != 0;
}

void vlm_emu_set_weak_memory(int on) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  emulator().weak_memory = on != 0;
}

void vlm_emu_set_overlap(int on) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  emulator().overlap = on != 0;
}

int vlm_emu_overlap(void) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  return emulator().overlap ? 1 : 0;
}

int vlm_emu_weak_memory(void) {
  std::lock_guard<std::mutex> lock(emulator().mutex);
  return emulator().weak_memory ? 1 : 0;
}

void vlm_emu_get_schedule(vlm_emu_schedule* out) {
  if (out == nullptr) return;
  Emulator& emu = emulator();
  std::lock_guard<std::mutex> lock(emu.mutex);
  *out = vlm_emu_schedule{emu.block_order, emu.thread_order, emu.seed, emu.poison ? 1 : 0};
}

size_t vlm_emu_last_fault(char* out, size_t size) {
  Emulator& emu = emulator();
  std::lock_guard<std::mutex> lock(emu.mutex);
  if (out != nullptr && size > 0) {
    // One byte is kept for the terminator: a message "abcdef" with size 4 is copied as "abc". The
    // return value is still the full length, 6, so a caller can pass null first and then allocate
    // that length plus one.
    const size_t length = std::min(size - 1, emu.last_fault.size());
    std::memcpy(out, emu.last_fault.data(), length);
    out[length] = '\0';
  }
  return emu.last_fault.size();
}
