// The configuration record, the package information and the deployment
// values, as the window shell and the updater receive them.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "json_print.h"
#include "src/url/url.h"

namespace {

// Decodes standard base64 with padding. The length must be a multiple of 4, '=' may appear only at
// the end, and at most two may appear. Each symbol adds 6 bits to acc, and a byte is emitted
// whenever 8 or more bits are pending. For example, "TWE=": T=19 and W=22 give 12 bits and emit 77
// 'M'. E=4 then emits 0x61 'a', leaving 2 bits that are dropped. The result is "Ma".
std::optional<std::string> base64_decode(std::string_view text) {
    static constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    size_t padding = 0;
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        // A symbol after a '=' makes the text invalid.
        if (padding != 0) return std::nullopt;
        const size_t v = ALPHABET.find(c);
        if (v == std::string_view::npos) return std::nullopt;
        // High bits shift out of acc, but only the lowest bits+8 are ever read, so this does not
        // matter.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if (padding > 2) return std::nullopt;
    return out;
}

// Gives the hostname of the application origin, or an empty string if the origin does not parse.
// Callers check for empty before building text from it.
std::string hosted_host() {
    const auto origin = url::parse(ctx::app_origin_text());
    return origin ? origin->hostname() : std::string();
}

// plugins is an optional JSON object. It must hold exactly one key, and the named others are
// checked one by one so that each absence is reported separately.
TEST(ConfigRecord, FacilitySettingsHoldOnlyTheUpdater) {
    const ctx::ConfigRecord record = ctx::config_record();
    ASSERT_TRUE(record.plugins);
    ASSERT_TRUE(record.plugins->is_object());
    EXPECT_EQ(record.plugins->size(), 1u);
    EXPECT_TRUE(record.plugins->contains("updater"));
    for (const char* other :
         {"single-instance", "window-state", "opener", "dialog", "notification"})
        EXPECT_FALSE(record.plugins->contains(other)) << other;
}

TEST(ConfigRecord, UpdaterSettingsAreEndpointKeyAndQuietInstallOnly) {
    const ctx::Json updater = ctx::config_record().plugins->at("updater");
    ASSERT_TRUE(updater.is_object());
    // json_text prints the object for the failure message without throwing on bytes that are not
    // UTF-8.
    EXPECT_EQ(updater.size(), 3u) << ctx::json_text(updater);
    EXPECT_EQ(updater.at("endpoints"), ctx::Json::array({std::string(ctx::update_endpoint())}));
    EXPECT_EQ(updater.at("pubkey"), std::string(ctx::update_pubkey()));
    EXPECT_EQ(updater.at("windows"), (ctx::Json{{"installMode", "quiet"}}));
    for (const char* absent :
         {"allowDowngrades", "dangerousInsecureTransportProtocol", "dangerousAcceptInvalidCerts",
          "dangerousAcceptInvalidHostnames", "installerArgs", "requireSignedVersion"})
        EXPECT_FALSE(updater.contains(absent)) << absent;
}

// The {{target}} and {{arch}} placeholders must stay literal in the endpoint. The regex escapes
// the braces and allows exactly one path segment between the host and them.
TEST(ConfigRecord, EndpointKeepsTargetAndArchPlaceholders) {
    const std::string endpoint = ctx::config_record().plugins->at("updater").at("endpoints").at(0);
    EXPECT_TRUE(std::regex_match(
        endpoint, std::regex(R"(https://[^/]+/[^/]+/\{\{target\}\}-\{\{arch\}\}/latest\.json)")))
        << endpoint;
}

// The version text and the parsed numbers must agree, and to_string must rebuild "1.0.10" from the
// parts with no pre-release or build suffix.
TEST(ConfigRecord, VersionEqualsPackageVersion) {
    const ctx::ConfigRecord record = ctx::config_record();
    const auto package = ctx::package_info();
    ASSERT_TRUE(package);
    EXPECT_EQ(record.version, "1.0.10");
    EXPECT_EQ(package->version.major, 1u);
    EXPECT_EQ(package->version.minor, 0u);
    EXPECT_EQ(package->version.patch, 10u);
    EXPECT_TRUE(package->version.pre.empty());
    EXPECT_TRUE(package->version.build.empty());
    EXPECT_EQ(package->version.to_string(), record.version);
}

TEST(ConfigRecord, IdentityOfTheApplication) {
    const ctx::ConfigRecord record = ctx::config_record();
    EXPECT_EQ(record.product_name, "yeltOS");
    EXPECT_EQ(record.identifier, ctx::bundle_identifier());
    EXPECT_EQ(record.identifier.size(), 12u) << record.identifier;
    EXPECT_EQ(record.frontend_dist, "ui");
    EXPECT_EQ(record.bundle_icons, (std::vector<std::string>{"icons/icon.icns", "icons/icon.png"}));
}

// Serialising the parsed origin reproduces the text only when it has no trailing slash, path or
// non-default port. The 21-byte length pins the exact text.
TEST(Deployment, AppOriginIsHttpsSchemeAndHostOnly) {
    const std::string origin(ctx::app_origin_text());
    EXPECT_EQ(origin.size(), 21u) << origin;
    const auto parsed = url::parse(origin);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->scheme(), "https");
    EXPECT_EQ(parsed->origin().serialize(), origin) << "no trailing slash, path or port";
}

// A release asks its update server over https and trusts the system's store alone.
TEST(Deployment, UpdatesComeOverHttpsCheckedByTheSystemStore) {
    // rfind starting at position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(std::string(ctx::update_endpoint()).rfind("https://", 0), 0u)
        << ctx::update_endpoint();
    // An empty CA file means no extra authority is added.
    EXPECT_TRUE(ctx::update_ca_file().empty()) << ctx::update_ca_file();
}

// The description is built from the hosted host, so it follows whatever origin the build was
// configured with.
TEST(PackageInfo, NamesThePackageAndTheHostedHost) {
    const auto package = ctx::package_info();
    ASSERT_TRUE(package);
    EXPECT_EQ(package->name, "yeltOS");
    EXPECT_EQ(package->authors, "");
    EXPECT_EQ(package->crate_name, "yeltos-desktop");
    ASSERT_FALSE(hosted_host().empty());
    EXPECT_EQ(package->description, "yeltOS™ PC 앱 — " + hosted_host() + " 를 띄우는 껍데기");
}

// The public-key file of the signing tool: a comment naming the key id, then
// the key line: "Ed", the 8-byte key id, the 32-byte Ed25519 key.
TEST(UpdateKey, IsAWholeMinisignPublicKeyFile) {
    const std::string_view b64 = ctx::update_pubkey();
    // 152 base64 symbols with no padding decode to 152 / 4 × 3 = 114 bytes.
    EXPECT_EQ(b64.size(), 152u);
    const auto file = base64_decode(b64);
    ASSERT_TRUE(file) << "not base64";
    ASSERT_EQ(file->size(), 114u);
    ASSERT_EQ(file->back(), '\n');
    const size_t first_lf = file->find('\n');
    ASSERT_NE(first_lf, std::string::npos);
    // The second newline must be the final byte, so the file has exactly two lines.
    ASSERT_EQ(file->find('\n', first_lf + 1), file->size() - 1) << "exactly two lines";
    const std::string comment = file->substr(0, first_lf);
    // Takes the text between the two newlines, without the final newline. The 42-byte key (2 + 8 +
    // 32) is 56 base64 symbols, which leaves 114 − 56 − 2 = 56 bytes for the comment.
    const std::string key_line = file->substr(first_lf + 1, file->size() - first_lf - 2);

    std::smatch m;
    // regex_match must cover the whole comment line; the last 16 uppercase hex digits after a word
    // boundary are captured as the id.
    ASSERT_TRUE(std::regex_match(comment, m, std::regex("untrusted comment: .*\\b([0-9A-F]{16})")))
        << comment;
    const std::string comment_id = m[1];

    const auto key = base64_decode(key_line);
    ASSERT_TRUE(key) << key_line;
    ASSERT_EQ(key->size(), 42u);
    EXPECT_EQ(key->substr(0, 2), "Ed");
    // The comment shows the id as a little-endian number; it must name this key.
    std::string key_id;
    static constexpr char HEX[] = "0123456789ABCDEF";
    // Bytes 2 to 9 of the key line are the key id. Reading them from 9 down to 2 prints the most
    // significant byte first, as a little-endian number is shown. If byte 9 is 0xAB, the text
    // starts with "AB".
    for (int i = 9; i >= 2; --i) {
        const auto b = static_cast<unsigned char>((*key)[static_cast<size_t>(i)]);
        key_id += HEX[b >> 4];
        key_id += HEX[b & 15];
    }
    EXPECT_EQ(key_id, comment_id);
}

// compare is checked in both directions, so a compare that always answered negative could not
// pass. These cases need numeric comparison: "9" < "10" although the text "9" sorts after "1". A
// pre-release ranks below its release. A numeric identifier ranks below an alphanumeric one ("99"
// < "a"). When the shared identifiers are equal, the longer set of identifiers ranks higher.
TEST(SemVer, ReleasesCompareByNumberNotText) {
    struct Case {
        const char* older;
        const char* newer;
    };
    const Case cases[] = {
        {"1.0.9", "1.0.10"},
        {"1.0.10", "1.0.11"},
        {"1.0.9", "1.0.11"},
        {"1.9.0", "1.10.0"},
        {"1.99.99", "2.0.0"},
        {"1.0.10-alpha", "1.0.10"},
        {"1.0.10-alpha", "1.0.10-alpha.1"},
        {"1.0.10-alpha.1", "1.0.10-alpha.beta"},
        {"1.0.10-beta.2", "1.0.10-beta.11"},
        {"1.0.10-rc.1", "1.0.11-alpha"},
        {"1.0.10-99", "1.0.10-a"},
    };
    for (const Case& c : cases) {
        const auto a = ctx::SemVer::parse(c.older), b = ctx::SemVer::parse(c.newer);
        ASSERT_TRUE(a && b) << c.older << " / " << c.newer;
        EXPECT_LT(ctx::compare(*a, *b), 0) << c.older << " < " << c.newer;
        EXPECT_GT(ctx::compare(*b, *a), 0) << c.newer << " > " << c.older;
    }
}

// Build metadata takes no part in the comparison, so "1.0.10+build.7" compares equal to the
// package version.
TEST(SemVer, PackageVersionSitsBetweenNeighbours) {
    const auto package = ctx::package_info();
    ASSERT_TRUE(package);
    EXPECT_GT(ctx::compare(package->version, *ctx::SemVer::parse("1.0.9")), 0);
    EXPECT_EQ(ctx::compare(package->version, *ctx::SemVer::parse("1.0.10")), 0);
    EXPECT_LT(ctx::compare(package->version, *ctx::SemVer::parse("1.0.11")), 0);
    EXPECT_EQ(ctx::compare(package->version, *ctx::SemVer::parse("1.0.10+build.7")), 0)
        << "build metadata ignored";
}

// to_string must reproduce every valid text exactly, so parse keeps pre-release and build parts as
// written. 18446744073709551615 is the largest uint64 and is accepted, while one more is refused.
// Leading zeros are refused in numeric fields and in numeric pre-release identifiers, but "+001"
// is allowed in build metadata. The last case keeps a trailing NUL through its explicit length of
// 6.
TEST(SemVer, ParsesOnlyWellFormedVersions) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"1.0.10", true},
        {"0.0.0", true},
        {"18446744073709551615.0.0", true},
        {"1.0.0-0", true},
        {"1.0.0-x-y-z.--", true},
        {"1.0.0+001", true},
        {"1.0.0-alpha+sha.5114f85", true},
        {"", false},
        {"1", false},
        {"1.0", false},
        {"1.0.0.0", false},
        {"01.0.0", false},
        {"1.00.0", false},
        {"1.0.-1", false},
        {"v1.0.0", false},
        {" 1.0.0", false},
        {"1.0.0 ", false},
        {"1.0.0-", false},
        {"1.0.0+", false},
        {"1.0.0-01", false},
        {"1.0.0-a..b", false},
        {"1.0.0-a_b", false},
        {"1.0.0+a+b", false},
        {"18446744073709551616.0.0", false},
        {"1..0", false},
        {std::string("1.0.0\0", 6), false},
    };
    for (const Case& c : cases) {
        const auto v = ctx::SemVer::parse(c.text);
        EXPECT_EQ(v.has_value(), c.valid) << "\"" << c.text << "\"";
        if (v) {
            EXPECT_EQ(v->to_string(), c.text) << "round trip";
        }
    }
}

// The context takes the asset table by argument and the rest from the same functions tested above.
// 512 × 512 × 4 = 1,048,576 icon bytes.
TEST(BuildContext, AssemblesEveryPart) {
    auto context = ctx::build_context(ctx::embedded_assets());
    ASSERT_TRUE(context);
    ASSERT_TRUE(context->config.plugins);
    EXPECT_EQ(*context->config.plugins, *ctx::config_record().plugins);
    EXPECT_EQ(context->package.description, ctx::package_info()->description);
    ASSERT_TRUE(context->assets);
    EXPECT_TRUE(context->assets->get("/index.html"));
    EXPECT_EQ(context->default_window_icon.size, 512u * 512u * 4u);
    EXPECT_EQ(context->permissions.allowed().size(), 21u);
    // A remote page at the origin with a trailing slash must be allowed dl_has.
    ctx::CallSite main_page{ctx::PageKind::Remote, std::string(ctx::app_origin_text()) + "/",
                            "main", "main"};
    EXPECT_TRUE(context->permissions.allows("dl_has", main_page));
}

}  // namespace
