/*
 * Draws bytes from the given source until the buffer is full, then random_hex turns them into hex
 * text or passes the error number on.
 */
#include "src/base/random.h"

#include <cerrno>

#include "src/base/hex.h"

namespace base {

OsResult<std::vector<uint8_t>> random_bytes(size_t count, GetRandom source) {
    std::vector<uint8_t> bytes(count);
    size_t filled = 0;
    while (filled < count) {
        const ssize_t got = source(bytes.data() + filled, count - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        // An errno of zero would make the result look successful, so EIO is reported instead.
        if (got < 0) return {{}, errno != 0 ? errno : EIO};
        if (got == 0) return {{}, EIO};  // a source that gives nothing would never fill
        filled += static_cast<size_t>(got);
    }
    return {std::move(bytes), 0};
}

OsResult<std::string> random_hex(size_t count, GetRandom source) {
    auto bytes = random_bytes(count, source);
    if (!bytes) return {{}, bytes.error};
    return {hex_lower(bytes.value), 0};
}

}  // namespace base
