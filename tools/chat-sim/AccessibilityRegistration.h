#pragma once

#include <gio/gio.h>

#include <functional>

namespace chatsim {

// Waits until the accessibility registry lists this process among the desktop's applications, so
// that a client started afterwards finds the window's tree.
class AccessibilityRegistration {
public:
    AccessibilityRegistration() = default;
    ~AccessibilityRegistration();
    AccessibilityRegistration(const AccessibilityRegistration&) = delete;
    AccessibilityRegistration& operator=(const AccessibilityRegistration&) = delete;

    // `done(true)` once listed; `done(false)` when there is no accessibility bus or `timeoutMs` passes first.
    void await(int timeoutMs, std::function<void(bool)> done);

private:
    void finish(bool listed);
    void poll();
    static void sessionBusReady(GObject* source, GAsyncResult* result, gpointer self);
    static void addressReady(GObject* source, GAsyncResult* result, gpointer self);
    static void accessibilityBusReady(GObject* source, GAsyncResult* result, gpointer self);
    static void childrenReady(GObject* source, GAsyncResult* result, gpointer self);
    static void processIdReady(GObject* source, GAsyncResult* result, gpointer self);
    static gboolean deadlinePassed(gpointer self);
    static gboolean pollAgain(gpointer self);

    std::function<void(bool)> done_;
    GCancellable* cancellable_ = nullptr;
    GDBusConnection* session_ = nullptr;
    GDBusConnection* accessibilityBus_ = nullptr;
    guint deadline_ = 0;
    guint retry_ = 0;
    int pendingProcessIds_ = 0;
    bool finished_ = false;
};

}  // namespace chatsim
