// The update server's release manifest: one JSON object naming the newest
// version, its notes and date, the https address of its archive and the
// archive's minisign signature. Parsing never throws.
#pragma once

#include <cstddef>
#include <string_view>

#include "src/window_shell/window_shell.h"

namespace ws::updater {

// A manifest is a few hundred bytes; anything near this is not one.
inline constexpr size_t MANIFEST_MAX_BYTES = 1 << 20;

// The described version, or why the text is not a usable manifest: not a
// JSON object, a version that is not a semantic version, an address that is
// not https, a missing signature.
Result<Update> parse_manifest(std::string_view text);

// Whether `offered` is strictly newer than `running` by semantic-version
// precedence, pre-releases included; false when either does not parse.
bool is_newer(std::string_view offered, std::string_view running);

}  // namespace ws::updater
