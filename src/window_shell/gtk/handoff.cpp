/*
 * Builds and reads the one-line JSON message a second launch sends to the running instance.
 * encode_handoff renders it with line_of and drops arguments from the end until the line fits
 * HANDOFF_MAX_BYTES. parse_handoff checks the length first, then the shape, and refuses the whole
 * line on any mismatch.
 */
#include "src/window_shell/gtk/handoff.h"

#include <nlohmann/json.hpp>

#include "context/json_text.h"

namespace ws::gtk {

namespace {

using Json = nlohmann::json;

std::string line_of(const std::vector<std::string>& args, size_t count, const std::string& cwd) {
    Json message = Json::object();
    Json list = Json::array();
    for (size_t i = 0; i < count; ++i) list.push_back(args[i]);
    message["args"] = std::move(list);
    message["cwd"] = cwd;
    return ctx::json_text(message) + "\n";
}

}  // namespace

std::string encode_handoff(const Handoff& handoff) {
    size_t count = handoff.args.size();
    std::string line = line_of(handoff.args, count, handoff.cwd);
    // Each pass encodes again with one argument fewer from the end: with three arguments and too
    // long a line, it tries two, then one, then none.
    while (line.size() > HANDOFF_MAX_BYTES && count > 0) {
        line = line_of(handoff.args, --count, handoff.cwd);
    }
    // Even with no arguments the working folder alone can overflow, so the line falls back to
    // empty arguments and an empty folder to keep the bound.
    if (line.size() > HANDOFF_MAX_BYTES) line = line_of({}, 0, "");
    return line;
}

std::optional<Handoff> parse_handoff(std::string_view line) {
    // The length is checked before the newline is stripped, so the limit counts the newline.
    if (line.size() > HANDOFF_MAX_BYTES) return std::nullopt;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const Json message = ctx::parse_json(line);
    if (!message.is_object()) return std::nullopt;
    const auto args = message.find("args");
    const auto cwd = message.find("cwd");
    if (args == message.end() || !args->is_array()) return std::nullopt;
    if (cwd == message.end() || !cwd->is_string()) return std::nullopt;
    Handoff handoff;
    // A single non-string element refuses the whole message rather than being skipped.
    for (const Json& arg : *args) {
        if (!arg.is_string()) return std::nullopt;
        handoff.args.push_back(arg.get<std::string>());
    }
    handoff.cwd = cwd->get<std::string>();
    return handoff;
}

}  // namespace ws::gtk
