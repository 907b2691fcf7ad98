// SHA-256 (FIPS 180-4), for telling whether two sessions were given the same
// expected output wherever its file was: the summary file records the
// digest, which sha256sum(1) prints too.
#pragma once

#include <string>
#include <string_view>

namespace tulve_tool {

// The digest of `bytes` in lowercase hexadecimal, 64 digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tulve_tool
