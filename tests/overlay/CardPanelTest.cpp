/*
 * Shows real card panels and checks what they draw, how they size their window, and what clicks
 * and the pointer do to them. Each test builds a ShownCard, which fills the panel's model, works
 * out the frame from the text measurement and waits until the window is exposed before anything is
 * looked up, clicked or grabbed. Items are found by name in the card's item tree, and a null
 * result is how a test sees that a part is not shown. Clicks come back through the model's
 * callbacks, which only count here, so a test that needs the card to change sets the model itself.
 */
#include "core/overlay/CardPanel.h"
#include "core/overlay/CardText.h"
#include "tests/support/EventLoop.h"
#include "tests/support/VisibleItem.h"

#include <QClipboard>
#include <QColor>
#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr double cardWidth = 300;
// In 8 bits per channel this is 1c ab 61. QColor compares 16 bits per channel, though, so a tint
// built from that hex value would not equal this one: 0.11 gives 7209 for red, while 1c gives
// 7196. The tint checks below therefore need the same fractions.
const QColor accent = QColor::fromRgbF(0.11f, 0.67f, 0.38f);

// Only a finished note gives its text the full row. The other kinds lead with a spinner or an
// icon, which narrows the text and so can add lines; that is why the measurement has to be told.
bool hasIcon(const NoteState& state) { return state.kind() != NoteState::Kind::done; }

// Card sizes as the overlay lays them out beside a bubble.
double collapsedHeight(const NoteState& state, double width = cardWidth) {
    // At most three lines and the 2-point text margin, then 16 points of padding. If a line were
    // 17 high, a long text would stop at 3 * 17 + 2 = 53 and give a card of 69, while a single
    // line of 19 with its margin would give 35.
    return std::min(cardTextHeight(cardText(state, false), hasIcon(state), width), 3 * cardLineHeight() + 2) + 16;
}

double expandedHeight(const NoteState& state, double width = cardWidth) {
    // The limit applies to the whole card here, not to the text alone: with the 36 points around
    // it, a text measured at 384 just reaches 420, and a longer one makes the card no taller.
    return std::min(cardTextHeight(cardText(state, true), hasIcon(state), width) + 36, 420.0);
}

using test::visibleItem;

// Grabbing is asynchronous: the image exists only after ready has fired, which needs a running
// event loop. The local result keeps the grab alive during that wait. Gives nullopt if the grab
// cannot start or does not finish in time.
std::optional<QImage> grab(QQuickItem& item) {
    const auto result = item.grabToImage();
    if (!result) return std::nullopt;
    bool ready = false;
    QObject::connect(result.data(), &QQuickItemGrabResult::ready, [&ready] { ready = true; });
    if (!test::waitUntil([&ready] { return ready; })) return std::nullopt;
    return result->image();
}

// A card shown on the offscreen screen, in the size the overlay would give it, counting its actions.
struct ShownCard {
    // The callbacks capture this, so a ShownCard must stay where it was built. The model is filled
    // before the panel is placed and shown, so the first exposed frame already has the wanted
    // look.
    explicit ShownCard(const NoteState& state, bool expanded = false, bool compact = false, double width = cardWidth) {
        auto& model = panel.model();
        model.setState(state);
        model.setExpanded(expanded);
        model.setCompact(compact);
        model.onToggle = [this] { ++toggles; };
        model.onRetranscribe = [this] { ++retranscribes; };
        // Expanded wins over compact: a compact card is a 24 by 24 badge only while it is
        // collapsed, and takes the full expanded size otherwise.
        const bool badge = compact && !expanded;
        frame = QRectF(200, 150, badge ? 24 : width,
                       badge ? 24 : expanded ? expandedHeight(state, width) : collapsedHeight(state, width));
        // Card frame and visible frame are the same, so the card starts out entirely visible and
        // its item sits at (0, 0) in the window.
        panel.setFrames(frame, frame);
        panel.orderFrontRegardless();
        // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor. A card that is never exposed fails here, but the test goes on.
        EXPECT_TRUE(test::waitUntil([this] { return panel.window().isExposed(); }));
    }

    // Returns null when no visible item has that name; tests compare with nullptr to check that a
    // part is absent.
    QQuickItem* item(const char* name) { return visibleItem(&panel.cardItem(), QString::fromLatin1(name)); }

    QString text(const char* name) {
        auto* found = item(name);
        return found ? found->property("text").toString() : QStringLiteral("<none>");
    }

    // Scene coordinates are the window's own coordinates, so the result can go straight to click
    // and pointAt, also when the item is nested deep in the card.
    QPoint centreOf(QQuickItem* target) { return target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint(); }

    void click(QPoint at) { QTest::mouseClick(&panel.window(), Qt::LeftButton, {}, at); }

    // The window checks hover again after each change, at the cursor's position: move both.
    void pointAt(QPoint at) {
        QCursor::setPos(panel.window().mapToGlobal(at));
        QTest::mouseMove(&panel.window(), at);
    }

    CardPanel panel;
    QRectF frame;
    int toggles = 0;
    int retranscribes = 0;
};

// Counts the geometry events that reach the window from the moment the filter is installed, so
// those from showing the card are left out. Returning false lets the window still handle them.
struct GeometryEvents : QObject {
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Move) ++moves;
        if (event->type() == QEvent::Resize) ++resizes;
        return false;
    }
    int moves = 0;
    int resizes = 0;
};

TEST(CardPanelTest, SetFramesTouchesTheWindowOnlyWhenItsFrameChanges) {
    ShownCard shown(NoteState::transcribing());
    auto& panel = shown.panel;
    auto& window = panel.window();
    GeometryEvents events;
    window.installEventFilter(&events);
    const QRectF first = shown.frame;

    // The same frame again, also within a pixel of it, and a card moving inside an unchanged window.
    panel.setFrames(first, first);
    // Frames are compared after rounding to whole pixels: 200.3 and 149.8 become 200 and 150
    // again, so the window has nothing to do.
    panel.setFrames(first.translated(0.3, -0.2), first.translated(0.3, -0.2));
    panel.setFrames(first.translated(0, -20), first);
    // Events for a wrongly changed window would arrive only through the event loop, so it has to
    // run for a while before zero means anything.
    test::processEventsFor(100ms);
    EXPECT_EQ(events.moves, 0);
    EXPECT_EQ(events.resizes, 0);
    // The card went up by 20 while the window stayed, so the item carries the difference. frame()
    // reports the window's rectangle, not the card's.
    EXPECT_EQ(panel.cardItem().position(), QPointF(0, -20));
    EXPECT_EQ(panel.frame(), first);

    // From (200, 150) to (230, 138) at the same size: one move, no resize.
    const QRectF moved = first.translated(30, -12);
    panel.setFrames(moved, moved);
    ASSERT_TRUE(test::waitUntil([&] { return events.moves == 1; }));
    EXPECT_EQ(events.resizes, 0);
    EXPECT_EQ(window.position(), QPoint(230, 138));
    EXPECT_EQ(panel.cardItem().position(), QPointF(0, 0));

    const QRectF taller(230, 138, 300, 90);
    panel.setFrames(taller, taller);
    ASSERT_TRUE(test::waitUntil([&] { return events.resizes == 1; }));
    // The wait above ends at the first resize; this leaves time for a stray move to show up before
    // the count is checked.
    test::processEventsFor(50ms);
    EXPECT_EQ(events.moves, 1);
    EXPECT_EQ(window.geometry(), QRect(230, 138, 300, 90));
    EXPECT_EQ(panel.cardItem().size(), QSizeF(300, 90));
    EXPECT_EQ(panel.frame(), taller);
}

TEST(CardPanelTest, PartlyVisibleCardShowsOnlyItsVisiblePart) {
    ShownCard shown(NoteState::done("A transcript that is long enough to fill two lines of the card, and more.", "en"));
    auto& panel = shown.panel;
    const QRectF card = shown.frame;
    // The card's top 30 points are hidden. The window shrinks to the rest, while the card item
    // keeps its full size and is shifted up by 30 instead of being laid out again.
    const QRectF visible(card.left(), card.top() + 30, card.width(), card.height() - 30);
    panel.setFrames(card, visible);
    ASSERT_TRUE(test::waitUntil([&] { return panel.window().geometry() == visible.toRect(); }));
    EXPECT_EQ(panel.cardItem().position(), QPointF(0, -30));
    EXPECT_EQ(panel.cardItem().size(), card.size());

    // The window shows the card's rows from 30 on.
    const auto whole = grab(panel.cardItem());
    ASSERT_TRUE(whole);
    const QImage window = panel.window().grabWindow();
    ASSERT_EQ(window.size(), visible.size().toSize());
    // One row near the top, one in the middle and one near the bottom, with 20 pixels left out on
    // both sides to stay clear of the rounded corners. Row 2 of the window must match row 32 of
    // the whole card.
    for (const int row : {2, window.height() / 2, window.height() - 3}) {
        for (int x = 20; x < window.width() - 20; ++x) {
            // Building a QColor from a pixel value drops its alpha, so only the colours are
            // compared, not the transparency of the two images.
            ASSERT_EQ(QColor(window.pixel(x, row)).rgb(), QColor(whole->pixel(x, row + 30)).rgb()) << x << "," << row;
        }
    }
    // Without a compositing manager the window is cut to the card's shape: its top corners are the
    // card's middle, its bottom corners the card's rounded ones.
    const QRegion mask = panel.window().mask();
    EXPECT_TRUE(mask.contains(QPoint(0, 0)));
    EXPECT_FALSE(mask.contains(QPoint(0, window.height() - 1)));
    EXPECT_TRUE(mask.contains(QPoint(window.width() / 2, window.height() - 1)));
}

struct LookCase {
    const char* name;
    NoteState state;
    // In the expanded card's header.
    bool retranscribe;
    bool copy;
    QString language;
    // The leading icon of the main row: "spinner", an icon role, or "" for none.
    QString rowIcon;
};

TEST(CardPanelTest, EachStateShowsItsTextTitleIconAndActions) {
    // An empty transcript can be transcribed again but leaves nothing to copy, so the two buttons
    // are listed separately. The language is given as the card shows it: "pt" in the state becomes
    // "PT".
    const std::vector<LookCase> cases = {
        {"queued", NoteState::queued(), false, false, "", "spinner"},
        {"transcribing", NoteState::transcribing(), false, false, "", "spinner"},
        {"preparing", NoteState::preparing("Preparing the model…"), false, false, "", "spinner"},
        {"done", NoteState::done("See you at eight <b>tonight</b>", "pt"), true, true, "PT", ""},
        {"done, no language", NoteState::done("See you", std::nullopt), true, true, "", ""},
        {"done, no speech", NoteState::done("", std::nullopt), true, false, "", ""},
        {"failed", NoteState::failed("The audio file is damaged."), true, false, "", "warning"},
        {"not downloaded", NoteState::notDownloaded(), false, false, "", "download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool expanded : {false, true}) {
            SCOPED_TRACE(expanded ? "expanded" : "collapsed");
            ShownCard shown(c.state, expanded);
            EXPECT_EQ(shown.text("body"), QString::fromStdString(cardText(c.state, expanded)));
            EXPECT_EQ(shown.item("spinner") != nullptr, c.rowIcon == "spinner");
            auto* icon = shown.item("rowIcon");
            // The spinner is an item of its own and not an icon role, so a busy card must have no
            // row icon. A missing icon counts as an empty role, which lets one comparison cover
            // both cases.
            EXPECT_EQ(icon ? icon->property("role").toString() : QString(), c.rowIcon == "spinner" ? "" : c.rowIcon);
            EXPECT_EQ(shown.item("title") != nullptr, expanded);
            EXPECT_EQ(shown.item("collapse") != nullptr, expanded);
            // The remaining checks concern the header, which a collapsed card does not have.
            if (!expanded) continue;
            EXPECT_EQ(shown.text("title"), QString::fromStdString(cardTitle(c.state)));
            EXPECT_EQ(shown.item("retranscribe") != nullptr, c.retranscribe);
            EXPECT_EQ(shown.item("copy") != nullptr, c.copy);
            EXPECT_EQ(shown.item("language") != nullptr, !c.language.isEmpty());
            if (!c.language.isEmpty()) {
                EXPECT_EQ(shown.text("languageText"), c.language);
            }
        }
    }
}

TEST(CardPanelTest, CompactCardIsABadgeUntilExpanded) {
    struct BadgeCase {
        NoteState state;
        QString role;  // "" for the spinner
        bool accented;
    };
    const std::vector<BadgeCase> cases = {
        {NoteState::done("Hi", "en"), "transcript", true},
        {NoteState::failed("Damaged"), "warning", false},
        {NoteState::notDownloaded(), "download", false},
        {NoteState::queued(), "", false},
        {NoteState::preparing("Loading"), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(cardText(c.state, false));
        ShownCard shown(c.state, false, true);
        ASSERT_NE(shown.item("badge"), nullptr);
        EXPECT_EQ(shown.item("full"), nullptr);
        EXPECT_EQ(shown.item("spinner") != nullptr, c.role.isEmpty());
        if (!c.role.isEmpty()) {
            auto* icon = shown.item("badgeIcon");
            ASSERT_NE(icon, nullptr);
            EXPECT_EQ(icon->property("role").toString(), c.role);
            // Compares two booleans, so it also fails when a card that should not have the accent
            // colour gets it.
            EXPECT_EQ(icon->property("tint").value<QColor>() == accent, c.accented);
        }
        shown.click(shown.centreOf(shown.item("badge")));
        EXPECT_EQ(shown.toggles, 1);

        // The click above only raised the counter, so the expansion is set by hand. The card stays
        // compact throughout, which shows that collapsing it brings the badge back.
        shown.panel.model().setExpanded(true);
        EXPECT_EQ(shown.item("badge"), nullptr);
        EXPECT_NE(shown.item("full"), nullptr);
        shown.panel.model().setExpanded(false);
        EXPECT_NE(shown.item("badge"), nullptr);
    }
}

// The overlay sizes cards by cardTextHeight; the drawn text must need exactly that (less its
// 2-point margin), or lines are cut off or gaps appear.
TEST(CardPanelTest, TextIsAsTallAsTheCardMeasuresIt) {
    // One line, ordinary wrapping, a word that may be wider than the narrow card, explicit line
    // breaks with an empty line, and unbroken runs of letters that have to be split inside the
    // word.
    const std::vector<std::string> texts = {
        "Okay",
        "I'm on my way, the traffic is terrible today but I should be there in about twenty minutes.",
        "Die Donaudampfschifffahrtsgesellschaftskapitänsmütze liegt im Auto",
        "First line\nsecond line\n\nfourth line after an empty one",
        std::string(40, 'w') + " " + std::string(600, 'a'),
    };
    for (const auto& text : texts) {
        // The same text without and with a leading icon, since the icon changes the width left for
        // wrapping.
        for (const auto& state : {NoteState::done(text, "en"), NoteState::failed(text)}) {
            for (const double width : {150.0, 233.5, 340.0}) {
                SCOPED_TRACE(text.substr(0, 20) + " at " + std::to_string(width) + (hasIcon(state) ? " with icon" : ""));
                const double measured = cardTextHeight(cardText(state, true), hasIcon(state), width);
                ShownCard expanded(state, true, false, width);
                auto* body = expanded.item("body");
                ASSERT_NE(body, nullptr);
                // Compared exactly, not within a tolerance: the measurement and the drawn text
                // have to wrap at the same places, as one extra line would already change the
                // height by a full line.
                EXPECT_EQ(body->property("contentHeight").toDouble(), measured - 2);
                EXPECT_LE(body->property("contentWidth").toDouble(), body->width());

                // Collapsed, at most three lines, all inside the card.
                ShownCard collapsed(state, false, false, width);
                body = collapsed.item("body");
                ASSERT_NE(body, nullptr);
                EXPECT_LE(body->property("lineCount").toInt(), 3);
                EXPECT_LE(body->property("contentHeight").toDouble(), body->height());
                // The text must end at least 8 points above the card's lower edge, half of the 16
                // points of padding in collapsedHeight.
                EXPECT_LE(body->mapToItem(&collapsed.panel.cardItem(), QPointF(0, body->height())).y(), collapsed.frame.height() - 8);
                // Truncated exactly when the full text needs more than three lines. "Okay" is not;
                // the text with an empty third line has at least four lines and is, at any of the
                // widths.
                EXPECT_EQ(body->property("truncated").toBool(), measured - 2 > 3 * cardLineHeight());
            }
        }
    }
}

TEST(CardPanelTest, CopyPutsTheTranscriptOnTheClipboardAndShowsTheCheckmarkForAWhile) {
    ShownCard shown(NoteState::done("Call me back later", "en"), true);
    // Gives the clipboard a known other value first, so a text left from an earlier copy cannot
    // make the check pass.
    QGuiApplication::clipboard()->setText("something else");
    auto* copy = shown.item("copy");
    ASSERT_NE(copy, nullptr);
    shown.click(shown.centreOf(copy));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Call me back later");
    EXPECT_TRUE(shown.panel.model().copied());
    EXPECT_EQ(shown.item("copyIcon")->property("role").toString(), "copied");
    EXPECT_EQ(shown.item("copyIcon")->property("tint").value<QColor>(), accent);
    // The button takes the click for itself; it must not reach the card beneath and toggle it as
    // well.
    EXPECT_EQ(shown.toggles, 0);

    // The model drops copied by itself after a delay, so the test waits for it and then checks
    // that the icon follows.
    ASSERT_TRUE(test::waitUntil([&] { return !shown.panel.model().copied(); }, 5s));
    EXPECT_EQ(shown.item("copyIcon")->property("role").toString(), "copy");
}

TEST(CardPanelTest, ClicksOutsideTheButtonsToggleAndEachButtonRunsItsAction) {
    struct ClickCase {
        const char* target;
        int toggles;
        int retranscribes;
    };
    // The collapse button reports through the same callback as a click on the card, so it counts
    // as one toggle and not two. The language label is no button and lets the click through.
    const std::vector<ClickCase> cases = {
        {"body", 1, 0}, {"title", 1, 0}, {"language", 1, 0}, {"copy", 0, 0}, {"retranscribe", 0, 1}, {"collapse", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // A new card for each target, so the counters start at zero.
        ShownCard shown(NoteState::done("Bring the blue folder when you come", "es"), true);
        auto* target = shown.item(c.target);
        ASSERT_NE(target, nullptr);
        shown.click(shown.centreOf(target));
        EXPECT_EQ(shown.toggles, c.toggles);
        EXPECT_EQ(shown.retranscribes, c.retranscribes);
    }

    ShownCard collapsed(NoteState::transcribing());
    // Halfway across the 300-point card and near its top, where a collapsed card has no button.
    collapsed.click(QPoint(150, 20));
    EXPECT_EQ(collapsed.toggles, 1);
}

TEST(CardPanelTest, PointerOverACollapsedCardHighlightsIt) {
    for (const bool expanded : {false, true}) {
        ShownCard shown(NoteState::done("Hello", "en"), expanded);
        shown.pointAt(QPoint(100, 20));
        ASSERT_TRUE(test::waitUntil([&] { return shown.panel.model().hovered(); }));
        // The model notes the pointer for an expanded card too; only the tint is limited to the
        // collapsed one.
        EXPECT_EQ(shown.item("hoverTint") != nullptr, !expanded);

        // The leave event is sent straight to the window, so the cursor does not have to move to a
        // place outside it.
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(&shown.panel.window(), &leave);
        ASSERT_TRUE(test::waitUntil([&] { return !shown.panel.model().hovered(); }));
        EXPECT_EQ(shown.item("hoverTint"), nullptr);
    }
}

TEST(CardPanelTest, ButtonsExplainThemselvesInATooltip) {
    ShownCard shown(NoteState::done("Hello", "en"), true);
    for (const auto& [button, tip] : {std::pair{"retranscribe", "Re-transcribe"}, std::pair{"copy", "Copy transcript"},
                                      std::pair{"collapse", "Collapse"}}) {
        SCOPED_TRACE(button);
        shown.pointAt(shown.centreOf(shown.item(button)));
        // Tooltips appear after a delay, hence the long limit. Comparing the text matters from the
        // second button on, when the previous tip may still be up.
        EXPECT_TRUE(test::waitUntil([&] { return QToolTip::isVisible() && QToolTip::text() == tip; }, 5s));
    }
    // Hiding the panel has to take the last tooltip with it, although the cursor has not moved.
    shown.panel.orderOut();
    EXPECT_TRUE(test::waitUntil([] { return !QToolTip::isVisible(); }, 5s));
}

// Every look to PNG (with transparency) under the build folder, to be looked at.
TEST(CardPanelTest, RendersEveryLook) {
    struct Look {
        const char* file;
        NoteState state;
        bool expanded;
        bool compact;
        bool hovered = false;
    };
    const std::string transcript =
        "Hi! I just left the office, so I'll be at the restaurant in about twenty minutes. Could you order the "
        "grilled fish for me and a glass of white wine? And tell Marta that I found her keys in my bag.";
    // Six copies in all, for a text much longer than the other looks have.
    std::string longTranscript = transcript;
    for (int more = 0; more < 5; ++more) longTranscript += " " + transcript;
    const std::vector<Look> looks = {
        {"queued", NoteState::queued(), false, false},
        {"transcribing", NoteState::transcribing(), false, false},
        {"preparing", NoteState::preparing("Preparing the speech model…"), false, false},
        {"done-collapsed", NoteState::done(transcript, "en"), false, false},
        {"done-short", NoteState::done("On my way!", "en"), false, false},
        {"done-hovered", NoteState::done(transcript, "en"), false, false, true},
        {"done-expanded", NoteState::done(transcript, "en"), true, false},
        {"done-expanded-scrolling", NoteState::done(longTranscript, "en"), true, false},
        {"done-no-speech-expanded", NoteState::done("", std::nullopt), true, false},
        {"failed-collapsed", NoteState::failed("The audio file could not be read."), false, false},
        {"failed-expanded", NoteState::failed("The audio file could not be read."), true, false},
        {"not-downloaded", NoteState::notDownloaded(), false, false},
        {"badge-done", NoteState::done(transcript, "en"), false, true},
        {"badge-busy", NoteState::transcribing(), false, true},
        {"badge-failed", NoteState::failed("Damaged"), false, true},
    };
    const QString folder = QStringLiteral(QUORVEL_BINARY_DIR "/cards");
    QDir().mkpath(folder);
    for (const auto& look : looks) {
        SCOPED_TRACE(look.file);
        ShownCard shown(look.state, look.expanded, look.compact);
        // Set on the model directly, so the look does not depend on where the cursor happens to
        // be.
        shown.panel.model().setHovered(look.hovered);
        const auto image = grab(shown.panel.cardItem());
        ASSERT_TRUE(image);
        // Holds only when one point is one pixel, so the images need a screen with a scale of 1.
        ASSERT_EQ(image->size(), shown.frame.size().toSize());
        // Transparent outside the rounded shape, opaque inside.
        EXPECT_EQ(qAlpha(image->pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(image->pixel(image->width() / 2, image->height() / 2)), 255);
        EXPECT_TRUE(image->save(folder + "/" + look.file + ".png"));
    }
}

}  // namespace
}  // namespace quorvel
