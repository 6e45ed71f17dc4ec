#include "src/window_shell/updater/system_library.h"

#include <dlfcn.h>

namespace ws::updater {

std::optional<SystemLibrary> SystemLibrary::open(const char* file_name) {
    // Never closed: the libraries under these (OpenSSL among them) stay in
    // the process whatever their user does, and a pointer handed out must
    // stay valid.
    void* handle = ::dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::nullopt;
    return SystemLibrary(handle);
}

void* SystemLibrary::address_of(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace ws::updater
