// The command permission tables and the check at a call. The page's whole
// native surface is the 21 commands, each granted whole to the application's
// own pages and to pages of the hosted origin, in the main window and the
// solo windows; nothing of the window shell itself is granted to anyone.

#include "context/acl.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace ctx {
namespace {

constexpr std::string_view APP_MANIFEST = "__app-acl__";
constexpr std::string_view ALLOW_PREFIX = "allow-";
constexpr std::string_view DENY_PREFIX = "deny-";
constexpr std::string_view WINDOW_GLOBS[] = {"main", "solo-*"};
constexpr std::string_view APP_URL_PATTERN_SUFFIX = "/*";
constexpr char GLOB_ANY = '*';
// Glob syntax we do not implement; a pattern using it fails to compile rather
// than being matched as literal text.
constexpr std::string_view UNSUPPORTED_GLOB_CHARS = "?[]{}\\";

std::string permission_name(std::string_view command) {
    std::string name(command);
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

Manifest app_manifest() {
    Manifest manifest;
    for (std::string_view command : COMMANDS) {
        Permission allow;
        allow.identifier = std::string(ALLOW_PREFIX) + permission_name(command);
        allow.commands_allow = {std::string(command)};
        Permission deny;
        deny.identifier = std::string(DENY_PREFIX) + permission_name(command);
        deny.commands_deny = {std::string(command)};
        manifest.permissions.emplace(allow.identifier, std::move(allow));
        manifest.permissions.emplace(deny.identifier, std::move(deny));
    }
    return manifest;
}

std::optional<std::vector<LabelGlob>> window_globs() {
    std::vector<LabelGlob> globs;
    for (std::string_view text : WINDOW_GLOBS) {
        auto glob = LabelGlob::compile(text);
        if (!glob) return std::nullopt;
        globs.push_back(std::move(*glob));
    }
    return globs;
}

bool any_matches(const std::vector<LabelGlob>& globs, std::string_view label) {
    return std::any_of(globs.begin(), globs.end(),
                       [&](const LabelGlob& g) { return g.matches(label); });
}

bool fits(const GrantEntry& entry, const CallSite& site) {
    if (entry.context != site.kind) return false;
    if (entry.context == PageKind::Local) return true;
    if (!entry.pattern) return false;
    return site.page ? entry.pattern->matches(*site.page) : entry.pattern->matches(site.url);
}

// One entry admits the call when its context fits the page and the calling
// web view or window carries a label it names.
bool any_entry_admits(const std::vector<GrantEntry>& entries, const CallSite& site) {
    return std::any_of(entries.begin(), entries.end(), [&](const GrantEntry& e) {
        return fits(e, site) && (any_matches(e.webviews, site.webview_label) ||
                                 any_matches(e.windows, site.window_label));
    });
}

}  // namespace

std::optional<LabelGlob> LabelGlob::compile(std::string_view pattern) {
    if (pattern.find_first_of(UNSUPPORTED_GLOB_CHARS) != std::string_view::npos)
        return std::nullopt;
    LabelGlob glob;
    glob.pattern_ = pattern;
    size_t start = 0;
    while (true) {
        const size_t star = pattern.find(GLOB_ANY, start);
        glob.parts_.emplace_back(pattern.substr(
            start, star == std::string_view::npos ? std::string_view::npos : star - start));
        if (star == std::string_view::npos) break;
        start = star + 1;
    }
    return glob;
}

// parts_ holds the literal pieces between the stars: the first must open the
// label, the last must close it, the ones between must appear in order.
bool LabelGlob::matches(std::string_view label) const {
    if (parts_.size() == 1) return label == parts_.front();
    const std::string& head = parts_.front();
    const std::string& tail = parts_.back();
    if (label.size() < head.size() + tail.size()) return false;
    if (!label.starts_with(head) || !label.ends_with(tail)) return false;
    std::string_view middle = label.substr(head.size(), label.size() - head.size() - tail.size());
    for (size_t i = 1; i + 1 < parts_.size(); ++i) {
        const size_t at = middle.find(parts_[i]);
        if (at == std::string_view::npos) return false;
        middle.remove_prefix(at + parts_[i].size());
    }
    return true;
}

PermissionTables::PermissionTables() = default;
PermissionTables::PermissionTables(const PermissionTables&) = default;
PermissionTables::PermissionTables(PermissionTables&&) noexcept = default;
PermissionTables& PermissionTables::operator=(const PermissionTables&) = default;
PermissionTables& PermissionTables::operator=(PermissionTables&&) noexcept = default;
PermissionTables::~PermissionTables() = default;

std::optional<PermissionTables> PermissionTables::build(std::string_view app_origin) {
    PermissionTables tables;
    tables.manifests_.emplace(std::string(APP_MANIFEST), app_manifest());

    const std::string app_url_pattern =
        std::string(app_origin) + std::string(APP_URL_PATTERN_SUFFIX);
    for (std::string_view command : COMMANDS) {
        // Every entry compiles its own globs and pattern here, once, so that
        // a call compiles nothing.
        auto local_windows = window_globs();
        auto remote_windows = window_globs();
        auto pattern = url::OriginPattern::compile(app_url_pattern);
        if (!local_windows || !remote_windows || !pattern) return std::nullopt;

        GrantEntry local;
        local.context = PageKind::Local;
        local.windows = std::move(*local_windows);
        GrantEntry remote;
        remote.context = PageKind::Remote;
        remote.pattern = std::move(*pattern);
        remote.windows = std::move(*remote_windows);

        std::vector<GrantEntry> entries;
        entries.push_back(std::move(local));
        entries.push_back(std::move(remote));
        tables.allowed_.emplace(std::string(command), std::move(entries));
    }
    tables.has_app_acl_ = true;
    return tables;
}

bool PermissionTables::allows(std::string_view command, const CallSite& site) const {
    if (const auto denied = denied_.find(command);
        denied != denied_.end() && any_entry_admits(denied->second, site))
        return false;
    const auto allowed = allowed_.find(command);
    return allowed != allowed_.end() && any_entry_admits(allowed->second, site);
}

std::string acl_refusal(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace ctx
