/*
 * Asks base::random_hex for TOKEN_BYTES and turns a failed draw into an empty optional.
 */
#include "src/window_shell/gtk/random_token.h"

#include "src/base/random.h"

namespace ws::gtk {

std::optional<std::string> random_token() {
    auto token = base::random_hex(TOKEN_BYTES);
    if (!token) return std::nullopt;
    return std::move(token.value);
}

}  // namespace ws::gtk
