#include "src/window_shell/updater/program_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/base/fd.h"
#include "src/base/random.h"
#include "src/base/write_all.h"
#include "src/window_shell/updater/archive_library.h"

namespace ws::updater {

namespace fs = std::filesystem;

namespace {

constexpr mode_t FOLDER_MODE = 0755;
// Group and others never get write access, and no set-id bit survives; the
// owner can always read what was installed (and flush it to disk).
constexpr mode_t FILE_MODE_MASK = 0755;
constexpr mode_t FILE_MODE_ALWAYS = 0400;
constexpr std::string_view LEFTOVER_INFIX = ".update-";
// Random bytes in the name of the folder a new version is unpacked into.
constexpr size_t STAGING_NAME_BYTES = 8;

using base::Fd;

std::string os_error(const std::string& what) { return what + ": " + os_error_text(errno); }

std::string unpacks_too_much(const ExtractLimits& limits) {
    return "the archive unpacks to more than " + std::to_string(limits.max_total_bytes) + " bytes";
}

// An archive being read, with the library that reads it.
struct OpenArchive {
    const ArchiveLibrary& lib;
    archive* a;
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

// One entry of an archive whose name and kind are sound on their own: a path
// that stays inside, a kind the install makes, a link that points inside.
// What depends on the entries before it (a path through a link, a name made
// twice) is found by whoever makes or counts them.
struct Entry {
    enum class Kind { Root, Folder, File, Symlink, Hardlink };
    Kind kind = Kind::Root;
    std::string path;                 // as the archive names it
    std::vector<std::string> parts;   // without empty and "." components
    std::vector<std::string> target;  // Hardlink: the file it names
    std::string symlink;              // Symlink: where it points
    mode_t mode = 0;                  // File: the mode it is installed with
    uint64_t size = 0;                // File: its length as the archive gives it
};

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
}

Result<Entry> classify(const ArchiveLibrary& lib, archive_entry* e) {
    using R = Result<Entry>;
    const char* raw_path = lib.entry_pathname(e);
    if (!raw_path) return R::fail("the archive has an entry without a name");
    Entry entry;
    entry.path = raw_path;
    auto parts = safe_components(entry.path);
    if (!parts) return R::fail("the archive's path " + entry.path + " leads outside its folder");
    entry.parts = std::move(*parts);

    const char* hardlink = lib.entry_hardlink(e);
    const mode_t type = lib.entry_filetype(e);
    if (entry.parts.empty()) {
        if (type == AE_IFDIR && !hardlink) return R::ok(std::move(entry));  // the root itself
        return R::fail("the archive has an entry without a name");
    }
    if (hardlink) {
        auto target = safe_components(hardlink);
        if (!target || target->empty()) {
            return R::fail("the archive's hard link " + entry.path + " points outside its folder");
        }
        entry.kind = Entry::Kind::Hardlink;
        entry.target = std::move(*target);
        return R::ok(std::move(entry));
    }
    switch (type) {
        case AE_IFDIR:
            entry.kind = Entry::Kind::Folder;
            return R::ok(std::move(entry));
        case AE_IFLNK: {
            const char* target = lib.entry_symlink(e);
            if (!target || !link_stays_inside(target, entry.parts.size() - 1)) {
                return R::fail("the archive's link " + entry.path + " points outside its folder");
            }
            entry.kind = Entry::Kind::Symlink;
            entry.symlink = target;
            return R::ok(std::move(entry));
        }
        case AE_IFREG:
            entry.kind = Entry::Kind::File;
            entry.mode = (lib.entry_perm(e) & FILE_MODE_MASK) | FILE_MODE_ALWAYS;
            entry.size = static_cast<uint64_t>(std::max<la_int64_t>(lib.entry_size(e), 0));
            return R::ok(std::move(entry));
        default:
            return R::fail("the archive's entry " + entry.path +
                           " is a device or another special file");
    }
}

// Reads the archive's entries in order and hands each but the root to
// `visit`, which may read the entry's bytes from the archive.
Status read_entries(std::span<const uint8_t> archive_bytes, const ExtractLimits& limits,
                    const std::function<Status(const OpenArchive& in, const Entry& entry)>& visit) {
    const ArchiveLibrary* lib = archive_library();
    if (!lib) return Status::fail("the archive library did not start");
    std::unique_ptr<archive, decltype(lib->read_free)> a(lib->read_new(), lib->read_free);
    if (!a) return Status::fail("the archive library did not start");
    const OpenArchive in{*lib, a.get()};
    lib->read_support_filter_gzip(a.get());
    lib->read_support_format_tar(a.get());
    if (lib->read_open_memory(a.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
        return Status::fail("the update is not a .tar.gz archive");
    }
    size_t entries = 0;
    while (true) {
        archive_entry* header = nullptr;
        const int r = lib->read_next_header(a.get(), &header);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            const char* why = lib->error_string(a.get());
            return Status::fail(std::string("the archive is damaged: ") + (why ? why : "?"));
        }
        if (lib->filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
            return Status::fail("the update is not a .tar.gz archive");
        }
        if (++entries > limits.max_entries) {
            return Status::fail("the archive holds more than " +
                                std::to_string(limits.max_entries) + " entries");
        }
        auto entry = classify(*lib, header);
        if (!entry) return Status::fail(entry.error.message);
        if (entry.value->kind == Entry::Kind::Root) continue;
        if (Status s = visit(in, *entry.value); !s) return s;
    }
    if (entries == 0) return Status::fail("the archive is empty");
    return Status::success();
}

Status write_entry(const OpenArchive& in, const Entry& entry, int root, uint64_t& total,
                   const ExtractLimits& limits) {
    const std::string& path = entry.path;
    auto parent = open_folders(root, entry.parts, entry.parts.size() - 1);
    if (!parent) return Status::fail(parent.error.message);
    const int dir = parent.value->get();
    const std::string& name = entry.parts.back();

    switch (entry.kind) {
        case Entry::Kind::Hardlink: {
            auto target_dir =
                open_folders(root, entry.target, entry.target.size() - 1, /*create=*/false);
            if (!target_dir) return Status::fail(target_dir.error.message);
            struct stat st {};
            if (::fstatat(target_dir.value->get(), entry.target.back().c_str(), &st,
                          AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode)) {
                return Status::fail("the archive's hard link " + path +
                                    " does not point at a file it holds");
            }
            if (::linkat(target_dir.value->get(), entry.target.back().c_str(), dir, name.c_str(),
                         0) != 0) {
                return Status::fail(os_error("cannot make the hard link " + path));
            }
            return Status::success();
        }
        case Entry::Kind::Folder: {
            if (::mkdirat(dir, name.c_str(), FOLDER_MODE) == 0) return Status::success();
            struct stat st {};
            if (errno == EEXIST && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode)) {
                return Status::success();
            }
            return Status::fail(os_error("cannot make the folder " + path));
        }
        case Entry::Kind::Symlink:
            if (::symlinkat(entry.symlink.c_str(), dir, name.c_str()) != 0) {
                return Status::fail(os_error("cannot make the link " + path));
            }
            return Status::success();
        case Entry::Kind::File: {
            Fd file(::openat(dir, name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             entry.mode | 0600));
            if (!file.ok()) return Status::fail(os_error("cannot make the file " + path));
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            la_int64_t written = 0;
            while (true) {
                const int r = in.lib.read_data_block(in.a, &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK) {
                    const char* why = in.lib.error_string(in.a);
                    return Status::fail("the archive is damaged at " + path + ": " +
                                        (why ? why : "?"));
                }
                if (offset < written) return Status::fail("the archive is damaged at " + path);
                total += static_cast<uint64_t>(offset - written) + size;
                if (total > limits.max_total_bytes) {
                    return Status::fail(unpacks_too_much(limits));
                }
                if (offset > written &&
                    ::lseek(file.get(), offset, SEEK_SET) < 0) {  // a sparse region
                    return Status::fail(os_error("cannot write " + path));
                }
                if (!base::write_all(file.get(),
                                     std::string_view(static_cast<const char*>(block), size))) {
                    return Status::fail(os_error("cannot write " + path));
                }
                written = offset + static_cast<la_int64_t>(size);
            }
            if (::ftruncate(file.get(), written) != 0 || ::fchmod(file.get(), entry.mode) != 0) {
                return Status::fail(os_error("cannot write " + path));
            }
            return Status::success();
        }
        case Entry::Kind::Root:
            break;
    }
    return Status::success();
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

// The mode of the regular file `relative` below `dir`, reached without
// links; empty when there is none.
std::optional<mode_t> file_mode_at(int dir, const std::string& relative) {
    const auto parts = safe_components(relative);
    if (!parts || parts->empty()) return std::nullopt;
    auto parent = open_folders(dir, *parts, parts->size() - 1, /*create=*/false);
    struct stat st {};
    if (!parent ||
        ::fstatat(parent.value->get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return st.st_mode;
}

// What a new version must hold to take the old folder's place, asked of its
// files and top-level names wherever they are known (unpacked, or counted
// from the archive): the marker, the program as a file its owner may run, and
// every top-level entry of the old folder, so nothing of it is lost without a
// replacement.
Status holds_whole_program(
    const std::function<std::optional<mode_t>(const std::string&)>& file_mode,
    const std::function<bool(const std::string&)>& has_top_level,
    const std::vector<std::string>& old_names, const fs::path& executable) {
    for (const std::string& needed : {std::string(PROGRAM_FOLDER_MARKER), executable.string()}) {
        if (!file_mode(needed)) {
            return Status::fail("the archive is not a whole program: it lacks " + needed);
        }
    }
    if (!(*file_mode(executable.string()) & S_IXUSR)) {
        return Status::fail("the archive is not a whole program: its " + executable.string() +
                            " cannot be run");
    }
    for (const auto& old_name : old_names) {
        if (!has_top_level(old_name)) {
            return Status::fail("the program folder holds " + old_name +
                                ", which the update would drop; it is not the program's folder "
                                "alone");
        }
    }
    return Status::success();
}

// The top-level names of the program folder, which a new version must bring back.
Result<std::vector<std::string>> names_of_folder(int parent_fd, const fs::path& folder) {
    using R = Result<std::vector<std::string>>;
    const std::string name = folder.filename().string();
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return R::fail("the program folder " + folder.string() + " is not a folder");
    }
    Fd old_fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto names = old_fd.ok() ? names_in(old_fd.get()) : std::nullopt;
    if (!names) return R::fail(os_error("cannot read " + folder.string()));
    return R::ok(std::move(*names));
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
    uint64_t total = 0;
    return read_entries(archive_bytes, limits, [&](const OpenArchive& in, const Entry& entry) {
        return write_entry(in, entry, dirfd, total, limits);
    });
}

Status can_replace(const fs::path& folder) {
    const fs::path parent = folder.parent_path();
    if (folder.filename().empty() || parent.empty()) return Status::fail("no program folder");
    // The effective identity, as the writes themselves are judged; the
    // kernel also refuses a read-only file system or an immutable folder here,
    // to root as to anyone.
    for (const fs::path& f : {parent, folder}) {
        if (::faccessat(AT_FDCWD, f.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            return Status::fail(
                os_error("the program folder cannot be replaced: cannot write " + f.string()));
        }
    }
    // In a sticky folder only the owner of an entry, or of the folder, may
    // move the entry; root is taken to hold that right.
    struct stat holder {};
    struct stat held {};
    if (::stat(parent.c_str(), &holder) != 0 || ::lstat(folder.c_str(), &held) != 0) {
        return Status::fail(os_error("cannot read " + folder.string()));
    }
    const uid_t me = ::geteuid();
    if ((holder.st_mode & S_ISVTX) && me != 0 && me != holder.st_uid && me != held.st_uid) {
        return Status::fail("the program folder cannot be replaced: in the sticky folder " +
                            parent.string() +
                            " only its owner or the program folder's may move it");
    }
    return Status::success();
}

Status check_replacement(const fs::path& folder, std::span<const uint8_t> archive_bytes,
                         const fs::path& executable, const ExtractLimits& limits) {
    if (Status s = can_replace(folder); !s) return s;
    Fd parent_fd(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.ok()) {
        return Status::fail(os_error("cannot open " + folder.parent_path().string()));
    }
    const auto old_names = names_of_folder(parent_fd.get(), folder);
    if (!old_names) return Status::fail(old_names.error.message);

    // What the extraction would make, counted instead of written: a name it
    // would find taken, or a path through something that is not a folder,
    // fails here as it would there.
    std::map<std::string, Entry::Kind> made;
    std::map<std::string, mode_t> files;
    std::set<std::string> top_level;
    uint64_t total = 0;
    Status read = read_entries(archive_bytes, limits, [&](const OpenArchive&, const Entry& entry) {
        std::string at;
        for (size_t i = 0; i + 1 < entry.parts.size(); ++i) {
            at += (i ? "/" : "") + entry.parts[i];
            const auto on_the_way = made.try_emplace(at, Entry::Kind::Folder).first;
            if (on_the_way->second != Entry::Kind::Folder) {
                return Status::fail("the archive's path " + entry.path + " goes through " +
                                    entry.parts[i] + ", which is not a folder");
            }
        }
        const std::string path = joined(entry.parts);
        const auto there = made.find(path);
        if (there != made.end() &&
            !(entry.kind == Entry::Kind::Folder && there->second == Entry::Kind::Folder)) {
            return Status::fail("the archive holds " + path + " twice");
        }
        if (entry.kind == Entry::Kind::File) {
            total += entry.size;
            if (total > limits.max_total_bytes) return Status::fail(unpacks_too_much(limits));
            files[path] = entry.mode;
        } else if (entry.kind == Entry::Kind::Hardlink) {
            const auto target = files.find(joined(entry.target));
            if (target == files.end()) {
                return Status::fail("the archive's hard link " + entry.path +
                                    " does not point at a file it holds");
            }
            files[path] = target->second;
        }
        made[path] = entry.kind;
        top_level.insert(entry.parts.front());
        return Status::success();
    });
    if (!read) return read;
    return holds_whole_program(
        [&](const std::string& relative) -> std::optional<mode_t> {
            const auto parts = safe_components(relative);
            const auto file = parts ? files.find(joined(*parts)) : files.end();
            if (file == files.end()) return std::nullopt;
            return file->second;
        },
        [&](const std::string& name) { return top_level.count(name) > 0; }, *old_names.value,
        executable);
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
    const auto old_names = names_of_folder(parent_fd.get(), folder);
    if (!old_names) return Status::fail(old_names.error.message);

    const std::string leftover_prefix = "." + name + std::string(LEFTOVER_INFIX);
    remove_leftovers(parent, leftover_prefix);

    const auto random_part = base::random_hex(STAGING_NAME_BYTES);
    if (!random_part) {
        return Status::fail("cannot name the new folder: " + os_error_text(random_part.error));
    }
    const std::string staging = leftover_prefix + random_part.value;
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

    const auto new_names = names_in(staged.get());
    if (!new_names) return discard(Status::fail(os_error("cannot read the new folder")));
    if (Status s = holds_whole_program(
            [&](const std::string& relative) { return file_mode_at(staged.get(), relative); },
            [&](const std::string& top) {
                return std::find(new_names->begin(), new_names->end(), top) != new_names->end();
            },
            *old_names.value, executable);
        !s) {
        return discard(s);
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
