#include "src/window_shell/gtk/folder_picker.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "src/window_shell/gtk/shell_window.h"

namespace ws::gtk {

namespace {

// How often a waiting caller looks whether the event loop has ended.
constexpr auto LOOP_END_CHECK = std::chrono::milliseconds(200);

struct Choice {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::filesystem::path> folder;
};

// Only a folder of the file system counts; a remote location has no file name.
std::optional<std::filesystem::path> chosen_folder(GtkNativeDialog* dialog, gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
    g_autofree gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (!name) return std::nullopt;
    return std::filesystem::path(name);
}

GtkFileChooserNative* new_chooser(GtkWindow* parent,
                                  const std::optional<std::filesystem::path>& start) {
    // No title, no buttons of its own: the toolkit's texts and defaults.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (start && !start->empty()) {
        (void)gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
    }
    return chooser;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // The one reference, taken when the chooser was made, ends here.
    g_autoptr(GtkNativeDialog) owned = dialog;
    auto& choice = *static_cast<std::shared_ptr<Choice>*>(data);
    auto folder = chosen_folder(owned, response);
    {
        std::lock_guard lock(choice->mu);
        choice->folder = std::move(folder);
        choice->done = true;
    }
    choice->cv.notify_all();
}

}  // namespace

std::optional<std::filesystem::path> FolderPicker::pick_folder(
    const std::optional<std::filesystem::path>& start, Window* parent) {
    auto gtk_parent = [this, parent]() -> GtkWindow* {
        if (auto* shell = dynamic_cast<ShellWindow*>(parent)) return shell->gtk_window();
        return fallback_parent_ ? fallback_parent_() : nullptr;
    };
    if (main_.is_current()) {
        // Nobody to wait for the answer off the main thread: the toolkit's
        // own blocking form.
        g_autoptr(GtkFileChooserNative) chooser = new_chooser(gtk_parent(), start);
        const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
        return chosen_folder(GTK_NATIVE_DIALOG(chooser), response);
    }
    auto choice = std::make_shared<Choice>();
    main_.post([choice, start, gtk_parent] {
        GtkFileChooserNative* chooser = new_chooser(gtk_parent(), start);
        g_signal_connect_data(
            chooser, "response", G_CALLBACK(on_response), new std::shared_ptr<Choice>(choice),
            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Choice>*>(data); },
            GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    std::unique_lock lock(choice->mu);
    while (!choice->done) {
        // The loop may end with the picker open; then nothing was chosen.
        if (choice->cv.wait_for(lock, LOOP_END_CHECK, [&] { return choice->done; })) break;
        if (main_.closed()) return std::nullopt;
    }
    return choice->folder;
}

}  // namespace ws::gtk
