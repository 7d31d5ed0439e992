// The flat boundary: record headers, null handles and outputs, the error
// capture and the two message buffers.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <vlm_emu/control.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "engine_test_support.h"
#include "error_capture.h"
#include "failure.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::testing {
namespace {

// Checks the status that each call of the C interface returns together with the texts it leaves
// behind, the calling thread's last error and the engine's own error. Two tables hold the cases as
// lambdas, one for record headers and one for null arguments, and parameterized tests pick entries
// from them by index. The remaining tests cover how long the texts last, failures injected through
// the emulator, and the wrapper that turns exceptions into statuses. A later call can replace or
// clear a text, so the tests read it before making another call that would.
constexpr int64_t kParameters = 2;

// Every test starts with a new float32 engine of two parameters, so its error text is empty and no
// failure carries over from an earlier test's engine. The base SetUp runs first because the engine
// is created on the device environment it prepares.
class AbiTest : public EmulatedDeviceTest {
 protected:
  void SetUp() override {
    EmulatedDeviceTest::SetUp();
    engine_ = create_engine(VLM_CUDA_DTYPE_FLOAT32, kParameters);
  }
  EngineHandle engine_;
};

// A null handle is a valid argument for these calls: asking for its error gives a fixed text
// instead of a null pointer, and destroying it succeeds. The last check fixes the starting point
// the later tests rely on, an empty text on a new engine.
TEST_F(AbiTest, FixedAnswersNeedNoEngine) {
  EXPECT_EQ(vlm_cuda_abi_version(), 2u);
  EXPECT_STREQ(vlm_cuda_engine_error(nullptr), "engine is null");
  EXPECT_EQ(vlm_cuda_engine_destroy(nullptr), 0);
  EXPECT_STREQ(vlm_cuda_engine_error(engine_.get()), "");
}

// One record of the boundary, reached through the entry point that reads or
// writes it. `call` fills the record with the given header.
struct RecordCase {
  // Also the start of the expected refusal, "<label> has an unsupported ABI header". Two entries
  // share "host state" because two entry points take that record.
  const char* label;
  // Smallest struct_size the entry point accepts; the variants below are offsets from it.
  uint32_t size;
  // Takes the engine, then the version, then the size; entries for calls without an engine ignore
  // the first.
  std::function<int32_t(vlm_cuda_engine*, uint32_t, uint32_t)> call;
  // Not always OK: the batch and prediction entries stop at a later check, and reaching that
  // check's message proves that the header passed.
  int32_t accepted_status;
  const char* accepted_message;  // message after a call whose header passed
};

// Storage behind every state record here: two coefficients and a 2 x 2 information matrix,
// matching the fixture's engine. The state call writes into it and the restore call reads from it,
// so both arrays must have the engine's element type and sizes.
float g_coefficients[kParameters] = {};
float g_information[kParameters * kParameters] = {};

// The record holds pointers to the file's static buffers, so copies of it stay usable after this
// function returns.
vlm_cuda_host_state state_record(uint32_t version, uint32_t size) {
  vlm_cuda_host_state state{};
  state.abi_version = version;
  state.struct_size = size;
  state.coefficients = g_coefficients;
  state.information = g_information;
  return state;
}

// Serves both batch types, which share the two header fields. The rest stays zero, so such a batch
// can test the checks but could not be ingested.
template <class Batch>
Batch batch_record(uint32_t version, uint32_t size) {
  Batch batch{};
  batch.abi_version = version;
  batch.struct_size = size;
  return batch;
}

// Built on the first call, so the instantiation below can ask for the size without depending on
// initialisation order, and the returned reference stays valid. An entry's position becomes part
// of its test name.
const std::vector<RecordCase>& record_cases() {
  static const std::vector<RecordCase> cases = {
      {"engine options", 32,
       [](vlm_cuda_engine*, uint32_t version, uint32_t size) {
         // Starts from valid options, so only the header can cause a refusal.
         vlm_cuda_engine_options options = engine_options(VLM_CUDA_DTYPE_FLOAT32, kParameters);
         options.abi_version = version;
         options.struct_size = size;
         vlm_cuda_engine* created = nullptr;
         const int32_t status = vlm_cuda_engine_create(&options, &created);
         // Runs without a check because destroying null is allowed. The test reads the last error
         // only after this call, so a refused create also relies on the null destroy leaving that
         // text alone.
         vlm_cuda_engine_destroy(created);
         return status;
       },
       VLM_CUDA_OK, ""},
      {"runtime info", 24,
       [](vlm_cuda_engine*, uint32_t version, uint32_t size) {
         vlm_cuda_runtime_info info{};
         info.abi_version = version;
         info.struct_size = size;
         return vlm_cuda_query_runtime_info(&info);
       },
       VLM_CUDA_OK, ""},
      {"engine features", 48,
       [](vlm_cuda_engine* engine, uint32_t version, uint32_t size) {
         vlm_cuda_features features{};
         features.abi_version = version;
         features.struct_size = size;
         return vlm_cuda_engine_features(engine, &features);
       },
       VLM_CUDA_OK, ""},
      {"host state", 56,
       [](vlm_cuda_engine* engine, uint32_t version, uint32_t size) {
         vlm_cuda_host_state state = state_record(version, size);
         return vlm_cuda_engine_state(engine, &state);
       },
       VLM_CUDA_OK, ""},
      {"host state", 56,
       [](vlm_cuda_engine* engine, uint32_t version, uint32_t size) {
         const vlm_cuda_host_state state = state_record(version, size);
         return vlm_cuda_engine_restore(engine, &state);
       },
       VLM_CUDA_OK, ""},
      {"host batch", 56,
       [](vlm_cuda_engine* engine, uint32_t version, uint32_t size) {
         const auto batch = batch_record<vlm_cuda_host_batch>(version, size);
         // The null config is deliberate: a batch whose header passes is refused there, before its
         // empty contents matter.
         return vlm_cuda_engine_update(engine, &batch, nullptr, nullptr, nullptr);
       },
       VLM_CUDA_INVALID_ARGUMENT, "update config must not be null"},
      {"device batch", 56,
       [](vlm_cuda_engine* engine, uint32_t version, uint32_t size) {
         const auto batch = batch_record<vlm_cuda_device_batch>(version, size);
         return vlm_cuda_engine_update_device(engine, &batch, nullptr, nullptr, nullptr);
       },
       VLM_CUDA_INVALID_ARGUMENT, "update config must not be null"},
      {"prediction", 56,
       [](vlm_cuda_engine* engine, uint32_t version, uint32_t size) {
         vlm_cuda_prediction_request request{};
         request.abi_version = version;
         request.struct_size = size;
         return vlm_cuda_engine_predict(engine, &request);
       },
       VLM_CUDA_INVALID_ARGUMENT, "prediction request is malformed"},
  };
  return cases;
}

struct HeaderVariant {
  const char* name;
  uint32_t version;
  // Signed, although it is added to an unsigned size: for 56 and -1 the sum wraps round to 55, as
  // intended.
  int size_delta;
  bool accepted;
};

// GoogleTest finds this overload by argument lookup; without it a failing test would print the
// struct as raw bytes.
void PrintTo(const HeaderVariant& variant, std::ostream* out) { *out << variant.name; }

// The wrong versions lie on both sides of 2 and come with the exact size, so only the version can
// refuse them. A larger size must pass, yet the record behind it does not grow: 56 + 4096 claims
// 4152 bytes while the struct still has 56, so an entry point must not access memory by the
// claimed size.
const HeaderVariant kHeaderVariants[] = {
    {"version1", 1, 0, false},     {"version3", 3, 0, false},
    {"one_short", 2, -1, false},   {"exact", 2, 0, true},
    {"one_larger", 2, 1, true},    {"much_larger", 2, 4096, true},
};

class RecordHeaderTest
    : public AbiTest,
      public ::testing::WithParamInterface<std::tuple<size_t, HeaderVariant>> {};

TEST_P(RecordHeaderTest, RefusesAnotherVersionOrASmallerSize) {
  const RecordCase& record = record_cases()[std::get<0>(GetParam())];
  const HeaderVariant& variant = std::get<1>(GetParam());
  SCOPED_TRACE(record.label);

  const int32_t status = record.call(engine_.get(), variant.version,
                                     static_cast<uint32_t>(record.size + variant.size_delta));
  if (variant.accepted) {
    EXPECT_EQ(status, record.accepted_status) << vlm_cuda_last_error();
    EXPECT_STREQ(vlm_cuda_last_error(), record.accepted_message);
  } else {
    EXPECT_EQ(status, VLM_CUDA_INVALID_ARGUMENT);
    EXPECT_EQ(std::string(vlm_cuda_last_error()),
              std::string(record.label) + " has an unsupported ABI header");
  }
}

// Runs every record with every variant, 8 x 6 = 48 tests.
INSTANTIATE_TEST_SUITE_P(
    AllRecords, RecordHeaderTest,
    ::testing::Combine(::testing::Range<size_t>(0, record_cases().size()),
                       ::testing::ValuesIn(kHeaderVariants)),
    [](const ::testing::TestParamInfo<RecordHeaderTest::ParamType>& info) {
      // Gives names such as record0_version1. The index is used because labels contain spaces,
      // which test names do not allow, and "host state" occurs twice.
      return "record" + std::to_string(std::get<0>(info.param)) + "_" +
             std::get<1>(info.param).name;
    });

// An entry point called with a null handle or a null output.
struct NullCase {
  // Becomes the test's name, so it must be unique and hold only letters, digits and underscores.
  const char* name;
  std::function<int32_t(vlm_cuda_engine*)> call;
  bool with_engine;  // called with a live engine (its buffer gets the text too)
  const char* message;
};

const std::vector<NullCase>& null_cases() {
  // Must be static: the lambdas below capture nothing and can name it only because it has static
  // storage.
  static const vlm_cuda_host_state dummy_state = state_record(2, 56);
  static const std::vector<NullCase> cases = {
      {"update_engine", [](vlm_cuda_engine* e) {
         const auto batch = batch_record<vlm_cuda_host_batch>(2, 56);
         return vlm_cuda_engine_update(e, &batch, nullptr, nullptr, nullptr); },
       false, "engine must not be null"},
      {"update_device_engine", [](vlm_cuda_engine* e) {
         const auto batch = batch_record<vlm_cuda_device_batch>(2, 56);
         return vlm_cuda_engine_update_device(e, &batch, nullptr, nullptr, nullptr); },
       false, "engine must not be null"},
      {"state_engine", [](vlm_cuda_engine* e) {
         vlm_cuda_host_state state = dummy_state;
         return vlm_cuda_engine_state(e, &state); },
       false, "engine must not be null"},
      {"restore_engine", [](vlm_cuda_engine* e) { return vlm_cuda_engine_restore(e, &dummy_state); },
       false, "engine must not be null"},
      {"predict_engine", [](vlm_cuda_engine* e) {
         // The header stays zero, which would itself be refused, so the expected message shows
         // that the handle is checked before the record.
         vlm_cuda_prediction_request request{};
         return vlm_cuda_engine_predict(e, &request); },
       false, "engine must not be null"},
      {"stream_engine", [](vlm_cuda_engine* e) {
         cudaStream_t stream = nullptr;
         return vlm_cuda_engine_stream(e, &stream); },
       false, "engine must not be null"},
      {"synchronize_engine", [](vlm_cuda_engine* e) { return vlm_cuda_engine_synchronize(e); },
       false, "engine must not be null"},
      {"features_engine", [](vlm_cuda_engine* e) {
         vlm_cuda_features features{2, 48, 0, 0, 0, 0, 0};
         return vlm_cuda_engine_features(e, &features); },
       false, "engine must not be null"},
      {"create_out_engine", [](vlm_cuda_engine*) {
         const auto options = engine_options(VLM_CUDA_DTYPE_FLOAT32, 2);
         return vlm_cuda_engine_create(&options, nullptr); },
       false, "out_engine must not be null"},
      {"create_options", [](vlm_cuda_engine*) {
         static char sentinel;
         // A non-null value that is never dereferenced; it shows that a failed create resets the
         // caller's pointer to null instead of leaving it untouched.
         vlm_cuda_engine* created = reinterpret_cast<vlm_cuda_engine*>(&sentinel);
         const int32_t status = vlm_cuda_engine_create(nullptr, &created);
         EXPECT_EQ(created, nullptr);
         return status; },
       false, "engine options must not be null"},
      {"device_count", [](vlm_cuda_engine*) { return vlm_cuda_device_count(nullptr); },
       false, "count output pointer must not be null"},
      {"is_available", [](vlm_cuda_engine*) { return vlm_cuda_is_available(nullptr); },
       false, "available output pointer must not be null"},
      {"runtime_info", [](vlm_cuda_engine*) { return vlm_cuda_query_runtime_info(nullptr); },
       false, "runtime info must not be null"},
      {"stream_output", [](vlm_cuda_engine* e) { return vlm_cuda_engine_stream(e, nullptr); },
       true, "stream output must not be null"},
      {"features_record", [](vlm_cuda_engine* e) { return vlm_cuda_engine_features(e, nullptr); },
       true, "engine features must not be null"},
      {"state_record", [](vlm_cuda_engine* e) { return vlm_cuda_engine_state(e, nullptr); },
       true, "host state must not be null"},
      {"restore_record", [](vlm_cuda_engine* e) { return vlm_cuda_engine_restore(e, nullptr); },
       true, "host state must not be null"},
      {"state_buffers", [](vlm_cuda_engine* e) {
         // Changes a copy, since the shared record is const and other entries need both of its
         // buffers.
         vlm_cuda_host_state state = dummy_state;
         state.information = nullptr;
         return vlm_cuda_engine_state(e, &state); },
       true, "host state output buffers must not be null"},
      {"update_batch", [](vlm_cuda_engine* e) {
         // The config is null as well, so the expected message also fixes the order: batch before
         // config.
         return vlm_cuda_engine_update(e, nullptr, nullptr, nullptr, nullptr); },
       true, "host batch must not be null"},
      {"update_device_batch", [](vlm_cuda_engine* e) {
         return vlm_cuda_engine_update_device(e, nullptr, nullptr, nullptr, nullptr); },
       true, "device batch must not be null"},
      {"predict_request", [](vlm_cuda_engine* e) { return vlm_cuda_engine_predict(e, nullptr); },
       true, "prediction must not be null"},
  };
  return cases;
}

class NullArgumentTest : public AbiTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(NullArgumentTest, IsRefusedWithItsMessage) {
  const NullCase& entry = null_cases()[GetParam()];
  const int32_t status = entry.call(entry.with_engine ? engine_.get() : nullptr);
  EXPECT_EQ(status, VLM_CUDA_INVALID_ARGUMENT);
  EXPECT_STREQ(vlm_cuda_last_error(), entry.message);
  // Without a handle there is no engine to write to, so the fixture's engine must keep its empty
  // text.
  EXPECT_STREQ(vlm_cuda_engine_error(engine_.get()), entry.with_engine ? entry.message : "");
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, NullArgumentTest,
                         ::testing::Range<size_t>(0, null_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(null_cases()[info.param].name);
                         });

TEST_F(AbiTest, SuccessClearsBothBuffersAfterAFailure) {
  ASSERT_EQ(vlm_cuda_engine_stream(engine_.get(), nullptr), VLM_CUDA_INVALID_ARGUMENT);
  ASSERT_STRNE(vlm_cuda_engine_error(engine_.get()), "");

  // A failure on another engine-free entry point leaves the engine's text.
  ASSERT_EQ(vlm_cuda_device_count(nullptr), VLM_CUDA_INVALID_ARGUMENT);
  EXPECT_STREQ(vlm_cuda_engine_error(engine_.get()), "stream output must not be null");

  // A success clears both texts, although they came from different calls: the thread's from the
  // device count, the engine's from the stream query.
  EXPECT_EQ(vlm_cuda_engine_synchronize(engine_.get()), VLM_CUDA_OK);
  EXPECT_STREQ(vlm_cuda_last_error(), "");
  EXPECT_STREQ(vlm_cuda_engine_error(engine_.get()), "");
}

// Synchronize selects the device first, so the injected failure surfaces there. The message joins
// the call's name and the runtime's own error string.
TEST_F(AbiTest, DeviceSelectionFailureReachesBothBuffers) {
  vlm_emu_fail_call("cudaSetDevice", cudaErrorUnknown, 0, 1);
  EXPECT_EQ(vlm_cuda_engine_synchronize(engine_.get()), VLM_CUDA_RUNTIME_ERROR);
  const std::string expected = std::string("cudaSetDevice: ") + cudaGetErrorString(cudaErrorUnknown);
  EXPECT_EQ(vlm_cuda_last_error(), expected);
  EXPECT_EQ(vlm_cuda_engine_error(engine_.get()), expected);
}

// The CUDA runtime keeps an error until cudaGetLastError reads and resets it. If the failed
// synchronisation left its error pending, the restore would take it for a failure of its own
// launch.
TEST_F(AbiTest, AReportedFailureIsNotReportedAgainByTheNextLaunch) {
  vlm_emu_fail_call("cudaStreamSynchronize", cudaErrorLaunchFailure, 0, 1);
  ASSERT_EQ(vlm_cuda_engine_synchronize(engine_.get()), VLM_CUDA_RUNTIME_ERROR);
  // Restore checks its transpose launch with cudaGetLastError.
  const vlm_cuda_host_state state = state_record(VLM_CUDA_ABI_VERSION, sizeof(state));
  EXPECT_EQ(vlm_cuda_engine_restore(engine_.get(), &state), VLM_CUDA_OK) << vlm_cuda_last_error();
}

TEST_F(AbiTest, ThreadBufferBelongsToItsThread) {
  std::string seen_by_worker;
  ASSERT_EQ(vlm_cuda_is_available(nullptr), VLM_CUDA_INVALID_ARGUMENT);
  std::thread worker([&] {
    int32_t count = -1;
    // Empty although the main thread has just failed: the worker starts with its own text.
    EXPECT_STREQ(vlm_cuda_last_error(), "");
    EXPECT_EQ(vlm_cuda_device_count(nullptr), VLM_CUDA_INVALID_ARGUMENT);
    seen_by_worker = vlm_cuda_last_error();
    EXPECT_EQ(vlm_cuda_device_count(&count), VLM_CUDA_OK);
    EXPECT_STREQ(vlm_cuda_last_error(), "");
  });
  // Joining first makes it safe to read seen_by_worker here.
  worker.join();
  EXPECT_EQ(seen_by_worker, "count output pointer must not be null");
  // Neither the worker's failure nor its later success touched this thread's text.
  EXPECT_STREQ(vlm_cuda_last_error(), "available output pointer must not be null");
}

// The capture wrapper, driven with bodies that throw what the engine's own
// code never does.
TEST_F(AbiTest, CaptureKeepsAtMost1023BytesOfAnyThrownText) {
  using engine::capture_errors;
  using engine::Failure;
  vlm_cuda_engine* live = engine_.get();

  struct Case {
    size_t length;
    size_t stored;
  };
  // The lengths surround the limit: 1023 bytes still fit whole, 1024 lose one.
  for (const Case& c : {Case{1022, 1022}, Case{1023, 1023}, Case{1024, 1023}, Case{5000, 1023}}) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'x');
    text[0] = 'a';
    // The distinct last byte exposes an error by one: at length 1023 the z at index 1022 must
    // survive, at 1024 the z at index 1023 must be cut.
    text[c.length - 1] = 'z';
    // A Failure's own status is returned unchanged, and the fallback text is not used because the
    // exception brings its own.
    EXPECT_EQ(capture_errors(live, "unused", [&] { throw Failure(7, text); }), 7);
    EXPECT_EQ(std::string(vlm_cuda_last_error()), text.substr(0, c.stored));
    EXPECT_EQ(std::string(vlm_cuda_engine_error(live)), text.substr(0, c.stored));
  }

  // Other standard exceptions keep their text but are reported as an internal error.
  EXPECT_EQ(capture_errors(live, "unused", [] { throw std::length_error("too long"); }),
            VLM_CUDA_INTERNAL_ERROR);
  EXPECT_STREQ(vlm_cuda_last_error(), "too long");
  // A thrown int carries no text, so the fallback is used. With a null engine only the thread's
  // text changes, which is why the live engine still shows "too long" below.
  EXPECT_EQ(capture_errors(nullptr, "unknown CUDA engine failure", [] { throw 42; }),
            VLM_CUDA_INTERNAL_ERROR);
  EXPECT_STREQ(vlm_cuda_last_error(), "unknown CUDA engine failure");
  EXPECT_STREQ(vlm_cuda_engine_error(live), "too long");

  char buffer[VLM_CUDA_ERROR_BUFFER_SIZE];
  // A null source gives a fixed text instead of being read.
  engine::copy_message(buffer, nullptr);
  EXPECT_STREQ(buffer, "unknown native CUDA failure");
}

}  // namespace
}  // namespace vlm_cuda::testing
