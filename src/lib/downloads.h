// Downloads: the per-window hook that names, records and announces them,
// what they keep on disk (the `ask` and `dir` preferences in prefs.json and
// the index of finished downloads in downloads.json), the folder they are
// saved into and the eight download commands.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ws {
class App;
class Responder;
class Window;
struct DownloadEvent;
}  // namespace ws

namespace yelt {

// The index of finished downloads in the application data folder, download
// id to path.
inline constexpr std::string_view DOWNLOADS_FILE = "downloads.json";
// How many downloads downloads.json records; past it the smallest ids go.
inline constexpr size_t DOWNLOADS_MAX = 500;

// Kinds of file that run code when opened: dl_open shows them in their
// folder instead. Compared after ASCII lower-casing.
inline constexpr std::array<std::string_view, 23> RISKY_EXTENSIONS = {
    "exe", "msi", "bat", "cmd", "ps1", "vbs", "vbe", "js",      "jse", "wsf", "lnk", "scr",
    "com", "pif", "hta", "cpl", "reg", "jar", "app", "command", "sh",  "pkg", "dmg"};

// The page event of a finished download, {0} the detail's JSON text.
inline constexpr std::string_view DOWNLOADED_SCRIPT =
    "window.dispatchEvent(new CustomEvent('yelt-desktop-downloaded',{detail:{0}}))";

// A download id: 36 bytes, '-' at 8, 13, 18 and 23, lower-case hex elsewhere.
bool is_lower_uuid(std::string_view text);

// The file id of a file-download address of the hosted application:
// /api/spaces/{space}/files/{id}/download, slashes around it ignored, the
// id a lower-case UUID. None for any other address.
std::optional<std::string> file_id(std::string_view address);

// The folder downloads are saved into: `dir` of prefs.json when it is an
// absolute path naming an existing folder, else the user's Downloads folder,
// else the system's temporary folder.
std::filesystem::path download_dir(ws::App& app);

// The recorded file of a download id, when something still exists there.
std::optional<std::filesystem::path> find_download(ws::App& app, std::string_view id);

bool dl_has(ws::App& app, const std::string& id);
void dl_show(ws::App& app, const std::string& id);
void dl_open(ws::App& app, const std::string& id);
void dl_show_last(ws::App& app, const std::string& id);
// Blocks on the folder picker (modal to the calling window): call it off the
// main thread. The chosen folder's own name, or none when nothing was chosen.
std::optional<std::string> dl_choose(ws::App& app, ws::Window& window);
// Answers {"ask","custom","folder"}.
void dl_prefs(ws::App& app, ws::Responder& responder);
// The name of the download folder in force after the reset.
std::string dl_reset(ws::App& app);
// Answers `on`.
bool dl_ask(ws::App& app, bool on);

// The window's download hook, for both moments of a download; always allows.
bool on_download(ws::App& app, ws::Window& window, ws::DownloadEvent& event);

}  // namespace yelt
