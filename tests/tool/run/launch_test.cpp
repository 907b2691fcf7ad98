// Starting a command: LD_PRELOAD's composition, finding the command, and
// the checks made before it runs.
#include "run/launch.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_run.h"

using namespace tulve_tool;

namespace {

TEST(Preload, LibraryFirstAndNeverTwice) {
  const std::string library = "/opt/tulve/lib/libpthreads-tulve.so";
  struct row {
    // One input value and the results of both functions. In each row composed is the library,
    // followed by ':' and stripped when anything is left, so the two functions must agree on what
    // counts as a copy of the library.
    std::string existing, composed, stripped;
  };
  // A copy is recognised by its file name, not its path, so "/old/libpthreads-tulve.so" is dropped
  // too. The name must match to its end: "libpthreads-tulve.so.old" is another library and stays.
  // Empty entries vanish, so "::/a/libx.so: :" is reduced to "/a/libx.so".
  const row table[] = {
      {"", library, ""},
      {"/a/libx.so", library + ":/a/libx.so", "/a/libx.so"},
      {library, library, ""},
      {"/a/libx.so:" + library, library + ":/a/libx.so", "/a/libx.so"},
      // The dynamic linker splits at spaces too, and an older copy elsewhere
      // would stack its delays on ours.
      {"/old/libpthreads-tulve.so /a/libx.so", library + ":/a/libx.so", "/a/libx.so"},
      {"::/a/libx.so: :", library + ":/a/libx.so", "/a/libx.so"},
      {"/a/libpthreads-tulve.so.old", library + ":/a/libpthreads-tulve.so.old",
       "/a/libpthreads-tulve.so.old"},
  };
  for (const auto& each : table) {
    EXPECT_EQ(compose_preload(each.existing, library), each.composed) << "'" << each.existing << "'";
    EXPECT_EQ(strip_library(each.existing), each.stripped) << "'" << each.existing << "'";
  }
}

// Gives each test a fresh directory, since GoogleTest builds a new fixture object per test. File
// names can therefore repeat between tests but must not clash within one.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array rather than a string literal pointer, because mkdtemp fills in the X's in
    // place.
    char name[] = "/tmp/tulve-helpers-XXXXXX";
    directory = mkdtemp(name);
  }
  // Also runs after a failed ASSERT, so the files do not pile up in /tmp.
  void TearDown() override { std::filesystem::remove_all(directory); }

  // Returns the path so that a table row can create its file and name it in one expression.
  std::string file(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = directory + "/" + name;
    // The stream is a temporary and closes at the end of this statement, so the content is written
    // out before the file is used.
    std::ofstream(path, std::ios::binary) << content;
    // The mode is set explicitly because the stream creates files without execute permission, and
    // chmod is not narrowed by the umask.
    chmod(path.c_str(), mode);
    return path;
  }

  std::string directory;
};

// execvp would hand a file of unknown format to /bin/sh. Here the search only finds the file, or
// reports an errno value that exit_status_for_exec_error turns into an exit status.
TEST_F(Scratch, CommandsResolveLikeExecvpWithoutTheShellFallback) {
  file("tool", "#!/bin/sh\n", 0755);
  file("plain", "#!/bin/sh\n", 0644);
  std::filesystem::create_directory(directory + "/folder");
  // The first entry does not exist, so a search that stopped at it would miss the files in the
  // second.
  const std::string path = "/nonexistent:" + directory;

  EXPECT_EQ(resolve_command("tool", path.c_str()).path, directory + "/tool");
  // A file that was found but cannot be executed is reported as EACCES, not ENOENT, so that the
  // user learns it exists. The statuses below keep the same distinction.
  EXPECT_EQ(resolve_command("plain", path.c_str()).error, EACCES);
  EXPECT_EQ(resolve_command("missing", path.c_str()).error, ENOENT);
  // A name with a slash is taken as a path and not looked up on PATH.
  EXPECT_EQ(resolve_command(directory + "/folder", path.c_str()).error, EISDIR);
  EXPECT_EQ(resolve_command(directory + "/missing", path.c_str()).error, ENOENT);
  EXPECT_EQ(resolve_command("", path.c_str()).error, ENOENT);

  // The shell's convention: 127 when the command was not found, 126 when it was found but could
  // not be run.
  EXPECT_EQ(exit_status_for_exec_error(ENOENT), 127);
  for (const int error : {EACCES, EISDIR, ENOEXEC}) EXPECT_EQ(exit_status_for_exec_error(error), 126);
}

TEST_F(Scratch, ObstaclesToPreloading) {
  std::string elf32(64, '\0');
  // Overwrites the first five of the 64 zero bytes, keeping the length. The literal is split
  // because the E after \x7f would otherwise be read as another hex digit. The fifth byte, 1,
  // marks a 32-bit file.
  elf32.replace(0, 5,
                "\x7f"
                "ELF\x01");
  // The copy belongs to the user running the test, so the obstacle has to be found from the mode
  // bit, not from an actual change of user. The bit matters because the dynamic linker restricts
  // LD_PRELOAD for programs that gain privileges.
  const std::string setuid_copy = directory + "/setuid";
  std::filesystem::copy_file(tulve_test::host_path("tool_outcome"), setuid_copy);
  chmod(setuid_copy.c_str(), 04755);

  struct row {
    std::string path;
    std::string obstacle;  // empty: none
  };
  const row table[] = {
      {tulve_test::host_path("tool_outcome"), ""},
      {tulve_test::host_path("tool_static"), "statically linked"},
      {file("script", "#!/bin/sh\nexit 0\n", 0755), ""},
      {file("elf32", elf32, 0755), "32-bit"},
      {setuid_copy, "setuid"},
  };
  for (const auto& each : table) {
    const auto obstacles = preload_obstacles(each.path);
    if (each.obstacle.empty()) {
      EXPECT_TRUE(obstacles.empty()) << each.path << ": " << (obstacles.empty() ? "" : obstacles.front());
    } else {
      // Stops the test here if the count is wrong, because front() on an empty vector is
      // undefined.
      ASSERT_EQ(obstacles.size(), 1u) << each.path;
      EXPECT_NE(obstacles.front().find(each.obstacle), std::string::npos) << obstacles.front();
    }
  }
}

// A copy of a host with `bytes` written at `offset`: the same program as
// the kernel would see it for another machine or file type.
std::string patched_copy(const std::string& directory, const std::string& name, size_t offset,
                         const std::string& bytes) {
  const std::string path = directory + "/" + name;
  // copy_file keeps the permissions, so the copy stays executable. It throws if the target exists,
  // so each name can be used only once per directory.
  std::filesystem::copy_file(tulve_test::host_path("tool_outcome"), path);
  // Opening for both reading and writing keeps the existing content. Opening for writing alone
  // would empty the file and leave only the patch.
  std::fstream(path, std::ios::in | std::ios::out | std::ios::binary)
      .seekp(offset)
      .write(bytes.data(), bytes.size());
  return path;
}

TEST_F(Scratch, CommandsThatCannotRunAreRefusedWithTheirReason) {
  file("plain-file", "", 0644);
  std::filesystem::create_directory(directory + "/folder");
  // The lengths are given because the literals contain zero bytes, which would otherwise end them
  // early. 7 + 9 bytes reach e_type at 16, 4 more hold e_type and e_machine, and 44 fill up the
  // 64.
  const std::string elf32_i386 =
      file("i386",
           std::string("\x7f"
                       "ELF\x01\x01\x01",
                       7) +
               std::string(9, '\0') + std::string("\x02\x00\x03\x00", 4) + std::string(44, '\0'),
           0755);
  // e_type at 16, e_machine at 18, little-endian; EI_DATA at 5.
  const std::string aarch64 = patched_copy(directory, "aarch64", 18, std::string("\xb7\x00", 2));
  const std::string ia64 = patched_copy(directory, "ia64", 18, std::string("\x32\x00", 2));
  // Only the byte order mark changes, so the x86-64 machine number, stored as 3e 00, is now read
  // as 0x3e00 = 15872. That is the number in the expected message.
  const std::string big_endian = patched_copy(directory, "big-endian", 5, "\x02");
  const std::string object = patched_copy(directory, "object", 16, std::string("\x01\x00", 2));
  // This directory is never created: it stands for a system without binfmt_misc.
  const std::string no_binfmt = directory + "/no-binfmt";
  const std::string binfmt = directory + "/binfmt";
  // Imitates the directory in which the kernel lists its registered formats. The status and
  // register entries are not formats, and register is write-only, as in the real one.
  std::filesystem::create_directory(binfmt);
  file("binfmt/status", "enabled\n", 0644);
  file("binfmt/register", "", 0200);
  // The mask picks the bits that count. Its fe at offset 16 ignores the lowest bit of e_type, so 2
  // and 3, a fixed-address and a position-independent program, both match: 3 & 0xfe is 2.
  file("binfmt/qemu-aarch64",
       "enabled\ninterpreter /usr/bin/qemu-aarch64-static\nflags: OCF\noffset 0\n"
       "magic 7f454c460201010000000000000000000200b700\nmask ffffffffffffff00fffffffffffffffffeffffff\n",
       0644);
  file("binfmt/jar", "enabled\ninterpreter /usr/bin/jexec\nflags: \nextension .jar\n", 0644);
  file("binfmt/disabled-all", "disabled\ninterpreter /bin/true\nflags: \noffset 0\nmagic 00\n", 0644);
  // The jar entry is enabled but the status is not, and the status wins: app.jar is refused with
  // this directory and accepted with the other.
  const std::string binfmt_off = directory + "/binfmt-off";
  std::filesystem::create_directory(binfmt_off);
  file("binfmt-off/status", "disabled\n", 0644);
  file("binfmt-off/jar", "enabled\ninterpreter /usr/bin/jexec\nflags: \nextension .jar\n", 0644);
  // The scratch directory comes first so that env's "plain-file" is found there, with the system's
  // directories behind it for sh.
  const std::string search_path = directory + ":/usr/bin:/bin";

  struct row {
    std::string name;
    // Compared as the start of the actual reason, so a row may give just the opening words.
    std::string reason;   // empty: it can run
    std::string warning;  // part of the one warning, if any
    // Left empty, the row uses no_binfmt, so the result does not depend on the formats registered
    // on the machine running the test.
    std::string binfmt = "";
  };
  // Rows are initialised in order and all before the loop, so a later row can name a file made by
  // an earlier one, as the second app.jar row does. For "env -S" and "env A=1" the word after env
  // is no program name, so no missing interpreter is reported.
  const row table[] = {
      {tulve_test::host_path("tool_outcome"), "", ""},
      {file("script", "#!/bin/sh\nexit 0\n", 0755), "", ""},
      {file("blanks", "#! \t/bin/sh  -e \nexit 0\n", 0755), "", ""},
      {file("env-sh", "#!/usr/bin/env sh\n", 0755), "", ""},
      {file("env-option", "#!/usr/bin/env -S tulve-no-such-program -x\n", 0755), "", ""},
      {file("env-variable", "#!/usr/bin/env A=1\n", 0755), "", ""},
      {"tulve-no-such-program", "command not found"},
      {directory + "/missing", "No such file or directory"},
      {directory + "/plain-file", "Permission denied"},
      {directory + "/folder", "Is a directory"},
      {file("missing-interpreter", "#!/nonexistent/sh -e\n", 0755), "interpreter /nonexistent/sh not found"},
      {file("no-newline", "#!/nonexistent/sh", 0755), "interpreter /nonexistent/sh not found"},
      {file("folder-interpreter", "#!" + directory + "/folder\n", 0755),
       "interpreter " + directory + "/folder is a directory"},
      {file("plain-interpreter", "#!" + directory + "/plain-file\n", 0755),
       "interpreter " + directory + "/plain-file is not executable"},
      {file("env-missing", "#!/usr/bin/env tulve-no-such-program\n", 0755),
       "interpreter tulve-no-such-program not found on PATH"},
      // The kernel passes "sh -e" to env as one word.
      {file("env-two-words", "#!/usr/bin/env sh -e\n", 0755), "interpreter sh -e not found on PATH"},
      {file("env-plain", "#!/usr/bin/env plain-file\n", 0755), "interpreter plain-file is not executable"},
      {file("env-path", "#!/usr/bin/env /nonexistent/sh\n", 0755), "interpreter /nonexistent/sh not found"},
      {file("empty-line", "#!  \n", 0755), "Exec format error (no interpreter on its #! line)"},
      {file("long-line", "#!/" + std::string(300, 'x') + "\n", 0755),
       "Exec format error (its #! line is too long)"},
      {file("no-interpreter-line", "echo hi\n", 0755), "Exec format error (neither"},
      {file("empty", "", 0755), "Exec format error (neither"},
      {aarch64, "Exec format error (an ELF program for AArch64, not x86-64)", "", no_binfmt},
      {aarch64, "", "is a program for AArch64 run through /usr/bin/qemu-aarch64-static", binfmt},
      {ia64, "Exec format error (an ELF program for IA-64, not x86-64)", "", binfmt},
      {big_endian, "Exec format error (an ELF program for machine 15872, not x86-64)"},
      {object, "Exec format error (an ELF file but not a program)"},
      {elf32_i386, "", "32-bit"},
      {file("app.jar", "PK\x03\x04", 0755), "", "", binfmt},
      {directory + "/app.jar", "Exec format error (neither", "", binfmt_off},
      {patched_copy(directory, "tulve.jar", 0, "PK"), "", "", binfmt},
      // binfmt_misc comes before the kernel's own formats.
      {file("script.jar", "#!/nonexistent/sh\n", 0755), "", "", binfmt},
  };
  for (const auto& each : table) {
    const launch_check verdict =
        check_launch(each.name, search_path.c_str(), each.binfmt.empty() ? no_binfmt : each.binfmt);
    const std::string label = each.name + (each.binfmt.empty() ? "" : " with " + each.binfmt);
    if (each.reason.empty()) {
      EXPECT_EQ(verdict.reason, "") << label;
      EXPECT_FALSE(verdict.path.empty()) << label;
    } else {
      EXPECT_EQ(verdict.reason.substr(0, each.reason.size()), each.reason) << label;
      // Only the command itself being absent gives 127. A missing interpreter also says "not
      // found", but the script was found, so it gives 126.
      const bool not_found = each.reason == "command not found" || each.reason == "No such file or directory";
      EXPECT_EQ(verdict.exit_status, not_found ? 127 : 126) << label;
    }
    if (each.warning.empty()) {
      EXPECT_TRUE(verdict.warnings.empty())
          << label << ": " << (verdict.warnings.empty() ? "" : verdict.warnings[0]);
    } else {
      // Exactly one warning is required, and the test stops otherwise, before the first element is
      // read.
      ASSERT_EQ(verdict.warnings.size(), 1u) << label;
      EXPECT_NE(verdict.warnings[0].find(each.warning), std::string::npos)
          << label << ": " << verdict.warnings[0];
    }
  }
}

}  // namespace
