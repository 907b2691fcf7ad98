#include "base/wait_readings.h"

namespace tulve_tool {

std::string object_symbol_text(const object_symbol& symbol, uint64_t element_size) {
  // An offset in bytes would read like an index.
  if (element_size > 0 && symbol.size > element_size && symbol.size % element_size == 0 &&
      symbol.offset % element_size == 0)
    return symbol.name + "[" + std::to_string(symbol.offset / element_size) + "]";
  return symbol.offset == 0 ? symbol.name : symbol.name + "+" + std::to_string(symbol.offset);
}

}  // namespace tulve_tool
