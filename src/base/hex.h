// Bytes as text: two lower-case hexadecimal digits per byte, in order.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace base {

std::string hex_lower(std::span<const uint8_t> bytes);

}  // namespace base
