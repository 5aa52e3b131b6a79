/*
 * Reads other applications' accessibility trees over D-Bus, sending requests in rounds that are
 * waited for together. attributes() turns the wanted attributes into a set of queries, sends them
 * in one first round, and finish() makes a value of each, with further rounds where the first
 * replies are not enough. Process ids, toolkit scales and timeouts are remembered by bus name
 * between calls, and application() forgets the process ids and scales of applications that are
 * gone. The question whether accessibility is switched on travels over a separate, private session
 * bus connection.
 */
#include "platform/AtspiAccessibility.h"

#include "platform/AtspiMessages.h"
#include "platform/DBusRound.h"
#include "platform/DevicePixels.h"
#include "platform/ToolkitScale.h"
#include "platform/X11Display.h"
#include "platform/X11WindowList.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace quorvel::platform {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const std::int32_t ownProcessId = ::getpid();

// What one request can ask of an object. Attributes map onto these, so two attributes that need
// the same answer share a request.
enum class Query { accessibleId, description, parent, children, role, extents };

// The registry's root object; its children are the running applications.
const AtspiObject desktop{ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_ROOT};

// An application whose windows did not tell its scale is asked again after this long.
constexpr milliseconds scaleRetryInterval = 1s;

// A window's ancestors are few; the bound only guards against a cycle in a broken tree.
constexpr int maxWindowDepth = 64;

// libatspi is initialised on first use rather than at load, once for the whole process. The result
// can be null, which attributes() and applications() check before sending.
DBusConnection* accessibilityBus() {
    static std::once_flag initialised;
    std::call_once(initialised, [] { atspi_init(); });
    return atspi_get_a11y_bus();
}

AXElement elementOf(AtspiObject object) {
    // Taken before the object is moved into the handle on the next line.
    auto identity = object.identity();
    return AXElement(std::make_shared<const AtspiObject>(std::move(object)), std::move(identity));
}

std::vector<AXElement> elementsOf(const std::vector<AtspiObject>& objects) {
    std::vector<AXElement> elements;
    elements.reserve(objects.size());
    for (const auto& object : objects) elements.push_back(elementOf(object));
    return elements;
}

// The first-round queries behind an attribute. A window needs both role and parent: the role tells
// whether the element is a window itself, the parent where to look next. focusedApplication needs
// none, as finish() answers it with rounds of its own.
std::vector<Query> queriesOf(AXAttribute attribute) {
    switch (attribute) {
        case AXAttribute::identifier: return {Query::accessibleId};
        case AXAttribute::description: return {Query::description};
        case AXAttribute::parent: return {Query::parent};
        case AXAttribute::children:
        case AXAttribute::windows: return {Query::children};
        case AXAttribute::window: return {Query::role, Query::parent};
        case AXAttribute::position:
        case AXAttribute::size: return {Query::extents};
        case AXAttribute::focusedApplication: return {};
    }
    return {};
}

DBusMessagePtr requestOf(const AtspiObject& object, Query query) {
    switch (query) {
        case Query::accessibleId: return atspi::getProperty(object, "AccessibleId");
        case Query::description: return atspi::getProperty(object, "Description");
        case Query::parent: return atspi::getProperty(object, "Parent");
        case Query::children: return atspi::getChildren(object);
        case Query::role: return atspi::getRole(object);
        case Query::extents: return atspi::getScreenExtents(object);
    }
    return {};
}

bool isWindowRole(std::uint32_t role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

// Every application root names the registry's desktop as its parent; the reader sees none.
bool isParent(const AtspiObject& parent, const AtspiObject& child) {
    // For an application on bus :1.42, a root path on the registry's bus is refused, while the
    // root path on :1.42 is the genuine parent of its windows.
    if (parent.bus.empty() || parent.path == ATSPI_DBUS_PATH_NULL) return false;
    return !(parent.path == ATSPI_DBUS_PATH_ROOT && parent.bus != child.bus);
}

// Rounds towards zero, so less than a millisecond left counts as none, and a passed deadline gives
// zero or less. Callers test for that before sending another round.
milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
}

}  // namespace

// The replies of a call's first round, by what was asked.
struct AtspiAccessibility::FirstRound {
    FirstRound(DBusConnection* bus, SilentDestinations* silent) : round(bus, silent) {}

    // Null when the query was not sent in this call; otherwise the reply in the slot that send()
    // returned for it.
    DBusMessage* reply(Query query) const {
        const auto found = sent.find(query);
        return found == sent.end() ? nullptr : round.reply(found->second);
    }

    DBusRound round;
    std::map<Query, std::size_t> sent;
};

// The window list may be null; scaleOf() then learns nothing.
AtspiAccessibility::AtspiAccessibility() : windowList_(X11WindowList::open()) {
    // libatspi's own calls, start-up included, wait no longer than ours.
    atspi_set_timeout(static_cast<int>(defaultTimeout.count()), static_cast<int>(defaultTimeout.count()));
}

AtspiAccessibility::~AtspiAccessibility() {
    // The pending question was sent over the session connection, so it has to go before that
    // connection does. A private connection must be closed before its last reference is dropped.
    trustQuestion_.drop();
    if (session_ == nullptr) return;
    dbus_connection_close(session_);
    dbus_connection_unref(session_);
}

AXElement AtspiAccessibility::systemWide() {
    return elementOf(desktop);
}

// Lists the applications, asks for the process ids not yet known in one round, and returns the
// first root whose process matches. No match, an unreadable list or a pid of 0, which processId()
// uses for unknown, gives a null element.
AXElement AtspiAccessibility::application(std::int32_t pid) {
    const auto applications = this->applications();
    if (!applications || pid <= 0) return {};
    std::vector<std::string> buses;
    for (const auto& application : *applications) buses.push_back(application.bus);
    const auto pids = processIds(buses, timeoutOf(desktop.bus));
    // Keeps the remembered data to the applications just listed. One that gave no process id is
    // forgotten too, and its scale is learnt afresh when next needed.
    std::erase_if(pids_, [&](const auto& known) { return !pids.contains(known.first); });
    std::erase_if(scales_, [&](const auto& known) { return !pids.contains(known.first); });
    std::erase_if(scaleTried_, [&](const auto& known) { return !pids.contains(known.first); });
    for (const auto& application : *applications) {
        const auto found = pids.find(application.bus);
        if (found != pids.end() && found->second == pid) return elementOf(application);
    }
    return {};
}

void AtspiAccessibility::setMessagingTimeout(const AXElement& element, float seconds) {
    const auto* object = element.handle<AtspiObject>();
    if (object == nullptr) return;
    // At least one millisecond: 0.25 s gives 250, while 0.0004 s would round to 0 and becomes 1.
    const milliseconds timeout{std::max(1L, std::lround(seconds * 1000.0F))};
    // Stored by bus, so a timeout set on one element holds for the whole application.
    timeouts_[object->bus] = timeout;
    // libatspi has one timeout for everything; the latest one set bounds its own calls.
    atspi_set_timeout(static_cast<int>(timeout.count()), static_cast<int>(timeout.count()));
}

AXValue AtspiAccessibility::attribute(const AXElement& element, AXAttribute attribute) {
    const AXAttribute one[] = {attribute};
    auto values = attributes(element, one);
    // A call that failed as a whole reads the same as one unreadable attribute.
    return values.empty() ? AXValue{} : std::move(values.front());
}

std::vector<AXValue> AtspiAccessibility::attributes(const AXElement& element, std::span<const AXAttribute> wanted) {
    const auto* object = element.handle<AtspiObject>();
    DBusConnection* bus = accessibilityBus();
    if (object == nullptr || bus == nullptr) return {};
    const auto timeout = timeoutOf(object->bus);
    // Fixed before anything is sent, so follow-up rounds for parents, windows and scale share what
    // the first one leaves: of 1 s, 0.7 s spent on the first replies leaves 0.3 s.
    const auto deadline = Clock::now() + timeout;
    FirstRound first(bus, &silent_);
    for (const auto attribute : wanted) {
        for (const auto query : queriesOf(attribute)) {
            // Position, size and window together send three requests, not four: extents serve both
            // position and size, and role and parent serve the window.
            if (!first.sent.contains(query)) first.sent[query] = first.round.send(requestOf(*object, query), timeout);
        }
    }
    first.round.wait();
    std::vector<AXValue> values;
    values.reserve(wanted.size());
    for (const auto attribute : wanted) values.push_back(finish(first, *object, attribute, deadline));
    return values;
}

// Makes the value of one attribute from the first replies. Identifier, description, parent and
// children are only converted; the others may send more rounds and block again.
AXValue AtspiAccessibility::finish(const FirstRound& first, const AtspiObject& object, AXAttribute attribute,
                                   Clock::time_point deadline) {
    switch (attribute) {
        case AXAttribute::identifier: {
            auto identifier = atspi::readStringProperty(first.reply(Query::accessibleId));
            // An empty identifier counts as none, whereas an empty description below is returned
            // as a value.
            if (!identifier || identifier->empty()) return {};
            return std::move(*identifier);
        }
        case AXAttribute::description: {
            auto description = atspi::readStringProperty(first.reply(Query::description));
            if (!description) return {};
            return std::move(*description);
        }
        case AXAttribute::parent: {
            auto parent = atspi::readObjectProperty(first.reply(Query::parent));
            if (!parent || !isParent(*parent, object)) return {};
            return elementOf(std::move(*parent));
        }
        case AXAttribute::children: {
            const auto children = atspi::readObjects(first.reply(Query::children));
            if (!children) return {};
            return elementsOf(*children);
        }
        case AXAttribute::windows: {
            const auto children = atspi::readObjects(first.reply(Query::children));
            if (!children) return {};
            return windows(*children, deadline);
        }
        case AXAttribute::window:
            return window(object, atspi::readUint32(first.reply(Query::role)),
                          atspi::readObjectProperty(first.reply(Query::parent)), deadline);
        case AXAttribute::position: {
            const auto rect = onScreen(first.reply(Query::extents), object.bus, deadline);
            if (!rect) return {};
            return rect->topLeft();
        }
        case AXAttribute::size: {
            const auto rect = onScreen(first.reply(Query::extents), object.bus, deadline);
            if (!rect) return {};
            return rect->size();
        }
        case AXAttribute::focusedApplication:
            // The focused application is a question to the desktop; asked of another element, it
            // has no value.
            if (object.identity() != desktop.identity()) return {};
            return focusedApplication();
    }
    return {};
}

// Converts extents in the application's own units to device pixels, then to the program's logical
// points. With a learnt scale of 2, an x of 100 becomes 200 device pixels before the last step.
std::optional<QRectF> AtspiAccessibility::onScreen(DBusMessage* extentsReply, const std::string& bus, Clock::time_point deadline) {
    const auto extents = atspi::readExtents(extentsReply);
    if (!extents) return std::nullopt;
    const auto learnt = scaleOf(bus, deadline);
    // A native Wayland client has no windows on the X server, and its extents count from its own
    // window, whose place on the screen nobody tells.
    if (!learnt && isWaylandSession()) return std::nullopt;
    // On X11 an unknown scale is taken as 1, so the extents count as device pixels.
    const double scale = learnt.value_or(1.0);
    const QRectF device((*extents)[0] * scale, (*extents)[1] * scale, (*extents)[2] * scale, (*extents)[3] * scale);
    return DevicePixels::ofScreens().toLogical(device);
}

// Gives the remembered scale or tries to learn it, at most once per retry interval for a bus while
// that fails. A learnt scale is kept until application() forgets the bus.
std::optional<double> AtspiAccessibility::scaleOf(const std::string& bus, Clock::time_point deadline) {
    if (const auto known = scales_.find(bus); known != scales_.end()) return known->second;
    const auto now = Clock::now();
    const auto tried = scaleTried_.find(bus);
    if (windowList_ == nullptr || (tried != scaleTried_.end() && now - tried->second < scaleRetryInterval)) return std::nullopt;
    // Noted before the attempt, so a failed one also holds off the next, counted from its start.
    scaleTried_[bus] = now;
    const auto scale = learnScale(bus, deadline);
    if (!scale) return std::nullopt;
    scales_[bus] = *scale;
    scaleTried_.erase(bus);
    return scale;
}

// The application's top-level extents against the frames of its process's windows.
std::optional<double> AtspiAccessibility::learnScale(const std::string& bus, Clock::time_point deadline) {
    // The deadline may already have passed here, so the timeout is held at 1 ms or more; a
    // remembered process id needs no request anyway.
    const auto pids = processIds({bus}, std::max(1ms, remaining(deadline)));
    const auto pid = pids.find(bus);
    const auto listed = windowList_->onScreenWindowsInDevicePixels();
    if (pid == pids.end() || !listed) return std::nullopt;
    std::vector<QRectF> frames;
    for (const auto& window : *listed) {
        if (window.pid == pid->second) frames.push_back(window.bounds);
    }
    // Without a window on the X server there is nothing to compare with, so the application is not
    // asked at all.
    if (frames.empty() || remaining(deadline) <= 0ms) return std::nullopt;
    DBusRound topLevels(accessibilityBus(), &silent_);
    topLevels.send(atspi::getChildren(AtspiObject{bus, ATSPI_DBUS_PATH_ROOT}), remaining(deadline));
    topLevels.wait();
    const auto windows = atspi::readObjects(topLevels.reply(0));
    if (!windows || remaining(deadline) <= 0ms) return std::nullopt;
    DBusRound extents(accessibilityBus(), &silent_);
    for (const auto& window : *windows) extents.send(atspi::getScreenExtents(window), remaining(deadline));
    extents.wait();
    std::vector<QRectF> accessible;
    for (std::size_t i = 0; i < windows->size(); ++i) {
        // Windows without readable extents are left out, so neither the length nor the order of
        // this list need match the frames.
        if (const auto e = atspi::readExtents(extents.reply(i))) accessible.emplace_back((*e)[0], (*e)[1], (*e)[2], (*e)[3]);
    }
    return toolkitScale(accessible, frames);
}

// Climbs from the element to the nearest ancestor with a window role, the element itself included.
// At the top of each turn role and parent describe the current object: the caller supplies the
// first pair, and each later pair costs one round of two requests. An unreadable role, a missing
// parent or a spent deadline ends the climb without a value.
AXValue AtspiAccessibility::window(AtspiObject object, std::optional<std::uint32_t> role,
                                   std::optional<AtspiObject> parent, Clock::time_point deadline) {
    for (int depth = 0; depth < maxWindowDepth; ++depth) {
        if (!role) return {};
        if (isWindowRole(*role)) return elementOf(std::move(object));
        if (!parent || !isParent(*parent, object)) return {};
        object = std::move(*parent);
        const auto left = remaining(deadline);
        if (left <= 0ms) return {};
        DBusRound round(accessibilityBus(), &silent_);
        const auto roleSlot = round.send(atspi::getRole(object), left);
        const auto parentSlot = round.send(atspi::getProperty(object, "Parent"), left);
        round.wait();
        role = atspi::readUint32(round.reply(roleSlot));
        parent = atspi::readObjectProperty(round.reply(parentSlot));
    }
    return {};
}

// Keeps the children that have a window role. An empty list means that none was found, while no
// value means there was no time left to ask; a child whose role cannot be read is dropped.
AXValue AtspiAccessibility::windows(const std::vector<AtspiObject>& children, Clock::time_point deadline) {
    const auto left = remaining(deadline);
    if (left <= 0ms) return {};
    DBusRound round(accessibilityBus(), &silent_);
    for (const auto& child : children) round.send(atspi::getRole(child), left);
    round.wait();
    std::vector<AXElement> windows;
    for (std::size_t i = 0; i < children.size(); ++i) {
        // Slots follow the order of sending, so reply i belongs to child i.
        const auto role = atspi::readUint32(round.reply(i));
        if (role && isWindowRole(*role)) windows.push_back(elementOf(children[i]));
    }
    return windows;
}

// The application that owns the active window. AT-SPI has no such query: each application is
// asked for its top-level objects and each of those for its state.
AXValue AtspiAccessibility::focusedApplication() {
    auto applications = this->applications();
    if (!applications) return {};
    // Our own windows answer on this very thread, which is busy asking: each such call would wait
    // out its timeout. None of them can be the one sought anyway.
    std::vector<std::string> buses;
    for (const auto& application : *applications) buses.push_back(application.bus);
    const auto pids = processIds(buses, timeoutOf(desktop.bus));
    // An application whose process id is unknown stays in the list and is asked.
    std::erase_if(*applications, [&](const AtspiObject& application) {
        const auto found = pids.find(application.bus);
        return found != pids.end() && found->second == ownProcessId;
    });
    const auto limit = timeoutOf(desktop.bus);
    // The shorter of the two timeouts, so an application with a long one of its own cannot hold up
    // a round beyond the desktop's.
    const auto timeoutFor = [&](const std::string& bus) { return std::min(limit, timeoutOf(bus)); };
    DBusRound topLevels(accessibilityBus(), &silent_);
    for (const auto& application : *applications) topLevels.send(atspi::getChildren(application), timeoutFor(application.bus));
    topLevels.wait();
    DBusRound states(accessibilityBus(), &silent_);
    // Maps each state request to its application: two windows of application 0 and one of
    // application 1 give 0, 0, 1, so an active window in slot 2 belongs to application 1.
    std::vector<std::size_t> owners;
    for (std::size_t i = 0; i < applications->size(); ++i) {
        const auto windows = atspi::readObjects(topLevels.reply(i));
        if (!windows) continue;
        for (const auto& window : *windows) {
            states.send(atspi::getState(window), timeoutFor(window.bus));
            owners.push_back(i);
        }
    }
    states.wait();
    for (std::size_t slot = 0; slot < owners.size(); ++slot) {
        const auto state = atspi::readStates(states.reply(slot));
        // States are bits numbered by the ATSPI_STATE constants. The first active window in the
        // registry's order decides.
        if (state && (*state >> ATSPI_STATE_ACTIVE & 1U) != 0) return elementOf((*applications)[owners[slot]]);
    }
    return {};
}

// No value when the bus is missing or the reply unreadable, which callers tell apart from an empty
// list.
std::optional<std::vector<AtspiObject>> AtspiAccessibility::applications() {
    DBusConnection* bus = accessibilityBus();
    if (bus == nullptr) return std::nullopt;
    DBusRound round(bus, &silent_);
    round.send(atspi::getChildren(desktop), timeoutOf(desktop.bus));
    round.wait();
    return atspi::readObjects(round.reply(0));
}

std::int32_t AtspiAccessibility::processId(const AXElement& element) {
    const auto* object = element.handle<AtspiObject>();
    if (object == nullptr) return 0;
    const auto pids = processIds({object->bus}, timeoutOf(object->bus));
    const auto found = pids.find(object->bus);
    return found == pids.end() ? 0 : found->second;
}

// Unique connection names are never reused on a bus, so their process ids are remembered.
std::map<std::string, std::int32_t> AtspiAccessibility::processIds(const std::vector<std::string>& buses,
                                                                   milliseconds timeout) {
    // Buses that give no answer are absent from the result, so callers look names up instead of
    // indexing. A name listed twice is asked once.
    std::map<std::string, std::int32_t> pids;
    DBusRound round(accessibilityBus(), &silent_);
    std::map<std::string, std::size_t> asked;
    for (const auto& bus : buses) {
        if (const auto known = pids_.find(bus); known != pids_.end()) {
            pids[bus] = known->second;
        } else if (!asked.contains(bus)) {
            asked[bus] = round.send(atspi::getConnectionPid(bus), timeout);
        }
    }
    round.wait();
    for (const auto& [bus, slot] : asked) {
        const auto pid = atspi::readUint32(round.reply(slot));
        if (!pid) continue;
        pids[bus] = static_cast<std::int32_t>(*pid);
        // A name without the leading colon is a well-known one that can pass to another process,
        // so its id is not remembered.
        if (bus.starts_with(':')) pids_[bus] = pids[bus];
    }
    return pids;
}

// The first call waits for an answer. Later ones return the last known answer at once and send a
// new question, whose reply is picked up by a later call, so a change shows with a delay. An
// unreadable answer counts as no.
bool AtspiAccessibility::isProcessTrusted() {
    if (auto answer = trustQuestion_.take()) trusted_ = atspi::readBoolProperty(answer->get()).value_or(false);
    if (!trusted_) {
        DBusRound round(sessionBus());
        round.send(atspi::getAccessibilityEnabled(), defaultTimeout);
        round.wait();
        trusted_ = atspi::readBoolProperty(round.reply(0)).value_or(false);
        return *trusted_;
    }
    // A question left unanswered this long is asked again.
    trustQuestion_.send(sessionBus(), atspi::getAccessibilityEnabled(), std::chrono::seconds(5));
    return *trusted_;
}

void AtspiAccessibility::requestTrust() {
    DBusConnection* bus = sessionBus();
    const auto request = atspi::setAccessibilityEnabled(true);
    if (bus == nullptr || !request) return;
    // Nothing here waits for an answer, so the service is told not to send one.
    dbus_message_set_no_reply(request.get(), TRUE);
    dbus_connection_send(bus, request.get(), nullptr);
    // Sending only queues the message; flushing writes it out before returning.
    dbus_connection_flush(bus);
}

// An application whose timeout was never set gets the default.
std::chrono::milliseconds AtspiAccessibility::timeoutOf(const std::string& bus) const {
    const auto found = timeouts_.find(bus);
    return found == timeouts_.end() ? defaultTimeout : found->second;
}

// A private connection of our own: the shared one would end the process when the bus goes away.
DBusConnection* AtspiAccessibility::sessionBus() {
    // Reuses the connection while it lives. A dead one is replaced, after dropping the question
    // that was pending on it.
    if (session_ != nullptr && dbus_connection_get_is_connected(session_)) return session_;
    if (session_ != nullptr) {
        trustQuestion_.drop();
        dbus_connection_close(session_);
        dbus_connection_unref(session_);
    }
    DBusError error;
    dbus_error_init(&error);
    // Null when the bus cannot be reached; the next call then tries again.
    session_ = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    dbus_error_free(&error);
    if (session_ != nullptr) dbus_connection_set_exit_on_disconnect(session_, FALSE);
    return session_;
}

}  // namespace quorvel::platform
