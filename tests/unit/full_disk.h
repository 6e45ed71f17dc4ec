// Writes that fail as on a full disk, whoever runs the test (the superuser
// included): a child process whose file-size limit stops every file at a few
// bytes runs the write, so the limit never reaches the test itself.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace yelt::testing {

// The child's exit status (fn's answer), or -1 when it did not end normally.
inline int on_a_full_disk(const std::function<int()>& fn) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);  // the write reports EFBIG instead
        const rlimit limit{8, 8};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(fn());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace yelt::testing
