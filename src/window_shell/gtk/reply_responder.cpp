#include "src/window_shell/gtk/reply_responder.h"

#include <nlohmann/json.hpp>

#include "context/json_text.h"

namespace ws::gtk {

namespace {

// The engine takes a rejection's text up to its first NUL byte, and a text
// may hold one (a command name as the page sent it): each NUL is written out
// as \u0000, so the whole text arrives.
std::string error_text(const std::string& message) {
    if (message.find('\0') == std::string::npos) return message;
    std::string out;
    out.reserve(message.size() + 8);
    for (const char c : message) {
        if (c == '\0') {
            out += "\\u0000";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

struct ReplyResponder::Channel {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    MainThread& main;

    Channel(WebKitScriptMessageReply* r, JSCContext* c, MainThread& m)
        : reply(webkit_script_message_reply_ref(r)),
          context(c ? JSC_CONTEXT(g_object_ref(c)) : nullptr),
          main(m) {}

    ~Channel() {
        // Only reached off the main thread once the event loop has ended and
        // the process is on its way out; releasing WebKit objects there is
        // not safe, so they are left to the process's end.
        if (!main.is_current()) return;
        webkit_script_message_reply_unref(reply);
        if (context) g_object_unref(context);
    }

    void value(const std::string& json_text) {
        g_autoptr(JSCContext) own_context = context ? nullptr : jsc_context_new();
        g_autoptr(JSCValue) value =
            jsc_value_new_string(context ? context : own_context, json_text.c_str());
        webkit_script_message_reply_return_value(reply, value);
    }

    void error(const std::string& message) {
        webkit_script_message_reply_return_error_message(reply, error_text(message).c_str());
    }
};

ReplyResponder::ReplyResponder(MainThread& main, WebKitScriptMessageReply* reply,
                               JSCContext* context)
    : main_(main), channel_(std::make_unique<Channel>(reply, context, main)) {}

ReplyResponder::~ReplyResponder() {
    // A page's promise must not hang: a call dropped by its handler is
    // rejected.
    reject(UNANSWERED_CALL_TEXT);
}

// Responder lets exactly one answer through, so the channel is handed over
// whole to that answer: on the main thread the answer goes out at once and
// the channel is released here; from elsewhere both are carried there.
template <class Send>
void ReplyResponder::deliver(Send send) {
    if (!channel_) return;
    if (main_.is_current()) {
        send(*channel_);
        channel_.reset();
        return;
    }
    std::shared_ptr<Channel> channel(std::move(channel_));
    main_.post([channel, send = std::move(send)] { send(*channel); });
}

void ReplyResponder::send_value(Json value) {
    // Strings from outside may not be UTF-8; the page still gets valid JSON.
    // The answers most calls give are written without the serializer.
    std::string text = value.is_boolean() ? std::string(value.get<bool>() ? "true" : "false")
                       : value.is_null()  ? std::string("null")
                                          : ctx::json_text(value);
    deliver([text = std::move(text)](Channel& c) { c.value(text); });
}

void ReplyResponder::send_error(std::string message) {
    deliver([message = std::move(message)](Channel& c) { c.error(message); });
}

}  // namespace ws::gtk
