// Test-only replacements for three engine getters, linked into the probe
// build of the extension with `--wrap`. Each defers to the engine unless the
// test's environment asks otherwise:
//
//   VLM_PROBE_ABI_VERSION  the version vlm_cuda_abi_version() reports;
//   VLM_PROBE_ERROR_TEXT   replaces every non-empty error text (thread and
//                          engine buffer) with these bytes, which may be
//                          empty or invalid UTF-8;
//   VLM_PROBE_TEXT_OOM     makes reading the thread's error text throw
//                          std::bad_alloc, as building a message would when
//                          memory runs out.
//
// The shipped module reads no environment; only this probe does.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "vlm_cuda_engine.h"

extern "C" {

uint32_t __real_vlm_cuda_abi_version(void);
const char* __real_vlm_cuda_last_error(void);
const char* __real_vlm_cuda_engine_error(const vlm_cuda_engine* engine);

uint32_t __wrap_vlm_cuda_abi_version(void) {
  const char* forced = std::getenv("VLM_PROBE_ABI_VERSION");
  if (forced != nullptr) return static_cast<uint32_t>(std::strtoul(forced, nullptr, 10));
  return __real_vlm_cuda_abi_version();
}

static const char* probe_text(const char* text) {
  const char* forced = std::getenv("VLM_PROBE_ERROR_TEXT");
  if (forced == nullptr || text == nullptr || text[0] == '\0') return text;
  return forced;
}

const char* __wrap_vlm_cuda_last_error(void) {
  if (std::getenv("VLM_PROBE_TEXT_OOM") != nullptr) throw std::bad_alloc();
  return probe_text(__real_vlm_cuda_last_error());
}

const char* __wrap_vlm_cuda_engine_error(const vlm_cuda_engine* engine) {
  return probe_text(__real_vlm_cuda_engine_error(engine));
}

}  // extern "C"
