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
    // parent answers the window the picker belongs to (may be none).
    FolderPicker(MainThread& main, std::function<GtkWindow*()> parent)
        : main_(main), parent_(std::move(parent)) {}
    std::optional<std::filesystem::path> pick_folder(
        const std::optional<std::filesystem::path>& start) override;

private:
    MainThread& main_;
    std::function<GtkWindow*()> parent_;
};

class AbsentDialog final : public Dialog {
public:
    std::optional<std::filesystem::path> pick_folder(
        const std::optional<std::filesystem::path>&) override {
        return std::nullopt;
    }
};

}  // namespace ws::gtk
