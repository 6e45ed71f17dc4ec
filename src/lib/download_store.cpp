/*
 * Keeps the download preferences and the finished-downloads index as JSON files, read and written
 * whole through read_json and write_json. Each change is one read, one change in memory and one
 * write. Readers treat a file that holds no object as unset. Writers write such a value back as
 * read, except that set_pref turns null into an object. Only record_download takes a lock, so
 * index updates happen one at a time while preference writes do not.
 */
#include "src/lib/download_store.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "src/lib/data_files.h"
#include "src/lib/downloads.h"
#include "src/window_shell/window_shell.h"

namespace yelt {

namespace {

using Json = nlohmann::json;

// Only a real true counts: a missing key, the string "true" or the number 1 all read as false.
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

// A function-local static, so every call shares one mutex, created on first use.
std::mutex& record_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

bool asks_where_to_save(ws::App& app) { return flag_set(read_json(app, PREFS_FILE), "ask"); }

void save_download_dir(ws::App& app, const std::filesystem::path& folder) {
    Json prefs = read_json(app, PREFS_FILE);
    set_pref(prefs, "dir", json_string(folder.native()));
    write_json(app, PREFS_FILE, prefs);
}

std::optional<std::filesystem::path> recorded_path(ws::App& app, std::string_view id) {
    const Json index = read_json(app, DOWNLOADS_FILE);
    // An index that is not an object reads as no record for any id.
    if (!index.is_object()) return std::nullopt;
    auto entry = index.find(id);
    if (entry == index.end() || !entry->is_string()) return std::nullopt;
    return path_of_text(entry->get_ref<const std::string&>());
}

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

void dl_prefs(ws::App& app, ws::Responder& responder) {
    const Json prefs = read_json(app, PREFS_FILE);
    bool custom = false;
    if (prefs.is_object()) {
        auto d = prefs.find("dir");
        // custom means a text `dir` is stored, even one download_dir rejects, so folder can show
        // the fallback while custom is true.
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
    // Erasing a missing key changes nothing, and the file is rewritten either way.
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

}  // namespace yelt
