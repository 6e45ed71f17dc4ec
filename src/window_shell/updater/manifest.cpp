/*
 * Turns the update server's manifest text into an Update and compares versions. parse_manifest
 * refuses oversize text before parsing, then requires a version that parses as a semantic version,
 * an https url with a host name, and a non-empty signature string. notes and pub_date may be
 * absent or null but must otherwise be strings.
 */
#include "src/window_shell/updater/manifest.h"

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "context/json_text.h"
#include "src/url/url.h"

namespace ws::updater {

namespace {

using R = Result<Update>;

// A member that must be a string when present; empty text when absent.
bool optional_text(const nlohmann::json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    // A null member counts as absent and leaves out unchanged.
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

Result<Update> parse_manifest(std::string_view text) {
    if (text.size() > MANIFEST_MAX_BYTES) return R::fail("the manifest is too large");
    const auto json = ctx::parse_json(text);
    if (json.is_discarded()) return R::fail("the manifest is not JSON");
    if (!json.is_object()) return R::fail("the manifest is not a JSON object");

    Update update;
    const auto version = json.find("version");
    if (version == json.end() || !version->is_string()) {
        return R::fail("the manifest has no version");
    }
    update.version = version->get<std::string>();
    if (!ctx::SemVer::parse(update.version)) {
        return R::fail("the manifest's version is not a semantic version");
    }

    const auto address = json.find("url");
    if (address == json.end() || !address->is_string()) return R::fail("the manifest has no url");
    const auto parsed = url::parse(address->get<std::string>());
    if (!parsed || parsed->scheme() != "https" || parsed->hostname().empty()) {
        return R::fail("the manifest's url is not an https address");
    }
    // The parser's normalized href is kept, not the raw text, so later fetches use the address as
    // the parser understood it.
    update.url = parsed->href();

    const auto signature = json.find("signature");
    if (signature == json.end() || !signature->is_string() ||
        signature->get_ref<const std::string&>().empty()) {
        return R::fail("the manifest has no signature");
    }
    update.signature = signature->get<std::string>();

    if (!optional_text(json, "notes", update.notes) ||
        !optional_text(json, "pub_date", update.pub_date)) {
        return R::fail("the manifest's notes or pub_date is not text");
    }
    return R::ok(std::move(update));
}

bool is_newer(std::string_view offered, std::string_view running) {
    const auto a = ctx::SemVer::parse(offered);
    const auto b = ctx::SemVer::parse(running);
    // When either version fails to parse the result is false, so a malformed offer is never taken
    // for newer.
    return a && b && ctx::compare(*a, *b) > 0;
}

}  // namespace ws::updater
