// Threaded compressors from Debian, run under the library: whatever the
// perturbation does to their schedule, what they decompress must be what
// they compressed, byte for byte. The library's lines go to standard output,
// so the programs read and write files only.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_run.h"
#include "robustness.h"

using namespace tulve_test;
namespace fs = std::filesystem;

namespace {

constexpr int rounds = 3;
constexpr std::size_t input_bytes = 300 * 1024;

struct compressor {
  const char* name;
  const char* package;
  std::vector<std::string> compress;    // arguments before the file name
  std::vector<std::string> decompress;  // likewise
  const char* suffix;
  // Whether its lines reach the log: lbzip2 leaves through _exit, and so
  // never flushes the library's lines (nor any of its own) from a buffered
  // standard output; zstd before 1.5 starts no worker for an input this small.
  bool logs_its_calls;
};

// Block sizes are set small so that a few hundred kilobytes make work for
// every thread.
const compressor compressors[] = {
    {"pigz", "pigz", {"-p", "4", "-b", "32", "-k"}, {"-p", "4", "-d", "-k"}, ".gz", true},
    {"zstd", "zstd", {"-T4", "-q"}, {"-T4", "-d", "-q"}, ".zst", true},
    {"xz", "xz-utils", {"-T4", "--block-size=64KiB", "-k"}, {"-T4", "-d", "-k"}, ".xz", true},
    {"pbzip2", "pbzip2", {"-p4", "-b1", "-k"}, {"-p4", "-d", "-k"}, ".bz2", true},
    {"lbzip2", "lbzip2", {"-n4", "-1", "-k"}, {"-n4", "-d", "-k"}, ".bz2", false},
};

// Text that compresses like prose: words from a small vocabulary in an order
// drawn from a seeded generator, so that each round has its own input.
std::string make_input(std::uint32_t seed) {
  static const char* const words[] = {"thread", "mutex", "wait",  "signal",  "lock", "join",
                                      "spin",   "delay", "queue", "value",   "a",    "the",
                                      "of",     "under", "every", "schedule"};
  std::string text;
  text.reserve(input_bytes + 32);
  std::uint32_t state = seed * 2654435761u + 1;
  while (text.size() < input_bytes) {
    state = state * 1664525u + 1013904223u;
    text += words[(state >> 16) % 16];
    text += (state >> 8) % 11 == 0 ? '\n' : ' ';
  }
  return text;
}

// zstd -V prints "*** Zstandard CLI (64-bit) v1.5.4, by Yann Collet ***".
bool starts_workers(const compressor& tool) {
  if (std::string(tool.name) != "zstd") return true;
  host_run run;
  run.argv = {"/usr/bin/zstd", "-V"};
  const host_result version = run_host(run);
  const std::size_t at = version.out.find(" v1.");
  return at == std::string::npos || std::atoi(version.out.c_str() + at + 4) >= 5;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

host_result run_preloaded(const std::string& program, std::vector<std::string> args, const fs::path& file) {
  host_run run;
  run.argv.push_back(program);
  for (auto& arg : args) run.argv.push_back(std::move(arg));
  run.argv.push_back(file.string());
  run.preload.push_back(library_path());
  return run_host(run);
}

void PrintTo(const compressor& tool, std::ostream* out) { *out << tool.name; }

// The sanitizer runtime depends on libstdc++, so libstdc++'s initialiser runs
// before the runtime's. From libstdc++ 13 on (it exports
// std::ios_base_library_init) that initialiser calls pthread_once, which
// reaches the sanitized library before the runtime has mapped its shadow
// memory. Our own hosts are linked with the runtime, which then starts from
// their preinit_array, first; a Debian program cannot be.
bool sanitizer_starts_too_late() {
  return sanitized_build() && dlsym(RTLD_DEFAULT, "_ZSt21ios_base_library_initv") != nullptr;
}

class RealProgram : public testing::TestWithParam<compressor> {};

TEST_P(RealProgram, RoundTripsByteForByte) {
  const compressor& tool = GetParam();
  REQUIRE_INSTALLED(program, tool.package, std::string("/usr/bin/") + tool.name);
  if (sanitizer_starts_too_late()) {
    GTEST_SKIP() << "libstdc++ calls pthread_once before the sanitizer runtime can start in " << tool.name;
  }

  char directory_template[] = "/tmp/tulve-real-XXXXXX";
  ASSERT_NE(mkdtemp(directory_template), nullptr);
  const fs::path directory = directory_template;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(std::string(tool.name) + " round " + std::to_string(round));
    const fs::path data = directory / "data";
    const fs::path original = directory / "data.original";
    const fs::path packed = directory / (std::string("data") + tool.suffix);
    const std::string input = make_input(static_cast<std::uint32_t>(round));
    std::ofstream(data, std::ios::binary) << input;

    const host_result packing = run_preloaded(program, tool.compress, data);
    ASSERT_EQ(packing.exit_status, 0) << describe(packing);
    ASSERT_TRUE(fs::exists(packed)) << describe(packing);
    EXPECT_LT(fs::file_size(packed), input.size());
    if (tool.logs_its_calls && starts_workers(tool))
      EXPECT_GT(count_line(packing.out, "Call to pthread_mutex_lock"), 0) << describe(packing);

    fs::rename(data, original);
    const host_result unpacking = run_preloaded(program, tool.decompress, packed);
    ASSERT_EQ(unpacking.exit_status, 0) << describe(unpacking);
    ASSERT_TRUE(fs::exists(data)) << describe(unpacking);
    EXPECT_TRUE(read_all(data) == input) << "decompressed output differs from the input";
    fs::remove(data);
    fs::remove(original);
    fs::remove(packed);
  }
  fs::remove_all(directory);
}

INSTANTIATE_TEST_SUITE_P(Compressors, RealProgram, testing::ValuesIn(compressors),
                         [](const testing::TestParamInfo<compressor>& info) { return info.param.name; });

}  // namespace
