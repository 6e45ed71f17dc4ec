// The updater facility against a local HTTPS stand-in of the update server,
// whose certificate comes from an authority made here: what is offered, what
// is downloaded and verified, and what is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/window_shell/updater/updater.h"
#include "update_support.h"

namespace ws::updater {
namespace {

using namespace yelt::testing;

constexpr const char* RUNNING = "1.0.10";

class UpdateServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The stand-in is on loopback: a proxy of the machine running the
        // tests must not stand between.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                 "ALL_PROXY"}) {
            unsetenv(name);
        }
        world_ = new TempFolder();
        const fs::path root = world_->path() / "www";
        trusted_ = make_authority(world_->path() / "ca");
        stranger_ = make_authority(world_->path() / "other-ca");
        key_ = make_key_pair(world_->path(), "release");
        other_key_ = make_key_pair(world_->path(), "other");

        archive_ = make_tar_gz(program_entries("1.0.11"));
        write_file(root / "yeltos-1.0.11.tar.gz", archive_);
        signature_ = base64(sign_file(key_, root / "yeltos-1.0.11.tar.gz"));
        other_signature_ = base64(sign_file(other_key_, root / "yeltos-1.0.11.tar.gz"));
        write_file(root / "big.tar.gz", std::string(3 << 20, 'x'));

        server_ = new UpdateServer(root, trusted_.cert, trusted_.key, world_->path() / "server");
        ASSERT_GT(server_->port(), 0) << "the update stand-in did not start";
        const std::string o = server_->origin();
        auto manifest = [&](const std::string& version, const std::string& url) {
            return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-01",)" +
                   R"("url":")" + url + R"(","signature":")" + signature_ + R"("})";
        };
        write_file(root / "desktop" / ("linux-" + machine_arch()) / "latest.json",
                   manifest("1.0.11", o + "/yeltos-1.0.11.tar.gz"));
        write_file(root / "equal.json", manifest("1.0.10", o + "/yeltos-1.0.11.tar.gz"));
        write_file(root / "older.json", manifest("1.0.9", o + "/yeltos-1.0.11.tar.gz"));
        write_file(root / "pre-running.json", manifest("1.0.10-rc.1", o + "/x.tar.gz"));
        write_file(root / "pre-next.json", manifest("1.0.11-rc.1", o + "/x.tar.gz"));
        write_file(root / "http-url.json",
                   manifest("1.0.11", "http://127.0.0.1:" + std::to_string(server_->port()) +
                                          "/yeltos-1.0.11.tar.gz"));
        write_file(root / "not-json.json", "<html>busy</html>");
        write_file(root / "bad-version.json", manifest("1.0.11-", o + "/x.tar.gz"));
        write_file(root / "big.json", manifest("1.0.11", o + "/x.tar.gz").insert(1, R"("pad":")" +
                                                                                 std::string(
                                                                                     (1 << 20) + 10,
                                                                                     'p') +
                                                                                 "\","));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete world_;
    }

    UpdaterConfig config(const std::string& endpoint) const {
        UpdaterConfig c;
        c.endpoints = {endpoint};
        c.key = *parse_public_key_base64(key_.public_base64()).value;
        c.running_version = RUNNING;
        c.trust.ca_file = trusted_.cert.string();
        c.arch = machine_arch();
        c.program_folder = program_.path() / "yeltos";
        c.executable = "bin/yeltos";
        c.manifest_limits.total_timeout = std::chrono::seconds(10);
        c.archive_limits.total_timeout = std::chrono::seconds(10);
        return c;
    }
    Update update_at(const std::string& url, const std::string& signature) const {
        Update u;
        u.version = "1.0.11";
        u.url = url;
        u.signature = signature;
        return u;
    }

    static TempFolder* world_;
    static Authority trusted_, stranger_;
    static KeyPair key_, other_key_;
    static std::string archive_, signature_, other_signature_;
    static UpdateServer* server_;
    TempFolder program_;
};
TempFolder* UpdateServerTest::world_ = nullptr;
Authority UpdateServerTest::trusted_, UpdateServerTest::stranger_;
KeyPair UpdateServerTest::key_, UpdateServerTest::other_key_;
std::string UpdateServerTest::archive_, UpdateServerTest::signature_,
    UpdateServerTest::other_signature_;
UpdateServer* UpdateServerTest::server_ = nullptr;

TEST_F(UpdateServerTest, ANewerVersionIsOfferedDownloadedVerifiedAndInstalled) {
    const auto program = program_.path() / "yeltos";
    const std::string old_archive = make_tar_gz(program_entries("1.0.10"));
    {
        // The running version's program folder, as an install left it.
        fs::create_directories(program);
        ws::Status made = extract_to(program, old_archive);
        ASSERT_TRUE(made) << made.error.message;
    }
    auto updater = make_updater(config(server_->origin() + "/desktop/{{target}}-{{arch}}/latest.json"));
    const auto offered = updater->check();
    ASSERT_TRUE(offered) << offered.error.message;
    ASSERT_TRUE(*offered.value) << "nothing was offered";
    EXPECT_EQ((*offered.value)->version, "1.0.11");
    EXPECT_EQ((*offered.value)->url, server_->origin() + "/yeltos-1.0.11.tar.gz");

    const auto archive = updater->download(**offered.value);
    ASSERT_TRUE(archive) << archive.error.message;
    EXPECT_EQ(std::string(archive.value->begin(), archive.value->end()), archive_);

    const Status installed = updater->install(**offered.value, *archive.value);
    ASSERT_TRUE(installed) << installed.error.message;
    EXPECT_EQ(read_file(program / "share/yeltos/version"), "1.0.11\n");
}

TEST_F(UpdateServerTest, CheckOffersOnlyWhatIsNewerAndRefusesWhatIsNotSound) {
    const std::string o = server_->origin();
    const std::string http_origin = "http://127.0.0.1:" + std::to_string(server_->port());
    struct Case {
        const char* name;
        std::string endpoint;
        enum { Offered, Nothing, Error } outcome;
        std::string detail;  // the version offered, or part of the error
    };
    const Case cases[] = {
        {"placeholders filled with linux and the machine", o + "/desktop/{{target}}-{{arch}}/latest.json",
         Case::Offered, "1.0.11"},
        {"the running version", o + "/equal.json", Case::Nothing, ""},
        {"an older version", o + "/older.json", Case::Nothing, ""},
        {"a pre-release of the running version", o + "/pre-running.json", Case::Nothing, ""},
        {"a pre-release of the next version", o + "/pre-next.json", Case::Offered, "1.0.11-rc.1"},
        {"404", o + "/status/404", Case::Error, "404"},
        {"500", o + "/status/500", Case::Error, "500"},
        {"an http archive address in the manifest", o + "/http-url.json", Case::Error, "https"},
        {"not JSON", o + "/not-json.json", Case::Error, "JSON"},
        {"a version that is not one", o + "/bad-version.json", Case::Error, "semantic"},
        {"a manifest over 1 MiB", o + "/big.json", Case::Error, "larger than"},
        {"over 1 MiB without a length", o + "/chunked/big.json", Case::Error, "larger than"},
        {"a body cut short", o + "/truncated/equal.json", Case::Error, ""},
        {"a redirect to http", o + "/redirect?to=" + http_origin + "/equal.json", Case::Error, ""},
        {"a redirect within https", o + "/redirect?to=" + o + "/equal.json", Case::Nothing, ""},
        {"an http endpoint", http_origin + "/equal.json", Case::Error, "https"},
        {"a host name the certificate does not name",
         "https://localhost:" + std::to_string(server_->port()) + "/equal.json", Case::Error, ""},
    };
    for (const Case& c : cases) {
        const auto offered = make_updater(config(c.endpoint))->check();
        switch (c.outcome) {
            case Case::Offered:
                ASSERT_TRUE(offered && *offered.value) << c.name << ": " << offered.error.message;
                EXPECT_EQ((*offered.value)->version, c.detail) << c.name;
                break;
            case Case::Nothing:
                ASSERT_TRUE(offered) << c.name << ": " << offered.error.message;
                EXPECT_FALSE(*offered.value) << c.name;
                break;
            case Case::Error:
                EXPECT_FALSE(offered) << c.name;
                EXPECT_NE(offered.error.message.find(c.detail), std::string::npos)
                    << c.name << ": " << offered.error.message;
                break;
        }
    }
}

TEST_F(UpdateServerTest, ACertificateFromAnotherAuthorityIsRefused) {
    const std::string endpoint = server_->origin() + "/equal.json";
    auto stranger = config(endpoint);
    stranger.trust.ca_file = stranger_.cert.string();
    EXPECT_FALSE(make_updater(stranger)->check());
    auto system_store = config(endpoint);
    system_store.trust.ca_file.clear();
    EXPECT_FALSE(make_updater(system_store)->check());
    EXPECT_TRUE(make_updater(config(endpoint))->check()) << "the trusted authority should pass";
}

TEST_F(UpdateServerTest, DownloadHandsBackOnlyAWholeArchiveSignedByTheKey) {
    const std::string o = server_->origin();
    const std::string good = o + "/yeltos-1.0.11.tar.gz";
    const std::string http_good =
        "http://127.0.0.1:" + std::to_string(server_->port()) + "/yeltos-1.0.11.tar.gz";
    struct Case {
        const char* name;
        Update update;
        bool passes;
        const char* error;  // part of the error when it does not pass
    };
    const Case cases[] = {
        {"signed by the key", update_at(good, signature_), true, ""},
        {"signed by another key", update_at(good, other_signature_), false, "another key"},
        {"a signature of other bytes", update_at(o + "/big.tar.gz", signature_), false,
         "does not match"},
        {"garbage signature", update_at(good, "%%%garbage%%%"), false, "base64"},
        {"404", update_at(o + "/status/404", signature_), false, "404"},
        {"500", update_at(o + "/status/500", signature_), false, "500"},
        {"a body cut short", update_at(o + "/truncated/yeltos-1.0.11.tar.gz", signature_), false,
         ""},
        {"an http address", update_at(http_good, signature_), false, "https"},
        {"a redirect to http", update_at(o + "/redirect?to=" + http_good, signature_), false, ""},
    };
    for (const Case& c : cases) {
        const auto archive = make_updater(config(o + "/equal.json"))->download(c.update);
        if (c.passes) {
            ASSERT_TRUE(archive) << c.name << ": " << archive.error.message;
            EXPECT_EQ(archive.value->size(), archive_.size());
        } else {
            EXPECT_FALSE(archive) << c.name;
            EXPECT_NE(archive.error.message.find(c.error), std::string::npos)
                << c.name << ": " << archive.error.message;
        }
    }
}

TEST_F(UpdateServerTest, AnArchiveOverItsCapIsRefused) {
    auto capped = config(server_->origin() + "/equal.json");
    capped.archive_limits.max_bytes = 1 << 20;
    const auto with_length =
        make_updater(capped)->download(update_at(server_->origin() + "/big.tar.gz", signature_));
    EXPECT_FALSE(with_length);
    EXPECT_NE(with_length.error.message.find("larger than"), std::string::npos)
        << with_length.error.message;
    const auto without_length = make_updater(capped)->download(
        update_at(server_->origin() + "/chunked/big.tar.gz", signature_));
    EXPECT_FALSE(without_length);
    EXPECT_NE(without_length.error.message.find("larger than"), std::string::npos)
        << without_length.error.message;
}

TEST_F(UpdateServerTest, AServerThatStallsIsGivenUpWithinTheTimeLimit) {
    auto impatient = config(server_->origin() + "/stall");
    impatient.manifest_limits.total_timeout = std::chrono::seconds(2);
    impatient.archive_limits.total_timeout = std::chrono::seconds(2);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(make_updater(impatient)->check());
    EXPECT_FALSE(make_updater(impatient)->download(
        update_at(server_->origin() + "/stall", signature_)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

TEST_F(UpdateServerTest, AHostileArchiveSignedByTheKeyIsStillRefusedAndWritesNothingOutside) {
    const auto program = program_.path() / "yeltos";
    fs::create_directories(program);
    ASSERT_TRUE(extract_to(program, make_tar_gz(program_entries("1.0.10"))));
    const auto before = tree_of(program_.path());

    auto entries = program_entries("1.0.11");
    entries.push_back(file_entry("../escaped", "pwned"));
    const std::string hostile = make_tar_gz(entries);
    write_file(world_->path() / "hostile.tar.gz", hostile);
    const std::string signature = base64(sign_file(key_, world_->path() / "hostile.tar.gz"));

    auto updater = make_updater(config(server_->origin() + "/equal.json"));
    const Status installed =
        updater->install(update_at("https://unused.example/x.tar.gz", signature),
                         std::vector<uint8_t>(hostile.begin(), hostile.end()));
    EXPECT_FALSE(installed);
    EXPECT_EQ(tree_of(program_.path()), before) << "the program folder or its parent changed";
    EXPECT_FALSE(fs::exists(program_.path() / "escaped"));
}

TEST_F(UpdateServerTest, TheFacilityIsObtainedOnlyForAnInstalledProgram) {
    const auto program = program_.path() / "yeltos";
    fs::create_directories(program);
    ASSERT_TRUE(extract_to(program, make_tar_gz(program_entries("1.0.10"))));
    const Json settings = {{"endpoints", {server_->origin() + "/equal.json"}},
                           {"pubkey", key_.public_base64()},
                           {"windows", {{"installMode", "quiet"}}}};
    struct Case {
        const char* name;
        Json settings;
        fs::path executable;
        bool obtained;
    };
    const Case cases[] = {
        {"installed", settings, program / "bin/yeltos", true},
        {"a build tree", settings, program_.path() / "build/src/lib/yeltos", false},
        {"no endpoint", Json{{"pubkey", key_.public_base64()}}, program / "bin/yeltos", false},
        {"a key that is not one", Json{{"endpoints", {"https://x/"}}, {"pubkey", "AAAA"}},
         program / "bin/yeltos", false},
    };
    for (const Case& c : cases) {
        const auto updater = make_updater(c.settings, RUNNING, c.executable, trusted_.cert.string());
        EXPECT_EQ(static_cast<bool>(updater), c.obtained) << c.name << ": " << updater.error.message;
    }
    const auto updater =
        make_updater(settings, RUNNING, program / "bin/yeltos", trusted_.cert.string());
    ASSERT_TRUE(updater);
    const auto offered = (*updater.value)->check();
    ASSERT_TRUE(offered) << offered.error.message;
    EXPECT_FALSE(*offered.value);
}

}  // namespace
}  // namespace ws::updater
