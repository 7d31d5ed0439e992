// Memory protection of the emulated device: the host may not touch device
// memory, nor pinned memory that a queued copy has not finished with.
//
// On a GPU, device memory is not mapped into the host process: a host read
// or write of it ends the process with SIGSEGV. Here device memory is host
// memory, so such code would pass. Where the processor has memory
// protection keys, every device allocation lives in pages of its own tagged
// with a key that host threads have no access to; the thread that runs
// device work (a kernel, copy, memset or library routine drained from a
// stream, or a block on an overlap worker) opens the key for that work
// only, as do the emulator's own fills and guard-zone checks. A host access
// anywhere else faults, and the handler names the allocation before the
// process ends with SIGSEGV, as it would on a GPU.
//
// Pinned buffers get the same treatment while a queued copy involves them:
// the pages of a pinned copy source are write-protected, those of a pinned
// copy destination closed to reads and writes, from the moment the copy is
// queued (or its graph launched) until it has run. A host write to a buffer
// the device is still reading, or a host read of a result not yet copied,
// faults at once instead of racing the copy.
//
// Opening a key is one register write, so the checks cost the allocations'
// own pages and two protection calls per pinned copy. They are off under the
// address sanitizer (whose allocator places the buffers and whose guard
// zones stand in), where the processor has no protection keys, and with
// VLM_EMU_PROTECT=0.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "state.h"
#include "vlm_emu/control.h"

namespace vlm_emu::detail {

namespace {

struct Keys {
  int device = -1;       // device memory: no host access
  int copy_source = -1;  // pinned memory a queued copy reads: no host writes
  int copy_target = -1;  // pinned memory a queued copy writes: no host access
};

thread_local int tls_open_depth = 0;
Keys keys;
struct sigaction previous_handler;

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

void write_text(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t wrote = write(STDERR_FILENO, text, left);
    if (wrote <= 0) return;
    text += wrote;
    left -= static_cast<size_t>(wrote);
  }
}

// The allocation holding `address`, if the table can be read here (a
// signal may arrive while this thread holds its lock).
bool find_allocation(uintptr_t address, uintptr_t* base, Allocation* found) {
  Emulator& emu = emulator();
  if (!emu.mutex.try_lock()) return false;
  bool known = false;
  // The fault may lie in the guard zone before the data (next) or anywhere
  // after its start (the one before).
  auto next = emu.allocations.upper_bound(address);
  for (auto candidate : {next, next == emu.allocations.begin() ? next : std::prev(next)}) {
    if (known || candidate == emu.allocations.end()) continue;
    const auto start = reinterpret_cast<uintptr_t>(candidate->second.mapping);
    if (address >= start && address < start + candidate->second.mapping_bytes) {
      *base = candidate->first;
      *found = candidate->second;
      known = true;
    }
  }
  emu.mutex.unlock();
  return known;
}

void on_protection_fault(int signal, siginfo_t* info, void* context) {
  if (info->si_code == SEGV_PKUERR && keys.device >= 0) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    bool write_access = false;
#if defined(__x86_64__)
    write_access = (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#endif
    uintptr_t base = 0;
    Allocation allocation;
    char text[640];
    const char* access = write_access ? "write" : "read";
    if (!find_allocation(address, &base, &allocation)) {
      std::snprintf(text, sizeof text,
                    "vlm_emu: host %s of protected emulated-device memory at %p\n", access,
                    info->si_addr);
    } else if (allocation.kind == MemoryKind::device) {
      std::snprintf(text, sizeof text,
                    "vlm_emu: host %s of device memory: byte %" PRIdPTR " of the %zu-byte device "
                    "allocation at %p; the host reaches device memory only through copies (on a "
                    "GPU this is a segmentation fault)\n",
                    access, static_cast<intptr_t>(address - base), allocation.size,
                    reinterpret_cast<void*>(base));
    } else {
      std::snprintf(text, sizeof text,
                    "vlm_emu: host %s of pinned memory while a queued copy %s it: byte %" PRIdPTR
                    " of the %zu-byte pinned allocation at %p; wait for the copy's stream before "
                    "touching it\n",
                    access, allocation.copies_writing > 0 ? "writes" : "reads",
                    static_cast<intptr_t>(address - base), allocation.size,
                    reinterpret_cast<void*>(base));
    }
    write_text(text);
    // The access faults again on return, now with the handler the process
    // had before (a Python traceback, the default's core dump, ...).
    sigaction(SIGSEGV, &previous_handler, nullptr);
    return;
  }
  // Not ours: the previous handler takes it.
  if ((previous_handler.sa_flags & SA_SIGINFO) != 0 && previous_handler.sa_sigaction != nullptr) {
    previous_handler.sa_sigaction(signal, info, context);
    return;
  }
  if (previous_handler.sa_handler != SIG_DFL && previous_handler.sa_handler != SIG_IGN) {
    previous_handler.sa_handler(signal);
    return;
  }
  sigaction(SIGSEGV, &previous_handler, nullptr);
}

bool wanted() {
#if VLM_EMU_ASAN_FIBERS
  return false;
#else
  const char* setting = std::getenv("VLM_EMU_PROTECT");
  return setting == nullptr || std::strcmp(setting, "0") != 0;
#endif
}

const Keys& set_up() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!wanted()) return;
    const int device = pkey_alloc(0, PKEY_DISABLE_ACCESS);
    const int source = device >= 0 ? pkey_alloc(0, PKEY_DISABLE_WRITE) : -1;
    const int target = source >= 0 ? pkey_alloc(0, PKEY_DISABLE_ACCESS) : -1;
    if (target < 0) {
      for (int key : {device, source}) {
        if (key >= 0) pkey_free(key);
      }
      return;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_protection_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_handler);
    keys = Keys{device, source, target};
  });
  return keys;
}

// The host's rights on the three keys: closed, or open to the device work
// this thread runs.
void set_rights(bool open) {
  pkey_set(keys.device, open ? 0 : PKEY_DISABLE_ACCESS);
  pkey_set(keys.copy_source, open ? 0 : PKEY_DISABLE_WRITE);
  pkey_set(keys.copy_target, open ? 0 : PKEY_DISABLE_ACCESS);
}

}  // namespace

bool memory_protected() { return set_up().device >= 0; }

DeviceAccess::DeviceAccess() {
  if (keys.device < 0) return;
  counted_ = true;
  if (tls_open_depth++ == 0) set_rights(true);
}

DeviceAccess::~DeviceAccess() {
  if (!counted_) return;
  if (--tls_open_depth == 0) set_rights(false);
}

void close_device_access() {
  if (keys.device < 0) return;
  tls_open_depth = 0;
  set_rights(false);
}

size_t protected_mapping_bytes(size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

void* map_protected(size_t bytes, MemoryKind kind, bool reserve_only) {
  const size_t length = protected_mapping_bytes(bytes);
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | (reserve_only ? MAP_NORESERVE : 0), -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  if (kind == MemoryKind::device && keys.device >= 0 &&
      pkey_mprotect(mapping, length, PROT_READ | PROT_WRITE, keys.device) != 0) {
    munmap(mapping, length);
    return nullptr;
  }
  return mapping;
}

void unmap_protected(void* mapping, size_t bytes) { munmap(mapping, protected_mapping_bytes(bytes)); }

// Called with the emulator's lock held: the key a pinned allocation's pages
// carry for the copies now in flight.
void protect_in_flight(const Allocation& allocation) {
  if (keys.device < 0 || allocation.mapping == nullptr) return;
  const int key = allocation.copies_writing > 0   ? keys.copy_target
                  : allocation.copies_reading > 0 ? keys.copy_source
                                                  : 0;
  pkey_mprotect(allocation.mapping, allocation.mapping_bytes, PROT_READ | PROT_WRITE, key);
}

}  // namespace vlm_emu::detail

int vlm_emu_memory_protected(void) { return vlm_emu::detail::memory_protected() ? 1 : 0; }
