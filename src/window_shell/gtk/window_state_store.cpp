/*
 * Keeps the window-state records in memory, read once by the constructor; remember merges live
 * snapshots in and stamps the label with a rising save count, opened and closed track each label's
 * use, and write prunes by that use before writing only changed text.
 */
#include "src/window_shell/gtk/window_state_store.h"

#include "src/base/data_file.h"

namespace ws::gtk {

namespace {
constexpr mode_t WINDOW_STATE_MODE = 0600;
}  // namespace

WindowStateStore::WindowStateStore(std::filesystem::path file, uint32_t flags)
    : file_(std::move(file)), flags_(flags) {
    // A missing or unreadable file gives empty text, so the store starts with no records.
    written_ = base::files::read_regular(file_, window_state::FILE_MAX_BYTES).value_or("");
    state_ = window_state::parse(written_);
}

window_state::Record WindowStateStore::saved(const std::string& label) const {
    auto it = state_.find(label);
    return it == state_.end() ? window_state::Record{} : it->second;
}

void WindowStateStore::opened(const std::string& label) {
    auto& use = uses_[label];
    use.open = true;
    use.restored = use.restored || state_.count(label) != 0;
}

void WindowStateStore::closed(const std::string& label) {
    auto it = uses_.find(label);
    if (it != uses_.end()) it->second.open = false;
}

void WindowStateStore::remember(const std::string& label, const window_state::Snapshot& now) {
    state_[label] = window_state::merge(saved(label), now, flags_);
    uses_[label].saved = ++saves_;
}

void WindowStateStore::write() {
    window_state::forget_unused(state_, uses_);
    const std::string text = window_state::serialize(state_);
    if (text == written_) return;
    // Only the user's own eyes need the geometry.
    if (!base::files::ensure_folder(file_.parent_path()) ||
        !base::files::write_atomically(file_, text, WINDOW_STATE_MODE)) {
        return;  // dropped: the next change writes again
    }
    // Set only after a successful write, so a failed one is tried again by the next call even when
    // nothing changed.
    written_ = text;
}

}  // namespace ws::gtk
