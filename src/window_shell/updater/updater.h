// The window shell's updater facility on Linux: asks the update server's
// manifest for a newer version, fetches its signed archive over HTTPS,
// verifies it with the configured minisign key, and replaces the installed
// program folder with it (see program_folder.h). Platform-neutral apart from
// the file system calls; the GTK backend hands it its settings.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "src/window_shell/updater/https_fetch.h"
#include "src/window_shell/updater/manifest.h"
#include "src/window_shell/updater/minisign.h"
#include "src/window_shell/updater/program_folder.h"
#include "src/window_shell/window_shell.h"

namespace ws::updater {

inline constexpr std::string_view TARGET = "linux";
// The first word of every release's trusted comment.
inline constexpr std::string_view RELEASE_PRODUCT = "yeltOS";
inline constexpr size_t ARCHIVE_MAX_BYTES = size_t{512} << 20;

struct UpdaterConfig {
    // Addresses with "{{target}}" and "{{arch}}" still in them; asked in order.
    std::vector<std::string> endpoints;
    PublicKey key;
    std::string running_version;
    FetchTrust trust;
    std::filesystem::path program_folder;
    std::filesystem::path executable;  // relative to the program folder, e.g. bin/yeltos
    std::string target{TARGET};
    std::string arch;  // as the kernel names the machine
    FetchLimits manifest_limits{MANIFEST_MAX_BYTES};
    FetchLimits archive_limits{ARCHIVE_MAX_BYTES, std::chrono::seconds(30),
                               std::chrono::seconds(3600)};
    ExtractLimits extract_limits;
};

// The machine's architecture as the kernel names it: "x86_64", "aarch64".
std::string machine_arch();

// The trusted comment that the release script signs into each release's
// signature, and the only one an update is taken with: the product, the
// version and the platform, e.g. "yeltOS 1.0.11 linux-x86_64". The manifest
// is not signed; this comment is, so an archive is taken only under the
// version and for the machine it was released for.
std::string release_comment(std::string_view version, std::string_view target,
                            std::string_view arch);

// The endpoint with its placeholders filled.
std::string fill_endpoint(std::string endpoint, std::string_view target, std::string_view arch);

UpdaterPtr make_updater(UpdaterConfig config);

// The facility as the application configures it: `settings` is the
// configuration record's "updater" object ("endpoints", "pubkey"), the
// running version and the running executable's absolute path come from the
// shell, `ca_file` is empty for the system's certificate store. An error when
// the settings do not hold, the program does not run from an installed
// program folder, or the running user could not replace that folder.
Result<UpdaterPtr> make_updater(const Json& settings, const std::string& running_version,
                                const std::filesystem::path& executable,
                                const std::string& ca_file);

}  // namespace ws::updater
