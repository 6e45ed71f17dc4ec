// What the download commands keep on disk: the `ask` and `dir` preferences
// in prefs.json and the index of finished downloads in downloads.json, with
// the commands that read and change the preferences. Only this part of the
// downloads concern handles JSON values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ws {
class App;
class Responder;
}  // namespace ws

namespace yelt {

// prefs.json's `ask` is true: the user picks each download's place.
bool asks_where_to_save(ws::App& app);
// Sets prefs.json's `dir` to the folder.
void save_download_dir(ws::App& app, const std::filesystem::path& folder);

// The path downloads.json records for the id, whatever is there now; none
// when the record is no text or names no path (path_of_text).
std::optional<std::filesystem::path> recorded_path(ws::App& app, std::string_view id);
// Records the id's path; past DOWNLOADS_MAX entries the smallest ids go.
// One change of the file at a time, so no worker's entry is lost to another's.
void record_download(ws::App& app, const std::string& id, const std::filesystem::path& path);

// Answers {"ask","custom","folder"}.
void dl_prefs(ws::App& app, ws::Responder& responder);
// The name of the download folder in force after the reset.
std::string dl_reset(ws::App& app);
// Answers `on`.
bool dl_ask(ws::App& app, bool on);

}  // namespace yelt
