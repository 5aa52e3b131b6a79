#pragma once

#include "core/base/WhatsAppBundle.h"
#include "core/chatwindow/WhatsAppAX.h"
#include "platform/FakeWorkspace.h"
#include "platform/InMemoryAccessibility.h"
#include "tests/support/ManualClock.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

using platform::InMemoryAccessibility;
using NodePtr = InMemoryAccessibility::NodePtr;

constexpr std::int32_t whatsAppPid = 4242;
inline const std::string lrm = "\u200E";

// An English row description of a received voice note.
inline std::string voiceDescription(int seconds, int hour, int minute) {
    return lrm + "Voice message, " + lrm + "Duration: " + std::to_string(seconds) + " seconds, 10 August at " +
           std::to_string(hour) + ":" + (minute < 10 ? "0" : "") + std::to_string(minute);
}

// WhatsApp's window as its accessibility tree shows it: the chat list on the left; on the right the
// navigation bar with the header button naming "Ana Lima", the chat table (400, 50, 700, 740) and the
// composer at y 800; and a reader of it.
struct WhatsAppWindow {
    WhatsAppWindow() {
        workspace.launch(whatsAppPid, whatsAppBundleIdentifier);
        app = ax->addApplication(whatsAppPid);
        window = ax->add(app, {.frame = QRectF(100, 50, 1000, 800), .isWindow = true});
        const auto split = ax->add(window, {.frame = QRectF(100, 50, 1000, 800)});
        chatList = ax->add(split, {.identifier = "ChatListView_TableView", .frame = QRectF(100, 50, 300, 800)});
        ax->add(chatList, {.identifier = "ChatMessagesTableView", .description = "a decoy inside the chat list"});
        pane = ax->add(split, {.frame = QRectF(400, 50, 700, 800)});
        bar = ax->add(pane, {.identifier = "WDSNavigationBar", .frame = QRectF(400, 50, 700, 60)});
        header = ax->add(bar, {.identifier = "NavigationBar_HeaderViewButton", .description = "Ana Lima" + lrm,
                               .frame = QRectF(420, 55, 200, 50)});
        table = ax->add(pane, {.identifier = "ChatMessagesTableView", .description = "Messages with Ana Lima",
                               .frame = QRectF(400, 50, 700, 740)});
        composer = ax->add(pane, {.identifier = "ChatBar_ComposerTextView", .frame = QRectF(410, 800, 680, 40)});
    }

    // Ten rows from y 120 down, 60 points each: voice notes of 10, 12, … 18 s at 9:00, 9:02, … 9:08
    // between text messages.
    void addSampleRows() {
        for (int i = 0; i < 10; ++i) {
            const bool voice = i % 2 == 0;
            addRow(voice ? voiceDescription(10 + i, 9, i) : "Text message " + std::to_string(i), 120 + 60 * i);
        }
    }

    NodePtr addRow(const std::string& description, double top, std::optional<size_t> at = std::nullopt) {
        auto row = ax->add(table, {.description = description, .frame = QRectF(400, top, 700, 60)}, at);
        rows.insert(at ? rows.begin() + static_cast<std::ptrdiff_t>(*at) : rows.end(), row);
        return row;
    }

    void scroll(double dy) {
        for (const auto& row : rows) InMemoryAccessibility::move(row, 0, dy);
    }

    std::vector<double> bubbleTops(const ChatSnapshot& snapshot) const {
        std::vector<double> tops;
        for (const auto& bubble : snapshot.bubbles) tops.push_back(bubble.frame.top());
        return tops;
    }

    std::shared_ptr<InMemoryAccessibility> ax = std::make_shared<InMemoryAccessibility>();
    platform::FakeWorkspace workspace;
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    NodePtr app, window, chatList, pane, bar, header, table, composer;
    std::vector<NodePtr> rows;
    WhatsAppAX reader{ax, workspace, clock};
};

}  // namespace quorvel::test
