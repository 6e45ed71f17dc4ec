// What url_bench times, for each parser it compares: parsing an address and
// taking its origin, and parsing alone. Each answers a number drawn from the
// result so that the work cannot be optimized away.
#pragma once

#include <cstddef>
#include <string_view>

struct UrlBenchContender {
    const char* name;
    std::size_t (*parse_and_origin)(std::string_view address);
    std::size_t (*parse_only)(std::string_view address);
};

// Makes the compiler treat value as read, so work that builds it stays.
template <class T>
inline void keep(const T& value) {
    asm volatile("" : : "r"(&value) : "memory");
}

// Defined only when the bench is built with a second parser to compare
// against (CMake option YELT_ADA_DIR).
extern const UrlBenchContender ADA_CONTENDER;
