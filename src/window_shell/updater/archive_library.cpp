/*
 * Loads the system archive library at run time and binds the reading functions the updater uses
 * into one static table; the first call does the work, and every later call returns the same
 * pointer, or null when the library or any of its functions was missing.
 */
#include "src/window_shell/updater/archive_library.h"

#include "src/window_shell/updater/system_library.h"

namespace ws::updater {

namespace {

const ArchiveLibrary* open_archive() {
    const auto library = SystemLibrary::open(ARCHIVE_LIBRARY_FILE);
    if (!library) return nullptr;
    static ArchiveLibrary archive;
    // The && chain stops at the first name that fails to bind, so a partly bound table is never
    // returned.
    const bool bound =
        library->bind("archive_read_new", archive.read_new) &&
        library->bind("archive_read_free", archive.read_free) &&
        library->bind("archive_read_support_filter_gzip", archive.read_support_filter_gzip) &&
        library->bind("archive_read_support_format_tar", archive.read_support_format_tar) &&
        library->bind("archive_read_open_memory", archive.read_open_memory) &&
        library->bind("archive_read_next_header", archive.read_next_header) &&
        library->bind("archive_read_data_block", archive.read_data_block) &&
        library->bind("archive_filter_code", archive.filter_code) &&
        library->bind("archive_error_string", archive.error_string) &&
        library->bind("archive_entry_pathname", archive.entry_pathname) &&
        library->bind("archive_entry_hardlink", archive.entry_hardlink) &&
        library->bind("archive_entry_symlink", archive.entry_symlink) &&
        library->bind("archive_entry_filetype", archive.entry_filetype) &&
        library->bind("archive_entry_perm", archive.entry_perm) &&
        library->bind("archive_entry_size", archive.entry_size);
    return bound ? &archive : nullptr;
}

}  // namespace

const ArchiveLibrary* archive_library() {
    // C++ runs this initializer once even when first calls race, and a null result stays, so a
    // failed open is not tried again.
    static const ArchiveLibrary* const archive = open_archive();
    return archive;
}

}  // namespace ws::updater
