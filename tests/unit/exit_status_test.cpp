// How the window shell words a program's end and an operating-system error.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include "src/window_shell/window_shell.h"

namespace ws {
namespace {

// Each case builds an ExitStatus from an optional exit code and an optional signal number; a
// signal's text gives the number and then the signal's name in parentheses.
TEST(ExitStatusText, SaysHowTheProgramEnded) {
    struct Case {
        ExitStatus status;
        const char* text;
    };
    const Case cases[] = {
        {{0, std::nullopt}, "exit status: 0"},
        {{4, std::nullopt}, "exit status: 4"},
        {{std::nullopt, SIGKILL}, "signal: 9 (SIGKILL)"},
        {{std::nullopt, SIGTERM}, "signal: 15 (SIGTERM)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status.text(), c.text);
    EXPECT_TRUE((ExitStatus{0, std::nullopt}.success()));
    EXPECT_FALSE((ExitStatus{std::nullopt, SIGKILL}.success()));
    // The error text is the system's message followed by the error number in parentheses.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ws
