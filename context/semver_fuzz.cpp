// libFuzzer target for SemVer::parse, which also reads versions offered by
// the update server: any text gives a version or nothing, never a crash, and
// a version that parses prints back as the same text and equals itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "context/context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto version = ctx::SemVer::parse(text);
    if (!version) return 0;
    if (version->to_string() != text) std::abort();
    const auto again = ctx::SemVer::parse(version->to_string());
    if (!again || ctx::compare(*version, *again) != 0) std::abort();
    // Precedence is antisymmetric against a fixed neighbour.
    static const auto reference = *ctx::SemVer::parse("1.0.10-rc.1");
    if (ctx::compare(*version, reference) != -ctx::compare(reference, *version)) std::abort();
    return 0;
}
