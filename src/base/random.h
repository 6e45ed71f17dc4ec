// The one source of random bytes: the operating system's (getrandom, which
// waits until the kernel's pool is seeded). There is no weaker fallback:
// names and secrets drawn from it must not be guessable, so a failure is an
// error that the caller reports.
#pragma once

#include <sys/random.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace base {

// A value, or the operating system's error number that kept it from being made.
template <class T>
struct OsResult {
    T value{};
    int error = 0;
    explicit operator bool() const { return error == 0; }
};

// The system call's shape, so that a test can stand in for it.
using GetRandom = ssize_t (*)(void* buffer, size_t length, unsigned int flags);

// `count` fresh random bytes. Interrupted or short draws go on where they stopped.
OsResult<std::vector<uint8_t>> random_bytes(size_t count, GetRandom source = ::getrandom);

// Lower-case hex of `count` random bytes (twice as many characters).
OsResult<std::string> random_hex(size_t count, GetRandom source = ::getrandom);

}  // namespace base
