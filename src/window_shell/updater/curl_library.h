// libcurl's functions that the transfers call, from the library opened on
// the first transfer. Linked, libcurl and the TLS, SSH, LDAP and RTMP
// libraries under it would be most of the program's own memory from the
// moment it starts, before anything asks for a transfer.
#pragma once

#include <curl/curl.h>

namespace ws::updater {

// The soname of the ABI that <curl/curl.h> describes.
inline constexpr const char* CURL_LIBRARY_FILE = "libcurl.so.4";

struct CurlLibrary {
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
};

// The library, opened and started once for the process; nullptr when it
// cannot be opened or does not start.
const CurlLibrary* curl_library();

}  // namespace ws::updater
