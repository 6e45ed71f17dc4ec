// libFuzzer target for the release manifest: any bytes give an update or an
// error, never a crash or an exception; an update always carries a semantic
// version and an https archive address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "context/context.h"
#include "src/window_shell/updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto update = ws::updater::parse_manifest(text);
    if (!update) {
        if (update.error.message.empty()) std::abort();
        return 0;
    }
    if (!ctx::SemVer::parse(update.value->version)) std::abort();
    if (update.value->url.rfind("https://", 0) != 0) std::abort();
    if (update.value->signature.empty()) std::abort();
    // Newer is strict: a version is never newer than itself.
    if (ws::updater::is_newer(update.value->version, update.value->version)) std::abort();
    (void)ws::updater::is_newer(update.value->version, "1.0.10");
    return 0;
}
