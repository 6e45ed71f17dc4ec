/*
 * Reads minisign key and signature files and checks an archive against them with libsodium. The
 * parsers split a file into lines, base64-decode its binary line into an array of exact size,
 * check the two-byte algorithm tag, and copy the key id and key or signature out at fixed offsets.
 * verify matches key ids, then checks the main signature over the message or its BLAKE2b-512
 * digest, then the global signature over signature plus trusted comment. decode_base64 and verify
 * both require sodium_ready first.
 */
#include "src/window_shell/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace ws::updater {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view ALG_ED25519 = "Ed";
constexpr std::string_view ALG_PREHASHED = "ED";
constexpr size_t ALG_BYTES = 2;
// Key line: 2 + 8 + 32 = 42 bytes; signature line: 2 + 8 + 64 = 74 bytes.
constexpr size_t KEY_LINE_BYTES = ALG_BYTES + KEY_ID_BYTES + PUBLIC_KEY_BYTES;
constexpr size_t SIGNATURE_LINE_BYTES = ALG_BYTES + KEY_ID_BYTES + SIGNATURE_BYTES;
constexpr size_t PREHASH_BYTES = 64;  // BLAKE2b-512

bool sodium_ready() {
    static std::once_flag once;
    static bool ready = false;
    // call_once makes concurrent first callers wait for a single sodium_init; a negative result
    // marks libsodium unusable for the process.
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

// The file's lines without their line ends; a final line feed is optional,
// a carriage return before each line feed is allowed, an empty line is not.
std::optional<std::vector<std::string_view>> lines_of(std::string_view text) {
    if (text.size() > MINISIGN_TEXT_MAX || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // Only one trailing line feed is dropped: "a\n\n" becomes "a\n", whose empty second line then
    // fails.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::vector<std::string_view> lines;
    while (true) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return std::nullopt;
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> decode_exact(std::string_view base64) {
    auto bytes = decode_base64(base64, N);
    // The exact-size check also rejects shorter decodings, so a truncated line never leaves zeroed
    // bytes in the array.
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<uint8_t, N> out{};
    std::memcpy(out.data(), bytes->data(), N);
    return out;
}

std::string_view algorithm_of(const uint8_t* bytes) {
    return {reinterpret_cast<const char*>(bytes), ALG_BYTES};
}

// As the minisign tool prints a key id: the little-endian number in hex.
std::string key_id_text(const KeyId& id) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Bytes print from last to first: an id whose first byte is 01 and the rest 00 prints as
    // 0000000000000001.
    for (size_t i = id.size(); i-- > 0;) {
        out += HEX[id[i] >> 4];
        out += HEX[id[i] & 0xf];
    }
    return out;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text, size_t max_bytes) {
    // Every four base64 characters carry three bytes, and padding can make the real length up to
    // two less, hence the +2. For max_bytes 42, 56 characters (estimate 42) pass and 60 (estimate
    // 45) do not.
    if (!sodium_ready() || text.empty() || text.size() / 4 * 3 > max_bytes + 2) return std::nullopt;
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    const char* end = nullptr;
    // end must reach the text's end: with an end pointer given, libsodium stops at the first
    // unusable character without failing, so trailing junk would otherwise pass.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length > max_bytes) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
    using R = Result<PublicKey>;
    const auto lines = lines_of(file_text);
    // A public-key file is exactly two lines; the untrusted comment's text is not checked.
    if (!lines || lines->size() != 2 || !starts_with((*lines)[0], UNTRUSTED_PREFIX)) {
        return R::fail("the update key is not a minisign public-key file");
    }
    const auto key_line = decode_exact<KEY_LINE_BYTES>((*lines)[1]);
    // Only the "Ed" tag is a key; any other tag is refused.
    if (!key_line || algorithm_of(key_line->data()) != ALG_ED25519) {
        return R::fail("the update key's key line is not an Ed25519 minisign key");
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), key_line->data() + ALG_BYTES, KEY_ID_BYTES);
    std::memcpy(key.key.data(), key_line->data() + ALG_BYTES + KEY_ID_BYTES, PUBLIC_KEY_BYTES);
    return R::ok(key);
}

Result<PublicKey> parse_public_key_base64(std::string_view base64) {
    const auto text = decode_base64(base64, MINISIGN_TEXT_MAX);
    if (!text) return Result<PublicKey>::fail("the update key is not base64");
    return parse_public_key(*text);
}

Result<Signature> parse_signature(std::string_view file_text) {
    using R = Result<Signature>;
    const auto lines = lines_of(file_text);
    if (!lines || lines->size() != 4 || !starts_with((*lines)[0], UNTRUSTED_PREFIX) ||
        !starts_with((*lines)[2], TRUSTED_PREFIX)) {
        return R::fail("the signature is not a minisign signature file");
    }
    const auto sig_line = decode_exact<SIGNATURE_LINE_BYTES>((*lines)[1]);
    if (!sig_line) return R::fail("the signature line is not a minisign signature");
    const std::string_view algorithm = algorithm_of(sig_line->data());
    // Both the prehashed and the legacy form are accepted; the tag alone decides what verify
    // checks the signature over.
    if (algorithm != ALG_PREHASHED && algorithm != ALG_ED25519) {
        return R::fail("the signature uses an algorithm other than Ed25519");
    }
    const auto global = decode_exact<SIGNATURE_BYTES>((*lines)[3]);
    if (!global) return R::fail("the trusted comment's signature is not a signature");
    Signature sig;
    sig.prehashed = algorithm == ALG_PREHASHED;
    std::memcpy(sig.key_id.data(), sig_line->data() + ALG_BYTES, KEY_ID_BYTES);
    std::memcpy(sig.signature.data(), sig_line->data() + ALG_BYTES + KEY_ID_BYTES,
                SIGNATURE_BYTES);
    // The prefix is cut off because verify appends only the comment's text after the signature
    // bytes.
    sig.trusted_comment = std::string((*lines)[2].substr(TRUSTED_PREFIX.size()));
    sig.global_signature = *global;
    return R::ok(std::move(sig));
}

Result<Signature> parse_signature_base64(std::string_view base64) {
    const auto text = decode_base64(base64, MINISIGN_TEXT_MAX);
    if (!text) return Result<Signature>::fail("the signature is not base64");
    return parse_signature(*text);
}

Status verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> message) {
    if (!sodium_ready()) return Status::fail("the signature library did not start");
    // Key ids are compared first, so a file from another key reports both ids instead of a bare
    // signature failure.
    if (signature.key_id != key.key_id) {
        return Status::fail("the archive is signed by another key (key id " +
                            key_id_text(signature.key_id) + ", expected " +
                            key_id_text(key.key_id) + ")");
    }
    int checked = -1;
    if (signature.prehashed) {
        unsigned char digest[PREHASH_BYTES];
        // Unkeyed BLAKE2b with a 64-byte output; the signature is then checked over those 64
        // bytes, not over the message.
        crypto_generichash(digest, sizeof digest, message.data(), message.size(), nullptr, 0);
        checked = crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest,
                                              key.key.data());
    } else {
        checked = crypto_sign_verify_detached(signature.signature.data(), message.data(),
                                              message.size(), key.key.data());
    }
    if (checked != 0) return Status::fail("the archive does not match its signature");

    // Checked after the main signature, so an archive that does not match is reported as such even
    // when the comment was changed too.
    std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(),
                  signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(),
                                    global.size(), key.key.data()) != 0) {
        return Status::fail("the signature's trusted comment has been changed");
    }
    return Status::success();
}

}  // namespace ws::updater
