// libarchive's functions that an install calls, from the library opened on
// the first archive read. Linked, it and the compression libraries under it
// would be in the program's memory from the moment it starts, though most
// runs never read an archive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

namespace ws::updater {

// The soname of the ABI that <archive.h> describes.
inline constexpr const char* ARCHIVE_LIBRARY_FILE = "libarchive.so.13";

struct ArchiveLibrary {
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
    decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
    decltype(&::archive_read_open_memory) read_open_memory = nullptr;
    decltype(&::archive_read_next_header) read_next_header = nullptr;
    decltype(&::archive_read_data_block) read_data_block = nullptr;
    decltype(&::archive_filter_code) filter_code = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_entry_symlink) entry_symlink = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_perm) entry_perm = nullptr;
    decltype(&::archive_entry_size) entry_size = nullptr;
};

// The library, opened once for the process; nullptr when it cannot be
// opened or lacks one of the functions.
const ArchiveLibrary* archive_library();

}  // namespace ws::updater
