// FNV-1a, 64 bits: a short, stable digest of a name or a signature, the same
// on every machine and in every release, since files and kinds are named by it.
#pragma once

#include <stdio.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tulve_tool {

constexpr uint64_t fnv1a_64(std::string_view text) {
  uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

// The digest in 16 lowercase hex digits.
inline std::string fnv1a_hex(std::string_view text) {
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a_64(text)));
  return hex;
}

}  // namespace tulve_tool
