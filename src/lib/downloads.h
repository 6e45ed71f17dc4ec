// Download commands and the per-window download hook.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/window_shell/window_shell.h"

namespace yelt {

bool dl_has(ws::App& app, const std::string& id);
void dl_show(ws::App& app, const std::string& id);
void dl_open(ws::App& app, const std::string& id);
void dl_show_last(ws::App& app, const std::string& id);
nlohmann::json dl_prefs(ws::App& app);
std::optional<std::string> dl_reset(ws::App& app);
std::optional<bool> dl_ask(ws::App& app, bool on);
std::optional<std::string> dl_choose(ws::App& app);

bool on_download(ws::App& app, ws::Window& window, ws::DownloadEvent& event);

}  // namespace yelt
