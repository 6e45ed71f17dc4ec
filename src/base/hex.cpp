/*
 * Writes each byte as two lower-case hex digits, high four bits first, so 0xA5 becomes "a5".
 */
#include "src/base/hex.h"

namespace base {

std::string hex_lower(std::span<const uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0x0F];
    }
    return out;
}

}  // namespace base
