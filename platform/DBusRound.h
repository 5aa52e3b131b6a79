#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct DBusConnection;
struct DBusMessage;
struct DBusPendingCall;

namespace quorvel::platform {

struct DBusMessageRelease {
    void operator()(DBusMessage* message) const;
};
using DBusMessagePtr = std::unique_ptr<DBusMessage, DBusMessageRelease>;

// Destinations that let a request time out, presumed hung for a while: a read of a hung application
// then costs one timeout, however many requests it makes one after another.
class SilentDestinations {
public:
    explicit SilentDestinations(std::chrono::milliseconds presumedHung) : presumedHung_(presumedHung) {}
    bool isSilent(const std::string& destination);
    void markSilent(const std::string& destination);
    // How many requests have timed out so far.
    std::size_t timeouts() const { return timeouts_; }

private:
    std::chrono::milliseconds presumedHung_;
    std::size_t timeouts_ = 0;
    std::map<std::string, std::chrono::steady_clock::time_point> until_;
};

// D-Bus requests sent together and answered together, so that a round costs one round trip
// however many requests it holds. libdbus measures each wait from its own start, so a destination
// that has let one request time out is not waited for again in the same round: a hung application
// costs one timeout per round, not one per request.
class DBusRound {
public:
    // Requests to a destination that `silent` presumes hung fail at once, unsent.
    explicit DBusRound(DBusConnection* connection, SilentDestinations* silent = nullptr)
        : connection_(connection), silent_(silent) {}
    ~DBusRound();
    DBusRound(const DBusRound&) = delete;
    DBusRound& operator=(const DBusRound&) = delete;

    // Sends the request at once; its reply will be in the returned slot.
    std::size_t send(DBusMessagePtr request, std::chrono::milliseconds timeout);

    // Waits for the reply of every request sent so far.
    void wait();

    // The reply in a slot after wait(); null when the request failed, timed out or was answered
    // with an error.
    DBusMessage* reply(std::size_t slot) const { return slots_[slot].reply.get(); }

private:
    struct Slot {
        std::string destination;
        DBusPendingCall* pending = nullptr;
        DBusMessagePtr reply;
    };

    DBusConnection* connection_;
    SilentDestinations* silent_;
    std::vector<Slot> slots_;
};

}  // namespace quorvel::platform
