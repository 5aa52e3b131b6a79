/*
 * Sends a batch of D-Bus requests without blocking, then collects their replies slot by slot.
 * Timeouts found while waiting are recorded per destination, in the round itself and in the
 * optional SilentDestinations, which later rounds consult before sending.
 */
#include "platform/DBusRound.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <set>

namespace quorvel::platform {

void DBusMessageRelease::operator()(DBusMessage* message) const {
    dbus_message_unref(message);
}

// Expired entries are removed when they are next looked up, so no timer is needed.
bool SilentDestinations::isSilent(const std::string& destination) {
    const auto found = until_.find(destination);
    if (found == until_.end()) return false;
    if (std::chrono::steady_clock::now() < found->second) return true;
    until_.erase(found);
    return false;
}

void SilentDestinations::markSilent(const std::string& destination) {
    ++timeouts_;
    // A further timeout restarts the period from now.
    until_[destination] = std::chrono::steady_clock::now() + presumedHung_;
}

// Requests never waited for are cancelled before their reference is dropped.
DBusRound::~DBusRound() {
    for (auto& slot : slots_) {
        if (slot.pending == nullptr) continue;
        dbus_pending_call_cancel(slot.pending);
        dbus_pending_call_unref(slot.pending);
    }
}

std::size_t DBusRound::send(DBusMessagePtr request, std::chrono::milliseconds timeout) {
    Slot slot;
    // Zero or negative timeouts become 1 ms, as libdbus takes -1 to mean its own default.
    const int milliseconds = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, timeout.count()));
    if (request && connection_ != nullptr) {
        if (const char* destination = dbus_message_get_destination(request.get())) slot.destination = destination;
        if (silent_ && silent_->isSilent(slot.destination)) {
            // An unsent request still takes a slot, so the returned index stays valid and its
            // reply is null.
            slots_.push_back(std::move(slot));
            return slots_.size() - 1;
        }
        if (!dbus_connection_send_with_reply(connection_, request.get(), &slot.pending, milliseconds)) slot.pending = nullptr;
    }
    slots_.push_back(std::move(slot));
    return slots_.size() - 1;
}

void DBusRound::wait() {
    std::set<std::string> silent;
    for (auto& slot : slots_) {
        if (slot.pending == nullptr) continue;
        // A reply that has already arrived is collected even from a silent destination, as
        // blocking on it returns at once.
        if (dbus_pending_call_get_completed(slot.pending) || !silent.contains(slot.destination)) {
            dbus_pending_call_block(slot.pending);
            DBusMessagePtr reply(dbus_pending_call_steal_reply(slot.pending));
            if (reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
                // libdbus reports an expired timeout as this error. Other errors also leave the
                // slot null but do not mark the destination.
                if (dbus_message_is_error(reply.get(), DBUS_ERROR_NO_REPLY)) {
                    silent.insert(slot.destination);
                    if (silent_) silent_->markSilent(slot.destination);
                }
                reply.reset();
            }
            slot.reply = std::move(reply);
        } else {
            dbus_pending_call_cancel(slot.pending);
        }
        dbus_pending_call_unref(slot.pending);
        slot.pending = nullptr;
    }
}

}  // namespace quorvel::platform
