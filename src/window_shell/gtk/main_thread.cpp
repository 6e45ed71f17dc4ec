#include "src/window_shell/gtk/main_thread.h"

#include <glib.h>

namespace ws::gtk {

namespace {

gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void MainThread::post(std::function<void()> task) {
    if (closed()) return;
    auto* heap = new std::function<void()>(std::move(task));
    // Not g_main_context_invoke: on the main thread it would run the task at
    // once, inside whatever handler posted it.
    g_autoptr(GSource) source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, heap, free_task);
    g_source_attach(source, g_main_context_default());
}

void MainThread::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

bool MainThread::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

}  // namespace ws::gtk
