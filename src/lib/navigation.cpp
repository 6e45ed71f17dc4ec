#include "src/lib/navigation.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "src/lib/app_origin.h"
#include "src/lib/login.h"
#include "src/lib/login_log.h"
#include "src/lib/open_outside.h"
#include "src/lib/state.h"
#include "src/lib/window_factory.h"
#include "src/url/url.h"

namespace yelt {

namespace {

constexpr std::string_view LOGIN_START_HEAD = "/auth/";
constexpr std::string_view LOGIN_START_TAIL = "/start";
constexpr const char* IN_APP_LOGIN_LOG = "앱 안 로그인 ";

template <size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view entry) {
    return std::find(table.begin(), table.end(), entry) != table.end();
}

std::atomic<LoginStart> login_start{start_login};

void begin_login(ws::App& app, const std::string& start_url) { login_start.load()(app, start_url); }

bool is_hosted(const url::Url& address) {
    const auto& hosted = hosted_origin();
    return hosted && url::same_origin(address.origin(), *hosted);
}

std::optional<std::string> provider_of(const url::Url& address, const url::Origin& origin) {
    if (!url::same_origin(address.origin(), origin)) return std::nullopt;
    std::string trimmed = address.pathname();
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    const std::string_view path = trimmed;
    const size_t fixed = LOGIN_START_HEAD.size() + LOGIN_START_TAIL.size();
    if (path.size() < fixed || !path.starts_with(LOGIN_START_HEAD) ||
        !path.ends_with(LOGIN_START_TAIL)) {
        return std::nullopt;
    }
    const auto middle = path.substr(LOGIN_START_HEAD.size(), path.size() - fixed);
    for (auto provider : LOGIN_PROVIDERS) {
        if (provider == middle) return std::string(provider);
    }
    return std::nullopt;
}

// Active from login_in_app for IN_APP_LOGIN_WINDOW in whole seconds on the
// monotonic clock, which stands still while the computer sleeps.
bool in_app_login_active(ws::App& app) {
    const auto started = app.state<St>().in_app_login_at.get();
    if (!started) return false;
    const auto now = app.clock().monotonic();
    if (now <= *started) return true;  // an instant from the future counts as none elapsed
    return std::chrono::duration_cast<std::chrono::seconds>(now - *started) < IN_APP_LOGIN_WINDOW;
}

bool is_chat_link(const url::Url& address) {
    if (!is_hosted(address)) return false;
    const std::string path = address.pathname();
    const size_t first = path.find_first_not_of('/');
    if (first == std::string::npos) return false;
    const size_t last = path.find_last_not_of('/');
    std::vector<std::string_view> segments;
    std::string_view rest = std::string_view(path).substr(first, last - first + 1);
    for (size_t cut; (cut = rest.find('/')) != std::string_view::npos; rest.remove_prefix(cut + 1))
        segments.push_back(rest.substr(0, cut));
    segments.push_back(rest);
    if (segments.size() != 4 || segments[0] != "s" || segments[2] != "chat") return false;
    if (!address.query()) return false;
    const auto pairs = url::form_urlencoded_parse(*address.query());
    return std::any_of(pairs.begin(), pairs.end(),
                       [](const auto& pair) { return pair.first == "solo" && pair.second == "1"; });
}

// Unix time in milliseconds on the wall clock; 0 while it stands before 1970.
long long unix_millis(std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    return ms.count() < 0 ? 0 : ms.count();
}

void open_solo_window(ws::App& app, const url::Url& address) {
    const std::string label = SOLO_LABEL_PREFIX + std::to_string(unix_millis(app.clock().wall()));
    // A second chat link in the same millisecond finds its label taken; the
    // window of the first one stays and this one is dropped.
    (void)open_app_window(app, label, address, SOLO_WINDOW_WIDTH, SOLO_WINDOW_HEIGHT,
                          SOLO_WINDOW_MIN_WIDTH, SOLO_WINDOW_MIN_HEIGHT);
}

}  // namespace

void set_login_start(LoginStart start) { login_start.store(start ? start : start_login); }

std::optional<std::string> login_provider_of(std::string_view address, std::string_view origin) {
    auto parsed = url::parse(address);
    auto base = url::parse(origin);
    if (!parsed || !base) return std::nullopt;
    return provider_of(*parsed, base->origin());
}

bool is_chat_link(std::string_view address) {
    auto parsed = url::parse(address);
    return parsed && is_chat_link(*parsed);
}

bool on_navigation(ws::App& app, const std::string& url) {
    const bool in_app = in_app_login_active(app);
    auto target = url::parse(url);
    // The engine hands over only addresses it has parsed itself; one that
    // this parser cannot read stays out of the window and is opened nowhere.
    if (!target || !hosted_origin()) return false;

    if (auto provider = provider_of(*target, *hosted_origin())) {
        if (in_app && listed(IN_APP_LOGIN_PROVIDERS, *provider)) return true;
        begin_login(app, url);
        return false;
    }
    if (in_app && target->scheme() == "https" && listed(IN_APP_LOGIN_HOSTS, target->hostname()))
        return true;
    if (is_hosted(*target)) return true;
    if (target->scheme() == "http" || target->scheme() == "https") {
        // The browser gets the address exactly as it was judged here.
        spawn_open_url(app, target->href());
        return false;
    }
    return true;  // about:, data:, blob: and the like are the page's own
}

void open_link(ws::App& app, ws::Window& window, const std::string& url) {
    auto target = url::parse(url);
    if (target && is_chat_link(*target)) {
        open_solo_window(app, *target);
        return;
    }
    if (target && hosted_origin()) {
        if (provider_of(*target, *hosted_origin())) {
            // Whether or not an in-app login runs: a link opens it in the browser.
            begin_login(app, url);
            return;
        }
        if (is_hosted(*target)) {
            // The window's navigation hook judges it like any other.
            (void)window.navigate(target->href());
            return;
        }
    }
    // Only a text that parses and was written with a lower-case web scheme
    // goes out, and then as the address it parsed to.
    if (target && is_web_address_text(url)) spawn_open_url(app, target->href());
}

void login_in_app(ws::App& app, ws::Window& window, const std::string& provider) {
    if (!listed(IN_APP_LOGIN_PROVIDERS, provider)) return;
    // Stored before the navigation, so that the hook finds the login active.
    app.state<St>().in_app_login_at.set(app.clock().monotonic());
    append_login_log(app, IN_APP_LOGIN_LOG + provider);
    auto start = url::parse(std::string(LOGIN_START_HEAD) + provider + std::string(LOGIN_START_TAIL),
                            app_origin());
    // A window that cannot navigate stays where it is; the page learns nothing.
    if (start) (void)window.navigate(start->href());
}

}  // namespace yelt
