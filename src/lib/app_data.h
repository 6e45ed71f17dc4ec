// The application's own small files in its data folder (prefs.json,
// downloads.json, login.log), whole JSON values read from and written to
// them, and the forms in which texts and paths are shown to the page.
// Nothing is cached: every call resolves the folder and opens the file again.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ws {
class App;
}

namespace yelt {

inline constexpr std::string_view PREFS_FILE = "prefs.json";
// A JSON file larger than this is not read: these files hold a few
// preferences and at most 500 download records.
inline constexpr size_t JSON_FILE_MAX_BYTES = 16 * 1024 * 1024;
// Deeper nesting than this is not read, so that writing the value back can
// never run out of stack.
inline constexpr size_t JSON_MAX_DEPTH = 128;

// The application data folder joined with the name; the folder and its
// parents are created on demand (0777 before the umask). None when the
// window shell knows no such folder; a failure to create it is left to the
// reader or writer that follows.
std::optional<std::filesystem::path> app_file(ws::App& app, std::string_view name);

// The JSON value in that file, of whatever kind; an empty object when the
// file is missing, unreadable, not a regular file, too large, not UTF-8 or
// not exactly one JSON value.
nlohmann::json read_json(ws::App& app, std::string_view name);
// The value a file's bytes hold, by the rules of read_json.
nlohmann::json json_from_file_bytes(std::string_view bytes);

// Writes the value over the file as compact JSON (ctx::json_text: object
// members in ascending byte order of their keys, no line break at the end),
// 0666 before the umask.
// The new contents replace the old whole, so a crash, a full disk or a
// concurrent reader never meets a cut-short file. Failures are dropped.
void write_json(ws::App& app, std::string_view name, const nlohmann::json& value);

// The path a stored text names; none when it holds a NUL, since the system
// reads a path only up to the first one and would find whatever stands
// before it.
std::optional<std::filesystem::path> path_of_text(std::string_view text);

// The text as it is when it is UTF-8, else with each ill-formed sequence
// replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

// A JSON text value holding the text, bytes that are not UTF-8 replaced by
// U+FFFD.
nlohmann::json json_string(std::string_view text);
// null, or the text as a JSON string.
nlohmann::json opt_string_json(const std::optional<std::string>& text);

// The last component of a path as it is stored (trailing '/' and "."
// components ignored); none for "/", "", "." or a path ending in "..".
std::optional<std::string> last_component(const std::filesystem::path& path);
// A path's own name as text shown to the page: the last component, bytes
// that are not UTF-8 replaced by U+FFFD; empty when there is none.
std::string path_text(const std::filesystem::path& path);

}  // namespace yelt
