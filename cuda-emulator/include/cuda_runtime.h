// Host emulation of the CUDA runtime API subset used by velomar.
//
// This header stands in for the toolkit's cuda_runtime.h when the engine is
// built for the emulated device. It declares only what the engine, its tests
// and the Python helper module call; names, values and signatures follow the
// published CUDA 12 runtime API so that the same source compiles with nvcc.
#ifndef VLM_EMU_CUDA_RUNTIME_H
#define VLM_EMU_CUDA_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#if defined(__CUDACC__)
#error "the emulated cuda_runtime.h must not be used by nvcc"
#endif

// Gives host C++ code the runtime's types, constants and calls for devices, streams, memory, pools
// and graphs. Calls report through cudaError_t and hand objects back through out-parameters, as
// opaque handles that the matching destroy or free call takes back. Asynchronous calls take a
// stream and are ordered by it, so their memory must outlive the queued work. The C functions
// carry this macro, which keeps their names unmangled and exported even from a library built with
// hidden visibility. Templates near the end only add typed pointers, and the device-side header
// comes last so that it sees the types above it.
#define VLM_EMU_API extern "C" __attribute__((visibility("default")))

// Encoded as 1000 * major + 10 * minor, so 12080 is 12.8. This is the value fixed at compile time,
// while cudaRuntimeGetVersion asks the library in use.
#define CUDART_VERSION 12080

enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorCudartUnloading = 4,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInsufficientDriver = 35,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorIllegalState = 401,
  // Not a failure when it comes from cudaStreamQuery: it says that queued work is still pending.
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchFailure = 719,
  cudaErrorNotSupported = 801,
  cudaErrorStreamCaptureUnsupported = 900,
  cudaErrorStreamCaptureInvalidated = 901,
  cudaErrorStreamCaptureImplicit = 906,
  cudaErrorStreamCaptureWrongThread = 908,
  cudaErrorUnknown = 999
};
typedef enum cudaError cudaError_t;

// Default leaves the direction to be worked out from the two pointers, while the other kinds state
// it.
enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4
};

// Unregistered is ordinary pageable host memory the runtime knows nothing about, as from malloc.
enum cudaMemoryType {
  cudaMemoryTypeUnregistered = 0,
  cudaMemoryTypeHost = 1,
  cudaMemoryTypeDevice = 2,
  cudaMemoryTypeManaged = 3
};

struct cudaPointerAttributes {
  enum cudaMemoryType type;
  int device;
  void* devicePointer;
  void* hostPointer;
};

// The values are the API's own attribute numbers, hence the gaps. Compute capability takes two
// queries, one each for major and minor.
enum cudaDeviceAttr {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrWarpSize = 10,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrComputeCapabilityMajor = 75,
  cudaDevAttrComputeCapabilityMinor = 76,
  cudaDevAttrMemoryPoolsSupported = 115
};

// Sets how strictly calls unsafe during a capture are refused: Global also minds captures in other
// threads, ThreadLocal only those of the calling thread, and Relaxed refuses none on this ground.
enum cudaStreamCaptureMode {
  cudaStreamCaptureModeGlobal = 0,
  cudaStreamCaptureModeThreadLocal = 1,
  cudaStreamCaptureModeRelaxed = 2
};

// An invalidated capture is still open and has to be ended before the stream can be used normally
// again.
enum cudaStreamCaptureStatus {
  cudaStreamCaptureStatusNone = 0,
  cudaStreamCaptureStatusActive = 1,
  cudaStreamCaptureStatusInvalidated = 2
};

enum cudaMemAllocationType {
  cudaMemAllocationTypeInvalid = 0,
  cudaMemAllocationTypePinned = 1
};

enum cudaMemAllocationHandleType {
  cudaMemHandleTypeNone = 0
};

enum cudaMemLocationType {
  cudaMemLocationTypeInvalid = 0,
  cudaMemLocationTypeDevice = 1
};

struct cudaMemLocation {
  enum cudaMemLocationType type;
  int id;
};

// Zero the whole struct before filling it in, since the reserved bytes must be zero. Zero is
// Invalid for both allocType and location.type, so those two must be set explicitly. With 64-bit
// pointers, usage starts at byte 32 and reserved ends at byte 88, leaving no tail padding.
struct cudaMemPoolProps {
  enum cudaMemAllocationType allocType;
  enum cudaMemAllocationHandleType handleTypes;
  struct cudaMemLocation location;
  void* win32SecurityAttributes;
  size_t maxSize;
  unsigned short usage;
  unsigned char reserved[54];
};

// The attribute decides what the void* value points to: an int for the three reuse switches, a
// 64-bit unsigned integer for the threshold and the memory figures. Passing an int for the latter
// makes the call access bytes beyond it.
enum cudaMemPoolAttr {
  cudaMemPoolReuseFollowEventDependencies = 1,
  cudaMemPoolReuseAllowOpportunistic = 2,
  cudaMemPoolReuseAllowInternalDependencies = 3,
  cudaMemPoolAttrReleaseThreshold = 4,
  cudaMemPoolAttrReservedMemCurrent = 5,
  cudaMemPoolAttrReservedMemHigh = 6,
  cudaMemPoolAttrUsedMemCurrent = 7,
  cudaMemPoolAttrUsedMemHigh = 8
};

// Search options and outcome of a driver entry point query.
#define cudaEnableDefault 0x0
#define cudaEnableLegacyStream 0x1
#define cudaEnablePerThreadDefaultStream 0x2

enum cudaDriverEntryPointQueryResult {
  cudaDriverEntryPointSuccess = 0,
  cudaDriverEntryPointSymbolNotFound = 1,
  cudaDriverEntryPointVersionNotSufficent = 2
};

#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
#define cudaHostAllocDefault 0x00
#define cudaMemAttachGlobal 0x01

// Each handle points to a different incomplete struct, so passing a graph where a stream is
// expected does not compile.
typedef struct CUstream_st* cudaStream_t;
typedef struct CUgraph_st* cudaGraph_t;
typedef struct CUgraphExec_st* cudaGraphExec_t;
typedef struct CUmemPoolHandle_st* cudaMemPool_t;

// These are marker values, not addresses, and must not be dereferenced or destroyed.
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)

struct uint3 {
  unsigned int x, y, z;
};

// Omitted extents become 1, so dim3(256) is 256 by 1 by 1 and the product stays 256. The
// constructor is implicit, which lets a plain integer serve as a grid or block size.
struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
};

// Devices and versions.
VLM_EMU_API cudaError_t cudaGetDeviceCount(int* count);
// The current device belongs to the calling host thread, so a new thread has to choose its own.
VLM_EMU_API cudaError_t cudaSetDevice(int device);
VLM_EMU_API cudaError_t cudaGetDevice(int* device);
VLM_EMU_API cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device);
VLM_EMU_API cudaError_t cudaDeviceSynchronize(void);
VLM_EMU_API cudaError_t cudaRuntimeGetVersion(int* version);
VLM_EMU_API cudaError_t cudaDriverGetVersion(int* version);

// Driver entry points: the address of a driver API function (only those the
// engine calls: cuMemGetAddressRange), for `cudaVersion` given as
// 1000 * major + 10 * minor.
VLM_EMU_API cudaError_t cudaGetDriverEntryPointByVersion(
    const char* symbol, void** funcPtr, unsigned int cudaVersion, unsigned long long flags,
    enum cudaDriverEntryPointQueryResult* driverStatus = NULL);

// Errors.
VLM_EMU_API cudaError_t cudaGetLastError(void);
// Leaves the recorded error in place, whereas cudaGetLastError returns it and resets it to
// success.
VLM_EMU_API cudaError_t cudaPeekAtLastError(void);
VLM_EMU_API const char* cudaGetErrorString(cudaError_t error);
VLM_EMU_API const char* cudaGetErrorName(cudaError_t error);

// Streams.
VLM_EMU_API cudaError_t cudaStreamCreate(cudaStream_t* stream);
VLM_EMU_API cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
VLM_EMU_API cudaError_t cudaStreamDestroy(cudaStream_t stream);
VLM_EMU_API cudaError_t cudaStreamSynchronize(cudaStream_t stream);
// Does not wait: it returns cudaSuccess once the stream is empty and cudaErrorNotReady before
// that.
VLM_EMU_API cudaError_t cudaStreamQuery(cudaStream_t stream);

// Memory.
VLM_EMU_API cudaError_t cudaMalloc(void** ptr, size_t size);
VLM_EMU_API cudaError_t cudaFree(void* ptr);
VLM_EMU_API cudaError_t cudaMallocHost(void** ptr, size_t size);
VLM_EMU_API cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int flags);
VLM_EMU_API cudaError_t cudaFreeHost(void* ptr);
VLM_EMU_API cudaError_t cudaMallocManaged(void** ptr, size_t size, unsigned int flags);
VLM_EMU_API cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes);
VLM_EMU_API cudaError_t cudaPointerGetAttributes(struct cudaPointerAttributes* attributes,
                                                 const void* ptr);
VLM_EMU_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t count,
                                   enum cudaMemcpyKind kind);
VLM_EMU_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count,
                                        enum cudaMemcpyKind kind, cudaStream_t stream);
VLM_EMU_API cudaError_t cudaMemset(void* ptr, int value, size_t count);
// Only the low byte of value is used, repeated count times. A value of 1 over four bytes makes the
// int 0x01010101, which is 16843009, not 1.
VLM_EMU_API cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream);

// Stream-ordered allocation.
VLM_EMU_API cudaError_t cudaMemPoolCreate(cudaMemPool_t* pool, const struct cudaMemPoolProps* props);
VLM_EMU_API cudaError_t cudaMemPoolDestroy(cudaMemPool_t pool);
VLM_EMU_API cudaError_t cudaMemPoolSetAttribute(cudaMemPool_t pool, enum cudaMemPoolAttr attr,
                                                void* value);
VLM_EMU_API cudaError_t cudaMemPoolGetAttribute(cudaMemPool_t pool, enum cudaMemPoolAttr attr,
                                                void* value);
// The pointer is returned at once, but the memory may be used only by work ordered after this
// point of the stream. Another stream must first be synchronised with it.
VLM_EMU_API cudaError_t cudaMallocFromPoolAsync(void** ptr, size_t size, cudaMemPool_t pool,
                                                cudaStream_t stream);
VLM_EMU_API cudaError_t cudaMallocAsync(void** ptr, size_t size, cudaStream_t stream);
VLM_EMU_API cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream);

// Stream capture and graphs.
VLM_EMU_API cudaError_t cudaStreamBeginCapture(cudaStream_t stream, enum cudaStreamCaptureMode mode);
VLM_EMU_API cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* graph);
VLM_EMU_API cudaError_t cudaStreamIsCapturing(cudaStream_t stream,
                                              enum cudaStreamCaptureStatus* status);
VLM_EMU_API cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph,
                                             unsigned long long flags);
// Replays the recorded work with the pointers captured at the time, so those buffers must still be
// valid at every launch.
VLM_EMU_API cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream);
VLM_EMU_API cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec);
VLM_EMU_API cudaError_t cudaGraphDestroy(cudaGraph_t graph);

// The typed conveniences of the C++ runtime header.
template <class T>
inline cudaError_t cudaMalloc(T** ptr, size_t size) {
  // A float** does not convert to void**, so this overload takes it and casts. The inner call does
  // not recurse, because on an equal match the non-template function is preferred over the
  // template. The size stays in bytes and is not scaled by sizeof(T).
  return cudaMalloc(reinterpret_cast<void**>(ptr), size);
}
template <class T>
inline cudaError_t cudaMallocHost(T** ptr, size_t size) {
  return cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}
template <class T>
inline cudaError_t cudaMallocManaged(T** ptr, size_t size,
                                     unsigned int flags = cudaMemAttachGlobal) {
  return cudaMallocManaged(reinterpret_cast<void**>(ptr), size, flags);
}
template <class T>
inline cudaError_t cudaMallocFromPoolAsync(T** ptr, size_t size, cudaMemPool_t pool,
                                           cudaStream_t stream) {
  return cudaMallocFromPoolAsync(reinterpret_cast<void**>(ptr), size, pool, stream);
}

// Device-side language support: kernels compile as host C++ and run on the
// emulator's block scheduler.
#include "vlm_emu/device.h"

#endif  // VLM_EMU_CUDA_RUNTIME_H
