// Writing a whole buffer to a descriptor: a write the system cuts short or a
// signal interrupts goes on where it stopped.
#pragma once

#include <string_view>

namespace base {

// Answers whether every byte was written. On a socket whose peer has gone
// the answer is false (errno EPIPE); the process never gets SIGPIPE for it.
// A non-blocking descriptor that would block ends the write (errno EAGAIN).
bool write_all(int fd, std::string_view bytes);

}  // namespace base
