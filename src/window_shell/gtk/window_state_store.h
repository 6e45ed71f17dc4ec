// The window-state facility's file: loaded once at start, updated in memory
// as windows change, written whole (through a temporary file, so a crash
// mid-write never leaves half a file). Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "src/window_shell/window_state.h"

namespace ws::gtk {

class WindowStateStore {
public:
    WindowStateStore(std::filesystem::path file, uint32_t flags);

    uint32_t flags() const { return flags_; }
    const std::filesystem::path& file() const { return file_; }

    // The saved record of a label; empty when there is none.
    window_state::Record saved(const std::string& label) const;
    // A window of the label opened, taking its saved record if there was one.
    void opened(const std::string& label);
    // The label's window closed while the application runs on.
    void closed(const std::string& label);
    // Brings a label's record up to date from its live window.
    void remember(const std::string& label, const window_state::Snapshot& now);
    // Writes the file when it changed, without the entries that will not be
    // restored (window_state::forget_unused); errors are dropped (the next
    // write tries again).
    void write();

private:
    std::filesystem::path file_;
    uint32_t flags_;
    window_state::StateFile state_;
    window_state::Uses uses_;
    uint64_t saves_ = 0;
    std::string written_;
};

}  // namespace ws::gtk
