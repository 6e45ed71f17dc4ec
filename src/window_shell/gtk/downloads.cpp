#include "src/window_shell/gtk/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/base/data_file.h"
#include "src/base/download_names.h"
#include "src/window_shell/gtk/shell_window.h"

namespace ws::gtk {

namespace {

constexpr const char* WATCH_KEY = "yelt-download-watch";
// Free names tried when the one settled on is taken by the time it is made.
constexpr int RESERVE_TRIES = 16;

// A file as the file system knows it, whatever its name is now.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

struct Watch {
    WebKitDownload* download = nullptr;  // which owns the watch
    std::shared_ptr<ShellWindow> window;
    DownloadHook hook;
    std::filesystem::path proposed_dir;
    std::string url;
    std::filesystem::path reserved;  // the destination while the download is under way
    // The empty file this shell made at the destination to take its name.
    std::optional<FileIdentity> placeholder;
    bool asking = false;  // the save dialog waits for the user
    bool failed = false;
    bool ended = false;
};

// Watches of downloads that have not ended (main thread).
std::set<Watch*>& watches() {
    static std::set<Watch*> all;
    return all;
}

// Destinations of downloads under way (main thread). The shell makes the
// destinations it settles on at once, but one the user chose in the save
// dialog appears only when the engine makes it: until then the folder does
// not show that the name is spoken for.
std::set<std::filesystem::path>& under_way() {
    static std::set<std::filesystem::path> paths;
    return paths;
}

bool spoken_for(const std::filesystem::path& path) { return under_way().contains(path); }

void release(Watch& watch) {
    if (!watch.reserved.empty()) under_way().erase(watch.reserved);
    watch.reserved.clear();
}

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

void hand_to_engine(WebKitDownload* download, Watch& watch, const std::filesystem::path& path) {
    g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) {
        webkit_download_cancel(download);
        return;
    }
    watch.reserved = path;
    under_way().insert(path);
    webkit_download_set_destination(download, uri);
}

// Makes the destination an empty file of this download's own, the name
// taken by its exclusive creation; a name taken meanwhile gives way to the
// next free one beside it. The engine removes its destination when a
// download fails, so it is only ever handed a file this shell made for it.
// None when no name can be made: a path holding a NUL (the system would
// read only what precedes it), a folder that cannot be written.
std::optional<std::filesystem::path> reserve(std::filesystem::path path, Watch& watch) {
    for (int i = 0; i < RESERVE_TRIES; ++i) {
        if (path.native().find('\0') != std::string::npos) return std::nullopt;
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            struct stat st {};
            const bool known = fstat(fd, &st) == 0;
            ::close(fd);
            if (!known) {
                (void)::unlink(path.c_str());  // made just now, by this download
                return std::nullopt;
            }
            watch.placeholder = FileIdentity{st.st_dev, st.st_ino};
            return path;
        }
        if (errno != EEXIST) return std::nullopt;
        path = base::download_names::free_destination(path.parent_path(), path.filename().native(),
                                                spoken_for);
    }
    return std::nullopt;
}

void set_destination(WebKitDownload* download, Watch& watch, const std::filesystem::path& path) {
    // A Downloads folder that is not there yet is made, as the user expects
    // to find the file in it; a failure shows as a failed download.
    (void)base::files::ensure_folder(path.parent_path());
    auto reserved = reserve(path, watch);
    if (!reserved) {
        webkit_download_cancel(download);
        return;
    }
    // What stands at the destination is the empty file made for this
    // download; the engine writes the download over it.
    webkit_download_set_allow_overwrite(download, TRUE);
    hand_to_engine(download, watch, *reserved);
}

// The empty file this shell made for a download that did not complete,
// when it is still that file: anything else at the name is left alone.
void remove_placeholder(Watch& watch) {
    if (!watch.placeholder || watch.reserved.empty()) return;
    struct stat st {};
    if (lstat(watch.reserved.c_str(), &st) != 0) return;  // the engine removed it already
    if (S_ISREG(st.st_mode) && st.st_size == 0 && st.st_dev == watch.placeholder->device &&
        st.st_ino == watch.placeholder->inode) {
        (void)::unlink(watch.reserved.c_str());  // gone already is as good
    }
    watch.placeholder.reset();
}

struct Question {
    WebKitDownload* download;  // a reference of its own until answered
};

void on_save_answer(GtkNativeDialog* dialog, gint response, gpointer data) {
    // The dialog's one reference and the question's own reference of the
    // download end with the answer.
    g_autoptr(GtkNativeDialog) owned_dialog = dialog;
    std::unique_ptr<Question> question(static_cast<Question*>(data));
    g_autoptr(WebKitDownload) download = question->download;
    auto* watch = static_cast<Watch*>(g_object_get_data(G_OBJECT(download), WATCH_KEY));
    g_autofree gchar* name = response == GTK_RESPONSE_ACCEPT
                                 ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(owned_dialog))
                                 : nullptr;
    if (watch && !watch->ended) {
        watch->asking = false;
        if (name) {
            // The chooser asked before it let the user pick a file that is
            // there: replacing it is what the user chose.
            webkit_download_set_allow_overwrite(download, TRUE);
            (void)base::files::ensure_folder(std::filesystem::path(name).parent_path());
            hand_to_engine(download, *watch, std::filesystem::path(name));
        } else {
            webkit_download_cancel(download);  // declined: this download only
        }
    }
}

// The native save dialog, modal to the window, opened at the proposal. The
// download waits for the answer; the event loop does not.
void ask_for_destination(WebKitDownload* download, GtkWindow* parent,
                         const std::filesystem::path& proposal) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    (void)base::files::ensure_folder(proposal.parent_path());
    (void)gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                              proposal.parent_path().c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), proposal.filename().c_str());
    auto* question = new Question{WEBKIT_DOWNLOAD(g_object_ref(download))};
    g_signal_connect(chooser, "response", G_CALLBACK(on_save_answer), question);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    const auto& window = watch->window;
    // Whatever the hook or the user chooses, the engine never replaces a
    // file unless the user said so in the save dialog or it is the one made
    // for the download.
    webkit_download_set_allow_overwrite(download, FALSE);
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Requested;
    event.url = watch->url;
    event.destination = base::download_names::free_destination(
        watch->proposed_dir, base::download_names::clean_name(suggested ? suggested : ""), spoken_for);
    if (!watch->hook(*window, event)) {
        webkit_download_cancel(download);
        return TRUE;
    }
    if (event.ask_user) {
        watch->asking = true;
        ask_for_destination(download, window->gtk_window(), event.destination);
        return TRUE;
    }
    // A name that another download under way is about to take gets the next
    // free one beside it, chosen by the same rule.
    std::filesystem::path destination = event.destination;
    if (spoken_for(destination)) {
        destination = base::download_names::free_destination(destination.parent_path(),
                                                       destination.filename().native(), spoken_for);
    }
    set_destination(download, *watch, destination);
    return TRUE;
}

void on_failed(WebKitDownload*, GError*, gpointer data) {
    static_cast<Watch*>(data)->failed = true;
}

void on_finished(WebKitDownload* download, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    if (watch->ended) return;
    watch->ended = true;
    watches().erase(watch);
    if (watch->failed) remove_placeholder(*watch);
    release(*watch);
    const auto& window = watch->window;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Finished;
    event.url = watch->url;
    event.success = !watch->failed;
    if (event.success) event.path = path_of_destination(webkit_download_get_destination(download));
    (void)watch->hook(*window, event);  // the download has ended; the answer changes nothing
}

}  // namespace

void watch_download(WebKitDownload* download, const std::shared_ptr<ShellWindow>& window,
                    const std::filesystem::path& proposed_dir) {
    if (!window || !window->settings().on_download) return;  // the engine's own handling
    auto* watch = new Watch;
    watch->download = download;
    watch->window = window;
    watch->hook = window->settings().on_download;
    watch->proposed_dir = proposed_dir;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    watch->url = uri ? uri : "";
    watches().insert(watch);
    g_object_set_data_full(G_OBJECT(download), WATCH_KEY, watch, [](gpointer p) {
        auto* w = static_cast<Watch*>(p);
        watches().erase(w);
        release(*w);
        delete w;
    });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), watch);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), watch);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), watch);
}

size_t downloads_under_way() { return watches().size(); }

void cancel_unanswered_downloads() {
    // Cancelling ends a download, and with it its watch: a copy is walked.
    const std::vector<Watch*> all(watches().begin(), watches().end());
    for (Watch* watch : all) {
        if (watches().contains(watch) && watch->asking) webkit_download_cancel(watch->download);
    }
}

void cancel_downloads_under_way() {
    const std::vector<Watch*> all(watches().begin(), watches().end());
    for (Watch* watch : all) {
        if (watches().contains(watch)) webkit_download_cancel(watch->download);
    }
}

}  // namespace ws::gtk
