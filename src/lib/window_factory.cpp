/*
 * Builds application windows and the script each one starts with. The embedded page bridge is
 * filled in by a small placeholder substitution with the platform, a fixed "false", the
 * idle-install threshold and the JSON-quoted version. That text becomes each window's init script.
 * Each window's navigation, page-load and download hooks forward to the application's handlers.
 */
#include "src/lib/window_factory.h"

#include "context/json_text.h"
#include "src/lib/downloads.h"
#include "src/lib/login_log.h"
#include "src/lib/navigation.h"
#include "src/lib/updates.h"

#include "src/lib/bridge_js.h"

namespace yelt {

std::string_view bridge_template() { return yelt_embedded::yelt_bridge_js_text(); }

std::string fill_template(std::string_view tmpl, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(tmpl.size() + 64);
    size_t i = 0;
    while (i < tmpl.size()) {
        // Only "{" digit "}" with a digit naming a given argument is a place.
        if (tmpl[i] == '{' && i + 2 < tmpl.size() && tmpl[i + 2] == '}' && tmpl[i + 1] >= '0' &&
            tmpl[i + 1] <= '9') {
            // Only one digit fits between the braces, so at most ten places exist; "{7}" with four
            // arguments and "{10}" are copied unchanged.
            const size_t n = static_cast<size_t>(tmpl[i + 1] - '0');
            if (n < args.size()) {
                out += args[n];
                i += 3;
                continue;
            }
        }
        out += tmpl[i++];
    }
    return out;
}

std::string filled_bridge(std::string_view platform, std::string_view version) {
    // The argument order fixes the places: {0} is the platform unquoted, {1} the literal false,
    // {2} the threshold in milliseconds (600000), and {3} the quoted version.
    return fill_template(bridge_template(),
                         {std::string(platform), "false", std::to_string(IDLE_INSTALL_MS),
                          ctx::json_quoted(version)});
}

ws::Result<ws::WindowPtr> open_app_window(ws::App& app, const std::string& label,
                                          const url::Url& address, double width, double height,
                                          double min_width, double min_height) {
    ws::WindowSettings settings;
    settings.label = label;
    settings.url = address.href();
    settings.title = WINDOW_TITLE;
    settings.inner_size = {width, height};
    settings.min_inner_size = {min_width, min_height};
    settings.decorations = true;
    settings.init_script = filled_bridge(app.platform_names().platform, app.context().config.version);
    // The hooks capture app by reference, so app must outlive the window.
    settings.on_navigation = [&app](const ws::NavigationRequest& request) {
        return on_navigation(app, request.url);
    };
    settings.on_page_load = [&app](ws::Window& window, const ws::PageLoadEvent& event) {
        on_page_load(app, window, event);
    };
    settings.on_download = [&app](ws::Window& window, ws::DownloadEvent& event) {
        return on_download(app, window, event);
    };
    return app.create_window(std::move(settings));
}

}  // namespace yelt
