// libFuzzer target for minisign signature and public-key files, as text and
// as the base64 the manifest and the configuration carry: any bytes give a
// parsed value or an error, never a crash. A parsed signature is checked
// against a fixed key over the input itself, which must never pass.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "src/window_shell/updater/minisign.h"

namespace {

// A throwaway public key: its secret half was discarded when it was made.
constexpr std::string_view KEY_FILE =
    "untrusted comment: minisign public key D47B04D64ECBBE2F\n"
    "RWQvvstO1gR71E6qfCkuS1CvVUIJQpo1H9muorDG7UB+cOnVctI3JBTi\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ws::updater;
    static const PublicKey key = *parse_public_key(KEY_FILE).value;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::span<const uint8_t> bytes(data, size);

    for (const auto& sig : {parse_signature(text), parse_signature_base64(text)}) {
        if (!sig) continue;
        if (sig.value->trusted_comment.size() > MINISIGN_TEXT_MAX) std::abort();
        if (verify(key, *sig.value, bytes)) std::abort();
    }
    for (const auto& parsed : {parse_public_key(text), parse_public_key_base64(text)}) {
        if (parsed && parsed.value->key_id.size() != KEY_ID_BYTES) std::abort();
    }
    return 0;
}
