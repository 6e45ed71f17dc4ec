#include "src/lib/app_data.h"

#include <nlohmann/json.hpp>

#include "context/json_text.h"
#include "src/url/url.h"
#include "src/base/data_file.h"
#include "src/window_shell/window_shell.h"

namespace yelt {

namespace {

using Json = nlohmann::json;

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

}  // namespace

std::string lossy_text(std::string_view bytes) {
    if (url::is_valid_utf8(bytes)) return std::string(bytes);
    return url::utf8_with_replacement(bytes);
}

std::optional<std::filesystem::path> app_file(ws::App& app, std::string_view name) {
    auto folder = app.app_data_dir();
    if (!folder) return std::nullopt;
    // A folder that cannot be made shows when the file is read or written.
    (void)base::files::ensure_folder(*folder);
    return *folder / name;
}

Json json_from_file_bytes(std::string_view bytes) {
    // The parser would pass over a byte-order mark; a JSON text has none.
    if (!url::is_valid_utf8(bytes) || bytes.starts_with(UTF8_BOM) ||
        !ctx::nesting_within(bytes, JSON_MAX_DEPTH)) {
        return Json::object();
    }
    try {
        Json value = ctx::parse_json(bytes);
        return value.is_discarded() ? Json::object() : value;
    } catch (...) {
        // Only running out of memory gets here; it is a failed read like any.
        return Json::object();
    }
}

Json read_json(ws::App& app, std::string_view name) {
    auto file = app_file(app, name);
    if (!file) return Json::object();
    auto bytes = base::files::read_regular(*file, JSON_FILE_MAX_BYTES);
    if (!bytes) return Json::object();
    return json_from_file_bytes(*bytes);
}

void write_json(ws::App& app, std::string_view name, const Json& value) {
    auto file = app_file(app, name);
    if (!file) return;
    std::string text;
    try {
        text = ctx::json_text(value);
    } catch (...) {
        return;  // out of memory: nothing is written and the old file stays
    }
    // Callers learn nothing of a failed write; the old contents stay whole.
    (void)base::files::write_atomically(*file, text, 0666);
}

std::optional<std::filesystem::path> path_of_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return std::filesystem::path(text);
}

Json json_string(std::string_view text) { return Json(lossy_text(text)); }

Json opt_string_json(const std::optional<std::string>& text) {
    return text ? json_string(*text) : Json(nullptr);
}

std::optional<std::string> last_component(const std::filesystem::path& path) {
    const std::string& native = path.native();
    size_t end = native.size();
    while (true) {
        while (end > 0 && native[end - 1] == '/') --end;
        if (end == 0) return std::nullopt;  // the root, or nothing at all
        size_t start = native.rfind('/', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        const std::string_view part(native.data() + start, end - start);
        if (part == ".") {
            end = start;
            continue;
        }
        if (part == "..") return std::nullopt;
        return std::string(part);
    }
}

std::string path_text(const std::filesystem::path& path) {
    auto name = last_component(path);
    return name ? lossy_text(*name) : std::string();
}

}  // namespace yelt
