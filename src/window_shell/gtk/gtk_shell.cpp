/*
 * Builds the GTK application. It refuses a context without an asset table. Otherwise it makes a
 * ShellApp from the process's own argument list and executable path, both read from /proc, then
 * starts it. The application is returned only when starting succeeded; otherwise the start error
 * comes back instead.
 */
#include "src/window_shell/gtk/gtk_shell.h"

#include <unistd.h>
#include <climits>
#include <fstream>
#include <iterator>

#include "src/window_shell/gtk/shell_app.h"

namespace ws::gtk {

namespace {

// The process's own argument list, for the hand-over and for a restart.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    // cmdline holds NUL-terminated arguments, so "app\0--x\0" gives {"app", "--x"}; the final NUL
    // ends the loop, and text with no trailing NUL becomes the last argument.
    while (start < all.size()) {
        const size_t end = all.find('\0', start);
        args.push_back(
            all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

std::string own_executable() {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so its returned length bounds the string; on failure the
    // link path itself is used.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "/proc/self/exe";
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

Result<std::unique_ptr<Application>> build(Builder builder, ctx::AppContext context) {
    using R = Result<std::unique_ptr<Application>>;
    if (!context.assets) return R::fail("the application context has no asset table");
    auto app = std::make_unique<ShellApp>(std::move(builder), std::move(context), own_arguments(),
                                          own_executable());
    const Status started = app->start();
    // Only the start error's message is passed on.
    if (!started) return R::fail(started.error.message);
    return R::ok(std::move(app));
}

}  // namespace ws::gtk
