// The command permission tables: which page, in which window, may call which
// of the 21 commands, and that nothing else is callable at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "src/url/url.h"

namespace {

using ctx::CallSite;
using ctx::PageKind;

// Built once, on first use. The result of build is taken as present here, and the Build test
// checks that separately.
const ctx::PermissionTables& tables() {
    static const ctx::PermissionTables built =
        *ctx::PermissionTables::build(ctx::app_origin_text());
    return built;
}

std::string app_host() { return url::parse(ctx::app_origin_text())->hostname(); }
// The origin text with rest appended after it; an empty rest gives the bare origin.
std::string hosted(std::string_view rest) {
    return std::string(ctx::app_origin_text()) + std::string(rest);
}

// The third field is the window label and the fourth the web view label; here both carry the same
// label.
CallSite remote(std::string address, std::string window) {
    return CallSite{PageKind::Remote, std::move(address), window, window};
}
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// The placeholder page's fixed local address, in a window and web view of the given label.
CallSite local(std::string window) {
    return CallSite{PageKind::Local, "yelt://localhost/index.html", window, window};
}

TEST(PermissionTables, Build) { ASSERT_TRUE(ctx::PermissionTables::build(ctx::app_origin_text())); }

// Every one of the 21 commands, called by each kind of caller: admitted or
// refused alike, since each command is granted whole.
TEST(PermissionTables, WhoMayCallTheCommands) {
    struct Case {
        const char* who;
        CallSite site;
        bool admitted;
    };
    const std::string host = app_host();
    // In groups: hosted pages admitted in "main" and in any "solo-" window, label mismatches,
    // address mismatches (scheme, port, look-alike hosts, user-info and path tricks, other sites,
    // unparsable or empty addresses), then the local page by its label.
    const Case cases[] = {
        {"hosted page in main", remote(hosted("/"), "main"), true},
        {"hosted page without a path", remote(hosted(""), "main"), true},
        {"hosted page with path, query and fragment",
         remote(hosted("/s/r1/chat/x?solo=1&a=b#top"), "main"), true},
        {"hosted login page", remote(hosted("/login?error=denied"), "main"), true},
        {"hosted page in a solo window", remote(hosted("/"), "solo-1700000000000"), true},
        {"hosted page in the window \"solo-\"", remote(hosted("/"), "solo-"), true},
        {"hosted page with the explicit default port", remote("https://" + host + ":443/", "main"),
         true},
        {"hosted host in capitals", remote("https://" + upper(host) + "/", "main"), true},

        {"window label \"Main\"", remote(hosted("/"), "Main"), false},
        {"window label \"SOLO-1\"", remote(hosted("/"), "SOLO-1"), false},
        {"window label \"xsolo-1\"", remote(hosted("/"), "xsolo-1"), false},
        {"window label \"mainx\"", remote(hosted("/"), "mainx"), false},
        {"window label \"solo\"", remote(hosted("/"), "solo"), false},
        {"empty window label", remote(hosted("/"), ""), false},
        {"web view labelled main in another window",
         CallSite{PageKind::Remote, hosted("/"), "other", "main"}, false},

        {"hosted host over plain http", remote("http://" + host + "/", "main"), false},
        {"hosted host with another port", remote("https://" + host + ":8443/", "main"), false},
        {"host that only ends with the hosted host", remote("https://evil" + host + "/", "main"),
         false},
        {"subdomain of the hosted host", remote("https://x." + host + "/", "main"), false},
        {"hosted host as user name of another",
         remote("https://" + host + "@evil.example/", "main"), false},
        {"hosted host as a path elsewhere", remote("https://evil.example/" + host + "/", "main"),
         false},
        {"identity provider page (Google)",
         remote(
             "https://accounts.google.com/o/oauth2/v2/auth?client_id=x&redirect_uri=" + hosted("/"),
             "main"),
         false},
        {"identity provider page (Kakao)",
         remote("https://kauth.kakao.com/oauth/authorize?client_id=x", "main"), false},
        {"identity provider page (Naver)",
         remote("https://nid.naver.com/oauth2.0/authorize", "main"), false},
        {"blank page", remote("about:blank", "main"), false},
        {"address that does not parse", remote("not an address", "main"), false},
        {"no address", remote("", "main"), false},

        {"placeholder page in main", local("main"), true},
        {"placeholder page in a solo window", local("solo-1700000000000"), true},
        {"placeholder page in the window \"mainx\"", local("mainx"), false},
    };
    // Each case is checked against every command, so one command granted differently from the rest
    // would show up here.
    for (const Case& c : cases)
        for (std::string_view command : ctx::COMMANDS)
            EXPECT_EQ(tables().allows(command, c.site), c.admitted)
                << c.who << " calling " << command;
}

TEST(PermissionTables, OnlyThe21NamesExist) {
    // Names that are only near a command (case, spaces, a dashed or camel-case form, a prefix) and
    // the facilities' plugin commands. "badge\0" is built with a length of 6 so that its embedded
    // zero is kept; as a C string it would end at the zero and read as plain "badge".
    const std::vector<std::string> refused = {
        "",
        "Badge",
        "BADGE",
        "badge ",
        " badge",
        std::string("badge\0", 6),
        "dl-has",
        "dlHas",
        "winMaxToggle",
        "allow-badge",
        "plugin:notification|notify",
        "plugin:notification|is_permission_granted",
        "plugin:updater|check",
        "plugin:updater|download_and_install",
        "plugin:opener|open_url",
        "plugin:opener|reveal_item_in_dir",
        "plugin:dialog|open",
        "plugin:window-state|save_window_state",
        "plugin:window|close",
        "plugin:window|set_title",
        "plugin:webview|create_webview_window",
        "plugin:event|listen",
        "plugin:event|emit",
        "plugin:menu|new",
        "plugin:tray|new",
        "plugin:path|resolve_directory",
        "plugin:app|version",
        "plugin:resources|close",
        "plugin:image|new",
    };
    for (const std::string& name : refused) {
        // Each of these names is refused both to a hosted page and to the local page in "main".
        EXPECT_FALSE(tables().allows(name, remote(hosted("/"), "main"))) << name;
        EXPECT_FALSE(tables().allows(name, local("main"))) << name;
    }
    // The program's own notify is admitted, the facility's is not.
    EXPECT_TRUE(tables().allows("notify", remote(hosted("/"), "main")));
}

// The sent name goes into the refusal unchanged, so the empty name leaves two spaces between
// "Command" and "not".
TEST(PermissionTables, RefusalNamesTheCommandAsSent) {
    struct Case {
        std::string sent;
        std::string text;
    };
    const Case cases[] = {
        {"Badge", "Command Badge not allowed by ACL"},
        {"plugin:notification|notify", "Command plugin:notification|notify not allowed by ACL"},
        {"", "Command  not allowed by ACL"},
        {"dl_has", "Command dl_has not allowed by ACL"},
    };
    for (const Case& c : cases) EXPECT_EQ(ctx::acl_refusal(c.sent), c.text);
}

TEST(PermissionTables, ApplicationManifestHasAllowAndDenyPerCommand) {
    const auto& manifests = tables().manifests();
    // There is exactly one manifest, "__app-acl__", with no default set and no permission sets,
    // and its 42 permissions are one allow and one deny for each of the 21 commands.
    ASSERT_EQ(manifests.size(), 1u);
    const auto it = manifests.find("__app-acl__");
    ASSERT_NE(it, manifests.end());
    const ctx::Manifest& app = it->second;
    EXPECT_FALSE(app.default_set);
    EXPECT_TRUE(app.permission_sets.empty());
    EXPECT_EQ(app.permissions.size(), 42u);

    for (std::string_view command : ctx::COMMANDS) {
        // Underscores in a command name become dashes in the permission's identifier, as
        // allow-dl-show-last and deny-win-max-toggle below show.
        std::string dashed(command);
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        const auto allow = app.permissions.find("allow-" + dashed);
        const auto deny = app.permissions.find("deny-" + dashed);
        ASSERT_NE(allow, app.permissions.end()) << command;
        ASSERT_NE(deny, app.permissions.end()) << command;
        EXPECT_EQ(allow->second.identifier, allow->first);
        EXPECT_EQ(allow->second.commands_allow, std::vector<std::string>{std::string(command)});
        EXPECT_TRUE(allow->second.commands_deny.empty());
        EXPECT_EQ(deny->second.identifier, deny->first);
        EXPECT_TRUE(deny->second.commands_allow.empty());
        EXPECT_EQ(deny->second.commands_deny, std::vector<std::string>{std::string(command)});
        // Neither the allow nor the deny permission carries a description or any scope.
        for (const auto* p : {&allow->second, &deny->second}) {
            EXPECT_FALSE(p->description);
            EXPECT_FALSE(p->scope_allow);
            EXPECT_FALSE(p->scope_deny);
        }
    }
    EXPECT_TRUE(app.permissions.contains("allow-dl-show-last"));
    EXPECT_TRUE(app.permissions.contains("deny-win-max-toggle"));
}

TEST(PermissionTables, GrantsAreTwoEntriesPerCommandAndNothingElse) {
    std::set<std::string> expected(std::begin(ctx::COMMANDS), std::end(ctx::COMMANDS));
    ASSERT_EQ(expected.size(), 21u);
    std::set<std::string> granted;
    // For every granted command: first a local entry without an address pattern, then a remote
    // entry with one. Both are limited to windows "main" and "solo-*" and name no web views.
    // Nothing is denied.
    for (const auto& [name, entries] : tables().allowed()) {
        granted.insert(name);
        ASSERT_EQ(entries.size(), 2u) << name;
        EXPECT_EQ(entries[0].context, PageKind::Local);
        EXPECT_FALSE(entries[0].pattern);
        EXPECT_EQ(entries[1].context, PageKind::Remote);
        EXPECT_TRUE(entries[1].pattern);
        for (const auto& e : entries) {
            ASSERT_EQ(e.windows.size(), 2u) << name;
            EXPECT_EQ(e.windows[0].pattern(), "main");
            EXPECT_EQ(e.windows[1].pattern(), "solo-*");
            EXPECT_TRUE(e.webviews.empty());
        }
    }
    EXPECT_EQ(granted, expected);
    EXPECT_TRUE(tables().denied().empty());
    EXPECT_TRUE(tables().has_app_acl());
}

// '*' matches any run of characters, even an empty one. Every other character must match exactly,
// with case, across the whole label. "a*a" needs two a's, so "a" fails. "a*b*c" must end in c, so
// "abcb" fails.
TEST(LabelGlob, MatchesLikeTheWindowTablesNeed) {
    struct Case {
        const char* glob;
        std::string label;
        bool matches;
    };
    const Case cases[] = {
        {"main", "main", true},
        {"main", "mainx", false},
        {"main", "Main", false},
        {"main", "", false},
        {"main", "xmain", false},
        {"solo-*", "solo-", true},
        {"solo-*", "solo-1700000000000", true},
        {"solo-*", "SOLO-1", false},
        {"solo-*", "xsolo-1", false},
        {"solo-*", "solo", false},
        {"*", "", true},
        {"*", "anything", true},
        {"a*a", "a", false},
        {"a*a", "aa", true},
        {"a*a", "aba", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "acb", false},
        {"a*b*c", "abcb", false},
        {"*-*", "solo-1", true},
        {"*-*", "main", false},
    };
    for (const Case& c : cases) {
        const auto glob = ctx::LabelGlob::compile(c.glob);
        ASSERT_TRUE(glob) << c.glob;
        EXPECT_EQ(glob->matches(c.label), c.matches) << c.glob << " ~ \"" << c.label << "\"";
    }
}

TEST(LabelGlob, RefusesSyntaxItDoesNotImplement) {
    // '?', brackets, braces and backslash escapes are refused when the glob is compiled, rather
    // than being taken as literal characters.
    for (const char* glob : {"solo-?", "[ms]ain", "{main,solo}", "solo\\-*"})
        EXPECT_FALSE(ctx::LabelGlob::compile(glob)) << glob;
}

}  // namespace
