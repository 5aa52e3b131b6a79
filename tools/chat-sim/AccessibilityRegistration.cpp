/*
 * Finds out over D-Bus whether this process appears in the accessibility registry, by following a
 * chain of asynchronous calls on the GLib main loop. The session bus gives the address of the
 * accessibility bus, a connection to that bus is opened, and then the registry's children are
 * listed and each one's process id is compared with our own. A round without a match is repeated
 * after a short pause until the deadline passes. The callbacks share one cancellable and one
 * object, and every outcome goes through finish(), which reports once.
 */
#include "tools/chat-sim/AccessibilityRegistration.h"

#include <unistd.h>

namespace chatsim {

namespace {

// Limits each single D-Bus call, so that a peer that does not answer holds up a polling round for
// about a second and not until the deadline.
constexpr int callTimeoutMs = 1000;
constexpr guint pollIntervalMs = 50;

}  // namespace

AccessibilityRegistration::~AccessibilityRegistration() {
    // An id is reset to 0 whenever its source fires or is removed, so a nonzero id here names a
    // live source that still carries a pointer to this object.
    if (deadline_) g_source_remove(deadline_);
    if (retry_) g_source_remove(retry_);
    if (cancellable_) {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    if (accessibilityBus_) g_object_unref(accessibilityBus_);
    if (session_) g_object_unref(session_);
}

// Returns at once; the answer comes later from the main loop, which has to be running. The
// cancellable and the deadline are set up before the first call because every later step relies on
// them. Meant for one call per object, since finished_ is never reset.
void AccessibilityRegistration::await(int timeoutMs, std::function<void(bool)> done) {
    done_ = std::move(done);
    cancellable_ = g_cancellable_new();
    deadline_ = g_timeout_add(static_cast<guint>(timeoutMs), deadlinePassed, this);
    g_bus_get(G_BUS_TYPE_SESSION, cancellable_, sessionBusReady, this);
}

// The first outcome wins and later ones are ignored. Cancelling stops the calls still under way,
// and the timers are removed so that neither can start another round. The callback runs last, when
// the state is already settled.
void AccessibilityRegistration::finish(bool listed) {
    if (finished_) return;
    finished_ = true;
    g_cancellable_cancel(cancellable_);
    if (deadline_) g_source_remove(deadline_);
    deadline_ = 0;
    if (retry_) g_source_remove(retry_);
    retry_ = 0;
    done_(listed);
}

gboolean AccessibilityRegistration::deadlinePassed(gpointer data) {
    auto* self = static_cast<AccessibilityRegistration*>(data);
    // The source ends through the return value below, so its id is forgotten first; otherwise
    // finish() would remove the same source a second time.
    self->deadline_ = 0;
    self->finish(false);
    return G_SOURCE_REMOVE;
}

void AccessibilityRegistration::sessionBusReady(GObject*, GAsyncResult* result, gpointer data) {
    GDBusConnection* session = g_bus_get_finish(result, nullptr);
    auto* self = static_cast<AccessibilityRegistration*>(data);
    if (!session) {
        // A null result means either failure or cancellation. Only a failure is reported, since a
        // cancelled chain has already been ended elsewhere.
        if (!g_cancellable_is_cancelled(self->cancellable_)) self->finish(false);
        return;
    }
    self->session_ = session;
    g_dbus_connection_call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                           G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, self->cancellable_,
                           addressReady, self);
}

void AccessibilityRegistration::addressReady(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    auto* self = static_cast<AccessibilityRegistration*>(data);
    if (!reply) {
        if (!g_cancellable_is_cancelled(self->cancellable_)) self->finish(false);
        return;
    }
    const gchar* address = nullptr;
    // "&s" borrows the string from the reply instead of copying it, so the reply may be released
    // only after the address has been passed on.
    g_variant_get(reply, "(&s)", &address);
    // The accessibility bus is a message bus of its own, so the connection has to authenticate as
    // a client and register with the bus before it can call names on it.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, self->cancellable_, accessibilityBusReady, self);
    g_variant_unref(reply);
}

void AccessibilityRegistration::accessibilityBusReady(GObject*, GAsyncResult* result, gpointer data) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, nullptr);
    auto* self = static_cast<AccessibilityRegistration*>(data);
    if (!bus) {
        if (!g_cancellable_is_cancelled(self->cancellable_)) self->finish(false);
        return;
    }
    self->accessibilityBus_ = bus;
    self->poll();
}

void AccessibilityRegistration::poll() {
    // The reply is an array of pairs, each holding an application's bus name and object path. Only
    // the bus name is used later, to ask for the process behind it.
    g_dbus_connection_call(accessibilityBus_, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                           "org.a11y.atspi.Accessible", "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"),
                           G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, cancellable_, childrenReady, this);
}

gboolean AccessibilityRegistration::pollAgain(gpointer data) {
    auto* self = static_cast<AccessibilityRegistration*>(data);
    // The timer that called this ends on return, so its id is cleared before poll() can lead to a
    // new one.
    self->retry_ = 0;
    self->poll();
    return G_SOURCE_REMOVE;
}

void AccessibilityRegistration::childrenReady(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    auto* self = static_cast<AccessibilityRegistration*>(data);
    if (!reply) {
        // The registry may still be starting; the deadline bounds the retries.
        if (!g_cancellable_is_cancelled(self->cancellable_)) self->retry_ = g_timeout_add(pollIntervalMs, pollAgain, self);
        return;
    }
    GVariantIter* children = nullptr;
    g_variant_get(reply, "(a(so))", &children);
    const gchar* busName = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(children, "(&s&o)", &busName, &path)) {
        // Counted before the call is sent. Replies are delivered by a later turn of the main loop,
        // so the count cannot drop to 0 while this loop is still sending.
        ++self->pendingProcessIds_;
        g_dbus_connection_call(self->accessibilityBus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID", g_variant_new("(s)", busName),
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, self->cancellable_,
                               processIdReady, self);
    }
    g_variant_iter_free(children);
    g_variant_unref(reply);
    // With no children there is no reply to wait for, so the next round has to be scheduled here;
    // otherwise polling would stop.
    if (self->pendingProcessIds_ == 0) self->retry_ = g_timeout_add(pollIntervalMs, pollAgain, self);
}

void AccessibilityRegistration::processIdReady(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    auto* self = static_cast<AccessibilityRegistration*>(data);
    // After a match the remaining replies still arrive here. They may carry a value that has to be
    // released, but they must not touch the count or start a new round.
    if (g_cancellable_is_cancelled(self->cancellable_)) {
        if (reply) g_variant_unref(reply);
        return;
    }
    // Failed lookups count as answered too, for instance when an application has left the bus
    // meanwhile. With three children the count goes 3, 2, 1, 0, and only the last reply starts the
    // next round, so rounds never overlap.
    --self->pendingProcessIds_;
    if (reply) {
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        if (pid == static_cast<guint32>(getpid())) {
            self->finish(true);
            return;
        }
    }
    if (self->pendingProcessIds_ == 0) self->retry_ = g_timeout_add(pollIntervalMs, pollAgain, self);
}

}  // namespace chatsim
