/*
 * Loads libcurl at run time on first use, binds the transfer functions into one process-wide table
 * and runs the library's global start before returning it. Any failure leaves every caller with
 * nullptr for the rest of the process.
 */
#include "src/window_shell/updater/curl_library.h"

#include "src/window_shell/updater/system_library.h"

namespace ws::updater {

namespace {

const CurlLibrary* open_curl() {
    const auto library = SystemLibrary::open(CURL_LIBRARY_FILE);
    if (!library) return nullptr;
    static CurlLibrary curl;
    decltype(&::curl_global_init) global_init = nullptr;
    // The && chain stops at the first missing symbol, so a partly bound table is never handed out.
    const bool bound = library->bind("curl_global_init", global_init) &&
                       library->bind("curl_easy_init", curl.easy_init) &&
                       library->bind("curl_easy_setopt", curl.easy_setopt) &&
                       library->bind("curl_easy_perform", curl.easy_perform) &&
                       library->bind("curl_easy_getinfo", curl.easy_getinfo) &&
                       library->bind("curl_easy_strerror", curl.easy_strerror) &&
                       library->bind("curl_easy_cleanup", curl.easy_cleanup);
    if (!bound || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &curl;
}

}  // namespace

const CurlLibrary* curl_library() {
    // Started once, before any transfer: the library's start is not safe
    // beside transfers on other threads.
    static const CurlLibrary* const curl = open_curl();
    return curl;
}

}  // namespace ws::updater
