#include "src/lib/downloads.h"

// The download record and preferences are not kept by this build yet: nothing
// is ever recorded, so every look-up finds nothing and the web view keeps its
// own destination.

namespace yelt {

bool dl_has(ws::App&, const std::string&) { return false; }
void dl_show(ws::App&, const std::string&) {}
void dl_open(ws::App&, const std::string&) {}
void dl_show_last(ws::App&, const std::string&) {}
nlohmann::json dl_prefs(ws::App&) { return nullptr; }
std::optional<std::string> dl_reset(ws::App&) { return std::nullopt; }
std::optional<bool> dl_ask(ws::App&, bool) { return std::nullopt; }
std::optional<std::string> dl_choose(ws::App&) { return std::nullopt; }

bool on_download(ws::App&, ws::Window&, ws::DownloadEvent&) { return true; }

}  // namespace yelt
