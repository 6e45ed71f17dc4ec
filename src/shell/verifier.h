// The random bytes behind a login's verifier: the secret that only this shell
// and, at the finish, the hosted application ever see.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace shell {

inline constexpr std::size_t VERIFIER_BYTES = 32;

struct VerifierRandomness {
    std::optional<std::array<uint8_t, VERIFIER_BYTES>> bytes;
    int error = 0;  // the operating system's error number when there are no bytes
};

// Fresh bytes from the operating system's random source (getrandom, which
// waits until the kernel's pool is seeded). Never a weaker fallback: a login
// without good randomness must not start.
VerifierRandomness verifier_randomness();

}  // namespace shell
