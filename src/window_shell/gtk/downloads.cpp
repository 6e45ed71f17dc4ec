#include "src/window_shell/gtk/downloads.h"

#include <string>

#include "src/window_shell/gtk/shell_window.h"

namespace ws::gtk {

namespace {

constexpr const char* WATCH_KEY = "yelt-download-watch";
constexpr const char* FALLBACK_NAME = "download";

struct Watch {
    std::weak_ptr<ShellWindow> window;
    DownloadHook hook;
    std::filesystem::path proposed_dir;
    std::string url;
    bool failed = false;
    bool reported = false;
};

// The engine keeps destinations as file URIs in this API generation.
std::optional<std::filesystem::path> path_of_destination(const char* destination) {
    if (!destination || !*destination) return std::nullopt;
    if (g_str_has_prefix(destination, "file:")) {
        g_autofree gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
        if (!path) return std::nullopt;
        return std::filesystem::path(path);
    }
    return std::filesystem::path(destination);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    auto window = watch->window.lock();
    if (!window) {
        webkit_download_cancel(download);
        return TRUE;
    }
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Requested;
    event.url = watch->url;
    event.destination = watch->proposed_dir / safe_file_name(suggested);
    if (!watch->hook(*window, event)) {
        webkit_download_cancel(download);
        return TRUE;
    }
    g_autofree gchar* uri = g_filename_to_uri(event.destination.c_str(), nullptr, nullptr);
    if (!uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_destination(download, uri);
    return TRUE;
}

void on_failed(WebKitDownload*, GError*, gpointer data) {
    static_cast<Watch*>(data)->failed = true;
}

void on_finished(WebKitDownload* download, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    if (watch->reported) return;
    watch->reported = true;
    auto window = watch->window.lock();
    if (!window) return;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Finished;
    event.url = watch->url;
    event.success = !watch->failed;
    if (event.success) event.path = path_of_destination(webkit_download_get_destination(download));
    watch->hook(*window, event);
}

}  // namespace

std::string safe_file_name(const char* suggested) {
    std::string name = suggested ? suggested : "";
    const auto slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    std::erase(name, '\0');
    if (name.empty() || name == "." || name == "..") return FALLBACK_NAME;
    return name;
}

void watch_download(WebKitDownload* download, const std::shared_ptr<ShellWindow>& window,
                    const std::filesystem::path& proposed_dir) {
    if (!window || !window->settings().on_download) return;  // the engine's own handling
    auto* watch = new Watch;
    watch->window = window;
    watch->hook = window->settings().on_download;
    watch->proposed_dir = proposed_dir;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    watch->url = uri ? uri : "";
    g_object_set_data_full(G_OBJECT(download), WATCH_KEY, watch,
                           [](gpointer p) { delete static_cast<Watch*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), watch);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), watch);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), watch);
}

}  // namespace ws::gtk
