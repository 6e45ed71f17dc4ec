/*
 * Sends the buffer with MSG_NOSIGNAL, switching to plain write once the descriptor proves not to
 * be a socket, and resumes after EINTR or short writes.
 */
#include "src/base/write_all.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace base {

bool write_all(int fd, std::string_view bytes) {
    bool socket = true;
    while (!bytes.empty()) {
        ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : -1;
        // From here on every chunk goes through write.
        if (socket && n < 0 && errno == ENOTSOCK) socket = false;
        if (!socket) n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace base
