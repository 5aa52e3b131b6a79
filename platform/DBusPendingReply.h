#pragma once

#include "platform/DBusRound.h"

#include <chrono>
#include <optional>

struct DBusConnection;
struct DBusPendingCall;

namespace quorvel::platform {

// One request whose reply is taken once it has come and never waited for, so that the main thread
// can keep another process's answer up to date without stalling when that process does not answer.
class DBusPendingReply {
public:
    DBusPendingReply() = default;
    ~DBusPendingReply();
    DBusPendingReply(const DBusPendingReply&) = delete;
    DBusPendingReply& operator=(const DBusPendingReply&) = delete;

    // Sends `request` unless one is still pending; one that has had no answer for `giveUpAfter` is
    // dropped and sent again.
    void send(DBusConnection* connection, DBusMessagePtr request, std::chrono::milliseconds giveUpAfter);

    // Reads what has arrived without blocking. The reply once it came (null for an error reply);
    // nothing while it is pending or when no request is out.
    std::optional<DBusMessagePtr> take();

    // Forgets the request, as before its connection closes.
    void drop();

private:
    DBusConnection* connection_ = nullptr;
    DBusPendingCall* pending_ = nullptr;
    std::chrono::steady_clock::time_point giveUpAt_;
};

}  // namespace quorvel::platform
