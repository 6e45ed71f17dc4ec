/*
 * Serves the application's embedded assets on the shell's own scheme through WebKit.
 * register_local_scheme hands the asset table to on_request as callback data. on_request turns the
 * request's host and path into an asset key, looks it up and answers through respond, with the
 * media type taken from the key's extension. Any request it cannot split, one for another host, or
 * one for a key with no asset gets a 404 with a plain-text "Not Found" body.
 */
#include "src/window_shell/gtk/local_scheme.h"

#include <utility>

#include "src/window_shell/window_shell.h"

namespace ws::gtk {

namespace {

// The key used when the path is empty or just "/".
constexpr std::string_view INDEX_KEY = "/index.html";
constexpr const char* NOT_FOUND_BODY = "Not Found";

struct MediaType {
    std::string_view extension;
    std::string_view type;
};
// Matched by suffix in this order, first match wins, case-sensitive: "/logo.PNG" gets the default
// type.
constexpr MediaType MEDIA_TYPES[] = {
    {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
    {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},
    {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
};
constexpr std::string_view DEFAULT_MEDIA_TYPE = "application/octet-stream";

void respond(WebKitURISchemeRequest* request, guint status, std::string_view media_type,
             std::vector<uint8_t> body) {
    // The size is read before the move below empties body.
    const gsize size = body.size();
    // The vector moves to the heap, and the GBytes frees it through the lambda when its last
    // reference drops, so the stream can outlive this call without copying the bytes.
    auto* owned = new std::vector<uint8_t>(std::move(body));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(),
        [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, owned);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    // Copied because a string_view need not end in a NUL, which the C call expects.
    const std::string type(media_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* assets = static_cast<const ctx::AssetTable*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    g_autofree gchar* host = nullptr;
    g_autofree gchar* path = nullptr;
    std::optional<std::vector<uint8_t>> body;
    std::string key;
    if (uri &&
        g_uri_split(uri, G_URI_FLAGS_NONE, nullptr, nullptr, &host, nullptr, &path, nullptr,
                    nullptr, nullptr) &&
        host && std::string_view(host) == LOCAL_HOST) {
        key = (path && *path && std::string_view(path) != "/") ? path : std::string(INDEX_KEY);
        body = assets->get(key);
    }
    if (!body) {
        const std::string_view text(NOT_FOUND_BODY);
        respond(request, 404, "text/plain", std::vector<uint8_t>(text.begin(), text.end()));
        return;
    }
    // The type follows the key, so the index fallback is served as text/html.
    respond(request, 200, media_type_of(key), std::move(*body));
}

}  // namespace

std::string_view media_type_of(std::string_view key) {
    for (const MediaType& m : MEDIA_TYPES) {
        if (key.size() >= m.extension.size() &&
            key.substr(key.size() - m.extension.size()) == m.extension) {
            return m.type;
        }
    }
    return DEFAULT_MEDIA_TYPE;
}

void register_local_scheme(WebKitWebContext* context, const ctx::AssetTable& assets) {
    const std::string scheme(LOCAL_SCHEME);
    // The const_cast only fits the gpointer parameter, since on_request reads the table as const.
    // No destroy function is passed, so the table is never freed here.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request,
                                           const_cast<ctx::AssetTable*>(&assets), nullptr);
    // Local pages are a secure context, like the application's own bundle.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), scheme.c_str());
}

}  // namespace ws::gtk
