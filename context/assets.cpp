// The embedded asset table: the placeholder page stays compressed inside the
// program and is decompressed afresh for every look-up, into a buffer that
// belongs to the caller alone, so any thread may look up at any time.

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "context/context.h"
#include "context/embedded_index_html.h"

namespace ctx {
namespace {

constexpr std::string_view INDEX_KEY = "/index.html";

// No entry of ours comes near this; a damaged entry that claims to expand
// without end stops here instead of exhausting memory.
constexpr size_t ASSET_MAX_BYTES = size_t{16} << 20;
constexpr size_t FIRST_BUFFER_BYTES = 4096;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

std::optional<std::vector<uint8_t>> decompress(const uint8_t* data, size_t size) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;
    std::vector<uint8_t> out(std::min(ASSET_MAX_BYTES, std::max(FIRST_BUFFER_BYTES, size * 4)));
    size_t available_in = size;
    const uint8_t* next_in = data;
    size_t written = 0;
    while (true) {
        size_t available_out = out.size() - written;
        uint8_t* next_out = out.data() + written;
        const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
        written = out.size() - available_out;
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0)
                    return std::nullopt;  // bytes after the end of the stream: not our entry
                out.resize(written);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                if (out.size() >= ASSET_MAX_BYTES) return std::nullopt;
                out.resize(std::min(ASSET_MAX_BYTES, out.size() * 2));
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the entry ends inside the stream
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

}  // namespace

AssetTable::AssetTable(std::vector<Entry> entries, std::vector<std::string> global_hashes,
                       std::map<std::string, std::vector<std::string>> page_hashes)
    : entries_(std::move(entries)),
      global_hashes_(std::move(global_hashes)),
      page_hashes_(std::move(page_hashes)) {}

std::optional<std::vector<uint8_t>> AssetTable::get(std::string_view key) const {
    for (const Entry& e : entries_)
        if (e.key == key) return decompress(e.data, e.size);
    return std::nullopt;
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view page) const {
    std::vector<std::string> hashes = global_hashes_;
    if (const auto it = page_hashes_.find(std::string(page)); it != page_hashes_.end())
        hashes.insert(hashes.end(), it->second.begin(), it->second.end());
    return hashes;
}

AssetTable embedded_assets() {
    return AssetTable(
        {AssetTable::Entry{INDEX_KEY, yelt_embedded::index_html, yelt_embedded::index_html_size}},
        {}, {});
}

}  // namespace ctx
