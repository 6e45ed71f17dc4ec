// The default window icon, decoded from icons/icon.png when the program is
// built so that no image decoding runs at start-up.

#include "context/context.h"
#include "context/embedded_window_icon.h"

namespace ctx {

Icon default_window_icon() {
    return Icon{yelt_embedded::window_icon_width, yelt_embedded::window_icon_height,
                yelt_embedded::window_icon, yelt_embedded::window_icon_size};
}

}  // namespace ctx
