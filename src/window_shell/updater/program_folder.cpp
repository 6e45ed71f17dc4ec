#include "src/window_shell/updater/program_folder.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ws::updater {

namespace fs = std::filesystem;

namespace {

constexpr mode_t FOLDER_MODE = 0755;
// Group and others never get write access, and no set-id bit survives; the
// owner can always read what was installed (and flush it to disk).
constexpr mode_t FILE_MODE_MASK = 0755;
constexpr mode_t FILE_MODE_ALWAYS = 0400;
constexpr std::string_view LEFTOVER_INFIX = ".update-";

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::string os_error(const std::string& what) { return what + ": " + os_error_text(errno); }

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The path's components without empty and "." ones; empty when the path is
// absolute or has a ".." component.
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

// A symbolic link's target stays inside the folder when it is relative, its
// ".." components all come first and they climb no higher than the folder:
// every folder on the way is a real one, so the link cannot be bent outside
// through another link.
bool link_stays_inside(std::string_view target, size_t link_depth) {
    if (target.empty() || target.front() == '/') return false;
    size_t ups = 0;
    bool descended = false;
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        const std::string_view part = target.substr(start, end - start);
        if (part == "..") {
            if (descended) return false;
            ++ups;
        } else if (!part.empty() && part != ".") {
            descended = true;
        }
        start = end + 1;
    }
    return ups <= link_depth;
}

// Opens (and where missing makes) the folders of `parts` below `root`, never
// through a symbolic link.
Result<Fd> open_folders(int root, const std::vector<std::string>& parts, size_t count,
                        bool create = true) {
    // Every descriptor here is closed on exec: another thread may start a
    // program while an install runs.
    Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current.ok()) return Result<Fd>::fail(os_error("cannot open the new folder"));
    for (size_t i = 0; i < count; ++i) {
        int fd = ::openat(current.get(), parts[i].c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.get(), parts[i].c_str(), FOLDER_MODE) != 0 && errno != EEXIST) {
                return Result<Fd>::fail(os_error("cannot make the folder " + parts[i]));
            }
            fd = ::openat(current.get(), parts[i].c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            return Result<Fd>::fail(os_error("the archive's path goes through " + parts[i] +
                                             ", which is not a folder"));
        }
        current = Fd(fd);
    }
    return Result<Fd>::ok(std::move(current));
}

bool write_all(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

Status extract_entry(archive* a, archive_entry* entry, int root, uint64_t& total,
                     const ExtractLimits& limits) {
    const char* raw_path = archive_entry_pathname(entry);
    if (!raw_path) return Status::fail("the archive has an entry without a name");
    const std::string path = raw_path;
    const auto parts = safe_components(path);
    if (!parts) return Status::fail("the archive's path " + path + " leads outside its folder");

    const char* hardlink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (parts->empty()) {
        if (type == AE_IFDIR && !hardlink) return Status::success();  // the root itself
        return Status::fail("the archive has an entry without a name");
    }

    auto parent = open_folders(root, *parts, parts->size() - 1);
    if (!parent) return Status::fail(parent.error.message);
    const int dir = parent.value->get();
    const std::string& name = parts->back();

    if (hardlink) {
        const auto target = safe_components(hardlink);
        if (!target || target->empty()) {
            return Status::fail("the archive's hard link " + path + " points outside its folder");
        }
        auto target_dir = open_folders(root, *target, target->size() - 1, /*create=*/false);
        if (!target_dir) return Status::fail(target_dir.error.message);
        struct stat st {};
        if (::fstatat(target_dir.value->get(), target->back().c_str(), &st,
                      AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            return Status::fail("the archive's hard link " + path +
                                " does not point at a file it holds");
        }
        if (::linkat(target_dir.value->get(), target->back().c_str(), dir, name.c_str(), 0) !=
            0) {
            return Status::fail(os_error("cannot make the hard link " + path));
        }
        return Status::success();
    }

    switch (type) {
        case AE_IFDIR: {
            if (::mkdirat(dir, name.c_str(), FOLDER_MODE) == 0) return Status::success();
            struct stat st {};
            if (errno == EEXIST && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode)) {
                return Status::success();
            }
            return Status::fail(os_error("cannot make the folder " + path));
        }
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(target, parts->size() - 1)) {
                return Status::fail("the archive's link " + path + " points outside its folder");
            }
            if (::symlinkat(target, dir, name.c_str()) != 0) {
                return Status::fail(os_error("cannot make the link " + path));
            }
            return Status::success();
        }
        case AE_IFREG: {
            const mode_t mode = (archive_entry_perm(entry) & FILE_MODE_MASK) | FILE_MODE_ALWAYS;
            Fd file(::openat(dir, name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode | 0600));
            if (!file.ok()) return Status::fail(os_error("cannot make the file " + path));
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            la_int64_t written = 0;
            while (true) {
                const int r = archive_read_data_block(a, &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK) {
                    return Status::fail("the archive is damaged at " + path + ": " +
                                        (archive_error_string(a) ? archive_error_string(a) : "?"));
                }
                if (offset < written) return Status::fail("the archive is damaged at " + path);
                total += static_cast<uint64_t>(offset - written) + size;
                if (total > limits.max_total_bytes) {
                    return Status::fail("the archive unpacks to more than " +
                                        std::to_string(limits.max_total_bytes) + " bytes");
                }
                if (offset > written &&
                    ::lseek(file.get(), offset, SEEK_SET) < 0) {  // a sparse region
                    return Status::fail(os_error("cannot write " + path));
                }
                if (!write_all(file.get(), block, size)) {
                    return Status::fail(os_error("cannot write " + path));
                }
                written = offset + static_cast<la_int64_t>(size);
            }
            if (::ftruncate(file.get(), written) != 0 || ::fchmod(file.get(), mode) != 0) {
                return Status::fail(os_error("cannot write " + path));
            }
            return Status::success();
        }
        default:
            return Status::fail("the archive's entry " + path +
                                " is a device or another special file");
    }
}

// The names in a folder, "." and ".." left out; empty when it cannot be read.
std::optional<std::vector<std::string>> names_in(int dir) {
    // A description of its own: a duplicate would share the caller's position.
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

// Flushes every file and folder of the tree to disk. Done once all of it is
// written, so the file system commits the whole tree in few journal steps,
// where a flush after each file would wait for one step per file.
bool sync_tree(int dir, int depth = 0) {
    if (depth > 256) return false;
    const auto names = names_in(dir);
    if (!names) return false;
    bool ok = true;
    for (const auto& name : *names) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // links live in their folder
        Fd child(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.ok()) return false;
        ok = (S_ISDIR(st.st_mode) ? sync_tree(child.get(), depth + 1)
                                  : ::fsync(child.get()) == 0) &&
             ok;
    }
    return ::fsync(dir) == 0 && ok;
}

// Whether `relative` below `dir` is a regular file (reached without links),
// with the owner's execute bit when `program` says so.
bool is_file_at(int dir, const std::string& relative, bool program) {
    const auto parts = safe_components(relative);
    if (!parts || parts->empty()) return false;
    auto parent = open_folders(dir, *parts, parts->size() - 1, /*create=*/false);
    struct stat st {};
    return parent &&
           ::fstatat(parent.value->get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode) && (!program || (st.st_mode & S_IXUSR));
}

std::string random_hex() {
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const auto fallback = static_cast<unsigned long long>(::getpid()) ^
                              static_cast<unsigned long long>(::time(nullptr));
        std::memcpy(bytes, &fallback, sizeof bytes);
    }
    char text[sizeof bytes * 2 + 1];
    for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

// Leftovers of installs that a crash interrupted: a half-extracted new
// version, or an old version swapped out but not yet removed.
void remove_leftovers(const fs::path& parent, const std::string& prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);  // a leftover that stays is removed next time
        }
    }
}

}  // namespace

std::optional<fs::path> program_folder_of(const fs::path& executable) {
    if (!executable.is_absolute()) return std::nullopt;
    const fs::path bin = executable.parent_path();
    if (bin.filename() != "bin") return std::nullopt;
    const fs::path folder = bin.parent_path();
    if (folder.empty() || folder == folder.root_path()) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(folder / PROGRAM_FOLDER_MARKER, ec))) {
        return std::nullopt;
    }
    return folder;
}

Status extract_tar_gz(std::span<const uint8_t> archive_bytes, int dirfd,
                      const ExtractLimits& limits) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a) return Status::fail("the archive library did not start");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), archive_bytes.data(), archive_bytes.size()) !=
        ARCHIVE_OK) {
        return Status::fail("the update is not a .tar.gz archive");
    }
    uint64_t total = 0;
    size_t entries = 0;
    while (true) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            const char* why = archive_error_string(a.get());
            return Status::fail(std::string("the archive is damaged: ") + (why ? why : "?"));
        }
        if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
            return Status::fail("the update is not a .tar.gz archive");
        }
        if (++entries > limits.max_entries) {
            return Status::fail("the archive holds more than " +
                                std::to_string(limits.max_entries) + " entries");
        }
        if (Status s = extract_entry(a.get(), entry, dirfd, total, limits); !s) return s;
    }
    if (entries == 0) return Status::fail("the archive is empty");
    return Status::success();
}

Status replace_program_folder(const fs::path& folder, std::span<const uint8_t> archive_bytes,
                              const fs::path& executable, const ExtractLimits& limits) {
    const fs::path parent = folder.parent_path();
    const std::string name = folder.filename().string();
    if (name.empty() || parent.empty()) return Status::fail("no program folder to replace");

    Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.ok()) return Status::fail(os_error("cannot open " + parent.string()));
    // One install at a time; the lock goes with the process, whatever ends it.
    if (::flock(parent_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return Status::fail(errno == EWOULDBLOCK ? "another install is running"
                                                 : os_error("cannot lock " + parent.string()));
    }
    struct stat st {};
    if (::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
        return Status::fail("the program folder " + folder.string() + " is not a folder");
    }
    Fd old_fd(::openat(parent_fd.get(), name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const auto old_names = old_fd.ok() ? names_in(old_fd.get()) : std::nullopt;
    if (!old_names) return Status::fail(os_error("cannot read " + folder.string()));

    const std::string leftover_prefix = "." + name + std::string(LEFTOVER_INFIX);
    remove_leftovers(parent, leftover_prefix);

    const std::string staging = leftover_prefix + random_hex();
    if (::mkdirat(parent_fd.get(), staging.c_str(), FOLDER_MODE) != 0) {
        return Status::fail(os_error("cannot write beside the program folder " + folder.string()));
    }
    auto discard = [&](Status why) {
        std::error_code ignored;
        fs::remove_all(parent / staging, ignored);  // a leftover is removed by the next install
        return why;
    };
    Fd staged(::openat(parent_fd.get(), staging.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staged.ok()) return discard(Status::fail(os_error("cannot open the new folder")));
    if (Status s = extract_tar_gz(archive_bytes, staged.get(), limits); !s) return discard(s);

    if (!is_file_at(staged.get(), std::string(PROGRAM_FOLDER_MARKER), false) ||
        !is_file_at(staged.get(), executable.string(), true)) {
        return discard(Status::fail("the archive is not a whole program: it lacks " +
                                    std::string(PROGRAM_FOLDER_MARKER) + " or " +
                                    executable.string()));
    }
    const auto new_names = names_in(staged.get());
    if (!new_names) return discard(Status::fail(os_error("cannot read the new folder")));
    for (const auto& old_name : *old_names) {
        if (std::find(new_names->begin(), new_names->end(), old_name) == new_names->end()) {
            return discard(Status::fail("the program folder holds " + old_name +
                                        ", which the update would drop; it is not the "
                                        "program's folder alone"));
        }
    }
    // Every file and folder of the new version reaches the disk before the
    // swap publishes it.
    if (!sync_tree(staged.get())) {
        return discard(Status::fail(os_error("cannot flush the new folder to disk")));
    }
    staged.reset();

    // The one step that changes what the program folder holds.
    if (::renameat2(parent_fd.get(), staging.c_str(), parent_fd.get(), name.c_str(),
                    RENAME_EXCHANGE) != 0) {
        return discard(Status::fail(os_error("cannot swap the new version into " +
                                             folder.string())));
    }
    (void)::fsync(parent_fd.get());  // the swap stands; a failed flush only delays it
    // The old version now sits under the hidden name; a crash before this
    // leaves it for the next install to remove.
    std::error_code ignored;
    fs::remove_all(parent / staging, ignored);
    return Status::success();
}

}  // namespace ws::updater
