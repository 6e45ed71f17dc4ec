// Minisign public keys and signatures, and verifying an archive against them.
// Both reach the program as base64 of the files the minisign tool writes: the
// key from the build's configuration, the signature from the update server.
// Parsing never throws; anything that is not exactly one of those files is an
// error.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/window_shell/window_shell.h"

namespace ws::updater {

inline constexpr size_t KEY_ID_BYTES = 8;
inline constexpr size_t PUBLIC_KEY_BYTES = 32;
inline constexpr size_t SIGNATURE_BYTES = 64;
// Longer texts are not a minisign file: minisign's own comments stay far below.
inline constexpr size_t MINISIGN_TEXT_MAX = 8192;

using KeyId = std::array<uint8_t, KEY_ID_BYTES>;

struct PublicKey {
    KeyId key_id{};
    std::array<uint8_t, PUBLIC_KEY_BYTES> key{};
};

struct Signature {
    // "ED": the signature covers the BLAKE2b-512 digest of the file; "Ed"
    // (minisign's legacy form): it covers the file itself.
    bool prehashed = true;
    KeyId key_id{};
    std::array<uint8_t, SIGNATURE_BYTES> signature{};
    std::string trusted_comment;
    // Covers the signature followed by the trusted comment, so the comment
    // cannot be changed without the key.
    std::array<uint8_t, SIGNATURE_BYTES> global_signature{};
};

// The text of a public-key file: an "untrusted comment: " line, then the key line.
Result<PublicKey> parse_public_key(std::string_view file_text);
// Base64 of that text, as the configuration carries it.
Result<PublicKey> parse_public_key_base64(std::string_view base64);

// The text of a signature file: untrusted comment, signature line, "trusted
// comment: " line, global signature line.
Result<Signature> parse_signature(std::string_view file_text);
// Base64 of that text, as the manifest carries it.
Result<Signature> parse_signature_base64(std::string_view base64);

// Checks that the signature is by this key, over this message, with its
// trusted comment intact. Any mismatch is an error.
Status verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> message);

// Standard base64 with padding, nothing else allowed; empty on any fault.
std::optional<std::string> decode_base64(std::string_view text, size_t max_bytes);

}  // namespace ws::updater
