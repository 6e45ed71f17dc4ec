// The application context: everything fixed at build time that start-up hands
// to the window shell whole: configuration record, package information,
// embedded asset table, default window icon and the command permission tables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "context/acl.h"

namespace ctx {

using Json = nlohmann::json;

// Deployment values, fixed when the program is configured. They are defined
// by one of the libraries yelt_deploy_release or yelt_deploy_test, which a
// program links after yelt_context.
std::string_view app_origin_text();  // APP_ORIGIN, no trailing slash
std::string_view bundle_identifier();
std::string_view update_endpoint();  // keeps {{target}} and {{arch}}
std::string_view update_pubkey();    // base64 of the minisign public-key file
std::string_view version_text();     // the program's version, e.g. "1.0.10"
// PEM file of the only certificate authorities the updater trusts; empty for
// the system's store, as in every release.
std::string_view update_ca_file();

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // pre-release, empty when none
    std::string build;  // build metadata, empty when none
    static std::optional<SemVer> parse(std::string_view text);
    std::string to_string() const;
};
// Semantic version precedence (build metadata ignored): <0, 0, >0.
int compare(const SemVer& a, const SemVer& b);

struct ConfigRecord {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::string macos_minimum_system_version;
    struct DmgLayout {
        int window_width = 0, window_height = 0;
        int app_x = 0, app_y = 0;
        int applications_x = 0, applications_y = 0;
    } dmg;
    // Values for other platforms' packages, carried but never read at run time.
    std::string other_package_value_a, other_package_value_b;
    int other_package_value_c = 0;
    // Facility settings: exactly one member, "updater". Fixed once made, so
    // copies share it; never empty in a record from config_record().
    std::shared_ptr<const Json> plugins;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

// The parts build_context assembles, each fixed.
Json updater_settings();  // {"endpoints", "pubkey", "windows"}
ConfigRecord config_record();
// Empty only if the fixed version text or APP_ORIGIN does not parse.
std::optional<PackageInfo> package_info();

// The embedded asset table: keys with Brotli-compressed bytes.
class AssetTable {
public:
    struct Entry {
        std::string_view key;
        const uint8_t* data;
        size_t size;
    };
    AssetTable(std::vector<Entry> entries, std::vector<std::string> global_hashes,
               std::map<std::string, std::vector<std::string>> page_hashes);

    void prepare() const {}
    // Decompressed bytes of the entry under exactly this key, a fresh buffer
    // on every call; empty when there is no such key or it does not decompress.
    std::optional<std::vector<uint8_t>> get(std::string_view key) const;
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<std::string> csp_hashes(std::string_view page) const;

private:
    std::vector<Entry> entries_;
    std::vector<std::string> global_hashes_;
    std::map<std::string, std::vector<std::string>> page_hashes_;
};

// The asset table as the build embeds it, for start-up to hand over.
AssetTable embedded_assets();

struct Icon {
    uint32_t width = 0, height = 0;
    const uint8_t* rgba = nullptr;  // width * height * 4 bytes, rows top to bottom
    size_t size = 0;
};
Icon default_window_icon();

struct AppContext {
    ConfigRecord config;
    std::unique_ptr<AssetTable> assets;
    Icon default_window_icon;
    PackageInfo package;
    PermissionTables permissions;
};

// One straight-line construction; fails only if a fixed value does not compile.
std::optional<AppContext> build_context(AssetTable assets);

}  // namespace ctx
