// Starting other programs for the application: the default browser through
// xdg-open, and the like.
#pragma once

#include "src/window_shell/window_shell.h"

namespace ws::gtk {

class SpawnedProcesses final : public Processes {
public:
    Status spawn(const std::vector<std::string>& argv) override;
    Result<ExitStatus> run(const std::vector<std::string>& argv) override;
};

}  // namespace ws::gtk
