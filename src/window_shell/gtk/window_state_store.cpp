#include "src/window_shell/gtk/window_state_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace ws::gtk {

namespace {

std::string read_bounded(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text;
    text.resize(window_state::FILE_MAX_BYTES + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

bool write_file(const std::filesystem::path& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

}  // namespace

WindowStateStore::WindowStateStore(std::filesystem::path file, uint32_t flags)
    : file_(std::move(file)), flags_(flags) {
    written_ = read_bounded(file_);
    state_ = window_state::parse(written_);
}

window_state::Record WindowStateStore::saved(const std::string& label) const {
    auto it = state_.find(label);
    return it == state_.end() ? window_state::Record{} : it->second;
}

void WindowStateStore::remember(const std::string& label, const window_state::Snapshot& now) {
    state_[label] = window_state::merge(saved(label), now, flags_);
}

void WindowStateStore::write() {
    const std::string text = window_state::serialize(state_);
    if (text == written_) return;
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    std::filesystem::path temp = file_;
    temp += ".tmp-" + std::to_string(getpid());
    if (!write_file(temp, text)) {
        std::filesystem::remove(temp, ec);
        return;
    }
    std::filesystem::rename(temp, file_, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return;
    }
    written_ = text;
}

}  // namespace ws::gtk
