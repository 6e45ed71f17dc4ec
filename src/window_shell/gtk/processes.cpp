#include "src/window_shell/gtk/processes.h"

#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace ws::gtk {

namespace {

constexpr const char* EMPTY_COMMAND_TEXT = "no program to start";

// A child starts with every signal unblocked and at its default, whatever
// the calling thread had blocked or ignored.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// Starts argv; answers the child's pid or the os error's number.
Result<pid_t> start(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) return Result<pid_t>::fail(EMPTY_COMMAND_TEXT);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    SpawnAttributes attributes;
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], nullptr, &attributes.attr, args.data(), environ);
    if (rc != 0) return Result<pid_t>::fail(os_error_text(rc));
    return Result<pid_t>::ok(pid);
}

}  // namespace

Status SpawnedProcesses::spawn(const std::vector<std::string>& argv) {
    auto child = start(argv);
    if (!child) return Status::fail(child.error.message);
    // The main loop reaps the child when it ends; the watch is safe to add
    // from any thread.
    g_child_watch_add(
        *child.value, [](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }, nullptr);
    return Status::success();
}

Result<ExitStatus> SpawnedProcesses::run(const std::vector<std::string>& argv) {
    auto child = start(argv);
    if (!child) return Result<ExitStatus>::fail(child.error.message);
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(*child.value, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return Result<ExitStatus>::fail(os_error_text(errno));
    ExitStatus exit;
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    return Result<ExitStatus>::ok(exit);
}

}  // namespace ws::gtk
