#pragma once

#include "platform/AccessibilityAPI.h"
#include "platform/AtspiObject.h"
#include "platform/DBusPendingReply.h"
#include "platform/DBusRound.h"

#include <QRectF>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct DBusConnection;

namespace quorvel::platform {

class X11WindowList;

// Reads other applications' trees over AT-SPI. Every value is read with a D-Bus request of our own
// on libatspi's accessibility-bus connection: libatspi's getters cache descriptions, which then go
// stale. An element is a bus name and an object path, and nothing more is kept for it.
//
// A call on an element waits at most its application's messaging timeout, however many attributes
// it reads: the requests go out together and share one deadline. The system-wide element's
// focused application has to be asked of every application; each of its three rounds waits at most
// the system-wide timeout for each application that does not answer. Our own process is never
// asked, so it is never the focused application: it could only answer once the asking is over.
//
// Positions and sizes come in Qt's device-independent pixels, whatever units the application
// reports its extents in: its scale is learnt from where the X server has its windows. In a Wayland
// session, an application without windows on XWayland has no position or size.
class AtspiAccessibility final : public AccessibilityAPI {
public:
    // An application whose timeout was never set gets libatspi's own default.
    static constexpr std::chrono::milliseconds defaultTimeout{800};

    AtspiAccessibility();
    ~AtspiAccessibility() override;
    AtspiAccessibility(const AtspiAccessibility&) = delete;
    AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

    // The registry's desktop, whose children are the applications.
    AXElement systemWide() override;
    AXElement application(std::int32_t pid) override;
    void setMessagingTimeout(const AXElement& element, float seconds) override;
    AXValue attribute(const AXElement& element, AXAttribute attribute) override;
    std::vector<AXValue> attributes(const AXElement& element, std::span<const AXAttribute> attributes) override;
    std::int32_t processId(const AXElement& element) override;
    // Only the first answer is waited for; later calls give the answer to the question the call
    // before asked, so a poll never waits on the bus launcher.
    bool isProcessTrusted() override;
    // Asks without waiting for the answer.
    void requestTrust() override;

    // Requests that waited out their timeout: each one stalled its caller.
    std::size_t timedOutRequests() const { return silent_.timeouts(); }

private:
    using Clock = std::chrono::steady_clock;
    struct FirstRound;

    std::chrono::milliseconds timeoutOf(const std::string& bus) const;
    std::optional<QRectF> onScreen(DBusMessage* extentsReply, const std::string& bus, Clock::time_point deadline);
    // Device pixels per unit of that application's extents; nothing until its windows told.
    std::optional<double> scaleOf(const std::string& bus, Clock::time_point deadline);
    std::optional<double> learnScale(const std::string& bus, Clock::time_point deadline);
    AXValue finish(const FirstRound& round, const AtspiObject& object, AXAttribute attribute, Clock::time_point deadline);
    AXValue window(AtspiObject object, std::optional<std::uint32_t> role, std::optional<AtspiObject> parent,
                   Clock::time_point deadline);
    AXValue windows(const std::vector<AtspiObject>& children, Clock::time_point deadline);
    AXValue focusedApplication();
    std::optional<std::vector<AtspiObject>> applications();
    std::map<std::string, std::int32_t> processIds(const std::vector<std::string>& buses, std::chrono::milliseconds timeout);
    DBusConnection* sessionBus();

    std::map<std::string, std::chrono::milliseconds> timeouts_;
    // An application that let a request time out is not asked again for a second.
    SilentDestinations silent_{std::chrono::seconds(1)};
    std::map<std::string, std::int32_t> pids_;
    // Device pixels per unit of each application's extents, once learnt; until then, when each was
    // last tried.
    std::map<std::string, double> scales_;
    std::map<std::string, Clock::time_point> scaleTried_;
    std::unique_ptr<X11WindowList> windowList_;
    DBusConnection* session_ = nullptr;
    // The accessibility bus's switch as last answered, and the question that brings the next answer.
    std::optional<bool> trusted_;
    DBusPendingReply trustQuestion_;
};

}  // namespace quorvel::platform
