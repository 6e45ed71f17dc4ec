// Command permission tables: which page, in which window, may call which
// command. Built once with the context; every call is checked against them
// before it can reach the command dispatcher.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/url/url.h"

namespace ctx {

// The 21 commands the page may call, in one vocabulary for the dispatcher and
// the tables.
inline constexpr std::string_view COMMANDS[] = {
    "badge",        "notify",     "dl_has",      "dl_show",   "dl_open",      "dl_show_last",
    "dl_prefs",     "dl_reset",   "dl_ask",      "dl_choose", "win_min",      "win_max_toggle",
    "win_close",    "win_drag",   "win_state",   "open_link", "login_in_app", "check_update",
    "update_ready", "update_now", "update_idle",
};

// A label glob: literal text with "*" standing for any run of characters.
class LabelGlob {
public:
    static std::optional<LabelGlob> compile(std::string_view pattern);
    bool matches(std::string_view label) const;
    const std::string& pattern() const { return pattern_; }

private:
    std::string pattern_;
    std::vector<std::string> parts_;  // literal pieces between the stars
};

struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::optional<std::vector<nlohmann::json>> scope_allow;
    std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

struct Manifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> permission_sets;
};

// Where a calling page comes from: the shell's own embedded content, or a
// remote address.
enum class PageKind { Local, Remote };

struct CallSite {
    PageKind kind = PageKind::Remote;
    std::string url;  // current top-level address of the page
    std::string window_label;
    std::string webview_label;
    // The same address as the URL module parsed it, where the caller holds
    // it already; else the check parses `url`.
    const url::Url* page = nullptr;
};

struct GrantEntry {
    PageKind context = PageKind::Local;
    std::optional<url::OriginPattern> pattern;  // remote entries only
    std::vector<LabelGlob> windows;
    std::vector<LabelGlob> webviews;
};

class PermissionTables {
public:
    // Out of line, where the scope values are complete types: a reader of the
    // tables does not compile the JSON library.
    PermissionTables();
    PermissionTables(const PermissionTables&);
    PermissionTables(PermissionTables&&) noexcept;
    PermissionTables& operator=(const PermissionTables&);
    PermissionTables& operator=(PermissionTables&&) noexcept;
    ~PermissionTables();

    // Builds the fixed tables for the given origin; empty if a glob or the
    // origin pattern does not compile.
    static std::optional<PermissionTables> build(std::string_view app_origin);

    bool allows(std::string_view command, const CallSite& site) const;

    const std::map<std::string, Manifest>& manifests() const { return manifests_; }
    // Looked up by the name as the call gives it, without a copy.
    using Entries = std::map<std::string, std::vector<GrantEntry>, std::less<>>;
    const Entries& allowed() const { return allowed_; }
    const Entries& denied() const { return denied_; }
    bool has_app_acl() const { return has_app_acl_; }

private:
    std::map<std::string, Manifest> manifests_;
    Entries allowed_;
    Entries denied_;
    bool has_app_acl_ = true;
};

// The refusal text a page sees for a call the tables do not admit.
std::string acl_refusal(std::string_view command);

}  // namespace ctx
