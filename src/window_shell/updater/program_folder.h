// Putting a new version of the program in place on disk.
//
// On Linux the program lives in one folder of its own, the one that
// `cmake --install --prefix FOLDER` fills: FOLDER/bin/<program>,
// FOLDER/share/..., and the marker FOLDER/share/yeltos/program-folder that
// says the folder is the program's alone and may be replaced whole. An update
// archive (.tar.gz) holds the same layout at its root. It is extracted into a
// new folder beside FOLDER and the two are swapped in one step of the file
// system, so at every moment FOLDER is the old version whole or the new one
// whole; a crash leaves at most a hidden leftover beside it, removed by the
// next install.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "src/window_shell/window_shell.h"

namespace ws::updater {

inline constexpr std::string_view PROGRAM_FOLDER_MARKER = "share/yeltos/program-folder";

// The installed program folder that holds this executable as bin/<name>;
// empty when the executable does not run from one (a build tree, a
// distribution's package).
std::optional<std::filesystem::path> program_folder_of(const std::filesystem::path& executable);

struct ExtractLimits {
    // What the archive may unpack to; a hostile archive cannot fill the disk
    // beyond this (a full disk before it is an error like any other).
    uint64_t max_total_bytes = uint64_t{4} << 30;
    size_t max_entries = 100000;
};

// Extracts a .tar.gz held in memory into the empty folder open as `dirfd`.
// Only folders, regular files, relative symbolic links that stay inside and
// hard links to files inside are made; an absolute path, a ".." component, a
// device file, a link that points outside or a path through a link is an
// error. On error the folder may hold part of the archive; the caller
// removes it.
Status extract_tar_gz(std::span<const uint8_t> archive, int dirfd, const ExtractLimits& limits);

// Whether this process may put a new version in place of `folder`: the new
// one is made beside it and the two change places, so it must be able to
// write both the folder and the folder that holds it. Asked of the kernel
// with the effective identity, as the writes themselves would be, and
// without writing anything.
Status can_replace(const std::filesystem::path& folder);

// Whether replace_program_folder would put this archive in place of
// `folder`, judged before anything is written: the user may replace the
// folder, and the archive's entries, counted without unpacking them, are all
// ones the extraction makes and hold what a whole program must.
Status check_replacement(const std::filesystem::path& folder, std::span<const uint8_t> archive,
                         const std::filesystem::path& executable, const ExtractLimits& limits = {});

// Replaces `folder` with the archive's contents. The archive must hold the
// marker and `executable` (relative, e.g. "bin/yeltos") as a program file,
// and every top-level entry of the old folder, so nothing of it is lost
// without a replacement. Nothing outside the new folder and `folder` itself
// is written; on any error `folder` is as it was.
Status replace_program_folder(const std::filesystem::path& folder,
                              std::span<const uint8_t> archive,
                              const std::filesystem::path& executable,
                              const ExtractLimits& limits = {});

}  // namespace ws::updater
