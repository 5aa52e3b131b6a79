#include "core/overlay/CardPlacer.h"
#include "core/overlay/OverlayStatusLog.h"
#include "tests/support/FakeCardWindow.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualClock.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

class NoCardStates final : public CardStates {
public:
    NoteState state(const VoiceNote&) const override { return NoteState::queued(); }
    void setVisible(const std::vector<VoiceNote>&) override {}
    void retranscribe(const VoiceNote&) override {}
};

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search resumes one character on, so overlapping matches count too.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

ChatSnapshot chatNamed(const std::string& name) {
    ChatSnapshot snapshot;
    snapshot.chat = name;
    return snapshot;
}

// The log must not hold chat names: it says how long the name is, in characters.
TEST(OverlayStatusLogTest, AFullReadSaysWhatItShowedOnceAndAFastOneSaysNothing) {
    ASSERT_FALSE(qEnvironmentVariableIsSet("WA_TRACE"));
    test::LogCapture log;
    test::FakeCardFactory cards;
    CardPlacer placer(std::make_shared<NoCardStates>(), cards.factory(), std::make_shared<test::ManualClock>(), [] {});
    OverlayStatusLog status;

    status.layout(chatNamed("Zoë Ana"), 0, placer, false);
    EXPECT_EQ(log.text(), "") << "a fast read";
    status.layout(chatNamed("Zoë Ana"), 0, placer, true);
    status.layout(chatNamed("Zoë Ana"), 0, placer, true);
    // "Zoë Ana" is 7 characters but 8 bytes in UTF-8, so len=7 proves that characters are counted.
    EXPECT_EQ(occurrences(log.text(), "chat=len=7 bubbles=0 matched=0 cards="), 1u) << log.text();
    EXPECT_EQ(occurrences(log.text(), "Zo"), 0u);

    status.once("no snapshot (1): timeout");
    status.once("no snapshot (1): timeout");
    status.layout(chatNamed("Zoë Ana"), 0, placer, true);
    EXPECT_EQ(occurrences(log.text(), "no snapshot (1): timeout"), 1u);
    // One line is from the first full read and one from the read after the timeout line.
    EXPECT_EQ(occurrences(log.text(), "chat=len=7"), 2u) << "said again after another line";
}

}  // namespace
}  // namespace quorvel
