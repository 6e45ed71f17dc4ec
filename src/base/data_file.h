// The one way the application and its window shell read and write their own
// small files (JSON records, the window state, the login log). Reads accept
// only regular files and never block on a FIFO or a device; whole-file writes
// go to a fresh temporary file beside the target, are flushed to disk and
// then renamed over it, so a crash, a full disk or a concurrent reader sees
// the old contents or the new, never a torn file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base::files {

// The whole file, or empty when it is missing, unreadable, not a regular
// file or larger than max_bytes.
std::optional<std::string> read_regular(const std::filesystem::path& file, size_t max_bytes);

// Replaces the file's contents whole. The new file gets `mode` before the
// umask. The temporary file is created exclusively under a name of its own
// and never through a symbolic link. Answers whether the new contents are in
// place; on failure the old file is untouched and no temporary file remains.
bool write_atomically(const std::filesystem::path& file, std::string_view bytes,
                      mode_t mode = 0666);

// Appends one whole line with a single write on a descriptor opened for
// append, so lines of concurrent writers never interleave. Creates the file
// with `mode` before the umask; refuses anything but a regular file.
bool append(const std::filesystem::path& file, std::string_view line, mode_t mode = 0666);

// Creates the folder and its parents (0777 before the umask); answers
// whether it exists as a folder afterwards.
bool ensure_folder(const std::filesystem::path& folder);

}  // namespace base::files
