// A system library that the program opens when it first needs it instead of
// linking it: a linked library and everything it links are mapped, relocated
// and counted in the program's memory from the first instant, whether or not
// the program ever calls it.
#pragma once

#include <optional>

namespace ws::updater {

class SystemLibrary {
public:
    // Opens the library by its file name (its soname) for the life of the
    // process; empty when the system has no such library.
    static std::optional<SystemLibrary> open(const char* file_name);

    // Points out at the library's function of that name; false when the
    // library has none.
    template <class Function>
    bool bind(const char* name, Function*& out) const {
        out = reinterpret_cast<Function*>(address_of(name));
        return out != nullptr;
    }

private:
    explicit SystemLibrary(void* handle) : handle_(handle) {}
    void* address_of(const char* name) const;

    void* handle_;
};

}  // namespace ws::updater
