// A fresh folder for a test's files, removed with the object.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace yelt::testing {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        char tmpl[] = "/tmp/yelt-test-XXXXXX";
        // Without it a test would write into whatever folder it runs in.
        if (!mkdtemp(tmpl)) {
            throw fs::filesystem_error("no temporary folder",
                                       std::error_code(errno, std::generic_category()));
        }
        path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        // Folders a test made unwritable are opened again before removal.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            }
        }
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

}  // namespace yelt::testing
