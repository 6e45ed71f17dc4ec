#include "src/lib/dispatcher.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "context/context.h"
#include "context/json_text.h"
#include "src/lib/data_files.h"
#include "src/lib/downloads.h"
#include "src/lib/navigation.h"
#include "src/lib/updates.h"
#include "src/lib/window_commands.h"
#include "src/shell/idle.h"
#include "src/url/url.h"
#include "src/window_shell/invoke.h"

namespace yelt {

namespace {

using Json = nlohmann::json;

// Rejects the call with an argument error that names the key and the command.
void reject_arg(ws::Invoke& call, std::string_view key, std::string_view why) {
    call.responder->reject("invalid args `" + std::string(key) + "` for command `" + call.command +
                           "`: " + std::string(why));
}

const Json* find_arg(const ws::Invoke& call, std::string_view key) {
    auto it = call.args.find(key);
    return it == call.args.end() ? nullptr : &*it;
}

// A JSON integer written without fraction or exponent, within [0, max].
std::optional<uint64_t> unsigned_value(const Json& v, uint64_t max) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<uint64_t>();
        if (n <= max) return n;
    } else if (v.is_number_integer()) {
        const auto n = v.get<int64_t>();
        if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
    }
    return std::nullopt;
}

std::optional<uint64_t> take_unsigned(ws::Invoke& call, std::string_view key, uint64_t max,
                                      std::string_view kind) {
    const Json* v = find_arg(call, key);
    if (!v) {
        reject_arg(call, key, "missing required key " + std::string(key));
        return std::nullopt;
    }
    auto n = unsigned_value(*v, max);
    if (!n) reject_arg(call, key, "expected " + std::string(kind) + ", got " + ctx::json_text(*v));
    return n;
}

std::optional<uint32_t> take_u32(ws::Invoke& call, std::string_view key) {
    auto n = take_unsigned(call, key, std::numeric_limits<uint32_t>::max(), "u32");
    if (!n) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

std::optional<uint64_t> take_u64(ws::Invoke& call, std::string_view key) {
    return take_unsigned(call, key, std::numeric_limits<uint64_t>::max(), "u64");
}

std::optional<bool> take_flag(ws::Invoke& call, std::string_view key) {
    const Json* v = find_arg(call, key);
    if (!v) {
        reject_arg(call, key, "missing required key " + std::string(key));
        return std::nullopt;
    }
    if (!v->is_boolean()) {
        reject_arg(call, key, "expected a boolean, got " + ctx::json_text(*v));
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<std::string> take_string(ws::Invoke& call, std::string_view key) {
    const Json* v = find_arg(call, key);
    if (!v) {
        reject_arg(call, key, "missing required key " + std::string(key));
        return std::nullopt;
    }
    if (!v->is_string()) {
        reject_arg(call, key, "expected a string, got " + ctx::json_text(*v));
        return std::nullopt;
    }
    return v->get<std::string>();
}

// The outer optional is empty after an argument error; the inner one is the
// argument's own absence (missing or null).
std::optional<std::optional<std::string>> take_opt_string(ws::Invoke& call, std::string_view key) {
    const Json* v = find_arg(call, key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) {
        reject_arg(call, key, "expected a string or null, got " + ctx::json_text(*v));
        return std::nullopt;
    }
    return std::optional<std::string>{v->get<std::string>()};
}

std::optional<std::optional<std::vector<uint8_t>>> icon_arg(ws::Invoke& call,
                                                            std::string_view key) {
    const Json* v = find_arg(call, key);
    if (!v || v->is_null()) return std::optional<std::vector<uint8_t>>{};
    if (!v->is_array()) {
        reject_arg(call, key, "expected an array of bytes or null, got " + ctx::json_text(*v));
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(v->size());
    for (const auto& e : *v) {
        auto b = unsigned_value(e, 255);
        if (!b) {
            reject_arg(call, key, "expected a byte (0 to 255), got " + ctx::json_text(e));
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(*b));
    }
    return std::optional<std::vector<uint8_t>>{std::move(bytes)};
}

// The window that holds the calling web view; the call is rejected without one.
ws::WindowPtr calling_window(ws::Invoke& call) {
    if (!call.window) call.responder->reject("the calling web view has no window of its own");
    return call.window;
}

void answer(ws::Invoke& call, Json value) { call.responder->resolve(std::move(value)); }

// A window command: calling window, arguments (taken by `take`, which answers
// false after rejecting), the trusted-caller rule with its empty value, body.
using Body = std::function<void(ws::Invoke&, ws::Window&)>;

void window_command(ws::Invoke& call, const Json& empty,
                    const std::function<bool(ws::Invoke&)>& take, const Body& body) {
    auto window = calling_window(call);
    if (!window) return;
    if (take && !take(call)) return;
    if (!is_app_page(*window)) return answer(call, empty);
    body(call, *window);
}

using Handler = std::function<void(ws::Invoke&)>;

// Commands whose one argument is a string under `key`.
Handler string_command(const char* key, const Json& empty,
                       std::function<Json(ws::Invoke&, ws::Window&, const std::string&)> body) {
    return [key, empty, body](ws::Invoke& call) {
        std::optional<std::string> value;
        window_command(
            call, empty, [&](ws::Invoke& c) { return (value = take_string(c, key)).has_value(); },
            [&](ws::Invoke& c, ws::Window& w) { answer(c, body(c, w, *value)); });
    };
}

Handler no_arg_command(const Json& empty, std::function<Json(ws::Invoke&, ws::Window&)> body) {
    return [empty, body](ws::Invoke& call) {
        window_command(call, empty, nullptr,
                       [&](ws::Invoke& c, ws::Window& w) { answer(c, body(c, w)); });
    };
}

const std::map<std::string, Handler, std::less<>>& handlers() {
    static const std::map<std::string, Handler, std::less<>> table = {
        {"badge",
         [](ws::Invoke& call) {
             std::optional<uint32_t> n;
             window_command(
                 call, nullptr, [&](ws::Invoke& c) { return (n = take_u32(c, "n")).has_value(); },
                 [&](ws::Invoke& c, ws::Window& w) {
                     badge(w, *n);
                     answer(c, nullptr);
                 });
         }},
        {"notify",
         [](ws::Invoke& call) {
             std::optional<std::string> title, body;
             std::optional<std::optional<std::string>> url;
             std::optional<std::optional<std::vector<uint8_t>>> icon;
             auto take = [&](ws::Invoke& c) {
                 return (title = take_string(c, "title")) && (body = take_string(c, "body")) &&
                        (url = take_opt_string(c, "url")) && (icon = icon_arg(c, "icon"));
             };
             window_command(call, nullptr, take, [&](ws::Invoke& c, ws::Window& w) {
                 notify(*c.app, w, *title, *body, *url, *icon);
                 answer(c, nullptr);
             });
         }},
        {"win_min", no_arg_command(nullptr, [](ws::Invoke&, ws::Window& w) {
             win_min(w);
             return Json(nullptr);
         })},
        {"win_max_toggle", no_arg_command(nullptr, [](ws::Invoke&, ws::Window& w) {
             win_max_toggle(w);
             return Json(nullptr);
         })},
        {"win_close", no_arg_command(nullptr, [](ws::Invoke&, ws::Window& w) {
             win_close(w);
             return Json(nullptr);
         })},
        {"win_drag", no_arg_command(nullptr, [](ws::Invoke&, ws::Window& w) {
             win_drag(w);
             return Json(nullptr);
         })},
        {"win_state", no_arg_command(false, [](ws::Invoke&, ws::Window& w) {
             return Json(win_state(w));
         })},
        {"dl_has", string_command("id", false, [](ws::Invoke& c, ws::Window&, const std::string& id) {
             return Json(dl_has(*c.app, id));
         })},
        {"dl_show", string_command("id", nullptr, [](ws::Invoke& c, ws::Window&, const std::string& id) {
             dl_show(*c.app, id);
             return Json(nullptr);
         })},
        {"dl_open", string_command("id", nullptr, [](ws::Invoke& c, ws::Window&, const std::string& id) {
             dl_open(*c.app, id);
             return Json(nullptr);
         })},
        {"dl_show_last",
         string_command("id", nullptr, [](ws::Invoke& c, ws::Window&, const std::string& id) {
             dl_show_last(*c.app, id);
             return Json(nullptr);
         })},
        {"dl_prefs", no_arg_command(nullptr, [](ws::Invoke& c, ws::Window&) {
             return dl_prefs(*c.app);
         })},
        {"dl_reset", no_arg_command(nullptr, [](ws::Invoke& c, ws::Window&) {
             return Json(dl_reset(*c.app));
         })},
        {"dl_ask",
         [](ws::Invoke& call) {
             std::optional<bool> on;
             window_command(
                 call, nullptr, [&](ws::Invoke& c) { return (on = take_flag(c, "on")).has_value(); },
                 [&](ws::Invoke& c, ws::Window&) { answer(c, dl_ask(*c.app, *on)); });
         }},
        {"dl_choose",
         [](ws::Invoke& call) {
             // The folder picker blocks, so the whole call moves to a worker;
             // its address query there waits for the main thread.
             call.app->spawn([call]() mutable {
                 window_command(call, nullptr, nullptr, [](ws::Invoke& c, ws::Window& w) {
                     respond_opt_string(*c.responder, dl_choose(*c.app, w));
                 });
             }, "dl_choose");
         }},
        {"open_link",
         string_command("url", nullptr, [](ws::Invoke& c, ws::Window& w, const std::string& url) {
             open_link(*c.app, w, url);
             return Json(nullptr);
         })},
        {"login_in_app",
         string_command("provider", nullptr,
                        [](ws::Invoke& c, ws::Window& w, const std::string& provider) {
                            login_in_app(*c.app, w, provider);
                            return Json(nullptr);
                        })},
        {"check_update",
         [](ws::Invoke& call) {
             ws::App* app = call.app;
             app->spawn([app] { run_update_check(*app); }, "check_update");
             answer(call, nullptr);
         }},
        {"update_ready",
         [](ws::Invoke& call) { respond_opt_string(*call.responder, update_ready(*call.app)); }},
        {"update_now",
         [](ws::Invoke& call) {
             update_now(*call.app);
             answer(call, nullptr);
         }},
        {"update_idle",
         [](ws::Invoke& call) {
             auto idle_ms = take_u64(call, "idleMs");
             if (!idle_ms) return;
             auto busy = take_flag(call, "busy");
             if (!busy) return;
             update_idle(*call.app, *idle_ms, *busy);
             answer(call, nullptr);
         }},
    };
    return table;
}

}  // namespace

bool dispatch_command(ws::Invoke& call) {
    const auto& table = handlers();
    auto it = table.find(call.command);
    if (it == table.end()) return false;
    it->second(call);
    return true;
}

std::string app_origin() { return std::string(ctx::app_origin_text()); }

bool same_origin(std::string_view a, std::string_view b) { return url::same_origin(a, b); }

const std::optional<url::Origin>& hosted_origin() {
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

void respond_opt_string(ws::Responder& responder, const std::optional<std::string>& text) {
    responder.resolve(opt_string_json(text));
}

}  // namespace yelt
