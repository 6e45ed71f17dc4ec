#include "src/lib/downloads.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/json_text.h"
#include "src/lib/app_data.h"
#include "src/lib/app_origin.h"
#include "src/lib/window_factory.h"
#include "src/url/url.h"
#include "src/base/download_names.h"
#include "src/window_shell/window_shell.h"

namespace yelt {

namespace {

namespace names = base::download_names;

using Json = nlohmann::json;

constexpr size_t UUID_LENGTH = 36;
constexpr size_t FILE_PATH_SEGMENTS = 6;

bool flag_set(const Json& prefs, const char* key) {
    if (!prefs.is_object()) return false;
    auto it = prefs.find(key);
    return it != prefs.end() && it->is_boolean() && it->get<bool>();
}

// Sets one preference the way every command that changes prefs.json does:
// an object gets the member, null becomes an object holding only it, a
// value of any other kind is left as it is.
void set_pref(Json& prefs, const char* key, Json value) {
    if (prefs.is_null()) prefs = Json::object();
    if (prefs.is_object()) prefs[key] = std::move(value);
}

std::mutex& record_lock() {
    static std::mutex lock;
    return lock;
}

// prefs.json's `ask` is true: the user picks each download's place.
bool asks_where_to_save(ws::App& app) { return flag_set(read_json(app, PREFS_FILE), "ask"); }

// Sets prefs.json's `dir` to the folder.
void save_download_dir(ws::App& app, const std::filesystem::path& folder) {
    Json prefs = read_json(app, PREFS_FILE);
    set_pref(prefs, "dir", json_string(folder.native()));
    write_json(app, PREFS_FILE, prefs);
}

// The path downloads.json records for the id, whatever is there now; none
// when the record is no text or names no path (path_of_text).
std::optional<std::filesystem::path> recorded_path(ws::App& app, std::string_view id) {
    const Json index = read_json(app, DOWNLOADS_FILE);
    if (!index.is_object()) return std::nullopt;
    auto entry = index.find(id);
    if (entry == index.end() || !entry->is_string()) return std::nullopt;
    return path_of_text(entry->get_ref<const std::string&>());
}

// Records the id's path; past DOWNLOADS_MAX entries the smallest ids go.
// One change of the file at a time, so no worker's entry is lost to another's.
void record_download(ws::App& app, const std::string& id, const std::filesystem::path& path) {
    std::lock_guard hold(record_lock());
    Json index = read_json(app, DOWNLOADS_FILE);
    if (index.is_object()) {
        index[id] = json_string(path.native());
        // Members are kept in key order: the smallest ids go first.
        while (index.size() > DOWNLOADS_MAX) index.erase(index.begin());
    }
    write_json(app, DOWNLOADS_FILE, index);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether anything is at the path, symbolic links followed.
bool something_at(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

std::vector<std::string_view> path_segments(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::vector<std::string_view> segments;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) return segments;
        start = slash + 1;
    }
}

bool is_risky(const std::filesystem::path& path) {
    auto name = last_component(path);
    if (!name) return false;
    std::string_view extension = names::split_name(*name).extension;
    if (extension.empty()) return false;
    extension.remove_prefix(1);  // the point
    if (!url::is_valid_utf8(extension)) return false;
    std::string lower(extension);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return std::find(RISKY_EXTENSIONS.begin(), RISKY_EXTENSIONS.end(), lower) !=
           RISKY_EXTENSIONS.end();
}

// The reveal and open requests go out without waiting; what the desktop
// makes of them is not the page's concern, so their failures are dropped.
void reveal(ws::App& app, const std::filesystem::path& path) {
    (void)app.opener().reveal_item(path);
}
void open_with_default(ws::App& app, const std::filesystem::path& path) {
    // The opener takes the path's text, as every path the page names is shown.
    (void)app.opener().open_path(lossy_text(path.native()));
}

void choose_destination(ws::App& app, ws::DownloadEvent& event) {
    if (asks_where_to_save(app)) {
        event.ask_user = true;  // the proposal stands, for the user to decide
        return;
    }
    const std::string raw =
        last_component(event.destination).value_or(std::string(names::FALLBACK_NAME));
    event.destination = names::free_destination(download_dir(app), names::clean_name(raw));
}

void announce_finished(ws::App& app, ws::Window& window, const ws::DownloadEvent& event) {
    if (!event.success) return;
    auto id = file_id(event.url);
    const std::string detail =
        "{\"fileId\":" + (id ? ctx::json_quoted(*id) : std::string("null")) +
        ",\"name\":" + ctx::json_quoted(event.path ? path_text(*event.path) : std::string()) + "}";
    std::string script = fill_template(DOWNLOADED_SCRIPT, {detail});
    ws::WindowPtr target = app.get_window(window.label());
    // The record reaches the disk only once it is flushed there, which can
    // take many milliseconds: that waits on a worker, never in the event
    // loop, and the page hears of the download once the record holds it.
    // Records are written one at a time in the order the downloads finished,
    // so the page hears of them in that order, and a quit waits for them.
    app.spawn_in_order(
        [&app, id = std::move(id), path = event.path, target, script = std::move(script)] {
            if (id && path) record_download(app, *id, *path);
            // A page that has gone away meanwhile simply misses the event.
            if (target) (void)target->eval(script);
        },
        "download record");
}

}  // namespace

bool is_lower_uuid(std::string_view text) {
    if (text.size() != UUID_LENGTH) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? text[i] != '-' : !is_lower_hex(text[i])) return false;
    }
    return true;
}

std::optional<std::string> file_id(std::string_view address) {
    if (!same_origin(address, app_origin())) return std::nullopt;
    auto parsed = url::parse(address);
    if (!parsed) return std::nullopt;
    const std::string path = parsed->pathname();
    const auto segments = path_segments(path);
    if (segments.size() != FILE_PATH_SEGMENTS || segments[0] != "api" || segments[1] != "spaces" ||
        segments[3] != "files" || segments[5] != "download" || !is_lower_uuid(segments[4])) {
        return std::nullopt;
    }
    return std::string(segments[4]);
}

std::filesystem::path download_dir(ws::App& app) {
    const Json prefs = read_json(app, PREFS_FILE);
    if (prefs.is_object()) {
        auto dir = prefs.find("dir");
        if (dir != prefs.end() && dir->is_string()) {
            const auto chosen = path_of_text(dir->get_ref<const std::string&>());
            std::error_code ec;
            if (chosen && chosen->is_absolute() && std::filesystem::is_directory(*chosen, ec)) {
                return *chosen;
            }
        }
    }
    if (auto downloads = app.download_dir()) return *downloads;
    return app.temp_dir();
}

std::optional<std::filesystem::path> find_download(ws::App& app, std::string_view id) {
    if (!is_lower_uuid(id)) return std::nullopt;
    auto path = recorded_path(app, id);
    if (!path || !something_at(*path)) return std::nullopt;
    return path;
}

bool dl_has(ws::App& app, const std::string& id) { return find_download(app, id).has_value(); }

void dl_show(ws::App& app, const std::string& id) {
    if (auto path = find_download(app, id)) reveal(app, *path);
}

void dl_open(ws::App& app, const std::string& id) {
    auto path = find_download(app, id);
    if (!path) return;
    if (is_risky(*path)) {
        reveal(app, *path);
    } else {
        open_with_default(app, *path);
    }
}

void dl_show_last(ws::App& app, const std::string& id) {
    if (auto path = find_download(app, id)) {
        reveal(app, *path);
    } else {
        open_with_default(app, download_dir(app));
    }
}

std::optional<std::string> dl_choose(ws::App& app, ws::Window& window) {
    auto chosen = app.dialog().pick_folder(download_dir(app), &window);
    if (!chosen || chosen->empty()) return std::nullopt;
    // Read only now: a change made while the picker was open is kept.
    save_download_dir(app, *chosen);
    return path_text(*chosen);
}

void dl_prefs(ws::App& app, ws::Responder& responder) {
    const Json prefs = read_json(app, PREFS_FILE);
    bool custom = false;
    if (prefs.is_object()) {
        auto d = prefs.find("dir");
        custom = d != prefs.end() && d->is_string();
    }
    Json reply = Json::object();
    reply["ask"] = flag_set(prefs, "ask");
    reply["custom"] = custom;
    reply["folder"] = path_text(download_dir(app));
    responder.resolve(std::move(reply));
}

std::string dl_reset(ws::App& app) {
    Json prefs = read_json(app, PREFS_FILE);
    if (prefs.is_object()) prefs.erase("dir");
    write_json(app, PREFS_FILE, prefs);
    return path_text(download_dir(app));
}

bool dl_ask(ws::App& app, bool on) {
    Json prefs = read_json(app, PREFS_FILE);
    set_pref(prefs, "ask", on);
    write_json(app, PREFS_FILE, prefs);
    return on;
}

bool on_download(ws::App& app, ws::Window& window, ws::DownloadEvent& event) {
    if (event.kind == ws::DownloadEvent::Kind::Requested) {
        choose_destination(app, event);
    } else {
        announce_finished(app, window, event);
    }
    return true;
}

}  // namespace yelt
