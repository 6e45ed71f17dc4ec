// The configuration record and the package information: the application's
// identity and the updater's settings, fixed when the program is built.

#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "context/context.h"

#include "src/url/url.h"

namespace ctx {
namespace {

constexpr std::string_view PRODUCT_NAME = "yeltOS";
constexpr std::string_view FRONTEND_FOLDER = "ui";
constexpr std::string_view BUNDLE_ICONS[] = {"icons/icon.icns", "icons/icon.png"};
constexpr std::string_view MACOS_MINIMUM_SYSTEM_VERSION = "10.13";
// Fields in struct order: window_width and window_height, then app_x and app_y, then
// applications_x and applications_y.
constexpr ConfigRecord::DmgLayout DMG_LAYOUT{660, 400, 180, 170, 480, 170};
constexpr std::string_view OTHER_PACKAGE_VALUE_A = "1";
constexpr std::string_view OTHER_PACKAGE_VALUE_B = "15.0";
constexpr int OTHER_PACKAGE_VALUE_C = 24;

// The updater installs quietly where an installer would otherwise ask.
constexpr std::string_view INSTALL_MODE = "quiet";

constexpr std::string_view PACKAGE_NAME = "yeltos-desktop";
constexpr std::string_view PACKAGE_AUTHORS = "";
constexpr std::string_view DESCRIPTION_BEFORE_HOST = "yeltOS™ PC 앱 — ";
constexpr std::string_view DESCRIPTION_AFTER_HOST = " 를 띄우는 껍데기";

}  // namespace

// Read from the deployment values on every call. "endpoints" is a one-element array holding the
// endpoint text unchanged, and "windows" carries only installMode.
Json updater_settings() {
    return Json{
        {"endpoints", Json::array({std::string(update_endpoint())})},
        {"pubkey", std::string(update_pubkey())},
        {"windows", Json{{"installMode", std::string(INSTALL_MODE)}}},
    };
}

ConfigRecord config_record() {
    ConfigRecord record;
    record.product_name = PRODUCT_NAME;
    // Stored as raw text with no check here. Only package_info parses it, so a malformed version
    // surfaces there as an empty result.
    record.version = version_text();
    record.identifier = bundle_identifier();
    record.frontend_dist = FRONTEND_FOLDER;
    record.bundle_icons.assign(std::begin(BUNDLE_ICONS), std::end(BUNDLE_ICONS));
    record.macos_minimum_system_version = MACOS_MINIMUM_SYSTEM_VERSION;
    record.dmg = DMG_LAYOUT;
    record.other_package_value_a = OTHER_PACKAGE_VALUE_A;
    record.other_package_value_b = OTHER_PACKAGE_VALUE_B;
    record.other_package_value_c = OTHER_PACKAGE_VALUE_C;
    // A fresh shared object is made on each call, so records from separate calls never share
    // plugins; only copies of one record do.
    record.plugins = std::make_shared<const Json>(Json{{"updater", updater_settings()}});
    return record;
}

// An empty hostname also fails, because the description is built around it.
std::optional<PackageInfo> package_info() {
    const auto version = SemVer::parse(version_text());
    const auto origin = url::parse(app_origin_text());
    if (!version || !origin || origin->hostname().empty()) return std::nullopt;
    PackageInfo info;
    info.name = PRODUCT_NAME;
    info.version = *version;
    info.authors = PACKAGE_AUTHORS;
    info.description = std::string(DESCRIPTION_BEFORE_HOST) + origin->hostname() +
                       std::string(DESCRIPTION_AFTER_HOST);
    info.crate_name = PACKAGE_NAME;
    return info;
}

}  // namespace ctx
