// Starting other programs for the application: the default browser through
// xdg-open, and the like.
#pragma once

#include <chrono>
#include <memory>

#include "src/window_shell/window_shell.h"

namespace ws::gtk {

// How long the end of the application waits for the launches it was asked
// for to start; those still waiting then are dropped.
inline constexpr std::chrono::milliseconds LAUNCHES_AT_END_WAIT{2000};
// What the launcher thread is called.
inline constexpr const char* LAUNCHER_THREAD_NAME = "yelt-launcher";

class SpawnedProcesses final : public Processes {
public:
    SpawnedProcesses();
    // Starts what is still asked for, for LAUNCHES_AT_END_WAIT at most.
    ~SpawnedProcesses() override;
    SpawnedProcesses(const SpawnedProcesses&) = delete;
    SpawnedProcesses& operator=(const SpawnedProcesses&) = delete;

    Status spawn(const std::vector<std::string>& argv) override;
    Result<ExitStatus> run(const std::vector<std::string>& argv) override;
    // Starts the program on the launcher thread, which reaps it too, so that
    // a page that asks for a thousand launches never holds up the thread
    // that asked.
    void launch(std::vector<std::string> argv, IfNotStarted if_not_started) override;

    struct Launcher;

private:
    std::shared_ptr<Launcher> launcher_;
};

}  // namespace ws::gtk
