// build_context: one straight-line construction of everything fixed at build
// time, run once by start-up before the window shell is assembled.

#include "context/context.h"

namespace ctx {

std::optional<AppContext> build_context(AssetTable assets) {
    AppContext context;
    context.config = config_record();
    context.assets = std::make_unique<AssetTable>(std::move(assets));
    auto package = package_info();
    if (!package) return std::nullopt;
    context.package = std::move(*package);
    auto permissions = PermissionTables::build(app_origin_text());
    if (!permissions) return std::nullopt;
    context.permissions = std::move(*permissions);
    context.default_window_icon = default_window_icon();
    return context;
}

}  // namespace ctx
