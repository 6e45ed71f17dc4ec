#include "src/base/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "src/base/fd.h"
#include "src/base/random.h"
#include "src/base/write_all.h"

namespace base::files {

namespace {

constexpr int TEMP_NAME_TRIES = 16;
constexpr size_t TEMP_NAME_BYTES = 8;

bool is_regular(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A folder's entries reach the disk only when the folder itself is synced.
void sync_folder(const std::filesystem::path& folder) {
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.ok()) (void)fsync(dir.get());  // the rename is done; a failed sync only weakens it
}

}  // namespace

std::optional<std::string> read_regular(const std::filesystem::path& file, size_t max_bytes) {
    // Non-blocking, so a FIFO planted at the path cannot hold the caller.
    Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.ok()) return std::nullopt;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) return std::nullopt;
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        // The file may have grown since it was measured.
        if (text.size() + static_cast<size_t>(n) > max_bytes) return std::nullopt;
        text.append(chunk, static_cast<size_t>(n));
    }
}

bool write_atomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
    const std::filesystem::path folder = file.parent_path();
    std::filesystem::path temp;
    int raw = -1;
    for (int attempt = 0; attempt < TEMP_NAME_TRIES && raw < 0; ++attempt) {
        // A guessable name would let another writer of the folder prepare it.
        const auto part = random_hex(TEMP_NAME_BYTES);
        if (!part) return false;
        temp = folder / ("." + file.filename().string() + ".tmp-" + part.value);
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (raw < 0 && errno != EEXIST) return false;
    }
    Fd fd(raw);
    if (!fd.ok()) return false;
    const bool written = write_all(fd.get(), bytes) && fsync(fd.get()) == 0;
    if (!fd.close() || !written || ::rename(temp.c_str(), file.c_str()) != 0) {
        (void)::unlink(temp.c_str());  // the old file stays as it was
        return false;
    }
    sync_folder(folder);
    return true;
}

bool append(const std::filesystem::path& file, std::string_view line, mode_t mode) {
    Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                 mode));
    if (!fd.ok() || !is_regular(fd.get())) return false;
    // One write: the kernel appends it whole, whatever other writers do.
    const ssize_t n = ::write(fd.get(), line.data(), line.size());
    return n == static_cast<ssize_t>(line.size()) && fd.close();
}

bool ensure_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return std::filesystem::is_directory(folder, ec);
}

}  // namespace base::files
