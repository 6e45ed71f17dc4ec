/*
 * Downloads one https resource into memory through the run-time-loaded libcurl. https_get checks
 * the address and makes an easy handle owned by a unique_ptr whose deleter holds the library's
 * cleanup. It sets the protocol, TLS, timeout and size options, and streams the body through
 * on_body into a Sink. The Sink carries the byte cap and a too-large flag, so afterwards a size
 * failure is told apart from other errors, and the HTTP status is checked only once the transfer
 * succeeded.
 */
#include "src/window_shell/updater/https_fetch.h"

#include <memory>

#include "src/url/url.h"
#include "src/window_shell/updater/curl_library.h"

namespace ws::updater {

namespace {

using R = Result<std::vector<uint8_t>>;

constexpr long MAX_REDIRECTS = 5;
// Large reads: an archive of hundreds of MiB arrives in fewer, larger pieces.
constexpr long RECEIVE_BUFFER_BYTES = 512 * 1024;

struct Sink {
    const CurlLibrary* lib = nullptr;
    CURL* curl = nullptr;
    std::vector<uint8_t> body;
    size_t max_bytes = 0;
    bool too_large = false;
    bool reserved = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // The announced length is asked on the first call only; a length that is absent, zero or above
    // the cap reserves nothing, and the body grows as it arrives.
    if (!sink->reserved) {
        // One allocation of the announced size: the body is held whole, and
        // growing it step by step would briefly need half as much again.
        sink->reserved = true;
        curl_off_t announced = -1;
        if (sink->lib->easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                CURLE_OK &&
            announced > 0 && static_cast<uint64_t>(announced) <= sink->max_bytes) {
            sink->body.reserve(static_cast<size_t>(announced));
        }
    }
    // Written as a subtraction so the check cannot overflow: body.size() never exceeds max_bytes,
    // so the right side is the room left. With max_bytes 100 and 90 bytes held, a 20-byte piece
    // fails.
    if (n > sink->max_bytes - sink->body.size()) {
        sink->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    sink->body.insert(sink->body.end(), data, data + n);
    return n;
}

struct CurlDeleter {
    decltype(&::curl_easy_cleanup) cleanup;
    void operator()(CURL* c) const { cleanup(c); }
};

}  // namespace

Result<std::vector<uint8_t>> https_get(const std::string& address, const FetchLimits& limits,
                                       const FetchTrust& trust, const std::string& user_agent) {
    const auto parsed = url::parse(address);
    if (!parsed || parsed->scheme() != "https") return R::fail("not an https address: " + address);
    const CurlLibrary* lib = curl_library();
    if (!lib) return R::fail("the transfer library did not start");
    std::unique_ptr<CURL, CurlDeleter> curl(lib->easy_init(), CurlDeleter{lib->easy_cleanup});
    if (!curl) return R::fail("the transfer library did not start");
    CURL* c = curl.get();
    const auto setopt = lib->easy_setopt;

    Sink sink;
    sink.lib = lib;
    sink.curl = c;
    sink.max_bytes = limits.max_bytes;
    char error[CURL_ERROR_SIZE] = {};
    const std::string href = parsed->href();

    setopt(c, CURLOPT_URL, href.c_str());
    setopt(c, CURLOPT_ERRORBUFFER, error);
    setopt(c, CURLOPT_NOSIGNAL, 1L);
    setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!trust.ca_file.empty()) {
        // Only these authorities: not the system's store beside them.
        setopt(c, CURLOPT_CAINFO, trust.ca_file.c_str());
        setopt(c, CURLOPT_CAPATH, nullptr);
    }
    setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count() * 1000));
    setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count() * 1000));
    setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
    // libcurl gets the cap too, so it can refuse a declared length before the body; on_body still
    // enforces it for bodies that declare none.
    setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
    setopt(c, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
    setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    setopt(c, CURLOPT_WRITEDATA, &sink);

    const CURLcode done = lib->easy_perform(c);
    // too_large is checked first because on_body's zero return makes libcurl report a write error,
    // not the size error.
    if (sink.too_large || done == CURLE_FILESIZE_EXCEEDED) {
        return R::fail(href + ": larger than " + std::to_string(limits.max_bytes) + " bytes");
    }
    if (done != CURLE_OK) {
        // The error buffer holds libcurl's detailed text when it wrote one; otherwise the generic
        // text for the code is used.
        return R::fail(href + ": " + (error[0] ? std::string(error) : lib->easy_strerror(done)));
    }
    long status = 0;
    lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        return R::fail(href + ": HTTP status " + std::to_string(status));
    }
    return R::ok(std::move(sink.body));
}

}  // namespace ws::updater
