// The bare comparison for the benchmarks: the least a GTK 3 + WebKitGTK
// program does to show one page in one window. With --ipc it also answers a
// script message handler "bare" with the text "false", the plainest
// round trip the engine offers.
//
// Usage: bare_window [--ipc] URL
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "false");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    bool ipc = false;
    const char* url = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ipc") == 0) {
            ipc = true;
        } else {
            url = argv[i];
        }
    }
    if (!url) {
        g_printerr("usage: bare_window [--ipc] URL\n");
        return 2;
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (ipc) {
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare",
                                                                               nullptr);
        g_signal_connect(content, "script-message-with-reply-received::bare",
                         G_CALLBACK(on_message), nullptr);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
