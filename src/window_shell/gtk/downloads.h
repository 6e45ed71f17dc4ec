// Downloads of a window's web view, put to the window's download hook: once
// to agree to the download and settle its destination, once when it ends.
// The web view writes the file to disk as it arrives; nothing of it passes
// through the shell.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>

namespace ws::gtk {

class ShellWindow;

// Main thread, when the engine starts a download for the window's web view.
// proposed_dir is where the shell proposes to save it (the user's Downloads).
void watch_download(WebKitDownload* download, const std::shared_ptr<ShellWindow>& window,
                    const std::filesystem::path& proposed_dir);

}  // namespace ws::gtk
