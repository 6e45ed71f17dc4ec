/*
 * Fills the verifier bytes from getrandom, looping over short reads and interrupted calls; any
 * other error returns no bytes and its error number.
 */
#include "src/shell/verifier.h"

#include <sys/random.h>

#include <cerrno>

namespace shell {

VerifierRandomness verifier_randomness() {
    std::array<uint8_t, VERIFIER_BYTES> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return {std::nullopt, errno};
        }
        filled += static_cast<std::size_t>(got);
    }
    return {bytes, 0};
}

}  // namespace shell
