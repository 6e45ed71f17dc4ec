// The shell's own address scheme ("yelt://localhost/<path>"), serving the
// application context's embedded assets: the application's local pages.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "context/context.h"

namespace ws::gtk {

inline constexpr std::string_view LOCAL_HOST = "localhost";

// Registers the scheme on the engine; assets must outlive the engine.
void register_local_scheme(WebKitWebContext* context, const ctx::AssetTable& assets);

// The media type an embedded asset is served with, by its extension.
std::string_view media_type_of(std::string_view key);

}  // namespace ws::gtk
