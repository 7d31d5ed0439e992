/*
 * Throws a status and text as a Failure.
 */
#include "failure.h"

#include <string>

namespace vlm_cuda::engine {

void throw_failure(int32_t status, std::string_view message) {
  // The copy outlives callers' local strings during unwinding.
  throw Failure(status, std::string(message));
}

}  // namespace vlm_cuda::engine
