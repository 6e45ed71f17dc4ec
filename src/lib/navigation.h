// What a window may load, chat windows, and logins inside the window.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "src/window_shell/window_shell.h"

namespace yelt {

inline constexpr std::array<std::string_view, 4> LOGIN_PROVIDERS = {"google", "kakao", "naver",
                                                                    "apple"};
inline constexpr std::array<std::string_view, 2> IN_APP_LOGIN_PROVIDERS = {"kakao", "naver"};
// The identity providers' own login hosts that may load in a window during an
// in-app login: Kakao's authorization, accounts and login servers and
// Naver's login server.
inline constexpr std::array<std::string_view, 4> IN_APP_LOGIN_HOSTS = {
    "kauth.kakao.com", "accounts.kakao.com", "logins.kakao.com", "nid.naver.com"};

// How long after login_in_app the provider's pages may load in the window.
inline constexpr std::chrono::seconds IN_APP_LOGIN_WINDOW{600};

inline constexpr double SOLO_WINDOW_WIDTH = 420;
inline constexpr double SOLO_WINDOW_HEIGHT = 680;
inline constexpr double SOLO_WINDOW_MIN_WIDTH = 340;
inline constexpr double SOLO_WINDOW_MIN_HEIGHT = 420;
inline constexpr const char* SOLO_LABEL_PREFIX = "solo-";

// The navigation hook of every window: true lets the web view load the
// address, false leaves the page or frame as it was. Addresses of other web
// origins go to the default browser; login start addresses to the login in
// the system browser, except during an in-app login.
bool on_navigation(ws::App& app, const std::string& url);
// The provider of a login start address of `origin`, as LOGIN_PROVIDERS
// writes it; empty for any other address.
std::optional<std::string> login_provider_of(std::string_view address, std::string_view origin);
// Whether the address is a chat link of the hosted application, which opens
// a window of its own.
bool is_chat_link(std::string_view address);

// Where the navigation hook and open_link hand a login start address: the
// login in the system browser (start_login). Tests put a recorder in its
// place; nullptr puts start_login back.
using LoginStart = void (*)(ws::App& app, std::string start_url);
void set_login_start(LoginStart start);

void open_link(ws::App& app, ws::Window& window, const std::string& url);
void login_in_app(ws::App& app, ws::Window& window, const std::string& provider);

}  // namespace yelt
