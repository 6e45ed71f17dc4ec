#include "src/window_shell/gtk/folder_picker.h"

#include <gtk/gtk.h>

namespace ws::gtk {

std::optional<std::filesystem::path> FolderPicker::pick_folder(
    const std::optional<std::filesystem::path>& start) {
    auto choice = main_.call([&]() -> std::optional<std::filesystem::path> {
        // The native chooser: the desktop's portal where there is one, GTK's
        // own folder dialog otherwise, with the toolkit's own texts.
        g_autoptr(GtkFileChooserNative) chooser =
            gtk_file_chooser_native_new(nullptr, parent_ ? parent_() : nullptr,
                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        if (start && !start->empty()) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
        }
        std::optional<std::filesystem::path> picked;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            // Only a folder of the file system counts; a remote location has
            // no file name.
            g_autofree gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            if (name) picked = std::filesystem::path(name);
        }
        return picked;
    });
    return choice ? *choice : std::nullopt;
}

}  // namespace ws::gtk
