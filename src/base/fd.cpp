#include "src/base/fd.h"

#include <unistd.h>

namespace base {

void Fd::reset(int fd) {
    // Callers that wrote through it and care whether it reached the file
    // call close() first.
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
}

bool Fd::close() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
}

}  // namespace base
