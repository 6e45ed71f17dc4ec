// The private desktop the GTK backend test runs its cases in: a loopback web
// server for the application's origin and for any other, a recorder of the
// calls pages make, the session bus's notification service, file manager and
// launcher, recorded, and the application built once over them all.
#pragma once

#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "context/context.h"
#include "src/window_shell/gtk/gtk_shell.h"
#include "src/window_shell/gtk/shell_window.h"
#include "src/window_shell/window_shell.h"

namespace yelt::testing {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a busy machine runs several engines beside this one, and a
// wait only lasts this long when a case fails.
inline constexpr auto WAIT = 60s;

// ---------------------------------------------------------------- pumping

// Runs the main loop's sources until done() holds; false at the time limit.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = WAIT) {
    // The deadline is fixed once on entry, and done() is tested before each round, so a condition
    // that already holds returns true without pumping at all.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The limit is checked only after done() has failed, so a condition that turns true during
        // the last pump still counts as success on the next test.
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        // The short sleep keeps the loop from spinning while nothing is pending and worker threads
        // have yet to post their work.
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline void pump_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    // The condition is the clock itself, and the limit of span + 1s is never the reason it stops.
    // For example, a span of 200ms ends after about 200ms, with a 1.2s limit left unused.
    pump_until([&] { return std::chrono::steady_clock::now() > until; }, span + 1s);
}

// ------------------------------------------------------------ web server

// A listening TCP socket on a free loopback port.
inline int listen_on_loopback(uint16_t& port, int backlog) {
    // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname below
    // reads back which one it chose.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Written through the reference, which is how the WebServer constructor fills port_ while it
    // initialises fd_.
    port = ntohs(addr.sin_port);
    listen(fd, backlog);
    return fd;
}

// What a client sent up to the end of its request's head.
inline std::string read_head(int c) {
    // Reads until the blank line that ends the headers, or until the peer closes or recv fails (n
    // <= 0), in which case a partial head is returned. Any bytes after the head are kept in the
    // string but never parsed.
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
    }
    return request;
}

// A loopback HTTP server of the test's own: path to (type, body, extra headers).
class WebServer {
public:
    // One canned response; a path with no Page gets a 404 built from the defaults.
    struct Page {
        std::string type = "text/html; charset=utf-8";
        std::string body;
        // Raw header lines are pasted in as they are, before Content-Length, so each one must end
        // with "\r\n".
        std::string headers;
    };

    // Members initialise in declaration order, so port_ gets its default of 0 first and only then
    // is overwritten by listen_on_loopback. The socket is already listening when the thread
    // starts, so requests made right after construction wait in the backlog.
    WebServer() : fd_(listen_on_loopback(port_, 16)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~WebServer() {
        // stop_ is set before the socket is shut, so the accept4 that then fails lets serve() see
        // stop_ and leave its loop instead of retrying.
        stop_ = true;
        // Shutting the listening socket wakes an accept4 blocked in the server thread, so join()
        // can return.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }

    // The origin is built from the numeric loopback address and the chosen port; start_environment
    // passes it to PermissionTables::build as the application's origin.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void put(const std::string& path, Page page) {
        // The server thread reads pages_ at the same time, hence the lock; a second put to the
        // same path replaces the page.
        std::lock_guard lock(mu_);
        pages_[path] = std::move(page);
    }

private:
    // Serves one connection at a time and answers a single request per connection, then closes it.
    void serve() {
        while (!stop_) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Failed accepts, including the ones after shutdown, just go back to the stop_ check.
            if (c < 0) continue;
            const std::string request = read_head(c);
            const auto first_space = request.find(' ');
            const auto second_space = request.find(' ', first_space + 1);
            std::string path =
                first_space == std::string::npos
                    ? "/"
                    : request.substr(first_space + 1, second_space - first_space - 1);
            path = path.substr(0, path.find('?'));
            Page page;
            bool found = false;
            {
                std::lock_guard lock(mu_);
                auto it = pages_.find(path);
                if (it != pages_.end()) {
                    // The page is copied under the lock, so the response is built without holding
                    // it.
                    page = it->second;
                    found = true;
                }
            }
            std::string response = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
            if (!found) page.body = "not found";
            // Content-Length together with "Connection: close" tells the client exactly where the
            // body ends before the socket is closed.
            response += "Content-Type: " + page.type + "\r\n" + page.headers +
                        "Content-Length: " + std::to_string(page.body.size()) +
                        "\r\nConnection: close\r\n\r\n" + page.body;
            // MSG_NOSIGNAL stops a client that has already gone from raising SIGPIPE in the test
            // process.
            send(c, response.data(), response.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    uint16_t port_ = 0;  // before fd_: set while fd_ is made
    int fd_ = -1;
    // Atomic because the destructor writes it on one thread while serve() reads it on another.
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::map<std::string, Page> pages_;
    std::thread thread_;
};

// ----------------------------------------------------------- the recording

struct Call {
    // One invoke as seen by test_handler: the command name, its arguments and the label of the
    // calling window, or "" when there is none.
    std::string command;
    Json args;
    std::string window;
};

// Shared by the handler and the test body; every method shown here takes mu before touching calls
// or reports.
struct Recorder {
    std::mutex mu;
    std::vector<Call> calls;
    // Reports pages send back through "notify": title -> body.
    std::map<std::string, std::string> reports;
    std::vector<ws::RunEvent> events;

    void add(const ws::Invoke& call, const Json& args) {
        std::lock_guard lock(mu);
        calls.push_back({call.command, args, call.window ? call.window->label() : ""});
        // Only a "notify" call carrying both title and body becomes a report, and a later report
        // with the same title overwrites the earlier one.
        if (call.command == "notify" && args.contains("title") && args.contains("body")) {
            reports[args["title"].get<std::string>()] = args["body"].get<std::string>();
        }
    }
    // Returns a copy taken under the lock, or nullopt when no page has reported under that title.
    std::optional<std::string> report(const std::string& name) {
        std::lock_guard lock(mu);
        auto it = reports.find(name);
        if (it == reports.end()) return std::nullopt;
        return it->second;
    }
    size_t count(const std::string& command) {
        std::lock_guard lock(mu);
        return static_cast<size_t>(std::count_if(
            calls.begin(), calls.end(), [&](const Call& c) { return c.command == command; }));
    }
};

// Inline variables give one instance across every translation unit that includes this header.
inline Recorder g_rec;
inline std::function<void(ws::App&)> g_setup;  // what run()'s setup does, set by the last test

// The test's command handler: a stand-in for the application's dispatcher
// with one behaviour per command name.
inline bool test_handler(ws::Invoke& call, const Json& args) {
    // Every call is recorded before dispatch, including commands that end up not handled.
    g_rec.add(call, args);
    const std::string& c = call.command;
    if (c == "notify") {
        // Resolving with null lets the page's invoke promise settle, which is what report() in
        // scenario_page awaits.
        call.responder->resolve(nullptr);
    } else if (c == "win_state") {
        call.responder->resolve(args);  // echo
    } else if (c == "badge") {
        // Always rejects, so a page's attempt() records {"err": ...} holding this text.
        call.responder->reject("nope");
    } else if (c == "dl_choose") {
        // Answered later, from a worker thread.
        call.app->spawn(
            [responder = call.responder] {
                std::this_thread::sleep_for(30ms);
                responder->resolve(42);
            },
            "dl_choose");
    } else if (c == "dl_has") {
        // Taken and dropped without an answer.
    } else {
        // Any other command name is left unhandled and reported as such.
        return false;  // not handled
    }
    return true;
}

// ---------------------------------------------------- the session services

// The desktop's notification service, file manager and launcher, recorded.
struct DesktopServices {
    // Guards the three vectors below, which D-Bus callbacks fill and tests read.
    std::mutex mu;
    std::vector<Json> notifications;
    std::vector<std::vector<std::string>> shown_items;
    std::vector<Json> badges;
    GDBusConnection* bus = nullptr;

    // Introspection data for two interfaces; start() uses interfaces[0] and interfaces[1] in
    // exactly this order.
    static constexpr const char* XML =
        "<node>"
        "<interface name='org.freedesktop.Notifications'>"
        " <method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/>"
        "  <arg type='s'/><arg type='as'/><arg type='a{sv}'/><arg type='i'/>"
        "  <arg type='u' direction='out'/></method>"
        "</interface>"
        "<interface name='org.freedesktop.FileManager1'>"
        " <method name='ShowItems'><arg type='as'/><arg type='s'/></method>"
        "</interface>"
        "</node>";

    void start() {
        // With no session bus, start() returns and leaves bus null, so nothing is registered and
        // nothing is ever recorded.
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML, nullptr);
        // GDBus keeps a pointer to the vtable for as long as the registration lasts, hence static
        // storage. Both objects share on_method, which tells the calls apart by method name.
        static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
        // this is passed as user data, so g_services must outlive the connection's dispatching.
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                          info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[1],
                                          &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        // Owning the well-known names routes clients' calls to this connection; no callbacks are
        // passed, so whether ownership was granted is not checked.
        g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications",
                                     G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                     nullptr);
        g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1",
                                     G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                     nullptr);
        // Listens for "Update" on the launcher entry interface from any sender and on any object
        // path.
        g_dbus_connection_signal_subscribe(bus, nullptr, "com.canonical.Unity.LauncherEntry",
                                           "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                           on_signal, this, nullptr);
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                          gpointer self) {
        auto* s = static_cast<DesktopServices*>(self);
        std::lock_guard lock(s->mu);
        // Any method that is not Notify is taken to be ShowItems, the only other method declared
        // in XML.
        if (std::string(method) == "Notify") {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            gint32 expire;
            GVariant *actions, *hints;
            // The "&s" strings borrow from params; the "@" parts are new references, which is why
            // actions and hints are unreferenced at 301 and 302.
            g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                          &actions, &hints, &expire);
            // Hints as name -> text (the type, for values that are not text).
            Json hint_values = Json::object();
            GVariantIter iter;
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            g_variant_iter_init(&iter, hints);
            while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) {
                // String hints are stored as their text, and other hints as their type string, so
                // a boolean hint is recorded as "b".
                hint_values[key] = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                                       ? g_variant_get_string(value, nullptr)
                                       : g_variant_get_type_string(value);
            }
            s->notifications.push_back({{"app", app},
                                        {"replaces", replaces},
                                        {"icon", icon},
                                        {"summary", summary},
                                        {"body", body},
                                        {"actions", g_variant_n_children(actions)},
                                        {"hints", hint_values},
                                        {"expire", expire}});
            g_variant_unref(actions);
            g_variant_unref(hints);
            // Every Notify gets the same id, 7, back as its reply.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
        } else {
            GVariant* uris = nullptr;
            const gchar* startup = nullptr;
            // The startup id is read but not recorded; only the list of URIs is kept.
            g_variant_get(params, "(@as&s)", &uris, &startup);
            std::vector<std::string> items;
            for (gsize i = 0; i < g_variant_n_children(uris); ++i) {
                const gchar* u = nullptr;
                g_variant_get_child(uris, i, "&s", &u);
                items.push_back(u);
            }
            g_variant_unref(uris);
            s->shown_items.push_back(items);
            // ShowItems declares no out arguments, so the reply is empty.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                          const gchar*, GVariant* params, gpointer self) {
        auto* s = static_cast<DesktopServices*>(self);
        const gchar* app_uri = nullptr;
        GVariant* props = nullptr;
        g_variant_get(params, "(&s@a{sv})", &app_uri, &props);
        Json badge = {{"app_uri", app_uri}, {"path", path}};
        gint64 count = 0;
        gboolean visible = FALSE;
        // count and count-visible are added only when present with types x and b; a missing or
        // differently typed key simply leaves its field out of the record.
        if (g_variant_lookup(props, "count", "x", &count)) badge["count"] = count;
        if (g_variant_lookup(props, "count-visible", "b", &visible))
            badge["visible"] = bool(visible);
        g_variant_unref(props);
        // The lock covers only the push, after all the parsing is done.
        std::lock_guard lock(s->mu);
        s->badges.push_back(badge);
    }
};

inline DesktopServices g_services;

// ------------------------------------------------------------ environment

struct Env {
    fs::path root;
    std::unique_ptr<WebServer> app_site;      // the application's origin
    std::unique_ptr<WebServer> foreign_site;  // any other origin
    // Owns the built application; app points into it and stays valid only while it lives.
    std::unique_ptr<ws::Application> application;
    ws::App* app = nullptr;
};
inline Env g_env;

// Window state keyed by label: one complete entry, one at position 9000,9000 with only a size and
// position, and one whose values have the wrong types or a negative height.
inline constexpr const char* SAVED_STATE =
    R"({"solo-restored":{"width":700,"height":500,"x":220,"y":160,"maximized":false,)"
    R"("visible":true,"decorated":true,"fullscreen":false},)"
    R"("solo-lost":{"width":640,"height":480,"x":9000,"y":9000},)"
    R"("solo-junk":{"width":"wide","height":-5,"x":[1],"maximized":"yes"}})";

// A page of the application that runs a scenario and reports each outcome
// through "notify" (title: the case, body: {"ok": value} or {"err": text}).
inline std::string scenario_page(const std::string& script) {
    // The scenario script is appended after the helpers, so it can call attempt(name, fn). For
    // example, attempt("x", () => 1) sends a notify with title "x" and body {"ok":1}.
    return R"(<!doctype html><meta charset="utf-8"><body><script>
const shell = window.__yeltShell;
function report(name, outcome) {
  return shell.invoke("notify", {title: name, body: JSON.stringify(outcome)});
}
async function attempt(name, fn) {
  try { await report(name, {ok: await fn()}); }
  catch (e) { await report(name, {err: String(e)}); }
}
)" + script +
           "</script></body>";
}

inline void start_environment() {
    // The process id keeps parallel runs apart, and remove_all clears anything left by an earlier
    // run with the same id.
    g_env.root = fs::temp_directory_path() / ("ws-gtk-test-" + std::to_string(getpid()));
    fs::remove_all(g_env.root);
    for (const char* sub : {"home", "config", "data", "cache", "run", "home/Downloads"}) {
        fs::create_directories(g_env.root / sub);
    }
    // Mode 0700, which the XDG base directory rules require of a runtime directory.
    fs::permissions(g_env.root / "run", fs::perms::owner_all);
    // Home and every XDG directory are pointed into the root before anything is built, so the
    // application never touches the real user's files.
    setenv("HOME", (g_env.root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_env.root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (g_env.root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_env.root / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (g_env.root / "run").c_str(), 1);

    // Both servers start first, because the permission tables need the application's origin.
    g_env.app_site = std::make_unique<WebServer>();
    g_env.foreign_site = std::make_unique<WebServer>();

    auto context = ctx::build_context(ctx::embedded_assets());
    auto tables = ctx::PermissionTables::build(g_env.app_site->origin());
    // On failure this only logs and returns, leaving g_env.app null.
    if (!context || !tables) {
        std::fprintf(stderr, "the application context could not be built\n");
        return;
    }
    context->permissions = std::move(*tables);

    const fs::path state =
        g_env.root / "config" / context->config.identifier / ".window-state.json";
    fs::create_directories(state.parent_path());
    // The saved state is written before the application is built.
    std::ofstream(state) << SAVED_STATE;

    // The fake desktop services are started before the shell is built.
    g_services.start();

    ws::Builder builder;
    builder.single_instance([](ws::App&, std::vector<std::string>, std::string) {})
        .window_state(ws::WindowStateSettings{})
        .opener()
        .dialog()
        .notification()
        .invoke_handler(test_handler)
        .setup([](ws::App& app) {
            // Runs whatever g_setup holds at the moment the setup is called, so a test must assign
            // it before that point.
            if (g_setup) g_setup(app);
            return ws::Status::success();
        });
    auto built = ws::gtk::build(std::move(builder), std::move(*context));
    if (!built) {
        std::fprintf(stderr, "the window shell could not be built: %s\n",
                     built.error.message.c_str());
        return;
    }
    g_env.application = std::move(*built.value);
    // A raw handle into the application, kept for the helpers below.
    g_env.app = &g_env.application->handle();
}

inline ws::WindowPtr open_window(const std::string& label, const std::string& url,
                                 ws::LogicalSize size = {480, 360}) {
    ws::WindowSettings settings;
    settings.label = label;
    settings.url = url;
    settings.title = "test " + label;
    settings.inner_size = size;
    settings.min_inner_size = {200, 150};
    // A case that failed early may have left its window behind; the next
    // case must not fail for that too.
    if (auto left = g_env.app->get_window(label)) {
        (void)left->close();
        // A window left behind by an earlier case is closed first, and the result of this wait is
        // ignored.
        pump_until([&] { return g_env.app->get_window(label) == nullptr; });
    }
    auto made = g_env.app->create_window(std::move(settings));
    // A non-fatal expectation: on failure the caller gets nullptr and the case goes on.
    EXPECT_TRUE(made) << made.error.message;
    return made ? *made.value : nullptr;
}

inline void close_window(const ws::WindowPtr& window) {
    if (!window) return;
    // The label is copied first, because the lookup after close must not depend on the window
    // object.
    const std::string label = window->label();
    (void)window->close();
    // Passes only once the application no longer finds a window under this label, within WAIT.
    EXPECT_TRUE(pump_until([&] { return g_env.app->get_window(label) == nullptr; }));
}

// Until the window shows the address with its document loaded.
inline bool wait_loaded(const ws::WindowPtr& window, const std::string& url) {
    if (!window) return false;
    // Cast to the GTK window type to reach its WebKit web view.
    auto* shell = static_cast<ws::gtk::ShellWindow*>(window.get());
    // Requires a web view to exist, loading to have finished and the reported URL to equal url
    // exactly, so a page still redirecting keeps the wait going.
    return pump_until([&] {
        return shell->web_view() && !webkit_web_view_is_loading(shell->web_view()) &&
               window->url() == url;
    });
}

// Returns a null Json when nothing was reported under that name; otherwise the parsed body, such
// as {"ok":...} or {"err":"..."}.
inline Json outcome(const std::string& name) {
    auto text = g_rec.report(name);
    if (!text) return Json();
    return ctx::parse_json(*text);
}

inline bool has_long_hex(const std::string& text) {
    // Matches 32 or more lowercase hex digits in a row; uppercase digits do not match.
    static const std::regex hex("[0-9a-f]{32,}");
    return std::regex_search(text, hex);
}

}  // namespace yelt::testing
