/*
 * Decides which file a command name refers to, whether preloading can work on that file, and what
 * LD_PRELOAD should hold. The preload functions split a list into entries, filter them by file
 * name and join them again, so adding, removing and detecting the library follow one rule. Command
 * lookup returns either a path or an errno value, which is then turned into an exit status. The
 * checks on a program read its mode bits and ELF headers without running it. No state is kept
 * between calls.
 */
#include "launch.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace tulve_tool {
namespace {

// Relative to the command's directory, fixed by the build: first where
// `cmake --install` puts the library beside bin/, then where the build tree
// has it beside tools/.
constexpr const char* library_places[] = {TULVE_INSTALLED_LIBRARY, TULVE_BUILT_LIBRARY};

// The colon added to the list ends the last entry, so no flush is needed after the loop. Empty
// entries are dropped: "a.so: b.so" gives "a.so" and "b.so".
std::vector<std::string> split_preload(const std::string& list) {
  std::vector<std::string> entries;
  std::string entry;
  for (const char c : list + ':') {
    if (c == ':' || c == ' ') {
      if (!entry.empty()) entries.push_back(entry);
      entry.clear();
    } else {
      entry += c;
    }
  }
  return entries;
}

// Only the last path component counts, so a copy of the library in another directory matches too.
bool names_library(const std::string& entry) {
  return std::filesystem::path(entry).filename() == library_file_name;
}

std::string join_preload(const std::vector<std::string>& entries) {
  std::string list;
  for (const auto& entry : entries) {
    if (!list.empty()) list += ':';
    list += entry;
  }
  return list;
}

bool is_executable_file(const std::string& path, int& error) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    error = errno;
    return false;
  }
  // Directories usually carry execute permission as well, so access alone would accept them.
  if (!S_ISREG(status.st_mode) || access(path.c_str(), X_OK) != 0) {
    error = EACCES;
    return false;
  }
  return true;
}

std::string default_search_path() {
  // The size confstr returns counts the terminating null, or is 0 when there is no value.
  // "/bin:/usr/bin" gives 14, and the resize below cuts the string to 13.
  const size_t size = confstr(_CS_PATH, nullptr, 0);
  std::string path(size, '\0');
  confstr(_CS_PATH, path.data(), size);
  path.resize(size > 0 ? size - 1 : 0);
  return path;
}

// A short read, as at the end of a truncated file, counts as failure.
bool read_exactly(int fd, void* buffer, size_t size, off_t offset) {
  return pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

// Only 64-bit ELF files are examined: anything else is a script (whose
// interpreter the dynamic linker loads instead) or a format we do not know.
std::vector<std::string> elf_obstacles(int fd) {
  unsigned char ident[EI_NIDENT];
  if (!read_exactly(fd, ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return {};
  if (ident[EI_CLASS] == ELFCLASS32) {
    return {"is a 32-bit program and the library is 64-bit, so the dynamic linker will not preload it"};
  }
  if (ident[EI_CLASS] != ELFCLASS64) return {};
  Elf64_Ehdr header;
  // The entry size must match because the loop below steps by sizeof(Elf64_Phdr). With e_phoff 64
  // and 56-byte entries, entry 2 is read at 64 + 2 * 56 = 176.
  if (!read_exactly(fd, &header, sizeof header, 0) || header.e_phentsize != sizeof(Elf64_Phdr)) return {};
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return {};
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr program_header;
    if (!read_exactly(fd, &program_header, sizeof program_header,
                      static_cast<off_t>(header.e_phoff + i * sizeof program_header))) {
      return {};
    }
    if (program_header.p_type == PT_INTERP) return {};
  }
  // No program interpreter: nothing runs the dynamic linker, static-pie
  // included, so LD_PRELOAD is never read.
  return {"is statically linked, so preloading has no effect on it"};
}

}  // namespace

// Follows the kernel's link to the running executable, so neither argv[0] nor the working
// directory matters. Empty on failure, which find_library turns into no result.
std::string own_directory() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path().string();
}

std::optional<std::string> find_library(const std::string& command_directory) {
  if (command_directory.empty()) return std::nullopt;
  for (const char* place : library_places) {
    const std::string candidate = command_directory + "/" + place;
    char resolved[PATH_MAX];
    // The resolved path is absolute, so it still holds in LD_PRELOAD after the command changes
    // directory.
    if (realpath(candidate.c_str(), resolved) != nullptr && access(resolved, R_OK) == 0) return resolved;
  }
  return std::nullopt;
}

// The library goes first and earlier mentions of it are dropped, so it appears once; the other
// entries keep their order.
std::string compose_preload(const std::string& existing, const std::string& library) {
  std::vector<std::string> entries{library};
  for (const auto& entry : split_preload(existing)) {
    if (!names_library(entry)) entries.push_back(entry);
  }
  return join_preload(entries);
}

std::string strip_library(const std::string& existing) {
  std::vector<std::string> entries;
  for (const auto& entry : split_preload(existing)) {
    if (!names_library(entry)) entries.push_back(entry);
  }
  return join_preload(entries);
}

// Uses the same test as strip_library, so it is false for any list that function returns.
bool preloads_library(const std::string& list) {
  const auto entries = split_preload(list);
  return std::any_of(entries.begin(), entries.end(), names_library);
}

// A name with a slash is taken as a path and never searched for. On success the error is 0;
// otherwise the path is empty.
resolved_command resolve_command(const std::string& name, const char* search_path) {
  if (name.empty()) return {{}, ENOENT};
  int error = 0;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name, error)) return {name, 0};
    // Tells a directory apart from a file that lacks execute permission, since is_executable_file
    // reports EACCES for both.
    if (error == EACCES && std::filesystem::is_directory(name)) error = EISDIR;
    return {{}, error};
  }
  // Only a null search path selects the system default; an empty one is a single empty element.
  const std::string path = search_path != nullptr ? search_path : default_search_path();
  bool denied = false;
  size_t start = 0;
  for (;;) {
    // A trailing colon yields a last empty element: "/bin:" tries "/bin" and then ".".
    const size_t end = path.find(':', start);
    std::string directory = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty element is the current directory, as for execvp.
    const std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + name;
    if (is_executable_file(candidate, error)) return {candidate, 0};
    // A denied candidate does not end the search, but it outweighs a later ENOENT, so the result
    // says the command exists and cannot be run.
    denied = denied || error == EACCES;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {{}, denied ? EACCES : ENOENT};
}

int exit_status_for_exec_error(int error) { return error == ENOENT ? exit_not_found : exit_cannot_run; }

std::vector<std::string> preload_obstacles(const std::string& path) {
  std::vector<std::string> obstacles;
  struct stat status;
  if (stat(path.c_str(), &status) == 0) {
    // In secure-execution mode the dynamic linker ignores preload paths that
    // contain a slash, and ours always does.
    if (status.st_mode & S_ISUID) obstacles.push_back("is setuid, so the dynamic linker ignores LD_PRELOAD for it");
    if (status.st_mode & S_ISGID) obstacles.push_back("is setgid, so the dynamic linker ignores LD_PRELOAD for it");
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // A program that may be executed but not read skips this step and is judged by its mode bits
    // alone.
    for (auto& obstacle : elf_obstacles(fd)) obstacles.push_back(std::move(obstacle));
    close(fd);
  }
  return obstacles;
}

bool has_executable_format(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // unreadable but executable: let exec decide
  unsigned char start[SELFMAG] = {};
  const bool read = read_exactly(fd, start, sizeof start, 0);
  close(fd);
  // exec itself refuses a text file without "#!"; running such a file through sh is left to shells
  // and execvp.
  return read && (std::memcmp(start, ELFMAG, SELFMAG) == 0 || (start[0] == '#' && start[1] == '!'));
}

std::optional<std::string> find_on_path(const std::string& name, const char* search_path) {
  const resolved_command found = resolve_command(name, search_path);
  if (found.error != 0) return std::nullopt;
  return found.path;
}

// The pointers refer into the strings themselves, so the vector must outlive them and stay
// unmodified. The closing null is what execv and getopt expect, and an empty vector still gets it.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& string : strings) pointers.push_back(string.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace tulve_tool
