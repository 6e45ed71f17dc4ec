/*
 * Carries the opener, notifier and launcher-badge requests to the desktop. Opening an address or a
 * path goes straight through GIO's default handlers on the calling thread. Revealing an item,
 * notifying and badging are posted to the main thread and sent over the session bus connection
 * from there. Bus replies are either dropped or used only to choose a fallback, so those requests
 * report success once posted, before the desktop has answered.
 */
#include "src/window_shell/gtk/desktop_services.h"

#include <gio/gio.h>

#include <memory>

namespace ws::gtk {

namespace {

constexpr const char* NOTIFY_SERVICE = "org.freedesktop.Notifications";
constexpr const char* NOTIFY_PATH = "/org/freedesktop/Notifications";
constexpr const char* NOTIFY_INTERFACE = "org.freedesktop.Notifications";
// Under the notification specification, -1 leaves how long the notification stays to the
// notification server.
constexpr int32_t NOTIFY_DEFAULT_EXPIRY = -1;
// The desktop entry's name without ".desktop"; the installed icon has the same name.
constexpr const char* NOTIFY_HINT_DESKTOP_ENTRY = "desktop-entry";

constexpr const char* FILE_MANAGER_SERVICE = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";
constexpr const char* FILE_MANAGER_INTERFACE = "org.freedesktop.FileManager1";
// After this long the ShowItems call fails with no reply, and its callback falls back to opening
// the folder.
constexpr int FILE_MANAGER_TIMEOUT_MS = 5000;

constexpr const char* LAUNCHER_INTERFACE = "com.canonical.Unity.LauncherEntry";
// The constructor appends the bundle identifier, cut down to the characters an object path element
// allows.
constexpr const char* LAUNCHER_PATH_PREFIX = "/com/canonical/unity/launcherentry/";

// Takes GError's own message when it has one and the caller's text otherwise, so a failed call
// still gives a reason.
std::string error_text(const GError* error, const char* fallback) {
    return error && error->message ? error->message : fallback;
}

// D-Bus strings must be UTF-8; page text is, but nothing here relies on it.
std::string valid_utf8(const std::string& text) {
    // Invalid byte sequences become replacement characters, so the bus strings built from this
    // text stay valid UTF-8; the copy is freed once the std::string is made.
    g_autofree gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    return valid;
}

Status launch_uri(const std::string& uri) {
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        return Status::fail(error_text(error, "no application opens this address"));
    }
    return Status::success();
}

std::optional<std::string> file_uri(const std::filesystem::path& path) {
    // g_filename_to_uri needs an absolute path, so a relative one such as "notes.txt" is refused
    // here.
    if (path.empty() || !path.is_absolute()) return std::nullopt;
    g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return std::nullopt;
    return std::string(uri);
}

}  // namespace

Status DesktopOpener::open_url(const std::string& url) {
    if (url.empty()) return Status::fail("empty address");
    return launch_uri(url);
}

// The facility's own way of opening an address is this same launch; the
// difference is only where it runs.
Status DesktopOpener::launch_default(const std::string& url) { return open_url(url); }

Status DesktopOpener::open_path(const std::filesystem::path& path) {
    auto uri = file_uri(path);
    if (!uri) return Status::fail("not an absolute path");
    return launch_uri(*uri);
}

Status DesktopOpener::reveal_item(const std::filesystem::path& path) {
    auto item = file_uri(path);
    // For "/home/u/a.txt" the folder is "/home/u"; for "/" the parent is "/" itself, so any
    // absolute path gives both URIs.
    auto folder = file_uri(path.parent_path());
    if (!item || !folder) return Status::fail("not an absolute path");
    std::error_code ec;
    // Checked on the calling thread, before anything is posted; the error_code overload makes a
    // failed stat count as absent instead of throwing.
    if (!std::filesystem::exists(path, ec)) return Status::fail("no such file");
    main_.post([this, item = *item, folder = *folder] {
        bus_.with([item, folder](GDBusConnection* connection) {
            // ShowItems takes a NUL-terminated array of URIs for "^as" and a startup id, left
            // empty.
            const gchar* uris[] = {item.c_str(), nullptr};
            g_dbus_connection_call(
                connection, FILE_MANAGER_SERVICE, FILE_MANAGER_PATH, FILE_MANAGER_INTERFACE,
                "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                FILE_MANAGER_TIMEOUT_MS, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    // Takes back the folder URI handed over as user data, so it is freed on every
                    // path out of the callback.
                    std::unique_ptr<std::string> folder_uri(static_cast<std::string*>(data));
                    g_autoptr(GVariant) reply =
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                    // Any reply means the file manager took the request; an error or a timeout
                    // leaves reply null.
                    if (reply) return;
                    // No file manager answers: the folder at least.
                    (void)launch_uri(*folder_uri);
                },
                new std::string(folder));
        });
    });
    // Success here means only that the request was posted.
    return Status::success();
}

Status AbsentOpener::open_url(const std::string&) { return Status::fail("opener not enabled"); }
Status AbsentOpener::launch_default(const std::string&) {
    return Status::fail("opener not enabled");
}
Status AbsentOpener::open_path(const std::filesystem::path&) {
    return Status::fail("opener not enabled");
}
Status AbsentOpener::reveal_item(const std::filesystem::path&) {
    return Status::fail("opener not enabled");
}

void DesktopNotifier::show(const std::string& title, const std::string& body) {
    // Made valid before posting, and captured as copies because the lambda runs later on the main
    // thread.
    main_.post([this, title = valid_utf8(title), body = valid_utf8(body)] {
        bus_.with([this, title, body](GDBusConnection* connection) {
            GVariantBuilder hints;
            g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&hints, "{sv}", NOTIFY_HINT_DESKTOP_ENTRY,
                                  g_variant_new_string(bundle_id_.c_str()));
            // Notify's arguments in order: the application name, replaces_id 0 for a new
            // notification, the icon (the bundle id), summary, body, no actions, the hints, and
            // the expiry.
            GVariant* args = g_variant_new("(susss@asa{sv}i)", NOTIFICATION_APP_NAME, 0u,
                                           bundle_id_.c_str(), title.c_str(), body.c_str(),
                                           g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0),
                                           &hints, NOTIFY_DEFAULT_EXPIRY);
            // Answered asynchronously; whatever the service says is dropped.
            g_dbus_connection_call(
                connection, NOTIFY_SERVICE, NOTIFY_PATH, NOTIFY_INTERFACE, "Notify", args,
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer) {
                    // The reply is finished only to be released; errors are ignored.
                    g_autoptr(GVariant) reply =
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                    (void)reply;
                },
                nullptr);
        });
    });
}

LauncherBadge::LauncherBadge(MainThread& main, SessionBus& bus, const std::string& bundle_id)
    : main_(main), bus_(bus), app_uri_("application://" + bundle_id + ".desktop") {
    // Object path elements take letters, digits and '_' only.
    std::string id;
    // For example, "org.example.App" becomes "org_example_App".
    for (char c : bundle_id) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        id += keep ? c : '_';
    }
    // An empty identifier would leave a trailing '/', which is not a valid object path, so "app"
    // stands in.
    object_path_ = LAUNCHER_PATH_PREFIX + (id.empty() ? std::string("app") : id);
}

Status LauncherBadge::set(std::optional<int64_t> count) {
    main_.post([this, count] {
        bus_.with([this, count](GDBusConnection* connection) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
            // With no count, the count is sent as 0 and count-visible as false, which hides the
            // badge.
            g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
            g_variant_builder_add(&props, "{sv}", "count-visible",
                                  g_variant_new_boolean(count.has_value()));
            (void)g_dbus_connection_emit_signal(connection, nullptr, object_path_.c_str(),
                                                LAUNCHER_INTERFACE, "Update",
                                                g_variant_new("(sa{sv})", app_uri_.c_str(), &props),
                                                nullptr);  // a badge nobody shows is no failure
        });
    });
    return Status::success();
}

}  // namespace ws::gtk
