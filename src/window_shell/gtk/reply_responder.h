// The answer to one page call, sent through WebKit's script-message reply.
// The reply object belongs to the main thread: an answer from another thread
// is carried there, and the reply is released there.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "src/window_shell/gtk/main_thread.h"
#include "src/window_shell/window_shell.h"

namespace ws::gtk {

// The rejection of a call that went out of the shell's hands unanswered.
inline constexpr const char* UNANSWERED_CALL_TEXT = "command was not answered";

class ReplyResponder final : public Responder {
public:
    // Keeps its own references to the reply and to the script context the
    // message came from (the answer's value is made in it).
    ReplyResponder(MainThread& main, WebKitScriptMessageReply* reply, JSCContext* context);
    ~ReplyResponder() override;

protected:
    void send_value(Json value) override;
    void send_error(std::string message) override;

private:
    struct Channel;
    template <class Send>
    void deliver(Send send);

    MainThread& main_;
    std::unique_ptr<Channel> channel_;
};

}  // namespace ws::gtk
