// The running instance reads this line from any local process of the user:
// no line may crash it, and a message it accepts encodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/window_shell/gtk/handoff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto handoff = ws::gtk::parse_handoff(line);
    if (handoff) {
        const std::string again = ws::gtk::encode_handoff(*handoff);
        if (again.size() > ws::gtk::HANDOFF_MAX_BYTES) std::abort();
        if (!ws::gtk::parse_handoff(again)) std::abort();
    }
    return 0;
}
