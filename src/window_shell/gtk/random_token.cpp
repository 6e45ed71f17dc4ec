#include "src/window_shell/gtk/random_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ws::gtk {

namespace {

bool fill_from_getrandom(uint8_t* out, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = getrandom(out + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool fill_from_urandom(uint8_t* out, size_t size) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return got == size;
}

}  // namespace

std::optional<std::string> random_token() {
    uint8_t bytes[TOKEN_BYTES];
    if (!fill_from_getrandom(bytes, sizeof bytes) && !fill_from_urandom(bytes, sizeof bytes)) {
        return std::nullopt;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * sizeof bytes);
    for (uint8_t b : bytes) {
        token += HEX[b >> 4];
        token += HEX[b & 0x0F];
    }
    return token;
}

}  // namespace ws::gtk
