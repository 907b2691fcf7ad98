// Builds the exact standard output expected from a host run with the
// scripted_platform stub tracing a clock that starts at a given reading and
// goes one microsecond further per reading.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tulve_test {

class expected_output {
 public:
  explicit expected_output(std::uint64_t clock_start_us = 1000000000) : clock_us_(clock_start_us) {}

  expected_output& line(const std::string& text) {
    lines.push_back(text);
    return *this;
  }

  expected_output& reading() {
    char text[64];
    std::snprintf(text, sizeof text, "clock %llu.%06llu",
                  static_cast<unsigned long long>(clock_us_ / 1000000),
                  static_cast<unsigned long long>(clock_us_ % 1000000));
    lines.push_back(text);
    ++clock_us_;
    return *this;
  }

  // One reseeded draw: the reading, the seed taken from its microseconds,
  // and the value drawn.
  expected_output& draw(int value) {
    const auto seed = clock_us_ % 1000000;
    reading();
    line("srand " + std::to_string(seed));
    return line("rand " + std::to_string(value));
  }

  // A spin of `us` microseconds on the stepping clock: nothing for 0,
  // otherwise the first reading and `us` more.
  expected_output& spin(unsigned int us) {
    if (us == 0) return *this;
    for (unsigned int i = 0; i <= us; ++i) reading();
    return *this;
  }

  expected_output& delay(int drawn, unsigned int us) { return draw(drawn).spin(us); }

  std::vector<std::string> lines;

 private:
  std::uint64_t clock_us_;
};

// The clock setting that matches expected_output's default start.
inline const char* stepping_clock_start = "1000.000000";

inline std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& each : lines) text += each + "\n";
  return text;
}

}  // namespace tulve_test
