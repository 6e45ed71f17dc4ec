// prefs.json and downloads.json as any program or a damaged disk could leave
// them: the bytes are read as a JSON value or an empty object, never a crash
// or an exception, and what is read is written back so that it reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context/json_text.h"
#include "src/lib/app_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const nlohmann::json value = yelt::json_from_file_bytes(bytes);
    const std::string written = ctx::json_text(value);
    if (written.empty() || written.back() == '\n') __builtin_trap();
    if (yelt::json_from_file_bytes(written) != value) __builtin_trap();
    return 0;
}
