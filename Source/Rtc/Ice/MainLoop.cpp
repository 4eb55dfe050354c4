// One GLib main context with its own loop thread.
#include "MainLoop.h"

#include <glib.h>

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "Logging/LineScope.h"

namespace rtc {

namespace {

gboolean RunTask(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void DeleteTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The thread holds its own references, so a detached thread outlives the object safely. Its lines
// are those of the work that made the loop (a share's, bounded while another host's at will).
void RunLoop(GMainContext* context, GMainLoop* loop, Logging::LineScope::Carried lines) {
    const Logging::LineScope scope(std::move(lines));
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

}  // namespace

MainLoop::MainLoop() : mContext(g_main_context_new()), mLoop(g_main_loop_new(mContext, FALSE)) {
    g_main_context_ref(mContext);
    g_main_loop_ref(mLoop);
    mThread = std::thread(RunLoop, mContext, mLoop, Logging::LineScope::Current());
}

MainLoop::~MainLoop() {
    if (isLoopThread()) {
        g_main_loop_quit(mLoop);
        mThread.detach();
    } else {
        // Quitting from inside the loop: a quit before g_main_loop_run starts would be lost.
        GMainLoop* loop = mLoop;
        post([loop] { g_main_loop_quit(loop); });
        mThread.join();
    }
    g_main_loop_unref(mLoop);
    g_main_context_unref(mContext);
}

bool MainLoop::isLoopThread() const { return std::this_thread::get_id() == mThread.get_id(); }

void MainLoop::post(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, RunTask, new std::function<void()>(std::move(task)), DeleteTask);
    g_source_attach(source, mContext);
    g_source_unref(source);
}

void MainLoop::invokeAndWait(const std::function<void()>& task) {
    if (isLoopThread()) {
        task();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    post([&task, done] {
        try {
            task();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    finished.get();
}

}  // namespace rtc
