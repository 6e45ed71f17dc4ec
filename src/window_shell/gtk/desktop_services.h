// The opener, notification and launcher-badge facilities over the desktop's
// own services: GIO's default handlers, org.freedesktop.Notifications,
// org.freedesktop.FileManager1 and the launcher-entry badge signal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "src/window_shell/gtk/main_thread.h"
#include "src/window_shell/gtk/session_bus.h"
#include "src/window_shell/window_shell.h"

namespace ws::gtk {

// The text the notification service shows as the sending application.
inline constexpr const char* NOTIFICATION_APP_NAME = "yeltOS";

class DesktopOpener final : public Opener {
public:
    DesktopOpener(MainThread& main, SessionBus& bus) : main_(main), bus_(bus) {}
    Status open_url(const std::string& url) override;
    Status launch_default(const std::string& url) override;
    Status open_path(const std::filesystem::path& path) override;
    // Asks the file manager to show the item selected; when it cannot, opens
    // the folder that holds it. Answers once the request is on its way.
    Status reveal_item(const std::filesystem::path& path) override;

private:
    MainThread& main_;
    SessionBus& bus_;
};

// Each notification names the application's desktop entry and icon (both
// the bundle identifier), so the desktop groups it under the application and
// shows its icon.
class DesktopNotifier final : public Notifier {
public:
    DesktopNotifier(MainThread& main, SessionBus& bus, std::string bundle_id)
        : main_(main), bus_(bus), bundle_id_(std::move(bundle_id)) {}
    void show(const std::string& title, const std::string& body) override;

private:
    MainThread& main_;
    SessionBus& bus_;
    const std::string bundle_id_;
};

// A facility the application did not ask for: every request fails.
class AbsentOpener final : public Opener {
public:
    Status open_url(const std::string&) override;
    Status launch_default(const std::string&) override;
    Status open_path(const std::filesystem::path&) override;
    Status reveal_item(const std::filesystem::path&) override;
};
class AbsentNotifier final : public Notifier {
public:
    void show(const std::string&, const std::string&) override {}
};

// The application's one launcher badge, keyed by its desktop entry.
class LauncherBadge {
public:
    LauncherBadge(MainThread& main, SessionBus& bus, const std::string& bundle_id);
    // A count shows it; none removes it.
    Status set(std::optional<int64_t> count);

private:
    MainThread& main_;
    SessionBus& bus_;
    std::string app_uri_;
    std::string object_path_;
};

}  // namespace ws::gtk
