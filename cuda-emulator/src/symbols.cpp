// Names of kernel functions for the messages of failed launches.
//
// Kernels are ordinary host functions, mostly templates with internal
// linkage or hidden visibility, which the dynamic symbol table does not hold.
// The name therefore comes from the full symbol table of the file that holds
// the function, read when a launch fails (rarely, and never on a hot path).
#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "state.h"

namespace vlm_emu::detail {

namespace {

struct Location {
  uintptr_t address = 0;
  uintptr_t bias = 0;
  std::string path;
};

int find_object(struct dl_phdr_info* info, size_t, void* data) {
  auto* where = static_cast<Location*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    if (where->address >= begin && where->address < begin + segment.p_memsz) {
      where->bias = info->dlpi_addr;
      where->path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name
                                                                              : "/proc/self/exe";
      return 1;
    }
  }
  return 0;
}

// The mangled name of the function symbol at `offset` in the ELF file.
std::string symbol_in_file(const std::string& path, uintptr_t offset) {
  std::string found;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return found;
  struct stat info;
  if (fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
    close(fd);
    return found;
  }
  const size_t size = static_cast<size_t>(info.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return found;
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  ElfW(Ehdr) header;
  std::memcpy(&header, bytes, sizeof header);
  const bool valid = std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
                     header.e_shentsize == sizeof(ElfW(Shdr)) &&
                     header.e_shoff + static_cast<uint64_t>(header.e_shnum) * sizeof(ElfW(Shdr)) <= size;
  for (int pass = 0; valid && pass < 2 && found.empty(); ++pass) {
    const uint32_t wanted = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
    for (unsigned int s = 0; s < header.e_shnum && found.empty(); ++s) {
      ElfW(Shdr) section;
      std::memcpy(&section, bytes + header.e_shoff + s * sizeof(ElfW(Shdr)), sizeof section);
      if (section.sh_type != wanted || section.sh_link >= header.e_shnum ||
          section.sh_offset + section.sh_size > size) {
        continue;
      }
      ElfW(Shdr) strings;
      std::memcpy(&strings, bytes + header.e_shoff + section.sh_link * sizeof(ElfW(Shdr)),
                  sizeof strings);
      if (strings.sh_offset + strings.sh_size > size) continue;
      const size_t count = section.sh_size / sizeof(ElfW(Sym));
      for (size_t k = 0; k < count; ++k) {
        ElfW(Sym) symbol;
        std::memcpy(&symbol, bytes + section.sh_offset + k * sizeof(ElfW(Sym)), sizeof symbol);
        if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value != offset) continue;
        if (symbol.st_name >= strings.sh_size) continue;
        const char* name = reinterpret_cast<const char*>(bytes + strings.sh_offset + symbol.st_name);
        found.assign(name, strnlen(name, strings.sh_size - symbol.st_name));
        break;
      }
    }
  }
  munmap(mapped, size);
  return found;
}

// "void ns::(anonymous namespace)::kernel<double>(double const*, ...)" ->
// "ns::kernel<double>".
std::string readable(const std::string& mangled) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    std::free(demangled);
    return mangled;
  }
  std::string name = demangled;
  std::free(demangled);
  // Drop the parameter list: the parenthesis matching the last one.
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == ')') depth += 1;
      if (name[i] == '(' && --depth == 0) {
        name.erase(i);
        break;
      }
    }
  }
  const std::string anonymous = "(anonymous namespace)::";
  for (size_t at; (at = name.find(anonymous)) != std::string::npos;) name.erase(at, anonymous.size());
  // A template's demangled name starts with its return type.
  if (name.compare(0, 5, "void ") == 0) name.erase(0, 5);
  return name;
}

}  // namespace

std::string kernel_name(const void* address) {
  static std::mutex mutex;
  static auto* names = new std::map<const void*, std::string>;
  std::lock_guard<std::mutex> lock(mutex);
  auto known = names->find(address);
  if (known != names->end()) return known->second;
  Location where;
  where.address = reinterpret_cast<uintptr_t>(address);
  std::string name;
  if (address != nullptr && dl_iterate_phdr(find_object, &where) != 0) {
    const std::string mangled = symbol_in_file(where.path, where.address - where.bias);
    if (!mangled.empty()) name = readable(mangled);
  }
  if (name.empty()) {
    // A stripped file: where the function lies, for addr2line.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "kernel at %p", address);
    name = buffer;
    if (!where.path.empty()) {
      std::snprintf(buffer, sizeof buffer, "+0x%" PRIxPTR ")", where.address - where.bias);
      name += " (" + where.path + buffer;
    }
  } else {
    name = "kernel " + name;
  }
  (*names)[address] = name;
  return name;
}

}  // namespace vlm_emu::detail
