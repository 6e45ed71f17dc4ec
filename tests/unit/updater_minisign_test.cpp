// Update archives are accepted only with a minisign signature by the
// configured key: signatures made here with the real minisign tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/window_shell/updater/minisign.h"
#include "update_support.h"

namespace ws::updater {
namespace {

using namespace yelt::testing;

// Copies the text into a byte vector in the form verify takes.
std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

class Signatures : public ::testing::Test {
protected:
    // The key pairs and the archive are made once and shared by every test. The folder is
    // heap-allocated so it lives until TearDownTestSuite deletes it.
    static void SetUpTestSuite() {
        folder_ = new TempFolder();
        ours_ = make_key_pair(folder_->path(), "ours");
        theirs_ = make_key_pair(folder_->path(), "theirs");
        archive_ = folder_->path() / "yeltos.tar.gz";
        std::string bytes;
        // A fixed 70000-byte body, so every run signs the same bytes and the flipped byte sits at
        // a known place.
        for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 7919) % 251);
        write_file(archive_, bytes);
    }
    static void TearDownTestSuite() { delete folder_; }

    static TempFolder* folder_;
    static KeyPair ours_, theirs_;
    static fs::path archive_;
};
TempFolder* Signatures::folder_ = nullptr;
KeyPair Signatures::ours_, Signatures::theirs_;
fs::path Signatures::archive_;

// Changes one character of the trusted comment line, keeping its signature.
std::string with_tampered_comment(std::string sig_text) {
    // find gives the newline before the line, and +1 moves to its start. The prefix "trusted
    // comment: " is 17 characters, so at + 17 is the comment's first character. Flipping its low
    // bit changes the comment while leaving the signature over it intact. If the line were absent,
    // npos + 1 wraps to 0.
    const size_t at = sig_text.find("\ntrusted comment: ") + 1;
    sig_text[at + 17] ^= 1;
    return sig_text;
}

TEST_F(Signatures, OnlyTheConfiguredKeyOverTheVeryArchivePasses) {
    const std::string archive = read_file(archive_);
    std::string flipped = archive;
    // Flips the low bit of byte 35000, the middle of the archive.
    flipped[flipped.size() / 2] ^= 0x01;

    struct Case {
        const char* name;
        std::string signature_text;
        std::string message;
        bool parses;
        bool passes;
        const char* error;  // part of the error, when it fails
    };
    // Every signature here parses; only verification is meant to fail. The third flag, legacy,
    // selects the form that is not prehashed. The last column is a substring the error message
    // must contain.
    const Case cases[] = {
        {"good prehashed signature", sign_file(ours_, archive_), archive, true, true, ""},
        {"good legacy signature", sign_file(ours_, archive_, /*legacy=*/true), archive, true, true,
         ""},
        {"signed by another key", sign_file(theirs_, archive_), archive, true, false,
         "another key"},
        {"one flipped archive byte", sign_file(ours_, archive_), flipped, true, false,
         "does not match"},
        {"legacy form, flipped byte", sign_file(ours_, archive_, true), flipped, true, false,
         "does not match"},
        {"tampered trusted comment", with_tampered_comment(sign_file(ours_, archive_)), archive,
         true, false, "trusted comment"},
        {"empty archive against a real signature", sign_file(ours_, archive_), "", true, false,
         "does not match"},
    };
    const auto key = parse_public_key_base64(ours_.public_base64());
    ASSERT_TRUE(key) << key.error.message;
    for (const Case& c : cases) {
        // A signature that fails to parse stops the test before *sig.value is read.
        const auto sig = parse_signature_base64(base64(c.signature_text));
        ASSERT_EQ(static_cast<bool>(sig), c.parses) << c.name << ": " << sig.error.message;
        const Status verdict = verify(*key.value, *sig.value, bytes_of(c.message));
        EXPECT_EQ(static_cast<bool>(verdict), c.passes) << c.name;
        if (!c.passes) {
            EXPECT_NE(verdict.error.message.find(c.error), std::string::npos)
                << c.name << ": " << verdict.error.message;
        }
    }
}

TEST_F(Signatures, TheTwoFormsAreToldApart) {
    const auto modern = parse_signature(sign_file(ours_, archive_));
    // The prehashed flag is what separates the two forms; the expected trusted comment is the one
    // sign_file writes.
    const auto legacy = parse_signature(sign_file(ours_, archive_, true));
    ASSERT_TRUE(modern && legacy);
    EXPECT_TRUE(modern.value->prehashed);
    EXPECT_FALSE(legacy.value->prehashed);
    EXPECT_EQ(modern.value->trusted_comment, "yeltOS test release");
}

TEST_F(Signatures, ThatAreNotMinisignFilesAreRefused) {
    const std::string good = sign_file(ours_, archive_);
    // sig_line is the second line of the file, the base64 signature line; several cases rebuild
    // the file around it.
    const size_t second = good.find('\n') + 1;
    const std::string sig_line = good.substr(second, good.find('\n', second) - second);
    struct Case {
        const char* name;
        std::string base64_text;
    };
    // "another algorithm" replaces only the first four base64 characters of the signature line. "a
    // NUL byte" uses the length-taking constructor so the embedded zero stays in the text.
    const Case cases[] = {
        {"garbage base64", "!!!not base64!!!"},
        {"base64 without padding", base64(good).substr(0, base64(good).size() - 1)},
        {"empty", ""},
        {"base64 of garbage", base64("hello, this is not a signature\n")},
        {"only the first two lines", base64(good.substr(0, good.find("trusted comment")))},
        {"a blank line inside", base64("untrusted comment: x\n\n" + good.substr(second))},
        {"no untrusted comment prefix", base64("comment: x\n" + good.substr(second))},
        {"signature line cut short",
         base64("untrusted comment: x\n" + sig_line.substr(0, 40) + "\n" +
                good.substr(good.find("trusted comment")))},
        {"another algorithm",
         base64("untrusted comment: x\nRVgg" + sig_line.substr(4) + "\n" +
                good.substr(good.find("trusted comment")))},
        {"a NUL byte", base64(std::string("untrusted comment: \0x\n", 22) + good.substr(second))},
        {"far too long", base64("untrusted comment: " + std::string(9000, 'x') + "\n" +
                                good.substr(second))},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(parse_signature_base64(c.base64_text)) << c.name;
    }
    // The untouched file must still parse, so each rejection above is due to its own change alone.
    EXPECT_TRUE(parse_signature_base64(base64(good)));
}

TEST_F(Signatures, KeysAreWholeMinisignPublicKeyFiles) {
    const std::string good = read_file(ours_.public_file);
    struct Case {
        const char* name;
        std::string base64_text;
        bool parses;
    };
    // Only the whole public-key file is accepted, comment line included. A missing final line feed
    // is allowed, but a key line alone, a truncated key or a signature file is refused.
    const Case cases[] = {
        {"the tool's own file", base64(good), true},
        {"without the final line feed", base64(good.substr(0, good.size() - 1)), true},
        {"the release key", read_file(fs::path(YELT_SOURCE_DIR) / "context/update-key.pub.b64")
                                .substr(0, 152),
         true},
        {"garbage base64", "@@@@", false},
        {"key line only", base64(good.substr(good.find('\n') + 1)), false},
        {"a signature file instead", base64(sign_file(ours_, archive_)), false},
        {"key line cut short", base64(good.substr(0, good.size() - 10) + "\n"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<bool>(parse_public_key_base64(c.base64_text)), c.parses) << c.name;
    }
}

}  // namespace
}  // namespace ws::updater
