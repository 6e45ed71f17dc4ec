// Downloads of a window's web view, put to the window's download hook: once
// to agree to the download and settle its destination, once when it ends.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace ws::gtk {

class ShellWindow;

// Main thread, when the engine starts a download for the window's web view.
// proposed_dir is where the engine would save it (the user's Downloads).
void watch_download(WebKitDownload* download, const std::shared_ptr<ShellWindow>& window,
                    const std::filesystem::path& proposed_dir);

// The file name a server suggests, reduced to one harmless path component.
std::string safe_file_name(const char* suggested);

}  // namespace ws::gtk
