// Downloads of a window's web view, put to the window's download hook: once
// to agree to the download and settle its destination, once when it ends.
// The web view writes the file to disk as it arrives; nothing of it passes
// through the shell.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <filesystem>
#include <memory>

namespace ws::gtk {

class ShellWindow;

// Main thread, when the engine starts a download for the window's web view.
// proposed_dir is where the shell proposes to save it (the user's Downloads).
// The window is kept for the download's sake: one that ends after its window
// has closed is still put to the hook.
void watch_download(WebKitDownload* download, const std::shared_ptr<ShellWindow>& window,
                    const std::filesystem::path& proposed_dir);

// The downloads watched that have not ended yet (main thread).
size_t downloads_under_way();
// Cancels the downloads that wait for the user's answer in the save dialog
// (main thread).
void cancel_unanswered_downloads();
// Cancels every download under way (main thread). The engine removes what
// it wrote of them; each still ends, as a failed download, once the engine
// has done so.
void cancel_downloads_under_way();

}  // namespace ws::gtk
