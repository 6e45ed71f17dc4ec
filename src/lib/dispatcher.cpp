/*
 * Routes a page command by name to its handler through a compile-time table kept sorted for binary
 * search. Most handlers go through window_command, which finds the calling window, reads the
 * arguments, then applies the trusted-caller rule, in that order. A missing window or a bad
 * argument therefore rejects the call before the rule is asked, while a well-formed call from a
 * foreign page gets the command's empty answer and its body never runs. Small templates build the
 * common shapes. check_update, update_idle, update_now and update_ready skip this path and need
 * neither a window nor a trusted page.
 */
#include "src/lib/dispatcher.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>
#include <vector>

#include "src/lib/app_data.h"
#include "src/lib/app_origin.h"
#include "src/lib/call_args.h"
#include "src/lib/downloads.h"
#include "src/lib/navigation.h"
#include "src/lib/updates.h"
#include "src/lib/window_commands.h"

namespace yelt {

namespace {

// What a command answers: null, a boolean or a text.
using Reply = std::variant<std::nullptr_t, bool, std::string>;

// Picks the answer by the variant's held type, and the null alternative falls through to
// resolve_null. The text is moved out because reply is taken by value.
void answer(ws::Invoke& call, Reply reply) {
    ws::Responder& responder = *call.responder;
    if (auto* flag = std::get_if<bool>(&reply)) return responder.resolve_bool(*flag);
    if (auto* text = std::get_if<std::string>(&reply)) {
        return responder.resolve_text(std::move(*text));
    }
    responder.resolve_null();
}

// The window that holds the calling web view; the call is rejected without one.
ws::WindowPtr calling_window(ws::Invoke& call) {
    // Rejects but still returns the null pointer, so every caller must stop on null without
    // answering again.
    if (!call.window) call.responder->reject("the calling web view has no window of its own");
    return call.window;
}

// A window command: calling window, arguments (taken by `take`, which answers
// false after rejecting), the trusted-caller rule with its empty answer, body.
template <typename Take, typename Body>
void window_command(ws::Invoke& call, const CallArgs& args, const Reply& empty, Take take,
                    Body body) {
    auto window = calling_window(call);
    if (!window) return;
    if (!take(call, args)) return;
    // A malformed call from any page is still rejected. A foreign page's well-formed call gets
    // `empty`, which is false for dl_has and win_state and null for the others.
    if (!is_app_page(*window)) return answer(call, empty);
    body(call, *window);
}

// Always succeeds for commands with nothing to read; any keys present are ignored.
bool no_args(ws::Invoke&, const CallArgs&) { return true; }

// Commands whose one argument is a string under `key`.
template <typename Body>
void string_command(ws::Invoke& call, const CallArgs& args, const char* key, const Reply& empty,
                    Body body) {
    // Filled by the take step and read by the body; window_command runs the body only after take
    // succeeded, so *value is set there.
    std::optional<std::string> value;
    window_command(
        call, args, empty,
        [&](ws::Invoke& c, const CallArgs& a) {
            // Stores the reader's result and reports whether it succeeded, in one expression.
            return (value = take_string(c, a, key)).has_value();
        },
        [&](ws::Invoke& c, ws::Window& w) { answer(c, body(c, w, *value)); });
}

template <typename Body>
void no_arg_command(ws::Invoke& call, const CallArgs& args, const Reply& empty, Body body) {
    window_command(call, args, empty, no_args,
                   [&](ws::Invoke& c, ws::Window& w) { answer(c, body(c, w)); });
}

// Window operations that take no arguments and answer null.
template <void (*op)(ws::Window&)>
void window_op(ws::Invoke& call, const CallArgs& args) {
    // The operation is a template argument, so each instantiation is a plain function that fits
    // the Handler pointer type in the table.
    no_arg_command(call, args, nullptr, [](ws::Invoke&, ws::Window& w) -> Reply {
        op(w);
        return nullptr;
    });
}

// Operations on the recorded download named by `id` that answer null.
template <void (*op)(ws::App&, const std::string&)>
void download_op(ws::Invoke& call, const CallArgs& args) {
    string_command(call, args, "id", nullptr,
                   [](ws::Invoke& c, ws::Window&, const std::string& id) -> Reply {
                       // Download operations use only the app and the id, but the caller must
                       // still pass the window and trust checks first.
                       op(*c.app, id);
                       return nullptr;
                   });
}

// Navigation requests of the calling window, whose one argument is a string
// under `key`, that answer null.
template <void (*op)(ws::App&, ws::Window&, const std::string&), const char* key>
void navigation_op(ws::Invoke& call, const CallArgs& args) {
    string_command(call, args, key, nullptr,
                   [](ws::Invoke& c, ws::Window& w, const std::string& value) -> Reply {
                       op(*c.app, w, value);
                       return nullptr;
                   });
}
// Named arrays, because navigation_op takes its key as a template argument and a string literal
// cannot be one.
constexpr char PROVIDER_KEY[] = "provider";
constexpr char URL_KEY[] = "url";

using Handler = void (*)(ws::Invoke& call, const CallArgs& args);

// By name, in ascending byte order for the lookup.
constexpr std::array<std::pair<std::string_view, Handler>, 21> HANDLERS = {{
    {"badge",
     [](ws::Invoke& call, const CallArgs& args) {
         // The take step fills n and the body reads it after window_command has checked the page.
         std::optional<uint32_t> n;
         auto take = [&](ws::Invoke& c, const CallArgs& a) {
             return (n = take_u32(c, a, "n")).has_value();
         };
         window_command(call, args, nullptr, take, [&](ws::Invoke& c, ws::Window& w) {
             badge(w, *n);
             answer(c, nullptr);
         });
     }},
    {"check_update",
     [](ws::Invoke& call, const CallArgs&) {
         ws::App* app = call.app;
         // The update check runs on a spawned worker that captures only the app pointer, not the
         // call, and the page is answered null at once without waiting for the result.
         app->spawn([app] { run_update_check(*app); }, "check_update");
         answer(call, nullptr);
     }},
    {"dl_ask",
     [](ws::Invoke& call, const CallArgs& args) {
         std::optional<bool> on;
         auto take = [&](ws::Invoke& c, const CallArgs& a) {
             return (on = take_flag(c, a, "on")).has_value();
         };
         window_command(call, args, nullptr, take,
                        [&](ws::Invoke& c, ws::Window&) { answer(c, dl_ask(*c.app, *on)); });
     }},
    {"dl_choose",
     [](ws::Invoke& call, const CallArgs&) {
         // The folder picker blocks, so the whole call moves to a worker; its
         // address query there waits for the main thread. The command takes
         // no arguments, so none travel with it.
         call.app->spawn(
             [call]() mutable {
                 // The call is captured by copy, and the lambda is mutable because calling_window
                 // and answer take it by non-const reference. It repeats window_command's window
                 // and trust steps with null as the empty answer.
                 auto window = calling_window(call);
                 if (!window) return;
                 if (!is_app_page(*window)) return answer(call, nullptr);
                 // Null when the picker gives nothing or an empty path, otherwise the chosen
                 // folder's text.
                 respond_opt_string(*call.responder, dl_choose(*call.app, *window));
             },
             "dl_choose");
     }},
    {"dl_has",
     [](ws::Invoke& call, const CallArgs& args) {
         // A foreign page gets false, the same answer as an unknown id.
         string_command(call, args, "id", false,
                        [](ws::Invoke& c, ws::Window&, const std::string& id) -> Reply {
                            return dl_has(*c.app, id);
                        });
     }},
    {"dl_open", download_op<dl_open>},
    {"dl_prefs",
     [](ws::Invoke& call, const CallArgs& args) {
         // dl_prefs answers through the responder itself, so this body calls no answer.
         window_command(call, args, nullptr, no_args,
                        [](ws::Invoke& c, ws::Window&) { dl_prefs(*c.app, *c.responder); });
     }},
    {"dl_reset",
     [](ws::Invoke& call, const CallArgs& args) {
         no_arg_command(call, args, nullptr,
                        [](ws::Invoke& c, ws::Window&) -> Reply { return dl_reset(*c.app); });
     }},
    {"dl_show", download_op<dl_show>},
    {"dl_show_last", download_op<dl_show_last>},
    {"login_in_app", navigation_op<login_in_app, PROVIDER_KEY>},
    {"notify",
     [](ws::Invoke& call, const CallArgs& args) {
         std::optional<std::string> title, body;
         std::optional<std::optional<std::string>> url;
         std::optional<std::optional<std::vector<uint8_t>>> icon;
         // The && chain stops at the first reader that fails, which has already rejected, so later
         // keys go unread and only one error is sent.
         auto take = [&](ws::Invoke& c, const CallArgs& a) {
             return (title = take_string(c, a, "title")) && (body = take_string(c, a, "body")) &&
                    (url = take_opt_string(c, a, "url")) && (icon = take_opt_bytes(c, a, "icon"));
         };
         window_command(call, args, nullptr, take, [&](ws::Invoke& c, ws::Window& w) {
             // url and icon arrive as inner optionals that may be empty when the page left them
             // out or sent null.
             notify(*c.app, w, *title, *body, *url, *icon);
             answer(c, nullptr);
         });
     }},
    {"open_link", navigation_op<open_link, URL_KEY>},
    {"update_idle",
     [](ws::Invoke& call, const CallArgs& args) {
         // idleMs is read before busy, so a call missing both is rejected for idleMs alone.
         auto idle_ms = take_u64(call, args, "idleMs");
         if (!idle_ms) return;
         auto busy = take_flag(call, args, "busy");
         if (!busy) return;
         update_idle(*call.app, *idle_ms, *busy);
         answer(call, nullptr);
     }},
    {"update_now",
     [](ws::Invoke& call, const CallArgs&) {
         update_now(*call.app);
         answer(call, nullptr);
     }},
    {"update_ready",
     [](ws::Invoke& call, const CallArgs&) {
         // Answers null or the text, through the same lossy conversion as dl_choose.
         respond_opt_string(*call.responder, update_ready(*call.app));
     }},
    {"win_close", window_op<win_close>},
    {"win_drag", window_op<win_drag>},
    {"win_max_toggle", window_op<win_max_toggle>},
    {"win_min", window_op<win_min>},
    {"win_state",
     [](ws::Invoke& call, const CallArgs& args) {
         no_arg_command(call, args, false,
                        [](ws::Invoke&, ws::Window& w) -> Reply { return win_state(w); });
     }},
}};

// Compares names only, so the table and the lookup probe agree on one order.
constexpr bool by_name(const std::pair<std::string_view, Handler>& a,
                       const std::pair<std::string_view, Handler>& b) {
    return a.first < b.first;
}
// Checked at compile time, so a name added out of order fails the build instead of the lookup.
static_assert(std::is_sorted(HANDLERS.begin(), HANDLERS.end(), by_name));

}  // namespace

bool dispatch_command(ws::Invoke& call, const CallArgs& args) {
    // A probe pair with a null handler; only its name is compared.
    const std::pair<std::string_view, Handler> key{call.command, nullptr};
    auto it = std::lower_bound(HANDLERS.begin(), HANDLERS.end(), key, by_name);
    // lower_bound yields the first name not below the command, and anything but an exact match is
    // unknown. For example, "dl_x" lands on "login_in_app", so false is returned and nothing is
    // answered.
    if (it == HANDLERS.end() || it->first != call.command) return false;
    it->second(call, args);
    return true;
}

void respond_opt_string(ws::Responder& responder, const std::optional<std::string>& text) {
    if (text) {
        responder.resolve_text(lossy_text(*text));
    } else {
        responder.resolve_null();
    }
}

}  // namespace yelt
