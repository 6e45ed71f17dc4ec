// Fetching one resource over HTTPS into memory, for the manifest and the
// archive. Only https is spoken, redirects included; certificates and host
// names are checked in full; a response outside 200-299, one larger than its
// cap, a short body and a stalled or slow server are errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/window_shell/window_shell.h"

namespace ws::updater {

struct FetchLimits {
    size_t max_bytes = 0;
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds total_timeout{300};
    // A transfer slower than this many bytes per second for the given time
    // ends, so a server that stalls mid-body does not hold the check.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
};

struct FetchTrust {
    // PEM file of the certificate authorities trusted alone; empty: the
    // system's store.
    std::string ca_file;
};

Result<std::vector<uint8_t>> https_get(const std::string& address, const FetchLimits& limits,
                                       const FetchTrust& trust, const std::string& user_agent);

}  // namespace ws::updater
