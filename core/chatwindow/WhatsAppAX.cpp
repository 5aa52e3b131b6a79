#include "core/chatwindow/WhatsAppAX.h"

#include "core/base/WhatsAppBundle.h"
#include "core/chat/ChatName.h"
#include "core/chatwindow/AXTiming.h"

#include <QCoreApplication>

#include <cmath>
#include <deque>

namespace quorvel {

using platform::AXAttribute;
using platform::AXValue;

namespace {

constexpr const char* chatTableId = "ChatMessagesTableView";
constexpr const char* chatListId = "ChatListView_TableView";
constexpr const char* navigationBarId = "WDSNavigationBar";
constexpr const char* headerButtonId = "NavigationBar_HeaderViewButton";
constexpr const char* composerId = "ChatBar_ComposerTextView";

constexpr int searchNodeBudget = 3000;
constexpr int searchDepthLimit = 14;
constexpr int containerAncestors = 6;
constexpr int scanNodeBudget = 200;
constexpr int scanDepthLimit = 5;
constexpr double headerBarAlignment = 4;
constexpr double longestSearchBackoff = 8;

bool launchedForDiagnosis() {
    // The instance is checked first because Qt can give the arguments only while an application
    // object exists.
    return QCoreApplication::instance() && QCoreApplication::arguments().contains(QStringLiteral("--diagnose"));
}

}  // namespace

WhatsAppAX::WhatsAppAX(std::shared_ptr<platform::AccessibilityAPI> api, const platform::Workspace& workspace,
                       std::shared_ptr<const Clock> clock)
    : debug(launchedForDiagnosis()), api_(std::move(api)), workspace_(workspace), clock_(std::move(clock)) {
    systemWide_ = api_->systemWide();
    api_->setMessagingTimeout(systemWide_, messagingTimeout);
}

AXValue WhatsAppAX::attribute(AXAttribute name, const AXElement& element) {
    // With timing off the request goes straight through, so no clock is read and no label is
    // built.
    if (!AXTiming::enabled()) return api_->attribute(element, name);
    const auto started = AXTiming::start();
    auto value = api_->attribute(element, name);
    AXTiming::record(std::string(platform::attributeName(name)), started);
    return value;
}

std::vector<AXValue> WhatsAppAX::attributes(const AXElement& element, std::span<const AXAttribute> names) {
    if (!AXTiming::enabled()) return api_->attributes(element, names);
    const auto started = AXTiming::start();
    auto values = api_->attributes(element, names);
    std::string label = "multi:";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) label += "+";
        label += platform::attributeName(names[i]);
    }
    AXTiming::record(label, started);
    return values;
}

std::optional<std::string> WhatsAppAX::stringAttribute(AXAttribute name, const AXElement& element) {
    auto value = attribute(name, element);
    if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
    return std::nullopt;
}

std::optional<std::string> WhatsAppAX::identifier(const AXElement& element) {
    return stringAttribute(AXAttribute::identifier, element);
}

std::vector<platform::AXElement> WhatsAppAX::children(const AXElement& element) {
    auto value = attribute(AXAttribute::children, element);
    if (auto* list = std::get_if<std::vector<AXElement>>(&value)) return std::move(*list);
    return {};
}

std::optional<QRectF> WhatsAppAX::frame(const AXElement& element) {
    // Position and size are asked for in one call, which costs less than two and keeps the pair
    // close in time. If either is missing or of another type there is no frame at all, rather than
    // a half-filled one.
    static constexpr AXAttribute names[] = {AXAttribute::position, AXAttribute::size};
    const auto values = attributes(element, names);
    if (values.size() != 2) return std::nullopt;
    const auto* position = std::get_if<QPointF>(&values[0]);
    const auto* size = std::get_if<QSizeF>(&values[1]);
    if (!position || !size) return std::nullopt;
    return QRectF(*position, *size);
}

// WhatsApp is found through the workspace; its tree is reached through its process.
bool WhatsAppAX::findProcess() {
    const auto running = workspace_.runningApplications(whatsAppBundleIdentifier);
    if (running.empty()) return false;
    const auto pid = running.front().pid;
    // The tree of a process that has only just started may not be published yet: ask again.
    if (pid != pid_ || !app_) {
        pid_ = pid;
        app_ = api_->application(pid);
        if (app_) api_->setMessagingTimeout(app_, messagingTimeout);
        table_ = {};
        tableWindow_ = {};
    }
    return true;
}

std::optional<QRectF> WhatsAppAX::tableFrame() {
    if (table_) {
        if (auto known = frame(table_)) return known;
    }
    return refindTable();
}

std::optional<QRectF> WhatsAppAX::refindTable() {
    const auto now = clock_->now();
    // A full walk is costly, so calls inside the waiting time return nothing without touching the
    // tree.
    if (secondsBetween(lastSearch_, now) < searchBackoff_) return std::nullopt;
    lastSearch_ = now;
    findChatTable();
    // Both describe the table known before. Clearing them whatever the search found makes the next
    // snapshot identify the chat and read its rows anew.
    chrome_.reset();
    cells_.clear();
    if (table_) {
        if (auto found = frame(table_)) {
            searchBackoff_ = 0.5;
            return found;
        }
    }
    // Each failure doubles the wait, from 0.5 to 1, 2, 4 and then 8 seconds, where it stays until
    // a table is found or resetSearch is called.
    searchBackoff_ = std::min(searchBackoff_ * 2, longestSearchBackoff);
    return std::nullopt;
}

void WhatsAppAX::findChatTable() {
    if (!app_) return;
    // Checked before the walk so that a missing permission is reported as such and not mistaken
    // for a changed layout.
    if (!api_->isProcessTrusted()) {
        health_ = Health::permissionLost;
        return;
    }
    table_ = {};
    container_ = {};
    const auto windowsValue = attribute(AXAttribute::windows, app_);
    const auto* windows = std::get_if<std::vector<AXElement>>(&windowsValue);
    const bool hasWindows = windows && !windows->empty();

    std::deque<std::pair<AXElement, int>> queue{{app_, 0}};
    bool sawKnownView = false;
    int visited = 0;
    // The node budget bounds the time spent on a large tree; the depth limit below does the same
    // for deep ones.
    while (!queue.empty() && visited < searchNodeBudget) {
        auto [node, depth] = std::move(queue.front());
        queue.pop_front();
        ++visited;
        const auto id = identifier(node);
        if (id == chatTableId) {
            AXElement cursor = node;
            // Climbs at most six parents and stops at the first whose subtree passes
            // scanContainer, so the container is the smallest that holds table and header.
            // scanContainer reads container_, which is why it is set before each try.
            for (int level = 0; level < containerAncestors; ++level) {
                auto parent = attribute(AXAttribute::parent, cursor);
                auto* element = std::get_if<AXElement>(&parent);
                if (!element || !*element) break;
                cursor = *element;
                container_ = cursor;
                if (scanContainer()) {
                    health_ = Health::ok;
                    return;
                }
            }
            // The table exists but no ancestor has a usable header, so the layout isn't the
            // expected one. table_ is still empty here, because scanContainer sets it only on
            // success.
            container_ = {};
            health_ = Health::layoutChanged;
            return;
        }
        if (id == chatListId) {
            sawKnownView = true;
            // The chat list proves the window is a known one, but its rows can't contain the chat
            // table, so they aren't queued and don't use up the budget.
            continue;
        }
        if (id == navigationBarId) sawKnownView = true;
        if (depth < searchDepthLimit) {
            for (auto& child : children(node)) queue.emplace_back(std::move(child), depth + 1);
        }
    }
    const bool exhausted = queue.empty();
    // Finding no chat table is normal when no chat is open. It counts as a changed layout only if
    // there are windows, neither known view was seen, and the walk either ran out of budget or
    // visited more than five nodes; a tree of five nodes or fewer is taken as not telling enough.
    const bool unrecognised = hasWindows && !sawKnownView && (!exhausted || visited > 5);
    health_ = unrecognised ? Health::layoutChanged : Health::ok;
}

// Searches up to five levels below container_ and stores nothing until a table, its bar and the
// header button are all found, so a failed scan leaves the earlier elements in place. The composer
// is optional and becomes empty when none is seen.
bool WhatsAppAX::scanContainer() {
    if (!container_) return false;
    std::deque<std::pair<AXElement, int>> queue;
    for (auto& child : children(container_)) queue.emplace_back(std::move(child), 1);
    std::vector<AXElement> tables;
    std::vector<AXElement> bars;
    AXElement composer;
    for (int visited = 0; !queue.empty() && visited < scanNodeBudget; ++visited) {
        auto [node, depth] = std::move(queue.front());
        queue.pop_front();
        const auto id = identifier(node);
        if (id == chatTableId) {
            tables.push_back(node);
        } else if (id == chatListId) {
            continue;
        } else if (id == navigationBarId) {
            bars.push_back(node);
        } else if (id == composerId) {
            composer = node;
        } else if (depth < scanDepthLimit) {
            for (auto& child : children(node)) queue.emplace_back(std::move(child), depth + 1);
        }
    }
    if (tables.empty()) return false;
    const auto lastTableFrame = frame(tables.back());
    if (!lastTableFrame) return false;

    AXElement headerBar;
    for (const auto& bar : bars) {
        const auto barFrame = frame(bar);
        // Several navigation bars can be present; the one whose left edge lies less than 4 from
        // the table's belongs to the chat column. With the table at 320, a bar at 322 fits and one
        // at 0 doesn't.
        if (barFrame && std::abs(barFrame->left() - lastTableFrame->left()) < headerBarAlignment) {
            headerBar = bar;
            break;
        }
    }
    if (!headerBar) return false;
    AXElement header;
    for (const auto& child : children(headerBar)) {
        if (identifier(child) == headerButtonId) {
            header = child;
            break;
        }
    }
    if (!header) return false;
    navBar_ = headerBar;
    header_ = header;
    composer_ = composer;

    // The last table is the default. With two or more, the first whose cleaned description ends
    // with the chat name from the header is preferred.
    AXElement chosen = tables.back();
    if (tables.size() >= 2) {
        if (const auto name = stringAttribute(AXAttribute::description, header)) {
            const auto cleanedName = cleanChatName(*name);
            for (const auto& candidate : tables) {
                const auto own = cleanChatName(stringAttribute(AXAttribute::description, candidate).value_or(""));
                if (own.ends_with(cleanedName)) {
                    chosen = candidate;
                    break;
                }
            }
        }
    }
    table_ = chosen;
    const auto window = attribute(AXAttribute::window, chosen);
    const auto* windowElement = std::get_if<AXElement>(&window);
    tableWindow_ = windowElement ? *windowElement : AXElement{};
    return true;
}

bool WhatsAppAX::isWhatsAppFrontmost() {
    const auto focused = attribute(AXAttribute::focusedApplication, systemWide_);
    const auto* application = std::get_if<AXElement>(&focused);
    if (!application || !*application) return false;
    const auto running = workspace_.runningApplication(api_->processId(*application));
    return running && running->bundleIdentifier == whatsAppBundleIdentifier;
}

void WhatsAppAX::resetSearch() {
    // Makes the next validity check read the header again instead of relying on the last 0.3
    // seconds.
    lastHeaderCheck_ = {};
    searchBackoff_ = 0.5;
}

// Makes the last full read look long past, so the next snapshot reads every description again.
void WhatsAppAX::invalidateDescriptions() { lastFullRead_ = {}; }

}  // namespace quorvel
