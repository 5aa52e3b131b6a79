#include "platform/DBusPendingReply.h"

#include <dbus/dbus.h>

namespace quorvel::platform {

DBusPendingReply::~DBusPendingReply() { drop(); }

void DBusPendingReply::drop() {
    if (pending_ == nullptr) return;
    dbus_pending_call_cancel(pending_);
    dbus_pending_call_unref(pending_);
    pending_ = nullptr;
}

void DBusPendingReply::send(DBusConnection* connection, DBusMessagePtr request, std::chrono::milliseconds giveUpAfter) {
    const auto now = std::chrono::steady_clock::now();
    if (pending_ != nullptr && connection == connection_ && now < giveUpAt_) return;
    drop();
    if (connection == nullptr || !request) return;
    // The timeout is libdbus's, which only a blocking wait would act on; giveUpAt_ is ours.
    if (!dbus_connection_send_with_reply(connection, request.get(), &pending_, DBUS_TIMEOUT_INFINITE)) pending_ = nullptr;
    if (pending_ == nullptr) return;
    connection_ = connection;
    giveUpAt_ = now + giveUpAfter;
    dbus_connection_flush(connection);
}

std::optional<DBusMessagePtr> DBusPendingReply::take() {
    if (pending_ == nullptr) return std::nullopt;
    dbus_connection_read_write(connection_, 0);
    // Dispatching is what completes a pending call with the reply that was read.
    while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) continue;
    if (!dbus_pending_call_get_completed(pending_)) return std::nullopt;
    DBusMessagePtr reply(dbus_pending_call_steal_reply(pending_));
    if (reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) reply.reset();
    dbus_pending_call_unref(pending_);
    pending_ = nullptr;
    return reply;
}

}  // namespace quorvel::platform
