/*
 * Captures what the threads of a process group are waiting in, then turns addresses into variable
 * names. The work has two steps: read_waits takes each live thread's name, system call line and
 * the memory words around its futex from /proc, and complete_readings later adds the objects that
 * gdb's stacks name, with symbols for the addresses nearby. The processes must still exist at the
 * second step, since their memory and maps are read again there. symbol_names does the naming from
 * the mapped ELF files, and keeps what it has loaded for as long as it lives.
 */
#include "run/wait_reading.h"

#include <cxxabi.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/io.h"
#include "base/system_calls.h"
#include "base/text.h"
#include "run/deadlock.h"

namespace tulve_tool {
namespace {

// The words read around a futex: enough below it for the start of a
// condition variable (whose futexes lie 40 and 44 bytes in) and above it
// for a mutex's owner and kind and an rwlock's writer.
constexpr int words_below = 48;
// Both distances are multiples of 4, so the span around an aligned address is whole words: 80
// bytes, or 20 words.
constexpr int words_above = 32;

// A small /proc file whole, or empty.
std::string read_small(const std::string& path) {
  // A thread or process can end between being listed and being read, so a failed read is an
  // ordinary outcome, and whatever part had arrived is dropped.
  std::string text;
  if (read_file(path, text) != 0) text.clear();
  return text;
}

// The whole text must be hexadecimal digits after an optional 0x: "0x1f" gives 31, while "1fz", an
// empty text or a number beyond 64 bits gives false. The value means something only when the
// result is true, since "1fz" has already stored 31.
bool parse_hex(std::string_view text, uint64_t& value) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The futex address of a /proc syscall line in a futex call, or 0.
uint64_t futex_address(std::string_view line) {
  // The line starts with the call's number in decimal, followed by its arguments in hexadecimal,
  // the first of which is the futex address. A thread that is on a processor shows just "running",
  // which has no space and so gives 0.
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.substr(0, space) != std::to_string(futex_number)) return 0;
  const std::string_view rest = line.substr(space + 1);
  uint64_t address;
  return parse_hex(rest.substr(0, rest.find(' ')), address) ? address : 0;
}

// The words around `address` into `words`, each read on its own when the
// whole span crosses into memory that is not there.
void read_words(int memory, uint64_t address, std::map<uint64_t, uint32_t>& words) {
  // An address below 48 would wrap round when the start is computed, and a futex word is always
  // aligned to 4 bytes. For 0x1000 the span runs from 0xfd0 up to, but not including, 0x1020.
  if (address < words_below || address % 4 != 0) return;
  uint32_t span[(words_below + words_above) / 4];
  const uint64_t start = address - words_below;
  if (pread(memory, span, sizeof span, static_cast<off_t>(start)) == static_cast<ssize_t>(sizeof span)) {
    for (size_t i = 0; i < sizeof span / 4; ++i) words[start + i * 4] = span[i];
    return;
  }
  // Words that cannot be read are left out of the map, so an absent key means unknown and not
  // zero. A word already in the map from an earlier read is replaced.
  for (uint64_t at = start; at < address + words_above; at += 4) {
    uint32_t value;
    if (pread(memory, &value, sizeof value, static_cast<off_t>(at)) == sizeof value) words[at] = value;
  }
}

std::string demangled(const char* name) {
  // The demangler also takes bare type codes, so without this test a C variable called i would
  // come back as "int".
  if (strncmp(name, "_Z", 2) != 0) return name;
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) return name;
  std::string text = plain;
  // The demangler allocates its result with malloc and leaves it to the caller to free.
  free(plain);
  return text;
}

// By thread id, the addresses of the objects that the frames of gdb's
// "thread apply all bt" name in their arguments (mutex=, cond=, ...), whose
// words are worth reading too.
std::map<pid_t, std::vector<uint64_t>> objects_named(std::string_view stacks) {
  std::map<pid_t, std::vector<uint64_t>> named;
  pid_t tid = 0;
  for (const std::string_view raw : lines_of(stacks)) {
    // On a blank line the search gives npos, which the minimum turns into the line's length,
    // leaving an empty view rather than an exception.
    const std::string_view line = raw.substr(std::min(raw.size(), raw.find_first_not_of(" \t")));
    if (line.starts_with("Thread ")) {
      // "Thread 2 (Thread 0x7f... (LWP 12) "name"):"
      tid = 0;
      // The first identifier found is kept. As the id was reset to 0 before, frames under a
      // heading that cannot be read are skipped instead of being credited to the thread before it.
      for (const std::string_view word : {"(LWP ", "(process "}) {
        if (const size_t at = line.find(word); at != std::string_view::npos && tid == 0)
          std::from_chars(line.data() + at + word.size(), line.data() + line.size(), tid);
      }
      continue;
    }
    if (tid == 0 || !line.starts_with("#")) continue;
    for (const std::string_view key : {"mutex=0x", "cond=0x", "rwlock=0x", "sem=0x", "barrier=0x"}) {
      for (size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
        // The key must be a whole argument name: "(mutex=0x5580" counts, while "my_mutex=0x5580"
        // does not.
        if (at > 0 && line[at - 1] != ' ' && line[at - 1] != '(') continue;
        uint64_t address;
        const size_t start = at + key.size();
        // The key already includes the 0x, so only digits are left, up to a space, comma or
        // closing bracket. When none follows, the length is huge and substr cuts it to the end of
        // the line.
        if (parse_hex(line.substr(start, line.find_first_of(" ,)", start) - start), address) &&
            address != 0) {
          auto& addresses = named[tid];
          if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
        }
      }
    }
  }
  return named;
}

}  // namespace

// Nothing here holds the threads still, so a line and its words are read moments apart. A process
// whose memory cannot be opened still gives its threads' names and system call lines, with no
// words.
std::vector<thread_reading> read_waits(pid_t group) {
  std::vector<thread_reading> readings;
  for (const pid_t pid : scan_group(group)) {
    const auto tids = task_ids(pid);
    if (!tids) continue;
    const std::string base = "/proc/" + std::to_string(pid);
    const int memory = open((base + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    for (const pid_t tid : *tids) {
      const auto stat = read_stat(pid, tid);
      // A zombie or dead thread waits on nothing and would only add an empty entry.
      if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
      const std::string task = base + "/task/" + std::to_string(tid);
      thread_reading reading;
      reading.pid = pid;
      reading.tid = tid;
      reading.name = read_small(task + "/comm");
      if (reading.name.ends_with('\n')) reading.name.pop_back();
      reading.syscall_line = read_small(task + "/syscall");
      if (const uint64_t address = futex_address(reading.syscall_line); address != 0 && memory >= 0)
        read_words(memory, address, reading.words);
      readings.push_back(std::move(reading));
    }
    if (memory >= 0) close(memory);
  }
  return readings;
}

// One file's data symbols, and where its segments lie before relocation.
struct symbol_names::file_symbols {
  struct symbol {
    uint64_t start;
    uint64_t size;
    std::string name;
  };
  std::vector<symbol> symbols;                          // by start
  // find uses these to decide which file an address belongs to, before it looks at any symbol.
  std::vector<std::pair<uint64_t, uint64_t>> segments;  // [start, end) of each PT_LOAD
  uint64_t first_segment = 0;                           // where the segment at file offset 0 starts
  bool position_independent = true;
};

symbol_names::symbol_names() = default;
symbol_names::~symbol_names() = default;

const symbol_names::file_symbols* symbol_names::load(const std::string& path) {
  if (const auto found = files_.find(path); found != files_.end()) return found->second.get();
  // The empty entry is made before anything can fail, so a file that cannot be used is remembered
  // as null and not tried again.
  std::unique_ptr<file_symbols>& loaded = files_[path];
  // A device mapped into the run (a GPU's, say) is no file of symbols, and
  // opening one may do something.
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  // The path may have come to mean another file since the first look, so the opened one is checked
  // too. The size test keeps the header read below inside the mapping.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    close(fd);
    return nullptr;
  }
  const size_t size = static_cast<size_t>(status.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return nullptr;
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  // Written with a subtraction because offset plus length could wrap. With a size of 100, an
  // offset of 90 and a length of 20, 20 is compared with 10 and refused.
  const auto within = [&](uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
  };
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes);
  auto symbols = std::make_unique<file_symbols>();
  // A file that is not 64-bit ELF still gets an entry, but one without segments, which files_of
  // passes over.
  const bool elf = memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_ident[EI_CLASS] == ELFCLASS64 &&
                   within(header->e_phoff, uint64_t{header->e_phnum} * sizeof(Elf64_Phdr)) &&
                   within(header->e_shoff, uint64_t{header->e_shnum} * sizeof(Elf64_Shdr));
  if (elf) {
    symbols->position_independent = header->e_type == ET_DYN;
    const auto* programs = reinterpret_cast<const Elf64_Phdr*>(bytes + header->e_phoff);
    bool first = true;
    for (int i = 0; i < header->e_phnum; ++i) {
      if (programs[i].p_type != PT_LOAD) continue;
      symbols->segments.emplace_back(programs[i].p_vaddr, programs[i].p_vaddr + programs[i].p_memsz);
      // Gives the address that file offset 0 would have: a first segment at 0x401000 taken from
      // offset 0x1000 gives 0x400000.
      if (first) symbols->first_segment = programs[i].p_vaddr - programs[i].p_offset;
      first = false;
    }
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + header->e_shoff);
    // The full table where the file has one: the static objects of a C
    // file are only there.
    const Elf64_Shdr* table = nullptr;
    for (int i = 0; i < header->e_shnum; ++i) {
      if (sections[i].sh_type == SHT_SYMTAB || (sections[i].sh_type == SHT_DYNSYM && table == nullptr))
        table = &sections[i];
    }
    if (table != nullptr && table->sh_link < header->e_shnum && within(table->sh_offset, table->sh_size)) {
      const Elf64_Shdr& strings = sections[table->sh_link];
      const auto* entries = reinterpret_cast<const Elf64_Sym*>(bytes + table->sh_offset);
      if (within(strings.sh_offset, strings.sh_size)) {
        for (size_t i = 0; i < table->sh_size / sizeof(Elf64_Sym); ++i) {
          const Elf64_Sym& entry = entries[i];
          // Only data objects defined in this file are kept; functions and thread-local variables
          // have other types, and an undefined symbol has its address in another file.
          if (ELF64_ST_TYPE(entry.st_info) != STT_OBJECT || entry.st_shndx == SHN_UNDEF ||
              entry.st_name >= strings.sh_size)
            continue;
          const char* name = reinterpret_cast<const char*>(bytes + strings.sh_offset + entry.st_name);
          // The name is read as a C string, so its terminator must lie within the string table. It
          // is copied into the symbol, which outlives the mapping.
          if (memchr(name, '\0', strings.sh_size - entry.st_name) == nullptr) continue;
          symbols->symbols.push_back({entry.st_value, entry.st_size, demangled(name)});
        }
      }
    }
    // The binary search in find depends on this order.
    std::sort(symbols->symbols.begin(), symbols->symbols.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
  }
  munmap(mapped, size);
  loaded = std::move(symbols);
  return loaded.get();
}

// The maps are read once for each process, at the first question about it, so files mapped later
// are not seen.
const std::vector<symbol_names::mapped_file>& symbol_names::files_of(pid_t pid) {
  if (const auto found = processes_.find(pid); found != processes_.end()) return found->second;
  std::vector<mapped_file>& files = processes_[pid];
  // "start-end perms offset dev inode path"; a file's mapping at offset 0
  // tells where it was loaded.
  const std::string maps = read_small("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> seen;
  for (const std::string_view line : lines_of(maps)) {
    const size_t slash = line.find(" /");
    if (slash == std::string_view::npos || line.ends_with(" (deleted)")) continue;
    const std::string path(line.substr(slash + 1));
    const size_t dash = line.find('-');
    // The offset is the third field, after the second space: in "7f10-7f20 r--p 00000000 fd:01" it
    // is 00000000.
    const size_t offset_start = line.find(' ', line.find(' ') + 1) + 1;
    uint64_t start, offset;
    if (dash == std::string_view::npos || !parse_hex(line.substr(0, dash), start) ||
        !parse_hex(line.substr(offset_start, line.find(' ', offset_start) - offset_start), offset) ||
        offset != 0 || std::find(seen.begin(), seen.end(), path) != seen.end())
      continue;
    seen.push_back(path);
    const file_symbols* symbols = load(path);
    if (symbols == nullptr || symbols->segments.empty()) continue;
    // The bias is what relocation added to the file's own addresses. With a start of
    // 0x7f0000000000 and a first segment at 0, a symbol at 0x4040 is found at 0x7f0000004040. A
    // file that is not position independent lies at its own addresses, so its bias is 0.
    files.push_back({symbols, symbols->position_independent ? start - symbols->first_segment : 0});
  }
  return files;
}

std::string symbol_names::operator()(pid_t pid, uint64_t address, uint64_t element_size) {
  const auto symbol = find(pid, address);
  return symbol ? object_symbol_text(*symbol, element_size) : std::string();
}

std::optional<object_symbol> symbol_names::find(pid_t pid, uint64_t address) {
  for (const mapped_file& file : files_of(pid)) {
    // An address below the bias wraps to a very large number, which the segment test then turns
    // away.
    const uint64_t at = address - file.bias;
    const auto& segments = file.symbols->segments;
    if (std::none_of(segments.begin(), segments.end(),
                     [&](const auto& segment) { return at >= segment.first && at < segment.second; }))
      continue;
    const auto& symbols = file.symbols->symbols;
    // Gives the first symbol that starts after the address, so the candidate is the one before it:
    // with starts 0x100 and 0x140, address 0x120 leads to 0x140 and then back to 0x100, at offset
    // 0x20.
    auto after = std::upper_bound(symbols.begin(), symbols.end(), at,
                                  [](uint64_t value, const auto& symbol) { return value < symbol.start; });
    // The last symbol that starts at or before it, if the address is
    // inside; a symbol of no size only at its start.
    while (after != symbols.begin()) {
      --after;
      const uint64_t offset = at - after->start;
      if (offset < after->size || (offset == 0 && after->size == 0))
        return object_symbol{after->name, after->size, offset};
      if (after->start != symbols.begin()->start && (after - 1)->start == after->start) continue;
      break;
    }
    // The segments have settled that the address belongs to this file, so no other file is asked.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<wait_readings> complete_readings(std::vector<thread_reading> readings, int stacks_fd) {
  if (readings.empty() || stacks_fd < 0) return std::nullopt;
  std::string stacks;
  // Opening the descriptor's /proc entry gives a fresh position at the start of the file, wherever
  // the writing left the descriptor itself.
  if (read_file("/proc/self/fd/" + std::to_string(stacks_fd), stacks) != 0) return std::nullopt;
  const auto objects = objects_named(stacks);
  wait_readings read;
  symbol_names names;
  const auto name = [&](pid_t pid, uint64_t address) {
    // The process is part of the key because the same address can hold different objects in two
    // processes. Spans of threads waiting on one object overlap, and a name already found is not
    // sought again.
    if (read.symbols.count({pid, address}) != 0) return;
    if (auto symbol = names.find(pid, address))
      read.symbols.emplace(std::pair(pid, address), std::move(*symbol));
  };
  for (thread_reading& reading : readings) {
    std::vector<uint64_t> near;
    if (const uint64_t futex = futex_address(reading.syscall_line); futex != 0) near.push_back(futex);
    if (const auto found = objects.find(reading.tid); found != objects.end()) {
      const int memory =
          open(("/proc/" + std::to_string(reading.pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
      for (const uint64_t address : found->second) {
        // These words join those read around the futex, and where the two overlap the later
        // reading wins.
        if (memory >= 0) read_words(memory, address, reading.words);
        near.push_back(address);
        name(reading.pid, address);
      }
      if (memory >= 0) close(memory);
    }
    // Whatever the graph makes of a wait lies in the words read around it.
    for (const uint64_t address : near) {
      if (address < words_below) continue;
      // Starting 48 bytes below reaches the head of the object: for a condition variable at 0x1000
      // with its futex at 0x1028, the walk begins at 0xff8 and so passes 0x1000.
      for (uint64_t at = address - words_below; at < address + words_above; at += 4) name(reading.pid, at);
    }
  }
  // Moved only now, since the loop above changes the readings in place.
  read.threads = std::move(readings);
  // The run uses the libc that we do, unless it brings its own.
  read.glibc_version = gnu_get_libc_version();
  return read;
}

}  // namespace tulve_tool
