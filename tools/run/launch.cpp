#include "run/launch.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "base/io.h"
#include "base/text.h"

namespace tulve_tool {
namespace {

// Relative to the command's directory, fixed by the build: first where
// `cmake --install` puts the library beside bin/, then where the build tree
// has it beside tools/.
constexpr const char* library_places[] = {TULVE_INSTALLED_LIBRARY, TULVE_BUILT_LIBRARY};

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
  if (!S_ISREG(status.st_mode) || access(path.c_str(), X_OK) != 0) {
    error = EACCES;
    return false;
  }
  return true;
}

std::string default_search_path() {
  const size_t size = confstr(_CS_PATH, nullptr, 0);
  std::string path(size, '\0');
  confstr(_CS_PATH, path.data(), size);
  path.resize(size > 0 ? size - 1 : 0);
  return path;
}

bool read_exactly(int fd, void* buffer, size_t size, off_t offset) {
  return pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

// The dynamic linker that a 64-bit ELF program names in its PT_INTERP
// header: nothing when it names none, an empty string when its headers
// cannot be read (no verdict either way).
std::optional<std::string> interpreter_named(int fd) {
  Elf64_Ehdr header;
  if (!read_exactly(fd, &header, sizeof header, 0) || header.e_phentsize != sizeof(Elf64_Phdr)) return "";
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr program_header;
    if (!read_exactly(fd, &program_header, sizeof program_header,
                      static_cast<off_t>(header.e_phoff + i * sizeof program_header))) {
      return "";
    }
    if (program_header.p_type != PT_INTERP) continue;
    if (program_header.p_filesz > PATH_MAX) return "";
    std::string interpreter(program_header.p_filesz, '\0');
    if (!read_exactly(fd, interpreter.data(), interpreter.size(),
                      static_cast<off_t>(program_header.p_offset))) {
      return "";
    }
    interpreter.resize(std::strlen(interpreter.c_str()));
    return interpreter;
  }
  return std::nullopt;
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
  if (!read_exactly(fd, &header, sizeof header, 0)) return {};
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return {};
  if (interpreter_named(fd)) return {};
  // No program interpreter: nothing runs the dynamic linker, static-pie
  // included, so LD_PRELOAD is never read.
  return {"is statically linked, so preloading has no effect on it"};
}

// The kernel decides a file's format from its first bytes: binfmt_elf, then
// binfmt_script, then binfmt_misc read this much of it.
constexpr size_t format_bytes = 256;

std::string read_start(const std::string& path) {
  std::string start;
  if (read_file(path, start, format_bytes) != 0) return {};
  return start;
}

std::vector<std::string> lines_of_file(const std::string& path) {
  std::string text;
  if (read_file(path, text) != 0) return {};
  std::vector<std::string> lines;
  for (const std::string_view line : lines_of(text)) lines.emplace_back(line);
  return lines;
}

std::string hex_bytes(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return bytes;
}

// The interpreter of the first enabled binfmt_misc entry that claims the
// file, as the kernel matches them: the bytes at an offset under a mask, or
// the name's extension. Empty when none does or the facility is off.
std::string binfmt_interpreter(const std::string& directory, const std::string& path,
                               const std::string& start) {
  const auto status = lines_of_file(directory + "/status");
  if (status.empty() || status.front() != "enabled") return {};
  // The kernel's buffer is zeroed beyond the end of a short file.
  std::string bytes = start;
  bytes.resize(format_bytes, '\0');
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename();
    if (name == "status" || name == "register") continue;
    const auto lines = lines_of_file(entry.path());
    if (lines.empty() || lines.front() != "enabled") continue;
    std::string interpreter, magic, mask, extension;
    size_t offset = 0;
    for (const auto& line : lines) {
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string key = line.substr(0, space), value = line.substr(space + 1);
      if (key == "interpreter") interpreter = value;
      if (key == "offset") offset = std::strtoul(value.c_str(), nullptr, 10);
      if (key == "magic") magic = hex_bytes(value);
      if (key == "mask") mask = hex_bytes(value);
      if (key == "extension") extension = value;
    }
    bool claims = false;
    if (!extension.empty()) {
      const size_t dot = path.rfind('.');
      claims = dot != std::string::npos && path.substr(dot) == extension;
    } else if (!magic.empty() && offset + magic.size() <= bytes.size()) {
      claims = true;
      for (size_t i = 0; i < magic.size(); ++i) {
        const unsigned char bits = i < mask.size() ? mask[i] : 0xff;
        if (((bytes[offset + i] ^ magic[i]) & bits) != 0) claims = false;
      }
    }
    if (claims) return interpreter;
  }
  return {};
}

std::string machine_name(unsigned machine) {
  switch (machine) {
    case EM_386:
      return "i386";
    case EM_ARM:
      return "ARM";
    case EM_AARCH64:
      return "AArch64";
    case EM_IA_64:
      return "IA-64";
    case EM_MIPS:
      return "MIPS";
    case EM_PPC:
      return "PowerPC";
    case EM_PPC64:
      return "64-bit PowerPC";
    case EM_S390:
      return "S/390";
    case EM_SPARCV9:
      return "SPARC V9";
    case 243:
      return "RISC-V";
    case 258:
      return "LoongArch";
    default:
      return "machine " + std::to_string(machine);
  }
}

launch_check cannot_run(std::string reason) { return {{}, std::move(reason), exit_cannot_run, {}}; }

// What stops the kernel from starting an executable named in a #! line or by
// a program header: the reason, or nothing.
std::string executable_problem(const std::string& what, const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return what + " " + path + " not found";
    return what + " " + path + ": " + std::strerror(errno);
  }
  if (S_ISDIR(status.st_mode)) return what + " " + path + " is a directory";
  if (!S_ISREG(status.st_mode) || access(path.c_str(), X_OK) != 0)
    return what + " " + path + " is not executable";
  return {};
}

// binfmt_script: "#!", optional blanks, the interpreter up to a blank, and
// the rest of the line, trimmed, as its one argument. Only this level is
// examined, and env(1)'s look-up of a program named as the argument: an
// interpreter that is a script itself is left to the kernel.
std::string script_problem(const std::string& start, const char* search_path) {
  const size_t newline = start.find('\n');
  // The kernel reads no further either: it refuses a line whose interpreter
  // does not end within the bytes it read.
  const bool cut = newline == std::string::npos && start.size() == format_bytes;
  const std::string line = start.substr(2, newline == std::string::npos ? std::string::npos : newline - 2);
  const char* blanks = " \t";
  const size_t begin = line.find_first_not_of(blanks);
  if (begin == std::string::npos) return "Exec format error (no interpreter on its #! line)";
  const size_t end = std::min(line.find_first_of(blanks, begin), line.size());
  if (cut && end == line.size()) return "Exec format error (its #! line is too long)";
  const std::string interpreter = line.substr(begin, end - begin);
  if (auto problem = executable_problem("interpreter", interpreter); !problem.empty()) return problem;

  std::string argument;
  if (const size_t from = line.find_first_not_of(blanks, end); from != std::string::npos) {
    argument = line.substr(from, line.find_last_not_of(blanks) + 1 - from);
  }
  // env takes a leading '-' for its options and a '=' for a variable; then
  // it runs the word with execvp, which searches PATH. The kernel passes the
  // whole rest of the line as that one word, blanks and all.
  const bool env_runs_it = std::filesystem::path(interpreter).filename() == "env" && !argument.empty() &&
                           argument[0] != '-' && argument.find('=') == std::string::npos;
  if (!env_runs_it) return {};
  const resolved_command found = resolve_command(argument, search_path);
  if (found.error == ENOENT) {
    return "interpreter " + argument + " not found" +
           (argument.find('/') == std::string::npos ? " on PATH" : "");
  }
  if (found.error == EACCES) return "interpreter " + argument + " is not executable";
  if (found.error != 0) return "interpreter " + argument + ": " + std::strerror(found.error);
  return {};
}

template <typename Integer>
Integer elf_field(const std::string& start, size_t offset, bool big_endian) {
  Integer value = 0;
  for (size_t i = 0; i < sizeof(Integer); ++i) {
    const auto byte = static_cast<unsigned char>(start[offset + (big_endian ? i : sizeof(Integer) - 1 - i)]);
    value = static_cast<Integer>((value << 8) | byte);
  }
  return value;
}

// The dynamic linker named by a 64-bit x86-64 program, or empty.
std::string program_interpreter(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const std::string interpreter = interpreter_named(fd).value_or("");
  close(fd);
  return interpreter;
}

}  // namespace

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
    if (realpath(candidate.c_str(), resolved) != nullptr && access(resolved, R_OK) == 0) return resolved;
  }
  return std::nullopt;
}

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

bool preloads_library(const std::string& list) {
  const auto entries = split_preload(list);
  return std::any_of(entries.begin(), entries.end(), names_library);
}

resolved_command resolve_command(const std::string& name, const char* search_path) {
  if (name.empty()) return {{}, ENOENT};
  int error = 0;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name, error)) return {name, 0};
    if (error == EACCES && std::filesystem::is_directory(name)) error = EISDIR;
    return {{}, error};
  }
  const std::string path = search_path != nullptr ? search_path : default_search_path();
  bool denied = false;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    std::string directory = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty element is the current directory, as for execvp.
    const std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + name;
    if (is_executable_file(candidate, error)) return {candidate, 0};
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
    if (status.st_mode & S_ISUID)
      obstacles.push_back("is setuid, so the dynamic linker ignores LD_PRELOAD for it");
    if (status.st_mode & S_ISGID)
      obstacles.push_back("is setgid, so the dynamic linker ignores LD_PRELOAD for it");
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    for (auto& obstacle : elf_obstacles(fd)) obstacles.push_back(std::move(obstacle));
    close(fd);
  }
  return obstacles;
}

launch_check check_launch(const std::string& name, const char* search_path,
                          const std::string& binfmt_directory) {
  const resolved_command command = resolve_command(name, search_path);
  if (command.error == ENOENT) {
    const bool searched = name.find('/') == std::string::npos;
    return {{}, searched ? "command not found" : std::strerror(ENOENT), exit_not_found, {}};
  }
  if (command.error != 0) return cannot_run(std::strerror(command.error));
  launch_check verdict{command.path, {}, 0, {}};
  const std::string start = read_start(command.path);
  // Executable but unreadable: only exec itself can tell.
  if (start.empty() && access(command.path.c_str(), R_OK) != 0) return verdict;

  const bool elf = start.size() >= EI_NIDENT + 4 && start.compare(0, SELFMAG, ELFMAG) == 0;
  const bool big_endian = elf && start[EI_DATA] == ELFDATA2MSB;
  const unsigned machine = elf ? elf_field<uint16_t>(start, offsetof(Elf64_Ehdr, e_machine), big_endian) : 0;
  // x32 and i386 programs run here, without the library: a warning.
  const bool runs_here =
      elf && !big_endian && (machine == EM_X86_64 || (machine == EM_386 && start[EI_CLASS] == ELFCLASS32));

  // The kernel tries binfmt_misc before its own formats.
  if (const std::string handler = binfmt_interpreter(binfmt_directory, command.path, start);
      !handler.empty()) {
    if (elf && !runs_here) {
      verdict.warnings.push_back("is a program for " + machine_name(machine) + " run through " + handler +
                                 ", so preloading has no effect on it");
    }
    return verdict;
  }
  if (start.rfind("#!", 0) == 0) {
    if (auto problem = script_problem(start, search_path); !problem.empty()) return cannot_run(problem);
  } else if (elf) {
    if (!runs_here) {
      return cannot_run("Exec format error (an ELF program for " + machine_name(machine) + ", not x86-64)");
    }
    const auto type = elf_field<uint16_t>(start, offsetof(Elf64_Ehdr, e_type), big_endian);
    if (type != ET_EXEC && type != ET_DYN)
      return cannot_run("Exec format error (an ELF file but not a program)");
    const std::string linker = start[EI_CLASS] == ELFCLASS64 ? program_interpreter(command.path) : "";
    if (auto problem = linker.empty() ? "" : executable_problem("dynamic linker", linker); !problem.empty()) {
      return cannot_run(problem);
    }
  } else {
    // execvp would hand the file to /bin/sh; we never do.
    return cannot_run("Exec format error (neither an ELF program nor a script with a #! line)");
  }
  verdict.warnings = preload_obstacles(command.path);
  return verdict;
}

std::optional<std::string> find_on_path(const std::string& name, const char* search_path) {
  const resolved_command found = resolve_command(name, search_path);
  if (found.error != 0) return std::nullopt;
  return found.path;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& string : strings) pointers.push_back(string.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace tulve_tool
