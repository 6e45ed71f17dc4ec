/*
 * Gives the hosted origin as text and, parsed once into a static, as a URL-module origin that
 * is_app_page checks a window against.
 */
#include "src/lib/app_origin.h"

#include "context/context.h"

namespace yelt {

std::string app_origin() { return std::string(ctx::app_origin_text()); }

bool same_origin(std::string_view a, std::string_view b) { return url::same_origin(a, b); }

const std::optional<url::Origin>& hosted_origin() {
    // A failed parse is cached as empty too, so it is never retried.
    static const std::optional<url::Origin> origin = []() -> std::optional<url::Origin> {
        const auto parsed = url::parse(app_origin());
        if (!parsed) return std::nullopt;
        return parsed->origin();
    }();
    return origin;
}

bool is_app_page(ws::Window& window) {
    const auto& app = hosted_origin();
    return app && window.shows_page_of(*app);
}

}  // namespace yelt
