// The window-state file is read at every start from whatever is on disk:
// reading must never crash, and what it keeps must survive a write and a
// second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/window_shell/window_shell.h"
#include "src/window_shell/window_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ws::window_state;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const StateFile file = parse(text);
    if (parse(serialize(file)) != file) std::abort();
    for (const auto& [label, record] : file) {
        const Restore plan = plan_restore(record, 0x3F, {1280, 840}, {{0, 0, 1920, 1080}});
        if (plan.size && (plan.size->width <= 0 || plan.size->height <= 0)) std::abort();
        (void)merge(record, Snapshot{}, ws::state_flags::ALL_BUT_DECORATIONS);
    }
    return 0;
}
