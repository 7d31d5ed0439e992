// Engine creation and destruction: options, device selection, the shared
// memory pools, the stream and library handles, every fixed buffer, the
// canonical empty state, the batch workspaces and the release sequence.
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cusolverDn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "engine.h"
#include "failure.h"
#include "huber_kernels.h"
#include "vlm_cuda_engine.h"

namespace vlm_cuda::engine {
namespace {

constexpr uint64_t kPoolReleaseThreshold = 1073741824;  // 1 GiB kept by each pool
constexpr uint64_t kKnownTuningFlags = VLM_CUDA_FLAG_CUDA_GRAPHS | VLM_CUDA_FLAG_FAST_MATH;
// Sizes both round_results on the device and its pinned host mirror at 192 bytes, so the two stay
// the same length when this constant changes.
constexpr size_t kRoundResultsBytes = 24 * sizeof(double);
// The largest 32-bit signed int. n_parameters is held as 64 bits but is cast to int for the cuBLAS
// and cuSOLVER calls, and this bound, checked in validate_options, keeps those casts from changing
// the value.
constexpr int64_t kSolverRangeLimit = 2147483647;

// One stream-ordered pool per device, shared by every engine on it and
// destroyed only at process exit.
class MemoryPoolRegistry {
 public:
  // Runs during static destruction, where nobody can handle an error, so the results are dropped.
  // Each pool's own device is made current before the pool is destroyed.
  ~MemoryPoolRegistry() {
    for (const auto& [device, pool] : pools_) {
      (void)cudaSetDevice(device);
      (void)cudaMemPoolDestroy(pool);
    }
    pools_.clear();
  }

  // The lock is held across creation as well as lookup, so two threads that ask for the same
  // device at once get one pool, not two. The map is filled only after creation and configuration
  // both succeed; a failed call leaves no entry and the next call for that device tries again.
  cudaMemPool_t pool_for(int32_t device_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = pools_.find(device_id);
    if (found != pools_.end()) return found->second;

    cudaMemPoolProps props;
    // The struct also has a size limit and reserved bytes that are not set below. CUDA expects the
    // reserved bytes to be zero, and a zero size limit selects the system default.
    std::memset(&props, 0, sizeof(props));
    props.allocType = cudaMemAllocationTypePinned;
    props.handleTypes = cudaMemHandleTypeNone;
    props.location.type = cudaMemLocationTypeDevice;
    props.location.id = device_id;
    cudaMemPool_t pool = nullptr;
    check_cuda(cudaMemPoolCreate(&pool, &props), "create renewable CUDA memory pool");

    // With CUDA's default threshold of zero, a pool tries to give unused memory back to the system
    // at synchronization points. The higher threshold lets freed buffers be reused by later
    // allocations without going to the driver again.
    uint64_t threshold = kPoolReleaseThreshold;
    const cudaError_t configured =
        cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &threshold);
    if (configured != cudaSuccess) {
      // A pool that cannot be configured is not kept.
      (void)cudaMemPoolDestroy(pool);
      // Reports the status saved before the destroy call, so cleanup cannot replace the original
      // error. This line must not return: otherwise the destroyed pool would be stored below and
      // handed to later engines.
      check_cuda(configured, "configure renewable CUDA memory-pool release threshold");
    }
    pools_.emplace(device_id, pool);
    return pool;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<int32_t, cudaMemPool_t> pools_;
};

// The function-local static is built on first use, with initialization guarded by the language
// against concurrent callers. A process whose engines all run on devices without pool support
// never builds it.
MemoryPoolRegistry& pool_registry() {
  static MemoryPoolRegistry registry;
  return registry;
}

// Whether the record is long enough to carry the loss; only its header may
// be read before this is known.
bool has_loss_fields(const vlm_cuda_engine_options* options) {
  return options->struct_size >= sizeof(vlm_cuda_engine_options);
}

void validate_options(const vlm_cuda_engine_options* options) {
  // The record as it was before the loss was appended is still accepted;
  // a size that covers only part of the loss fields is not.
  check_record(options, "engine options", VLM_CUDA_ENGINE_OPTIONS_HUBER_SIZE);
  // Three cases remain after the header check: exactly the Huber size is the short record, a size
  // strictly between the two is rejected here, and the full size or more goes on to have its loss
  // fields read.
  if (options->struct_size > VLM_CUDA_ENGINE_OPTIONS_HUBER_SIZE &&
      options->struct_size < sizeof(vlm_cuda_engine_options)) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT, "engine options has an unsupported ABI header");
  }
  if (has_loss_fields(options)) {
    if (options->loss != VLM_CUDA_LOSS_HUBER && options->loss != VLM_CUDA_LOSS_QUANTILE) {
      throw_failure(VLM_CUDA_INVALID_ARGUMENT, "engine options name an unknown loss");
    }
    if (options->reserved1 != 0) {
      throw_failure(VLM_CUDA_INVALID_ARGUMENT, "engine options reserved1 must be zero");
    }
    const double q = options->quantile;
    // Written as a negated range test so that NaN is refused: both comparisons are false for NaN,
    // and the negation turns that into a failure. Values of exactly 0 or 1 fail too. With the
    // Huber loss the quantile is not examined, and create_engine stores 0 instead.
    if (options->loss == VLM_CUDA_LOSS_QUANTILE && !(q > 0.0 && q < 1.0)) {
      throw_failure(VLM_CUDA_INVALID_ARGUMENT,
                    "quantile must be finite and strictly between 0 and 1");
    }
  }
  if (options->dtype != VLM_CUDA_DTYPE_FLOAT32 && options->dtype != VLM_CUDA_DTYPE_FLOAT64) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT, "engine dtype must be float32 or float64");
  }
  // Only the lower bound can be checked without asking the runtime; create_engine compares the id
  // with the device count afterwards.
  if (options->device_id < 0) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT, "device_id must be non-negative");
  }
  if (options->n_parameters < 1 || options->n_parameters > kSolverRangeLimit) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT, "n_parameters is outside the CUDA dense-solver range");
  }
  if (options->tuning_flags > kKnownTuningFlags) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT, "engine options contain unknown tuning flags");
  }
  // The flag makes create_engine select cuBLAS's TF32 math mode, which affects single-precision
  // routines only, so a float64 engine would gain nothing from it.
  if ((options->tuning_flags & VLM_CUDA_FLAG_FAST_MATH) != 0 &&
      options->dtype != VLM_CUDA_DTYPE_FLOAT32) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT, "fast math is supported only by float32 engines");
  }
}

void allocate_pinned_bytes(void** out_pointer, size_t bytes, const char* label) {
  *out_pointer = nullptr;
  check_cuda(cudaMallocHost(out_pointer, bytes), label);
}

// Takes a size in bytes, not elements. The allocation goes through a local void pointer because
// the address of a typed pointer does not convert to void**. The caller's pointer is written only
// on success, so a throw leaves it as it was and the release code does not see a bad address.
template <class Pointee>
void allocate_pinned(Pointee** out_pointer, size_t bytes, const char* label) {
  void* pointer = nullptr;
  allocate_pinned_bytes(&pointer, bytes, label);
  *out_pointer = static_cast<Pointee*>(pointer);
}

// Factorisation workspace queries, by element type.
cusolverStatus_t potrf_buffer_size(cusolverDnHandle_t solver, int n, float* a, int lda,
                                   int* size) {
  // The query names the lower triangle, and the factorization that uses this workspace has to name
  // the same one. The size comes back as a count of elements, not bytes, which is why
  // create_workspaces allocates it as a typed buffer.
  return cusolverDnSpotrf_bufferSize(solver, CUBLAS_FILL_MODE_LOWER, n, a, lda, size);
}
cusolverStatus_t potrf_buffer_size(cusolverDnHandle_t solver, int n, double* a, int lda,
                                   int* size) {
  return cusolverDnDpotrf_bufferSize(solver, CUBLAS_FILL_MODE_LOWER, n, a, lda, size);
}
cusolverStatus_t getrf_buffer_size(cusolverDnHandle_t solver, int n, float* a, int lda,
                                   int* size) {
  return cusolverDnSgetrf_bufferSize(solver, n, n, a, lda, size);
}
cusolverStatus_t getrf_buffer_size(cusolverDnHandle_t solver, int n, double* a, int lda,
                                   int* size) {
  return cusolverDnDgetrf_bufferSize(solver, n, n, a, lda, size);
}

// The fixed-size buffers, the factorisation workspace and the zeroed state.
template <class T>
void create_workspaces(vlm_cuda_engine& engine) {
  const int64_t p = engine.n_parameters;
  // Element count shared by the five p x p buffers below. For p = 1000 in float64 it is 1,000,000,
  // so each matrix takes 8 MB and the five together 40 MB, whatever the batch size.
  const uint64_t matrix = check_extents(p, p, "state matrix");
  const uint64_t vector = static_cast<uint64_t>(p);

  // Addresses are stored straight into the engine, so if a later step throws, the owner in
  // create_engine can release what was already allocated. Apart from the three buffers cleared at
  // the end, the contents are undefined until some stage writes them.
  allocate_device_buffer<T>(engine, &engine.coefficients, vector, "coefficients");
  allocate_device_buffer<T>(engine, &engine.information, matrix, "information");
  allocate_device_buffer<T>(engine, &engine.next_information, matrix, "next information");
  allocate_device_buffer<T>(engine, &engine.trial_coefficients, vector, "trial coefficients");
  allocate_device_buffer<T>(engine, &engine.coefficient_delta, vector, "coefficient delta");
  allocate_device_buffer<T>(engine, &engine.gradient, vector, "gradient");
  allocate_device_buffer<T>(engine, &engine.l1_historical_subgradient, vector,
                            "L1 historical subgradient");
  allocate_device_buffer<T>(engine, &engine.newton_direction, vector, "Newton direction");
  allocate_device_buffer<T>(engine, &engine.weighted_gram, matrix, "weighted gram");
  allocate_device_buffer<T>(engine, &engine.hessian, matrix, "Hessian");
  allocate_device_buffer<T>(engine, &engine.factor_matrix, matrix, "factor matrix");
  allocate_device_bytes(engine, &engine.device_reduction_results, 8 * sizeof(T),
                        "device reduction results");
  allocate_device_buffer<T>(engine, &engine.round_candidates, 4 * vector,
                            "line-search round candidates");
  // One block per 256 coefficients, rounded up: p = 256 gives 1, p = 257 gives 512 / 256 = 2, and
  // p = 1000 gives 1255 / 256 = 4. The partials are double even in a float32 engine.
  const uint64_t term_blocks = p <= 256 ? 1 : (vector + 255) / 256;
  allocate_device_buffer<double>(engine, &engine.round_term_partials, 20 * term_blocks,
                                 "line-search round term partials");
  void* bytes = nullptr;
  allocate_device_bytes(engine, &bytes, kRoundResultsBytes, "line-search round results");
  engine.round_results = static_cast<double*>(bytes);
  allocate_device_bytes(engine, &engine.round_parameters, sizeof(CandidateRoundParameters<T>),
                        "line-search round parameters");
  bytes = nullptr;
  allocate_device_bytes(engine, &bytes, sizeof(uint32_t), "line-search round counter");
  engine.round_counter = static_cast<uint32_t*>(bytes);
  allocate_device_buffer<int32_t>(engine, &engine.lu_pivots, vector, "LU pivots");
  bytes = nullptr;
  allocate_device_bytes(engine, &bytes, 2 * sizeof(int32_t), "solver info");
  engine.solver_info = static_cast<int32_t*>(bytes);

  allocate_pinned(&engine.pinned_solver_info, 2 * sizeof(int32_t), "pinned host solver info");
  // Sized for double whatever the engine's dtype, while the device buffer holds eight values of T;
  // the host side is therefore large enough for either type.
  allocate_pinned(&engine.pinned_objective_reductions, 8 * sizeof(double),
                  "pinned host objective reductions");
  allocate_pinned(&engine.pinned_round_parameters, sizeof(CandidateRoundParameters<T>),
                  "pinned host line-search round parameters");
  allocate_pinned(&engine.pinned_round_results, kRoundResultsBytes,
                  "pinned host line-search round results");

  const int n = static_cast<int>(p);
  T* factor = typed<T>(engine.factor_matrix);
  int potrf_size = 0;
  check_cusolver(potrf_buffer_size(engine.solver, n, factor, n, &potrf_size),
                 "cusolverDn*potrf_bufferSize");
  int getrf_size = 0;
  check_cusolver(getrf_buffer_size(engine.solver, n, factor, n, &getrf_size),
                 "cusolverDn*getrf_bufferSize");
  // Cholesky and LU share one workspace, so it takes the larger of the two needs: queries
  // returning 512 and 2048 give 2048 elements. The two factorizations must not use it at the same
  // time, which running both on the engine stream ensures.
  engine.dense_workspace_size = potrf_size > getrf_size ? potrf_size : getrf_size;
  // A negative size is clamped to zero first, because converting it to an unsigned count would
  // turn it into an enormous request.
  allocate_device_buffer<T>(
      engine, &engine.dense_workspace,
      static_cast<uint64_t>(engine.dense_workspace_size < 0 ? 0 : engine.dense_workspace_size),
      "dense factorization workspace");
  // The batch statistics and the units of standardized ingestion.
  allocate_device_buffer<double>(engine, &engine.statistic_partials,
                                 static_cast<uint64_t>(kStatisticBlocks) * kInspectionTerms,
                                 "batch statistic partials");
  allocate_device_buffer<double>(engine, &engine.statistic_results, kStatisticResults,
                                 "batch statistic results");
  allocate_pinned(&engine.pinned_statistic_results, kStatisticResults * sizeof(double),
                  "pinned host batch statistic results");
  allocate_device_buffer<double>(engine, &engine.unit_parameters, 2 * vector, "batch units");
  allocate_pinned(&engine.pinned_unit_parameters,
                  allocation_bytes(2 * vector, sizeof(double), "pinned host batch units"),
                  "pinned host batch units");
  engine.loaded_unit_count = 0;
  allocate_device_buffer<T>(engine, &engine.previous_score, vector, "previous batch score");
  allocate_pinned(&engine.pinned_previous_score,
                  allocation_bytes(vector, sizeof(T), "pinned host previous batch score"),
                  "pinned host previous batch score");

  // All-zero bytes are 0.0 in both element types. With zero information the historical gradient
  // term vanishes, and form_next_information yields just the first batch's Gram matrix, so the
  // first batch needs no special case.
  check_cuda(cudaMemsetAsync(engine.coefficients, 0, vector * sizeof(T), engine.stream),
             "zero coefficients");
  check_cuda(cudaMemsetAsync(engine.information, 0, matrix * sizeof(T), engine.stream),
             "zero information");
  check_cuda(cudaMemsetAsync(engine.round_counter, 0, sizeof(uint32_t), engine.stream),
             "zero line-search round counter");
  // Waits so that the engine is handed out with its state already cleared, and a failure in the
  // queued work is reported by creation instead of by some later call.
  check_cuda(cudaStreamSynchronize(engine.stream), "initial state synchronization");
}

// Owns a half-built engine until creation hands it out.
struct EngineRelease {
  void operator()(vlm_cuda_engine* engine) const noexcept { destroy_engine(engine); }
};

}  // namespace

// The handle is borrowed. The registry keeps ownership, so releasing an engine must not destroy
// the pool, which other engines on the device may still be using.
cudaMemPool_t shared_memory_pool(int32_t device_id) {
  return pool_registry().pool_for(device_id);
}

// Pool memory is allocated in the order of engine.stream, so the stream and pool must exist before
// the first call, and work on another stream needs its own synchronization before touching the
// buffer. Failures are reported as allocation failures rather than as general CUDA errors.
void allocate_device_bytes(vlm_cuda_engine& engine, void** out_pointer, size_t bytes,
                           const char* label) {
  *out_pointer = nullptr;
  const cudaError_t result =
      engine.memory_pools_supported
          ? cudaMallocFromPoolAsync(out_pointer, bytes, engine.memory_pool, engine.stream)
          : cudaMalloc(out_pointer, bytes);
  if (result != cudaSuccess) *out_pointer = nullptr;
  check_cuda(result, label, VLM_CUDA_ALLOCATION_FAILED);
}

// Writes out_engine only as its last step, so on failure the caller's pointer is untouched and the
// half-built engine is released. The selected device stays current on the calling thread
// afterwards, on success as well as on later failure.
void create_engine(const vlm_cuda_engine_options* options, vlm_cuda_engine** out_engine) {
  validate_options(options);

  int count = 0;
  check_cuda(cudaGetDeviceCount(&count), "cudaGetDeviceCount");
  if (options->device_id >= count) {
    throw_failure(VLM_CUDA_DEVICE_UNAVAILABLE, "requested CUDA device is unavailable");
  }
  check_cuda(cudaSetDevice(options->device_id), "cudaSetDevice");

  // The braces give unset members defined initial values. The release code depends on this, since
  // it tells a handle that was never created from a live one by comparing it with null.
  std::unique_ptr<vlm_cuda_engine, EngineRelease> engine(new vlm_cuda_engine{});
  engine->dtype = options->dtype;
  engine->device_id = options->device_id;
  engine->n_parameters = options->n_parameters;
  // Holds from the start because the zero matrix is symmetric; compute_weighted_gram's mirroring
  // keeps it true for later sums.
  engine->information_symmetric = true;
  engine->requested_flags = options->tuning_flags;
  engine->enabled_flags = options->tuning_flags;
  engine->loss = VLM_CUDA_LOSS_HUBER;
  engine->quantile = 0.0;
  // The size test must come first: for a short record, short-circuiting prevents a read of the
  // loss field beyond the caller's memory.
  if (has_loss_fields(options) && options->loss == VLM_CUDA_LOSS_QUANTILE) {
    engine->loss = VLM_CUDA_LOSS_QUANTILE;
    engine->quantile = options->quantile;
  }

  int pools_supported = 0;
  check_cuda(cudaDeviceGetAttribute(&pools_supported, cudaDevAttrMemoryPoolsSupported,
                                    engine->device_id),
             "query stream-ordered allocation support");
  engine->memory_pools_supported = pools_supported != 0;
  if (engine->memory_pools_supported) engine->memory_pool = shared_memory_pool(engine->device_id);

  // A non-blocking stream does not synchronize implicitly with the default stream. The library
  // handles below are all bound to it, so their work runs in the order it is queued, alongside the
  // engine's own kernels.
  check_cuda(cudaStreamCreateWithFlags(&engine->stream, cudaStreamNonBlocking),
             "cudaStreamCreateWithFlags");

  check_cublas(cublasCreate(&engine->blas), "cublasCreate");
  check_cublas(cublasSetStream(engine->blas, engine->stream), "cublasSetStream");
  // Host mode lets the assembly code pass the addresses of local alpha and beta variables: cuBLAS
  // reads them during the call, so they may go out of scope while the work is still queued.
  check_cublas(cublasSetPointerMode(engine->blas, CUBLAS_POINTER_MODE_HOST),
               "cublasSetPointerMode");
  const bool fast_math = (engine->enabled_flags & VLM_CUDA_FLAG_FAST_MATH) != 0;
  check_cublas(cublasSetMathMode(engine->blas,
                                 fast_math ? CUBLAS_TF32_TENSOR_OP_MATH : CUBLAS_PEDANTIC_MATH),
               "cublasSetMathMode");

  // The second handle writes scalar results such as dot products to device memory, so the call
  // need not wait for them as it would in host mode. Keeping it separate avoids switching the
  // pointer mode between calls, and it stays in pedantic mode even when fast math is on.
  check_cublas(cublasCreate(&engine->reduction_blas), "cublasCreate reduction handle");
  check_cublas(cublasSetStream(engine->reduction_blas, engine->stream),
               "cublasSetStream reduction handle");
  check_cublas(cublasSetPointerMode(engine->reduction_blas, CUBLAS_POINTER_MODE_DEVICE),
               "cublasSetPointerMode reduction handle");
  check_cublas(cublasSetMathMode(engine->reduction_blas, CUBLAS_PEDANTIC_MATH),
               "cublasSetMathMode reduction handle");

  check_cusolver(cusolverDnCreate(&engine->solver), "cusolverDnCreate");
  check_cusolver(cusolverDnSetStream(engine->solver, engine->stream), "cusolverDnSetStream");

  // Comes last because create_workspaces needs the stream and pool for its allocations and the
  // solver handle for its size queries. The lambda uses only the type of its argument, not the
  // value.
  dispatch_dtype(*engine, [&](auto element) {
    create_workspaces<decltype(element)>(*engine);
  });

  *out_engine = engine.release();
}

// Grows but never shrinks: with capacity 1000, a batch of 800 rows returns at once, and one of
// 1200 reallocates to exactly 1200. Growth discards the old contents and addresses, so call it
// before loading a batch. Old buffers go first to limit peak memory, and the capacity is set last,
// so a failure midway leaves it at 0 and the next call starts again.
template <class T>
void ensure_batch_capacity(vlm_cuda_engine& engine, int64_t rows) {
  if (engine.batch_capacity >= rows) return;
  release_batch_workspaces(engine);

  const int64_t p = engine.n_parameters;
  const uint64_t design = check_extents(rows, p, "batch design");
  const uint64_t n = static_cast<uint64_t>(rows);
  allocate_device_buffer<T>(engine, &engine.batch_design, design, "batch design");
  allocate_device_buffer<T>(engine, &engine.batch_target, n, "batch target");
  allocate_device_buffer<T>(engine, &engine.batch_weights, n, "batch weights");
  allocate_device_buffer<T>(engine, &engine.residual, n, "residual");
  allocate_device_buffer<T>(engine, &engine.score, n, "score");
  allocate_device_buffer<T>(engine, &engine.curvature, n, "curvature");
  allocate_device_buffer<T>(engine, &engine.weighted_design, design, "weighted design");
  uint64_t candidate_rows = 0;
  if (__builtin_mul_overflow(n, uint64_t{4}, &candidate_rows)) {
    throw_failure(VLM_CUDA_INVALID_ARGUMENT,
                  "line-search round residuals shape overflows address space");
  }
  allocate_device_buffer<T>(engine, &engine.round_residuals, candidate_rows,
                            "line-search round residuals");
  // One partial loss per (candidate, block) of the loss kernel's grid.
  const uint64_t rows_per_block = p <= 64 ? 256 : 32;
  // Rounded up, then held between 1 and 1024. For 1000 rows, p = 10 gives 1255 / 256 = 4 blocks
  // and p = 100 gives 1031 / 32 = 32, so 128 doubles for four candidates. The count never falls as
  // rows grow, so a buffer sized for the capacity also fits smaller batches.
  uint64_t loss_blocks = (n + rows_per_block - 1) / rows_per_block;
  if (loss_blocks < 1) loss_blocks = 1;
  if (loss_blocks > 1024) loss_blocks = 1024;
  allocate_device_buffer<double>(engine, &engine.round_loss_partials, 4 * loss_blocks,
                                 "line-search round loss partials");
  engine.batch_capacity = rows;
}

// The template body is visible only in this source file, so both element types are instantiated
// here for callers elsewhere to link against.
template void ensure_batch_capacity<float>(vlm_cuda_engine&, int64_t);
template void ensure_batch_capacity<double>(vlm_cuda_engine&, int64_t);

// Follows the same grow-only rule. The pointer and capacity are cleared between the free and the
// new allocation; if that allocation throws, release_resources would otherwise free the old
// address a second time. Rows suffice as the unit because an engine's dtype is fixed.
template <class T>
void ensure_pinned_magnitudes(vlm_cuda_engine& engine, int64_t rows) {
  if (engine.pinned_magnitude_capacity >= rows) return;
  if (engine.pinned_magnitudes != nullptr) (void)cudaFreeHost(engine.pinned_magnitudes);
  engine.pinned_magnitudes = nullptr;
  engine.pinned_magnitude_capacity = 0;
  allocate_pinned_bytes(&engine.pinned_magnitudes,
                        allocation_bytes(static_cast<uint64_t>(rows), sizeof(T),
                                         "pinned host residual magnitudes"),
                        "pinned host residual magnitudes");
  engine.pinned_magnitude_capacity = rows;
}

template void ensure_pinned_magnitudes<float>(vlm_cuda_engine&, int64_t);
template void ensure_pinned_magnitudes<double>(vlm_cuda_engine&, int64_t);

// Setting the capacity to zero makes the next ensure_batch_capacity call allocate anew instead of
// trusting released buffers.
void release_batch_workspaces(vlm_cuda_engine& engine) noexcept {
  release_device_buffer(engine, engine.batch_design);
  release_device_buffer(engine, engine.batch_target);
  release_device_buffer(engine, engine.batch_weights);
  release_device_buffer(engine, engine.residual);
  release_device_buffer(engine, engine.score);
  release_device_buffer(engine, engine.curvature);
  release_device_buffer(engine, engine.weighted_design);
  release_device_buffer(engine, engine.round_residuals);
  release_device_buffer(engine, engine.round_loss_partials);
  engine.batch_capacity = 0;
}

// Also handles an engine whose creation stopped partway. Device buffers go first, while the stream
// still exists, then the wait, the retired graphs, the pinned memory, the library handles and
// finally the stream they are bound to.
void release_resources(vlm_cuda_engine& engine) noexcept {
  // The calling thread may have another device current, or may not be the thread that created the
  // engine.
  if (engine.device_id >= 0) (void)cudaSetDevice(engine.device_id);

  release_device_buffer(engine, engine.coefficients);
  release_device_buffer(engine, engine.information);
  release_device_buffer(engine, engine.next_information);
  release_device_buffer(engine, engine.trial_coefficients);
  release_device_buffer(engine, engine.coefficient_delta);
  release_device_buffer(engine, engine.gradient);
  release_device_buffer(engine, engine.l1_historical_subgradient);
  release_device_buffer(engine, engine.newton_direction);
  release_device_buffer(engine, engine.weighted_gram);
  release_device_buffer(engine, engine.hessian);
  release_device_buffer(engine, engine.factor_matrix);
  // create_workspaces does not allocate the SVD buffers, so an engine can arrive here without
  // them.
  release_device_buffer(engine, engine.singular_values);
  release_device_buffer(engine, engine.svd_u);
  release_device_buffer(engine, engine.svd_v);
  release_device_buffer(engine, engine.svd_vector);
  release_device_buffer(engine, engine.dense_workspace);
  release_device_buffer(engine, engine.svd_workspace);
  release_device_buffer(engine, engine.device_reduction_results);
  release_device_buffer(engine, engine.round_parameters);
  release_device_buffer(engine, engine.round_candidates);
  release_device_buffer(engine, engine.round_term_partials);
  release_device_buffer(engine, engine.round_results);
  release_device_buffer(engine, engine.statistic_partials);
  release_device_buffer(engine, engine.statistic_results);
  release_device_buffer(engine, engine.unit_parameters);
  release_device_buffer(engine, engine.previous_score);
  release_device_buffer(engine, engine.round_counter);
  release_device_buffer(engine, engine.lu_pivots);
  release_device_buffer(engine, engine.solver_info);
  release_batch_workspaces(engine);

  // Lets work already queued on the stream finish before the host memory that it may still read or
  // write is freed below.
  if (engine.memory_pools_supported && engine.stream != nullptr) {
    (void)cudaStreamSynchronize(engine.stream);
  }
  release_retired_graphs(engine);

  // Takes the pointer by reference and clears it, so a repeated release finds null and does
  // nothing. The generic parameter accepts the differently typed pinned members.
  const auto free_pinned = [](auto*& pointer) {
    if (pointer != nullptr) (void)cudaFreeHost(pointer);
    pointer = nullptr;
  };
  free_pinned(engine.pinned_solver_info);
  free_pinned(engine.pinned_objective_reductions);
  free_pinned(engine.pinned_round_parameters);
  free_pinned(engine.pinned_round_results);
  free_pinned(engine.pinned_statistic_results);
  free_pinned(engine.pinned_unit_parameters);
  free_pinned(engine.pinned_previous_score);
  free_pinned(engine.pinned_magnitudes);
  engine.pinned_magnitude_capacity = 0;

  if (engine.gesvdj_params != nullptr) (void)cusolverDnDestroyGesvdjInfo(engine.gesvdj_params);
  engine.gesvdj_params = nullptr;
  if (engine.solver != nullptr) (void)cusolverDnDestroy(engine.solver);
  engine.solver = nullptr;
  if (engine.blas != nullptr) (void)cublasDestroy(engine.blas);
  engine.blas = nullptr;
  if (engine.reduction_blas != nullptr) (void)cublasDestroy(engine.reduction_blas);
  engine.reduction_blas = nullptr;
  if (engine.stream != nullptr) (void)cudaStreamDestroy(engine.stream);
  engine.stream = nullptr;
  // Ignored errors must not be reported later by another call on this thread.
  (void)cudaGetLastError();
}

// Accepts null and can run on a partly built engine. The pointer is invalid afterwards, while the
// device's memory pool lives on in the registry.
void destroy_engine(vlm_cuda_engine* engine) noexcept {
  if (engine == nullptr) return;
  release_resources(*engine);
  delete engine;
}

}  // namespace vlm_cuda::engine
