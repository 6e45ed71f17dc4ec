// When a pending update may install because the user is away.
#pragma once

#include <cstdint>

namespace shell {

// Ten minutes without input.
inline constexpr uint64_t IDLE_INSTALL_MS = 600000;

bool idle_install_ok(uint64_t idle_ms, bool busy);

}  // namespace shell
