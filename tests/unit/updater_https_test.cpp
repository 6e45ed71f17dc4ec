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

// RUNNING has two jobs. SetUp installs it into every program folder, and each config reports it as
// the running version. So manifests naming 1.0.10 or older offer nothing, and 1.0.11 is the newer
// release the server holds.
constexpr const char* RUNNING = "1.0.10";

// The trusted comment the release script signs into a release.
std::string release_of(const std::string& version,
                       const std::string& platform = "linux-" + machine_arch()) {
    // With the default platform, release_of("1.0.11") yields "yeltOS 1.0.11 linux-" followed by
    // machine_arch(). The signing tests change one word at a time (version, platform, product, or
    // a word appended) to show the updater compares the whole comment.
    return "yeltOS " + version + " " + platform;
}

// Authorities, keys, the 1.0.11 archive, its signatures and the server are built once per suite in
// statics and shared by every test. Each test gets a fresh program_ folder, which SetUp fills with
// a 1.0.10 install.
class UpdateServerTest : public ::testing::Test {
protected:
    // Order matters here. The archive must be written before it is signed, and the server must be
    // running before the manifests are written, because they embed its origin and port.
    static void SetUpTestSuite() {
        // The stand-in is on loopback: a proxy of the machine running the
        // tests must not stand between.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                 "ALL_PROXY"}) {
            // This runs before any updater is made, so no request in the suite picks these
            // variables up.
            unsetenv(name);
        }
        // world_ lives on the heap so it outlasts single tests. It holds www, the authorities, the
        // keys and the server's own folder.
        world_ = new TempFolder();
        const fs::path root = world_->path() / "www";
        // The server's certificate comes from trusted_, which each config names as ca_file.
        // stranger_ signs nothing the server uses, so trusting it alone must make the handshake
        // fail.
        trusted_ = make_authority(world_->path() / "ca");
        stranger_ = make_authority(world_->path() / "other-ca");
        // key_ signs releases and its public half goes into config. other_key_ yields signatures
        // that are well formed but made by the wrong key.
        key_ = make_key_pair(world_->path(), "release");
        other_key_ = make_key_pair(world_->path(), "other");

        archive_ = make_tar_gz(program_entries("1.0.11"));
        write_file(root / "yeltos-1.0.11.tar.gz", archive_);
        // signature_ and other_signature_ cover the same bytes and the same trusted comment, so
        // they differ only in the signing key.
        signature_ =
            base64(sign_file(key_, root / "yeltos-1.0.11.tar.gz", false, release_of("1.0.11")));
        other_signature_ = base64(
            sign_file(other_key_, root / "yeltos-1.0.11.tar.gz", false, release_of("1.0.11")));
        // 3 << 20 gives 3,145,728 bytes of 'x'. That is over the 1 MiB cap set in
        // AnArchiveOverItsCapIsRefused, and these bytes do not match signature_.
        write_file(root / "big.tar.gz", std::string(3 << 20, 'x'));

        // The server serves from root, so files written there later, even by tests, are served
        // too. A port of zero or less means it did not start.
        server_ = new UpdateServer(root, trusted_.cert, trusted_.key, world_->path() / "server");
        ASSERT_GT(server_->port(), 0) << "the update stand-in did not start";
        const std::string o = server_->origin();
        // Every manifest carries signature_ whatever its url. Cases that must fail at check
        // therefore fail on version or address alone.
        auto manifest = [&](const std::string& version, const std::string& url) {
            return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-01",)" +
                   R"("url":")" + url + R"(","signature":")" + signature_ + R"("})";
        };
        // This path matches the endpoint template "/desktop/{{target}}-{{arch}}/latest.json" once
        // the updater fills target with "linux" and arch with machine_arch().
        write_file(root / "desktop" / ("linux-" + machine_arch()) / "latest.json",
                   manifest("1.0.11", o + "/yeltos-1.0.11.tar.gz"));
        write_file(root / "equal.json", manifest("1.0.10", o + "/yeltos-1.0.11.tar.gz"));
        write_file(root / "older.json", manifest("1.0.9", o + "/yeltos-1.0.11.tar.gz"));
        // x.tar.gz is never written. These manifests are only checked, never downloaded.
        write_file(root / "pre-running.json", manifest("1.0.10-rc.1", o + "/x.tar.gz"));
        write_file(root / "pre-next.json", manifest("1.0.11-rc.1", o + "/x.tar.gz"));
        // The manifest itself is served over https but points its archive at plain http on the
        // same port. check must refuse it with an error naming "https".
        write_file(root / "http-url.json",
                   manifest("1.0.11", "http://127.0.0.1:" + std::to_string(server_->port()) +
                                          "/yeltos-1.0.11.tar.gz"));
        write_file(root / "not-json.json", "<html>busy</html>");
        // "1.0.11-" has a hyphen with no pre-release after it. check rejects it with an error that
        // mentions "semantic".
        write_file(root / "bad-version.json", manifest("1.0.11-", o + "/x.tar.gz"));
        // insert(1, ...) puts a "pad" member right after the opening brace, so the body stays
        // valid JSON. The padding alone is (1 << 20) + 10 = 1,048,586 characters, just over 1 MiB.
        write_file(root / "big.json", manifest("1.0.11", o + "/x.tar.gz").insert(1, R"("pad":")" +
                                                                                 std::string(
                                                                                     (1 << 20) + 10,
                                                                                     'p') +
                                                                                 "\","));
    }
    // The server is deleted before world_, so the folder it serves from is removed only after it
    // stops.
    static void TearDownTestSuite() {
        delete server_;
        delete world_;
    }

    // The running version's program folder, as an install left it.
    void SetUp() override {
        // The folder is extracted directly rather than installed, so no test depends on the
        // updater to set up its starting point.
        fs::create_directories(program());
        const Status made = extract_to(program(), make_tar_gz(program_entries(RUNNING)));
        ASSERT_TRUE(made) << made.error.message;
    }
    // Both this and config's program_folder name program_/yeltos. program_.path() is the parent,
    // which the swap must also be able to write.
    fs::path program() const { return program_.path() / "yeltos"; }

    UpdaterConfig config(const std::string& endpoint) const {
        UpdaterConfig c;
        c.endpoints = {endpoint};
        // Signatures by key_ verify against this key; those by other_key_ do not.
        c.key = *parse_public_key_base64(key_.public_base64()).value;
        c.running_version = RUNNING;
        // Only the authority made here is trusted. ACertificateFromAnotherAuthorityIsRefused
        // replaces or clears this value.
        c.trust.ca_file = trusted_.cert.string();
        c.arch = machine_arch();
        c.program_folder = program_.path() / "yeltos";
        c.executable = "bin/yeltos";
        // Total timeouts of 10 s bound each request, so a server that never answers fails a case
        // instead of holding the suite. The stall test lowers both to 2 s.
        c.manifest_limits.total_timeout = std::chrono::seconds(10);
        c.archive_limits.total_timeout = std::chrono::seconds(10);
        return c;
    }
    // update_at builds an Update without calling check, so download and install get exactly the
    // url and signature a case wants. The version is fixed at 1.0.11, so a signed comment must
    // name 1.0.11 to pass.
    Update update_at(const std::string& url, const std::string& signature) const {
        Update u;
        u.version = "1.0.11";
        u.url = url;
        u.signature = signature;
        return u;
    }

    // These members are shared by all tests in the suite and are defined out of class below.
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

// This runs the full path on one Update: check, then download, then install. At the end the
// installed folder's version file reads 1.0.11.
TEST_F(UpdateServerTest, ANewerVersionIsOfferedDownloadedVerifiedAndInstalled) {
    const auto program = this->program();
    auto updater = make_updater(config(server_->origin() + "/desktop/{{target}}-{{arch}}/latest.json"));
    // The result is error-or-value, and its value is an optional Update that is empty when nothing
    // newer is offered. Hence the two separate asserts.
    const auto offered = updater->check();
    ASSERT_TRUE(offered) << offered.error.message;
    ASSERT_TRUE(*offered.value) << "nothing was offered";
    EXPECT_EQ((*offered.value)->version, "1.0.11");
    EXPECT_EQ((*offered.value)->url, server_->origin() + "/yeltos-1.0.11.tar.gz");

    const auto archive = updater->download(**offered.value);
    ASSERT_TRUE(archive) << archive.error.message;
    // The bytes handed back must equal the served archive exactly, not just in size.
    EXPECT_EQ(std::string(archive.value->begin(), archive.value->end()), archive_);

    const Status installed = updater->install(**offered.value, *archive.value);
    ASSERT_TRUE(installed) << installed.error.message;
    EXPECT_EQ(read_file(program / "share/yeltos/version"), "1.0.11\n");
}

// Each case builds a fresh updater from config(endpoint) and is judged only on check's result: an
// offer, nothing, or an error.
TEST_F(UpdateServerTest, CheckOffersOnlyWhatIsNewerAndRefusesWhatIsNotSound) {
    const std::string o = server_->origin();
    const std::string http_origin = "http://127.0.0.1:" + std::to_string(server_->port());
    struct Case {
        const char* name;
        std::string endpoint;
        enum { Offered, Nothing, Error } outcome;
        std::string detail;  // the version offered, or part of the error
    };
    // 1.0.10-rc.1 ranks below the running 1.0.10, so nothing is offered; 1.0.11-rc.1 ranks above
    // it, so it is offered. The /status, /chunked, /truncated and /redirect paths are not files
    // written here; the case names say what the server does with them.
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
                // An offer needs both a successful call and a non-empty optional.
                ASSERT_TRUE(offered && *offered.value) << c.name << ": " << offered.error.message;
                EXPECT_EQ((*offered.value)->version, c.detail) << c.name;
                break;
            case Case::Nothing:
                ASSERT_TRUE(offered) << c.name << ": " << offered.error.message;
                EXPECT_FALSE(*offered.value) << c.name;
                break;
            case Case::Error:
                EXPECT_FALSE(offered) << c.name;
                // When detail is empty, find("") returns 0, which is never npos. Such cases check
                // only that check failed, not its wording.
                EXPECT_NE(offered.error.message.find(c.detail), std::string::npos)
                    << c.name << ": " << offered.error.message;
                break;
        }
    }
}

// The three updaters share one endpoint and differ only in trust.ca_file. The first names
// stranger_'s certificate, the second has it cleared, and the third names trusted_'s. Only the
// third may succeed.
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

// The endpoint in config does not matter here, because download takes each Update as given and
// never reads a manifest.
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
    // "a signature of other bytes" serves big.tar.gz under signature_, which covers the real
    // archive, so the error says "does not match". The garbage signature is not base64, so it
    // fails before any verification.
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
            // Only the size is compared here; the first test compares the contents.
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
    // The cap is 1 MiB (1,048,576 bytes) against a 3 MiB file. It must hold both with the plain
    // path and with the /chunked/ path, which the case name says sends no length.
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
    // Both limits drop to 2 s. check and download each hit /stall once, so the limits add up to 4
    // s, and the 8 s bound leaves slack.
    impatient.manifest_limits.total_timeout = std::chrono::seconds(2);
    impatient.archive_limits.total_timeout = std::chrono::seconds(2);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(make_updater(impatient)->check());
    EXPECT_FALSE(make_updater(impatient)->download(
        update_at(server_->origin() + "/stall", signature_)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

TEST_F(UpdateServerTest, AHostileArchiveSignedByTheKeyIsStillRefusedAndWritesNothingOutside) {
    // The snapshot is of program_.path(), the parent, so a file written beside the program folder
    // shows up as a change.
    const auto before = tree_of(program_.path());

    auto entries = program_entries("1.0.11");
    // Taken from the program folder, "../escaped" resolves to program_.path()/escaped, which the
    // last expectation checks.
    entries.push_back(file_entry("../escaped", "pwned"));
    const std::string hostile = make_tar_gz(entries);
    write_file(world_->path() / "hostile.tar.gz", hostile);
    // The archive is properly signed by key_ for 1.0.11, so a refusal must come from its contents,
    // not its signature. install receives the bytes directly, and the url is never fetched.
    const std::string signature =
        base64(sign_file(key_, world_->path() / "hostile.tar.gz", false, release_of("1.0.11")));

    auto updater = make_updater(config(server_->origin() + "/equal.json"));
    const Status installed =
        updater->install(update_at("https://unused.example/x.tar.gz", signature),
                         std::vector<uint8_t>(hostile.begin(), hostile.end()));
    EXPECT_FALSE(installed);
    EXPECT_EQ(tree_of(program_.path()), before) << "the program folder or its parent changed";
    EXPECT_FALSE(fs::exists(program_.path() / "escaped"));
}

// This overload builds the facility from settings JSON, the running version, an executable path
// and a CA file. The cases show it is obtained only with an endpoint, a parseable key, and an
// executable at bin/yeltos inside a folder an install left.
TEST_F(UpdateServerTest, TheFacilityIsObtainedOnlyForAnInstalledProgram) {
    const auto program = this->program();
    const Json settings = {{"endpoints", {server_->origin() + "/equal.json"}},
                           {"pubkey", key_.public_base64()},
                           {"windows", {{"installMode", "quiet"}}}};
    struct Case {
        const char* name;
        Json settings;
        fs::path executable;
        bool obtained;
    };
    // The build-tree executable is under program_ but not inside the installed folder. "AAAA" is
    // not a key.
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
    // The facility obtained from settings checks equal.json, which names the running version, so
    // it offers nothing.
    const auto updater =
        make_updater(settings, RUNNING, program / "bin/yeltos", trusted_.cert.string());
    ASSERT_TRUE(updater);
    const auto offered = (*updater.value)->check();
    ASSERT_TRUE(offered) << offered.error.message;
    EXPECT_FALSE(*offered.value);
}

// The manifest is not signed; the trusted comment is. An archive is taken
// only when its signed comment names the version the manifest offers, for
// this machine, so an older release cannot be replayed under a higher number
// and another machine's build is never installed here.
TEST_F(UpdateServerTest, AReleaseSignedForAnotherVersionOrMachineIsNotOffered) {
    // Files written under www are served at once, so each case can add its own manifest and
    // archive.
    const fs::path www = world_->path() / "www";
    const std::string older = make_tar_gz(program_entries("1.0.9"));
    write_file(www / "replay/yeltos-1.0.9.tar.gz", older);
    const std::string arch = machine_arch();
    struct Case {
        const char* name;
        std::string archive;  // below www
        std::string comment;
        bool offered;
    };
    // Every manifest offers 1.0.11, so check always offers and only download decides. It must take
    // the archive only when the signed comment is exactly release_of("1.0.11"). A comment naming
    // 1.0.12, or the right one with " beta" appended, fails even though key_ signed it.
    const Case cases[] = {
        {"an older release replayed", "replay/yeltos-1.0.9.tar.gz", release_of("1.0.9"), false},
        {"the running release replayed", "replay/yeltos-1.0.9.tar.gz", release_of(RUNNING), false},
        {"signed for a later version", "yeltos-1.0.11.tar.gz", release_of("1.0.12"), false},
        {"another machine's build", "yeltos-1.0.11.tar.gz", release_of("1.0.11", "linux-otherarch"),
         false},
        {"another system's build", "yeltos-1.0.11.tar.gz", release_of("1.0.11", "darwin-" + arch),
         false},
        {"no platform", "yeltos-1.0.11.tar.gz", "yeltOS 1.0.11", false},
        {"more after the platform", "yeltos-1.0.11.tar.gz", release_of("1.0.11") + " beta", false},
        {"another product", "yeltos-1.0.11.tar.gz", "yeltOSX 1.0.11 linux-" + arch, false},
        {"a comment that names no release", "yeltos-1.0.11.tar.gz", "yeltOS test release", false},
        {"this very release", "yeltos-1.0.11.tar.gz", release_of("1.0.11"), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string signature = base64(sign_file(key_, www / c.archive, false, c.comment));
        // Each case gets its own manifest (case-1.json, case-2.json and so on), so no case reads
        // another's.
        const std::string manifest = "case-" + std::to_string(++n) + ".json";
        write_file(www / manifest, R"({"version":"1.0.11","url":")" + server_->origin() + "/" +
                                       c.archive + R"(","signature":")" + signature + R"("})");
        auto updater = make_updater(config(server_->origin() + "/" + manifest));
        const auto found = updater->check();
        // This is an ASSERT because download needs the offered Update to exist.
        ASSERT_TRUE(found && *found.value) << c.name << ": " << found.error.message;
        const auto archive = updater->download(**found.value);
        EXPECT_EQ(static_cast<bool>(archive), c.offered) << c.name;
        if (!c.offered) {
            EXPECT_NE(archive.error.message.find("trusted comment"), std::string::npos)
                << c.name << ": " << archive.error.message;
        }
    }
}

// The install checks the signature again, whatever the download found: a
// pending archive that does not match its signature, by the key, for this
// release and this machine, changes nothing.
TEST_F(UpdateServerTest, TheInstallVerifiesTheArchiveAgain) {
    // install-signed lies outside www, so these files are only signed, never served.
    const fs::path signed_here = world_->path() / "install-signed";
    write_file(signed_here / "good.tar.gz", archive_);
    write_file(signed_here / "other.tar.gz", make_tar_gz(program_entries("1.0.11", "other bytes")));
    auto signed_as = [&](const char* file, const std::string& comment, const KeyPair& key) {
        return sign_file(key, signed_here / file, false, comment);
    };
    // A comment changed after signing: it reads right, its signature does not hold.
    std::string changed = signed_as("good.tar.gz", release_of("1.0.11") + "x", key_);
    // The signature is made over release_of("1.0.11") + "x". erase then removes that one 'x',
    // found just past release_of("1.0.11") in the signature text. The text now reads exactly right
    // while its signature still covers the comment with the 'x'.
    changed.erase(changed.find(release_of("1.0.11") + "x") + release_of("1.0.11").size(), 1);
    struct Case {
        const char* name;
        std::string signature_text;
        bool installs;
    };
    const Case cases[] = {
        {"a signature of other bytes", signed_as("other.tar.gz", release_of("1.0.11"), key_),
         false},
        {"signed by another key", signed_as("good.tar.gz", release_of("1.0.11"), other_key_),
         false},
        {"signed for an older version", signed_as("good.tar.gz", release_of(RUNNING), key_), false},
        {"signed for another machine",
         signed_as("good.tar.gz", release_of("1.0.11", "linux-otherarch"), key_), false},
        {"a trusted comment changed after signing", changed, false},
        {"the archive's own signature", signed_as("good.tar.gz", release_of("1.0.11"), key_), true},
    };
    // Every case installs the same bytes; only the signature text differs, base64-encoded into the
    // Update.
    const std::vector<uint8_t> archive(archive_.begin(), archive_.end());
    for (const Case& c : cases) {
        // A new snapshot each round lets a refused install be compared with the folder just before
        // it, whatever earlier cases did.
        const auto before = tree_of(program_.path());
        auto updater = make_updater(config(server_->origin() + "/equal.json"));
        const Status installed = updater->install(
            update_at(server_->origin() + "/yeltos-1.0.11.tar.gz", base64(c.signature_text)),
            archive);
        EXPECT_EQ(static_cast<bool>(installed), c.installs)
            << c.name << ": " << installed.error.message;
        if (!c.installs) {
            EXPECT_EQ(tree_of(program_.path()), before) << c.name << " changed the program folder";
        }
    }
    // Only the last case installs, so afterwards the version file reads 1.0.11.
    EXPECT_EQ(read_file(program() / "share/yeltos/version"), "1.0.11\n");
}

// What an install would refuse is found when the archive is downloaded, so
// an update that can never be put in place here is never announced.
TEST_F(UpdateServerTest, AnArchiveThatCouldNotReplaceTheProgramFolderIsNotOffered) {
    const fs::path www = world_->path() / "www" / "unfit";
    // Three helpers make variants of the 1.0.11 entries. without drops one path, with appends
    // entries, and program_mode sets the mode of bin/yeltos alone.
    auto without = [](const std::string& path) {
        auto entries = program_entries("1.0.11");
        std::erase_if(entries, [&](const ArchiveEntry& e) { return e.path == path; });
        return entries;
    };
    auto with = [](std::vector<ArchiveEntry> extra) {
        auto entries = program_entries("1.0.11");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    auto program_mode = [](int mode) {
        auto entries = program_entries("1.0.11");
        for (auto& e : entries) {
            if (e.path == "bin/yeltos") e.mode = mode;
        }
        return entries;
    };
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> entries;
        std::string beside_the_program;  // a top-level entry the installed folder also holds
        std::string error;               // part of the error
    };
    // The first case's archive is intact, but "include" is created in the installed folder and the
    // archive lacks it, so the error names it. "a file through a link" makes lib a link to share
    // and then writes lib/planted through it. "the same file twice" appends a second bin/yeltos.
    const Case cases[] = {
        {"the folder holds what the archive lacks", program_entries("1.0.11"), "include",
         "include"},
        {"no marker", without("share/yeltos/program-folder"), "", "program-folder"},
        {"no program", without("bin/yeltos"), "", "bin/yeltos"},
        {"a program that cannot run", program_mode(0644), "", "bin/yeltos"},
        {"a path up and out", with({file_entry("../escaped", "x")}), "", "outside"},
        {"a device file", with({{"null", ArchiveEntry::Kind::CharDevice, ""}}), "", "device"},
        {"a link out of the folder", with({{"up", ArchiveEntry::Kind::Symlink, "../.."}}), "",
         "outside"},
        {"a file through a link",
         with({{"lib", ArchiveEntry::Kind::Symlink, "share"}, file_entry("lib/planted", "x")}), "",
         "lib"},
        {"the same file twice", with({file_entry("bin/yeltos", "#!/bin/sh\n", 0755)}), "",
         "bin/yeltos"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "case-" + std::to_string(++n) + ".tar.gz";
        write_file(www / name, make_tar_gz(c.entries));
        const std::string signature =
            base64(sign_file(key_, www / name, false, release_of("1.0.11")));
        // The extra entry is made before the snapshot, so before includes it. It is removed after
        // the checks, so the next case starts from the plain install.
        if (!c.beside_the_program.empty()) fs::create_directories(program() / c.beside_the_program);
        const auto before = tree_of(program_.path());

        const auto archive =
            make_updater(config(server_->origin() + "/equal.json"))
                ->download(update_at(server_->origin() + "/unfit/" + name, signature));
        EXPECT_FALSE(archive) << c.name;
        EXPECT_NE(archive.error.message.find(c.error), std::string::npos)
            << c.name << ": " << archive.error.message;
        // Examining the archive during download must write nothing into the program folder or
        // beside it.
        EXPECT_EQ(tree_of(program_.path()), before) << c.name << " wrote beside the program";
        if (!c.beside_the_program.empty()) fs::remove_all(program() / c.beside_the_program);
    }
    // The same archive fits the folder as an install leaves it.
    EXPECT_TRUE(make_updater(config(server_->origin() + "/equal.json"))
                    ->download(update_at(server_->origin() + "/yeltos-1.0.11.tar.gz", signature_)));
}

// The program folder is replaced by swapping it with a new one beside it:
// a user who may not write both the folder and the folder that holds it
// could never install, so for that user there is no updater at all.
TEST_F(UpdateServerTest, TheFacilityIsObtainedOnlyWhereTheUserCanSwapTheProgramFolder) {
    const Json settings = {{"endpoints", {server_->origin() + "/equal.json"}},
                           {"pubkey", key_.public_base64()},
                           {"windows", {{"installMode", "quiet"}}}};
    // Each case sets both modes; for the swap, the user must write both the program folder and its
    // parent.
    constexpr int WRITABLE = 0777;
    constexpr int READ_ONLY = 0555;
    struct Case {
        const char* name;
        int parent_mode;
        int folder_mode;
        bool obtained;
    };
    const Case cases[] = {
        {"the folder and its parent writable", WRITABLE, WRITABLE, true},
        {"a parent the user cannot write", READ_ONLY, WRITABLE, false},
        {"a program folder the user cannot write", WRITABLE, READ_ONLY, false},
        {"neither", READ_ONLY, READ_ONLY, false},
    };
    for (const Case& c : cases) {
        // Modes are set while still root and put back to 0700 and 0755 before the ASSERT. An early
        // return then still leaves folders that program_ can remove.
        fs::permissions(program_.path(), fs::perms(c.parent_mode));
        fs::permissions(program(), fs::perms(c.folder_mode));
        // as_unprivileged runs the lambda without root's rights and returns its result. The lambda
        // gives only 0 or 1, so 126 can only mean the rights could not be dropped.
        const int status = as_unprivileged([&] {
            return make_updater(settings, RUNNING, program() / "bin/yeltos", trusted_.cert.string())
                       ? 0
                       : 1;
        });
        fs::permissions(program_.path(), fs::perms(0700));
        fs::permissions(program(), fs::perms(0755));
        ASSERT_NE(status, 126) << "could not drop the rights of root";
        EXPECT_EQ(status, c.obtained ? 0 : 1) << c.name;
    }
}

// In a sticky folder, which any user may write, only the owner of an entry
// (or of the folder) may move it: write access alone does not let the swap
// happen there, and the facility is not obtained when it could not.
TEST_F(UpdateServerTest, InAStickyFolderOnlyTheProgramFoldersOwnerCanReplaceIt) {
    // The test is skipped unless root, because only root can give a folder to another uid.
    if (geteuid() != 0) GTEST_SKIP() << "needs folders that belong to another user";
    constexpr uid_t NOBODY = 65534;
    const Json settings = {{"endpoints", {server_->origin() + "/equal.json"}},
                           {"pubkey", key_.public_base64()}};
    // 01777 sets the sticky bit and lets anyone write the parent. The program folder is 0777 in
    // both cases, so write access is not what tells them apart.
    fs::permissions(program_.path(), fs::perms(01777));
    fs::permissions(program(), fs::perms(0777));
    struct Case {
        const char* name;
        bool the_users_own;
        bool replaceable;
    };
    const Case cases[] = {
        {"another user's program folder", false, false},
        {"the user's own program folder", true, true},
    };
    for (const Case& c : cases) {
        // The folder is owned by NOBODY in the case named the user's own and by root otherwise.
        // The group is root in both.
        ASSERT_EQ(::chown(program().c_str(), c.the_users_own ? NOBODY : 0, 0), 0);
        const int status = as_unprivileged([&] {
            const bool obtained = static_cast<bool>(
                make_updater(settings, RUNNING, program() / "bin/yeltos", trusted_.cert.string()));
            const bool swapped = static_cast<bool>(replace_program_folder(
                program(), {reinterpret_cast<const uint8_t*>(archive_.data()), archive_.size()},
                "bin/yeltos"));
            // Two results are packed into bits: 1 if obtained, 2 if swapped. The result is at most
            // 3, so it can never look like 126.
            return (obtained ? 1 : 0) | (swapped ? 2 : 0);
        });
        ASSERT_NE(status, 126) << "could not drop the rights of root";
        // Both the facility check and the real swap must match replaceable, so the facility is
        // obtained exactly where the swap works.
        EXPECT_EQ((status & 1) != 0, c.replaceable) << c.name << ": the facility";
        EXPECT_EQ((status & 2) != 0, c.replaceable) << c.name << ": the swap itself";
    }
}

}  // namespace
}  // namespace ws::updater
