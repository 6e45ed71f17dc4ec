// The dialog facility: the system's folder picker, shown on the main thread
// while the calling worker waits for the choice.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "src/window_shell/gtk/main_thread.h"
#include "src/window_shell/window_shell.h"

typedef struct _GtkWindow GtkWindow;

namespace ws::gtk {

class FolderPicker final : public Dialog {
public:
    // fallback_parent answers the window the picker belongs to when the
    // caller names none (may be none).
    FolderPicker(MainThread& main, std::function<GtkWindow*()> fallback_parent)
        : main_(main), fallback_parent_(std::move(fallback_parent)) {}
    // The native chooser (the desktop's portal where there is one), modal to
    // the parent, opened in `start`. The event loop keeps running while it is
    // open; the caller waits until it is answered or the loop ends.
    std::optional<std::filesystem::path> pick_folder(
        const std::optional<std::filesystem::path>& start, Window* parent) override;

private:
    MainThread& main_;
    std::function<GtkWindow*()> fallback_parent_;
};

class AbsentDialog final : public Dialog {
public:
    std::optional<std::filesystem::path> pick_folder(const std::optional<std::filesystem::path>&,
                                                     Window*) override {
        return std::nullopt;
    }
};

}  // namespace ws::gtk
