// Engine creation and destruction: option checks, device selection, failures
// at every creation step without leftovers, the shared pools, handle set-up
// and the batch workspaces.
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cusolverDn.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "engine_test_support.h"
#include "failure.h"
#include "update_stage_support.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::testing {
namespace {

constexpr int32_t kFloat = VLM_CUDA_DTYPE_FLOAT32;
constexpr int32_t kDouble = VLM_CUDA_DTYPE_FLOAT64;

// A row drives both outcomes of the same test. A non-null message must match the engine's error
// text exactly, while a null one sends the row on to the checks of a working engine.
struct OptionsCase {
  const char* name;
  vlm_cuda_engine_options options;
  const char* message;  // null: accepted
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of OptionsCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const OptionsCase& c, std::ostream* out) { *out << c.name; }

// The options arrive by value, so the change is made to a copy and the result can be used directly
// in the table initialiser.
vlm_cuda_engine_options with_device(vlm_cuda_engine_options options, int32_t device) {
  options.device_id = device;
  return options;
}

// The arguments of engine_options are dtype, parameter count, device and tuning flags. The first
// row is wrong twice, with dtype 3 and device -1, and expects the dtype text, which pins the order
// of the checks. 2147483648 is one above the largest int32. Flags 1 and 2 are known, so 3 is
// accepted for float32 and 4 is refused, while 2 is refused for float64.
const OptionsCase kOptionsCases[] = {
    {"dtype_checked_before_device", with_device(engine_options(3, 2), -1),
     "engine dtype must be float32 or float64"},
    {"dtype_zero", engine_options(0, 2), "engine dtype must be float32 or float64"},
    {"negative_device", engine_options(kFloat, 2, -1), "device_id must be non-negative"},
    {"zero_parameters", engine_options(kFloat, 0),
     "n_parameters is outside the CUDA dense-solver range"},
    {"parameters_above_int32", engine_options(kDouble, 2147483648LL),
     "n_parameters is outside the CUDA dense-solver range"},
    {"unknown_flag", engine_options(kFloat, 2, 0, 4), "engine options contain unknown tuning flags"},
    {"fast_math_double", engine_options(kDouble, 2, 0, 2),
     "fast math is supported only by float32 engines"},
    {"one_parameter", engine_options(kDouble, 1), nullptr},
    {"graphs_and_fast_math_float", engine_options(kFloat, 3, 0, 3), nullptr},
    {"graphs_double", engine_options(kDouble, 3, 0, 1), nullptr},
};

class OptionsTest : public EmulatedDeviceTest, public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(OptionsTest, AreCheckedInOrder) {
  const OptionsCase& c = GetParam();
  vlm_cuda_engine* engine = nullptr;
  const int32_t status = vlm_cuda_engine_create(&c.options, &engine);
  // Ownership is taken before the first check because a failed ASSERT returns from the test at
  // once. An engine that was created is then still destroyed.
  EngineHandle owner(engine);
  if (c.message != nullptr) {
    EXPECT_EQ(status, VLM_CUDA_INVALID_ARGUMENT);
    EXPECT_STREQ(vlm_cuda_last_error(), c.message);
    // The output pointer must still be null after a refusal, so a caller has nothing to destroy.
    EXPECT_EQ(engine, nullptr);
    return;
  }
  ASSERT_EQ(status, VLM_CUDA_OK) << vlm_cuda_last_error();
  // The five values start at 9, which matches neither the expected zero counters nor the flags of
  // an accepted row (0, 1 or 3). The comparisons below therefore pass only if the call wrote the
  // fields.
  vlm_cuda_features features{VLM_CUDA_ABI_VERSION, sizeof(vlm_cuda_features), 9, 9, 9, 9, 9};
  ASSERT_EQ(vlm_cuda_engine_features(engine, &features), VLM_CUDA_OK);
  EXPECT_EQ(features.requested_flags, c.options.tuning_flags);
  EXPECT_EQ(features.enabled_flags, c.options.tuning_flags);
  EXPECT_EQ(features.graph_captures, 0u);
  EXPECT_EQ(features.graph_replays, 0u);
  EXPECT_EQ(features.graph_fallbacks, 0u);
  EXPECT_TRUE(engine->information_symmetric);
  EXPECT_EQ(engine->n_parameters, c.options.n_parameters);
  EXPECT_EQ(engine->dtype, c.options.dtype);
}

// GoogleTest requires the generated names to be unique and made of letters, digits and
// underscores, so the name of a row in the table must follow the same rule.
INSTANTIATE_TEST_SUITE_P(Table, OptionsTest, ::testing::ValuesIn(kOptionsCases),
                         [](const ::testing::TestParamInfo<OptionsCase>& info) {
                           return std::string(info.param.name);
                         });

// A creation step made to fail through the emulator.
struct FaultCase {
  const char* call;
  // Number of calls that succeed before the failing one. With cublasCreate_v2, 0 hits the main
  // handle and 1 the reduction handle.
  int skip;
  // Holds a cudaError_t, cublasStatus_t or cusolverStatus_t value as a plain int, so that one row
  // type serves three libraries. The kind field tells how to turn it back into text.
  int code;
  int32_t dtype;
  // Expected engine status. The rows use 3 for failed device allocations, 4 for other runtime
  // calls, 5 for cuBLAS and 6 for cuSOLVER. A failed cudaMallocHost counts as 4, although its code
  // is also an out-of-memory error.
  int32_t status;
  const char* label;
  int kind;  // how the message ends: 0 runtime text, 1 cuBLAS status, 2 cuSOLVER status
  // When false, the device reports no pool support, which sends the engine's buffers through
  // cudaMalloc instead of cudaMallocFromPoolAsync.
  bool pools = true;
  int32_t device_id = 0;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.call << " after " << c.skip << ": " << c.label;
}

constexpr int kRuntime = 0;
constexpr int kBlas = 1;
constexpr int kSolver = 2;
constexpr int kOom = cudaErrorMemoryAllocation;
constexpr int kUnknown = cudaErrorUnknown;
constexpr int kBlasFailure = CUBLAS_STATUS_ALLOC_FAILED;
constexpr int kSolverFailure = CUSOLVER_STATUS_INTERNAL_ERROR;

// The skip values encode the order of calls during creation. A new call to one of these functions
// shifts the later rows of that function, and their labels then no longer match. The cudaMalloc
// rows use the positions of the buffer list at the end: 19 is the dense factorization workspace,
// 22 the batch units and 23 the previous batch score.
std::vector<FaultCase> fault_cases() {
  std::vector<FaultCase> cases = {
      {"cudaGetDeviceCount", 0, kUnknown, kFloat, 4, "cudaGetDeviceCount", kRuntime},
      {"cudaSetDevice", 0, kUnknown, kFloat, 4, "cudaSetDevice", kRuntime},
      {"cudaDeviceGetAttribute", 0, kUnknown, kFloat, 4,
       "query stream-ordered allocation support", kRuntime},
      // A device that has no pool yet: creating or configuring it fails.
      {"cudaMemPoolCreate", 0, kUnknown, kFloat, 4, "create renewable CUDA memory pool",
       kRuntime, true, 7},
      {"cudaMemPoolSetAttribute", 0, kUnknown, kFloat, 4,
       "configure renewable CUDA memory-pool release threshold", kRuntime, true, 7},
      {"cudaStreamCreateWithFlags", 0, kUnknown, kFloat, 4, "cudaStreamCreateWithFlags", kRuntime},
      {"cublasCreate_v2", 0, kBlasFailure, kFloat, 5, "cublasCreate", kBlas},
      {"cublasSetStream_v2", 0, kBlasFailure, kFloat, 5, "cublasSetStream", kBlas},
      {"cublasSetPointerMode_v2", 0, kBlasFailure, kFloat, 5, "cublasSetPointerMode", kBlas},
      {"cublasSetMathMode", 0, kBlasFailure, kFloat, 5, "cublasSetMathMode", kBlas},
      {"cublasCreate_v2", 1, kBlasFailure, kDouble, 5, "cublasCreate reduction handle", kBlas},
      {"cublasSetStream_v2", 1, kBlasFailure, kDouble, 5, "cublasSetStream reduction handle",
       kBlas},
      {"cublasSetPointerMode_v2", 1, kBlasFailure, kDouble, 5,
       "cublasSetPointerMode reduction handle", kBlas},
      {"cublasSetMathMode", 1, kBlasFailure, kDouble, 5, "cublasSetMathMode reduction handle",
       kBlas},
      {"cusolverDnCreate", 0, kSolverFailure, kFloat, 6, "cusolverDnCreate", kSolver},
      {"cusolverDnSetStream", 0, kSolverFailure, kDouble, 6, "cusolverDnSetStream", kSolver},
      {"cusolverDnSpotrf_bufferSize", 0, kSolverFailure, kFloat, 6, "cusolverDn*potrf_bufferSize",
       kSolver},
      {"cusolverDnDpotrf_bufferSize", 0, kSolverFailure, kDouble, 6,
       "cusolverDn*potrf_bufferSize", kSolver},
      {"cusolverDnSgetrf_bufferSize", 0, kSolverFailure, kFloat, 6, "cusolverDn*getrf_bufferSize",
       kSolver},
      {"cusolverDnDgetrf_bufferSize", 0, kSolverFailure, kDouble, 6,
       "cusolverDn*getrf_bufferSize", kSolver},
      {"cudaMallocHost", 0, kOom, kFloat, 4, "pinned host solver info", kRuntime},
      {"cudaMallocHost", 1, kOom, kDouble, 4, "pinned host objective reductions", kRuntime},
      {"cudaMallocHost", 2, kOom, kFloat, 4, "pinned host line-search round parameters", kRuntime},
      {"cudaMallocHost", 3, kOom, kDouble, 4, "pinned host line-search round results", kRuntime},
      {"cudaMallocHost", 4, kOom, kFloat, 4, "pinned host batch statistic results", kRuntime},
      {"cudaMallocHost", 5, kOom, kDouble, 4, "pinned host batch units", kRuntime},
      {"cudaMallocHost", 6, kOom, kFloat, 4, "pinned host previous batch score", kRuntime},
      {"cudaMemsetAsync", 0, kUnknown, kFloat, 4, "zero coefficients", kRuntime},
      {"cudaMemsetAsync", 1, kUnknown, kDouble, 4, "zero information", kRuntime},
      {"cudaMemsetAsync", 2, kUnknown, kFloat, 4, "zero line-search round counter", kRuntime},
      {"cudaStreamSynchronize", 0, kUnknown, kDouble, 4, "initial state synchronization",
       kRuntime},
      {"cudaMalloc", 0, kOom, kFloat, 3, "coefficients", kRuntime, false},
      {"cudaMalloc", 19, kOom, kDouble, 3, "dense factorization workspace", kRuntime, false},
      {"cudaMalloc", 22, kOom, kDouble, 3, "batch units", kRuntime, false},
      {"cudaMalloc", 23, kOom, kFloat, 3, "previous batch score", kRuntime, false},
  };
  // Every device buffer of the engine, in creation order.
  const char* const buffers[] = {
      "coefficients", "information", "next information", "trial coefficients",
      "coefficient delta", "gradient", "L1 historical subgradient", "Newton direction",
      "weighted gram", "Hessian", "factor matrix", "device reduction results",
      "line-search round candidates", "line-search round term partials",
      "line-search round results", "line-search round parameters", "line-search round counter",
      "LU pivots", "solver info", "dense factorization workspace", "batch statistic partials",
      "batch statistic results", "batch units", "previous batch score"};
  // The position in the list is also the number of pool allocations that succeed first, so the
  // list must keep the order in which the engine allocates.
  int index = 0;
  for (const char* label : buffers) {
    // The element type alternates with the index, which covers both without doubling the rows:
    // "coefficients" at 0 runs as float and "information" at 1 as double.
    cases.push_back({"cudaMallocFromPoolAsync", index, kOom, index % 2 == 0 ? kFloat : kDouble, 3,
                     label, kRuntime});
    ++index;
  }
  return cases;
}

class CreationFaultTest : public EmulatedDeviceTest,
                          public ::testing::WithParamInterface<FaultCase> {};

// The machine is set up first, then the live objects are counted, and the failure is armed last.
// In this order neither the set-up nor the count can use up the armed failure, and the final
// comparison covers creation alone.
TEST_P(CreationFaultTest, FailsWithItsLabelAndLeavesNothingBehind) {
  const FaultCase& c = GetParam();
  // Eight devices make ordinal 7 valid, which the two pool rows need in order to reach pool
  // creation instead of stopping at the device check.
  vlm_emu_set_device_count(8);
  vlm_emu_set_memory_pools_supported(c.device_id, c.pools ? 1 : 0);
  const LiveObjects before = LiveObjects::now();

  // The first c.skip calls go through, the next one returns c.code, and the final 1 limits the
  // failure to a single call.
  vlm_emu_fail_call(c.call, c.code, c.skip, 1);
  const auto options = engine_options(c.dtype, 3, c.device_id);
  vlm_cuda_engine* engine = nullptr;
  const int32_t status = vlm_cuda_engine_create(&options, &engine);
  // An armed failure that creation did not reach would stay pending and could hit a later call.
  vlm_emu_clear_failures();

  // The text is the step's label plus a suffix chosen by kind. CUBLAS_STATUS_ALLOC_FAILED is 3, so
  // the first cublasCreate_v2 row expects "cublasCreate: cuBLAS status 3". Runtime failures end in
  // the text of cudaGetErrorString instead.
  std::string expected = c.label;
  if (c.kind == kRuntime) {
    expected += std::string(": ") + cudaGetErrorString(static_cast<cudaError_t>(c.code));
  } else {
    expected += (c.kind == kBlas ? ": cuBLAS status " : ": cuSOLVER status ") +
                std::to_string(c.code);
  }
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(vlm_cuda_last_error(), expected);
  EXPECT_EQ(engine, nullptr);
  // The pointer is expected to be null here, so this also checks that destroying a null engine is
  // accepted and changes no object count.
  vlm_cuda_engine_destroy(engine);
  EXPECT_EQ(LiveObjects::now(), before);
  // Shows that creation got as far as the intended call: a row with skip 3 needs at least four
  // calls. A misspelt function name or a skip that is too large is caught here.
  EXPECT_GE(vlm_emu_call_count(c.call), static_cast<uint64_t>(c.skip + 1));
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CreationFaultTest, ::testing::ValuesIn(fault_cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           // Call, skip and dtype together must be unique, since GoogleTest
                           // rejects duplicate names. Two rows that differ only in label or device
                           // would collide.
                           return std::string(info.param.call) + "_" +
                                  std::to_string(info.param.skip) + "_" +
                                  (info.param.dtype == kFloat ? "float" : "double");
                         });

class CreationTest : public EmulatedDeviceTest {};

TEST_F(CreationTest, DestructionReturnsEveryObject) {
  const LiveObjects before = LiveObjects::now();
  {
    // The inner scope destroys the engine before the last count is taken.
    EngineHandle engine = create_engine(engine_options(kFloat, 40, 0, 3));
    ASSERT_NE(engine, nullptr);
    // Proves that the counts react to a live engine. Without this, the equality after the scope
    // could hold even if nothing were tracked.
    EXPECT_NE(LiveObjects::now(), before);
  }
  EXPECT_EQ(LiveObjects::now(), before);
}

TEST_F(CreationTest, DeviceWithoutPoolsUsesPlainAllocations) {
  vlm_emu_set_memory_pools_supported(0, 0);
  const LiveObjects before = LiveObjects::now();
  const uint64_t pool_allocations = vlm_emu_call_count("cudaMallocFromPoolAsync");
  {
    EngineHandle engine = create_engine(kDouble, 4);
    ASSERT_NE(engine, nullptr);
    EXPECT_FALSE(engine->memory_pools_supported);
    EXPECT_EQ(engine->memory_pool, nullptr);
    EXPECT_EQ(vlm_emu_call_count("cudaMallocFromPoolAsync"), pool_allocations);
    // One allocation for each entry of the buffer list in fault_cases, so a new device buffer
    // changes both places. This is an absolute count, not a difference like the pool check above,
    // and therefore relies on the counter starting at zero.
    EXPECT_EQ(vlm_emu_call_count("cudaMalloc"), 24u);
    EXPECT_EQ(vlm_cuda_engine_synchronize(engine.get()), VLM_CUDA_OK);
  }
  EXPECT_EQ(LiveObjects::now(), before);
}

// Both machines are described to the emulator by device count and driver version, with no armed
// failure. The queries must report zero devices with status OK, while creation on the same machine
// must fail.
TEST_F(CreationTest, NoUsableDeviceIsNotAQueryFailure) {
  struct Machine {
    const char* name;
    int devices;
    int driver;
    // Used only for the expected creation message. The emulator derives the error itself from the
    // two settings above.
    cudaError_t count_error;
  };
  for (const Machine& machine : {Machine{"no device", 0, 12080, cudaErrorNoDevice},
                                 Machine{"old driver", 1, 11000, cudaErrorInsufficientDriver}}) {
    SCOPED_TRACE(machine.name);
    // Clears the settings of the previous machine before the next one is described.
    vlm_emu_reset();
    vlm_emu_set_device_count(machine.devices);
    vlm_emu_set_driver_version(machine.driver);

    // Starting at -1 separates a zero that was written from a value that was left untouched.
    int32_t count = -1;
    int32_t available = -1;
    EXPECT_EQ(vlm_cuda_device_count(&count), VLM_CUDA_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(vlm_cuda_is_available(&available), VLM_CUDA_OK);
    EXPECT_EQ(available, 0);
    // The last member starts at 77 and must still be 77 afterwards, so the query may not write to
    // it. The driver version is reported even when the driver is too old to use.
    vlm_cuda_runtime_info info{VLM_CUDA_ABI_VERSION, sizeof(info), -1, -1, -1, 77};
    EXPECT_EQ(vlm_cuda_query_runtime_info(&info), VLM_CUDA_OK);
    EXPECT_EQ(info.device_count, 0);
    EXPECT_EQ(info.driver_version, machine.driver);
    EXPECT_GT(info.runtime_version, 0);
    EXPECT_EQ(info.unused, 77);
    // The recorded error was cleared.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // Creation treats the missing device as a runtime failure.
    const auto options = engine_options(kFloat, 2);
    vlm_cuda_engine* engine = nullptr;
    EXPECT_EQ(vlm_cuda_engine_create(&options, &engine), VLM_CUDA_RUNTIME_ERROR);
    EXPECT_EQ(vlm_cuda_last_error(),
              std::string("cudaGetDeviceCount: ") + cudaGetErrorString(machine.count_error));
    EXPECT_EQ(engine, nullptr);
  }
}

TEST_F(CreationTest, QueriesReportTheMachine) {
  vlm_emu_set_device_count(3);
  int32_t count = 0;
  int32_t available = 0;
  ASSERT_EQ(vlm_cuda_device_count(&count), VLM_CUDA_OK);
  EXPECT_EQ(count, 3);
  ASSERT_EQ(vlm_cuda_is_available(&available), VLM_CUDA_OK);
  EXPECT_EQ(available, 1);

  vlm_emu_fail_call("cudaGetDeviceCount", cudaErrorUnknown, 0, 1);
  // A stale 5 shows that the count is set to zero on failure, so a caller that ignores the status
  // sees no devices. The runtime info query below behaves differently and leaves its struct as it
  // was.
  count = 5;
  EXPECT_EQ(vlm_cuda_device_count(&count), VLM_CUDA_RUNTIME_ERROR);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(vlm_cuda_last_error(),
            std::string("cudaGetDeviceCount: ") + cudaGetErrorString(cudaErrorUnknown));

  vlm_emu_fail_call("cudaDriverGetVersion", cudaErrorUnknown, 0, 1);
  vlm_cuda_runtime_info info{VLM_CUDA_ABI_VERSION, sizeof(info), -1, -1, -1, -1};
  EXPECT_EQ(vlm_cuda_query_runtime_info(&info), VLM_CUDA_RUNTIME_ERROR);
  EXPECT_EQ(vlm_cuda_last_error(),
            std::string("cudaDriverGetVersion: ") + cudaGetErrorString(cudaErrorUnknown));
  EXPECT_EQ(info.runtime_version, -1);  // nothing written on a failure
}

TEST_F(CreationTest, DeviceOrdinalMustBeBelowTheCount) {
  vlm_emu_set_device_count(2);
  // With two devices the valid ordinals are 0 and 1, so 2 is the first one out of range. The
  // status differs from that of a negative ordinal, which is refused as an invalid argument before
  // the device count matters.
  const auto options = engine_options(kFloat, 2, 2);
  vlm_cuda_engine* engine = nullptr;
  EXPECT_EQ(vlm_cuda_engine_create(&options, &engine), VLM_CUDA_DEVICE_UNAVAILABLE);
  EXPECT_STREQ(vlm_cuda_last_error(), "requested CUDA device is unavailable");
  EXPECT_EQ(engine, nullptr);

  EngineHandle second = create_engine(engine_options(kFloat, 2, 1));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->device_id, 1);
}

TEST_F(CreationTest, EnginesOnOneDeviceShareItsPool) {
  EngineHandle first = create_engine(kFloat, 3);
  // Taken between the two creations, so the pool count can be compared before and after the second
  // engine joins.
  const LiveObjects with_first = LiveObjects::now();
  EngineHandle second = create_engine(kDouble, 5);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->memory_pool, nullptr);
  EXPECT_EQ(first->memory_pool, second->memory_pool);
  // Only the pool count is compared, because the second engine still adds a stream, handles and
  // buffers of its own.
  EXPECT_EQ(LiveObjects::now().memory_pools, with_first.memory_pools);

  // Each survives the other's destruction.
  first.reset();
  double coefficients[5] = {1, 2, 3, 4, 5};
  double information[25] = {};
  vlm_cuda_host_state state{VLM_CUDA_ABI_VERSION, sizeof(state), coefficients, information,
                            0, 0, 0.0, 0.0};
  ASSERT_EQ(vlm_cuda_engine_restore(second.get(), &state), VLM_CUDA_OK) << vlm_cuda_last_error();
  double exported[5] = {};
  // The export goes to a separate array that starts at zero, so the 5.0 found there must have
  // passed through the engine and cannot be left over from the input.
  state.coefficients = exported;
  ASSERT_EQ(vlm_cuda_engine_state(second.get(), &state), VLM_CUDA_OK) << vlm_cuda_last_error();
  EXPECT_EQ(exported[4], 5.0);

  // Created after the first engine is gone. Getting the same pool shows that destroying one engine
  // does not retire the pool for its device.
  EngineHandle third = create_engine(kFloat, 2);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->memory_pool, second->memory_pool);
  second.reset();
  EXPECT_EQ(vlm_cuda_engine_synchronize(third.get()), VLM_CUDA_OK);
}

// Nine threads spread over three devices give three racing creations per device. Since i % 2 picks
// the dtype, each device also sees both element types: threads 1, 4 and 7 use device 1 as double,
// float and double.
TEST_F(CreationTest, ConcurrentCreationsGetOnePoolPerDevice) {
  constexpr int kDevices = 3;
  constexpr int kThreads = 9;
  vlm_emu_set_device_count(kDevices);
  // Sized before the threads start, so each thread writes its own slot, nothing is reallocated and
  // no lock is needed.
  std::vector<EngineHandle> engines(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&engines, i] {
      engines[i] = create_engine(engine_options(i % 2 == 0 ? kFloat : kDouble, 3, i % kDevices));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(engines[i], nullptr);
    EXPECT_EQ(engines[i]->device_id, i % kDevices);
    EXPECT_NE(engines[i]->memory_pool, nullptr);
    // Engines 0 to 2 act as the reference for their device; engine 7, for example, is compared
    // with engine 1.
    EXPECT_EQ(engines[i]->memory_pool, engines[i % kDevices]->memory_pool);
    // The first three engines sit on different devices, so comparing those pairs is enough to show
    // that the pools differ. The later ones were already matched to one of the three.
    if (i >= kDevices) continue;
    for (int other = 0; other < i; ++other) {
      EXPECT_NE(engines[i]->memory_pool, engines[other]->memory_pool);
    }
  }
}

// The engine keeps two cuBLAS handles because the pointer mode belongs to the handle: one takes
// scalars from host memory, the other writes reduction results to device memory. Both must use the
// engine's stream, which keeps their work in order with the rest.
TEST_F(CreationTest, HandlesAreBoundAndConfigured) {
  for (uint64_t flags : {uint64_t{0}, uint64_t{2}}) {
    SCOPED_TRACE(flags);
    EngineHandle engine = create_engine(engine_options(kFloat, 2, 0, flags));
    ASSERT_NE(engine, nullptr);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cublasGetStream(engine->blas, &stream), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(stream, engine->stream);
    ASSERT_EQ(cublasGetStream(engine->reduction_blas, &stream), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(stream, engine->stream);

    cublasPointerMode_t pointer_mode{};
    ASSERT_EQ(cublasGetPointerMode(engine->blas, &pointer_mode), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(pointer_mode, CUBLAS_POINTER_MODE_HOST);
    ASSERT_EQ(cublasGetPointerMode(engine->reduction_blas, &pointer_mode), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(pointer_mode, CUBLAS_POINTER_MODE_DEVICE);

    cublasMath_t math{};
    ASSERT_EQ(cublasGetMathMode(engine->blas, &math), CUBLAS_STATUS_SUCCESS);
    // Flag 2 changes the math mode of the main handle only. The reduction handle stays pedantic in
    // both rounds, so reductions do not lose precision with fast math.
    EXPECT_EQ(math, flags == 2 ? CUBLAS_TF32_TENSOR_OP_MATH : CUBLAS_PEDANTIC_MATH);
    ASSERT_EQ(cublasGetMathMode(engine->reduction_blas, &math), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(math, CUBLAS_PEDANTIC_MATH);
    // Creation leaves these parameters unset, whereas the dense factorization workspace already
    // has its size.
    EXPECT_EQ(engine->gesvdj_params, nullptr);
    EXPECT_GT(engine->dense_workspace_size, 0);
  }
}

TEST_F(CreationTest, StreamIsPrivateAndStable) {
  EngineHandle first = create_engine(kFloat, 2);
  EngineHandle second = create_engine(kFloat, 2);
  cudaStream_t a = nullptr;
  cudaStream_t again = nullptr;
  cudaStream_t b = nullptr;
  ASSERT_EQ(vlm_cuda_engine_stream(first.get(), &a), VLM_CUDA_OK);
  ASSERT_EQ(vlm_cuda_engine_stream(first.get(), &again), VLM_CUDA_OK);
  ASSERT_EQ(vlm_cuda_engine_stream(second.get(), &b), VLM_CUDA_OK);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
  EXPECT_EQ(vlm_cuda_engine_synchronize(first.get()), VLM_CUDA_OK);

  vlm_emu_fail_call("cudaStreamSynchronize", cudaErrorLaunchFailure, 0, 1);
  EXPECT_EQ(vlm_cuda_engine_synchronize(first.get()), VLM_CUDA_RUNTIME_ERROR);
  const std::string expected =
      std::string("engine synchronize: ") + cudaGetErrorString(cudaErrorLaunchFailure);
  // A failure on an existing engine is read from that engine, unlike creation failures, which have
  // no engine and are read through vlm_cuda_last_error.
  EXPECT_EQ(vlm_cuda_engine_error(first.get()), expected);
}

// Batch workspaces, reached through the internal growth operation.
template <class T>
class WorkspaceTest : public EmulatedDeviceTest {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(WorkspaceTest, ElementTypes);

// Bytes of the nine batch workspaces for `rows` rows and p parameters.
template <class T>
uint64_t batch_workspace_bytes(uint64_t rows, uint64_t p) {
  // Rounds up to whole blocks of 256 rows for up to 64 parameters and of 32 rows above that. For
  // 1000 rows this gives 1255 / 256 = 4 blocks with p = 3, and 1031 / 32 = 32 blocks with p = 65.
  uint64_t loss_blocks = (rows + (p <= 64 ? 255 : 31)) / (p <= 64 ? 256 : 32);
  // Zero rows still get one block. The upper limit of 1024 blocks is first exceeded above 262144
  // rows with the large blocks and above 32768 rows with the small ones.
  loss_blocks = loss_blocks < 1 ? 1 : (loss_blocks > 1024 ? 1024 : loss_blocks);
  // The loss partials are double for both element types, so that term does not scale with T. For
  // float, 1000 rows and p = 3 the sum is 4 * 15000 + 8 * 4 * 4 = 60128 bytes.
  return sizeof(T) * (2 * rows * p + 5 * rows + 4 * rows) + sizeof(double) * 4 * loss_blocks;
}

TYPED_TEST(WorkspaceTest, GrowOnlyForALargerBatch) {
  using T = TypeParam;
  // The two values lie on either side of the 64-parameter limit in batch_workspace_bytes, so both
  // block sizes are covered.
  for (int64_t p : {3, 65}) {
    SCOPED_TRACE(p);
    EngineHandle engine = create_engine(dtype_of<T>(), p);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->batch_capacity, 0);
    EXPECT_EQ(engine->batch_design, nullptr);
    // Counted with the engine alive but without workspaces, so the differences below belong to the
    // workspaces alone.
    const LiveObjects empty = LiveObjects::now();

    engine::ensure_batch_capacity<T>(*engine, 1000);
    ASSERT_EQ(vlm_cuda_engine_synchronize(engine.get()), VLM_CUDA_OK);
    EXPECT_EQ(engine->batch_capacity, 1000);
    EXPECT_EQ(LiveObjects::now().device_allocations, empty.device_allocations + 9);
    EXPECT_EQ(LiveObjects::now().device_bytes,
              empty.device_bytes + batch_workspace_bytes<T>(1000, p));
    void* const design = engine->batch_design;

    // A smaller batch must keep both the capacity and the buffers; the unchanged design pointer
    // rules out a reallocation.
    engine::ensure_batch_capacity<T>(*engine, 100);
    EXPECT_EQ(engine->batch_capacity, 1000);
    EXPECT_EQ(engine->batch_design, design);

    // The old workspaces go back to the pool in stream order.
    engine::ensure_batch_capacity<T>(*engine, 1001);
    // Frees are queued on the stream, so the counts are read after the stream has drained.
    ASSERT_EQ(vlm_cuda_engine_synchronize(engine.get()), VLM_CUDA_OK);
    EXPECT_EQ(engine->batch_capacity, 1001);
    // Still nine more than the baseline, not eighteen: the old set is replaced, not kept beside
    // the new one. One extra row adds 2 * p + 9 elements, which is 60 bytes for float and p = 3,
    // as the block count stays at 4.
    EXPECT_EQ(LiveObjects::now().device_allocations, empty.device_allocations + 9);
    EXPECT_EQ(LiveObjects::now().device_bytes,
              empty.device_bytes + batch_workspace_bytes<T>(1001, p));

    engine::release_batch_workspaces(*engine);
    EXPECT_EQ(engine->batch_capacity, 0);
    EXPECT_EQ(vlm_cuda_engine_synchronize(engine.get()), VLM_CUDA_OK);
    EXPECT_EQ(LiveObjects::now(), empty);
  }
}

TYPED_TEST(WorkspaceTest, FailedGrowthLeavesNoCapacityAndRecovers) {
  using T = TypeParam;
  EngineHandle engine = create_engine(dtype_of<T>(), 4);
  ASSERT_NE(engine, nullptr);
  engine::ensure_batch_capacity<T>(*engine, 10);
  const LiveObjects before = LiveObjects::now();

  // Three workspaces are allocated and the fourth fails, which leaves a partly built set that has
  // to be cleaned up.
  vlm_emu_fail_call("cudaMallocFromPoolAsync", cudaErrorMemoryAllocation, 3, 1);
  expect_failure([&] { engine::ensure_batch_capacity<T>(*engine, 50); },
                 VLM_CUDA_ALLOCATION_FAILED,
                 std::string("residual: ") + cudaGetErrorString(cudaErrorMemoryAllocation));
  // Capacity drops to 0 instead of going back to 10. Otherwise the next call for 10 rows would
  // take the early exit and use workspaces that are no longer there.
  EXPECT_EQ(engine->batch_capacity, 0);

  engine::ensure_batch_capacity<T>(*engine, 10);
  EXPECT_EQ(engine->batch_capacity, 10);
  ASSERT_EQ(vlm_cuda_engine_synchronize(engine.get()), VLM_CUDA_OK);
  // Equal to the count taken at capacity 10, so the three workspaces from the failed attempt were
  // returned as well.
  EXPECT_EQ(LiveObjects::now(), before);
}

TYPED_TEST(WorkspaceTest, OverflowingShapesAreRefused) {
  using T = TypeParam;
  EngineHandle engine = create_engine(dtype_of<T>(), 4);
  ASSERT_NE(engine, nullptr);
  // Two different limits are hit with 4 parameters. 2^62 rows give 2^64 elements, which no longer
  // fits in 64 bits, so the shape itself is refused. 2^61 rows give 2^63 elements, which fits
  // unsigned, but multiplying by 4 or 8 bytes overflows, and this is reported as a failed
  // allocation.
  expect_failure([&] { engine::ensure_batch_capacity<T>(*engine, int64_t{1} << 62); },
                 VLM_CUDA_INVALID_ARGUMENT, "batch design shape overflows address space");
  expect_failure([&] { engine::ensure_batch_capacity<T>(*engine, int64_t{1} << 61); },
                 VLM_CUDA_ALLOCATION_FAILED, "batch design allocation overflows");
  // Neither refusal may record a capacity, or a later batch would be taken to fit.
  EXPECT_EQ(engine->batch_capacity, 0);
}

}  // namespace
}  // namespace vlm_cuda::testing
