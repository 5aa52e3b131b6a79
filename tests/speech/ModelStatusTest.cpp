/*
 * Pins the texts that a ModelPhase gives and the rule by which ModelStatus decides whether an
 * update is a change. The texts round a download's percent while the rule truncates it, so the
 * values are chosen where the two differ. The steps of the notification test share one status, so
 * the result of each depends on those before it.
 */
#include "core/speech/ModelStatus.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ModelPhaseTest, Labels) {
    struct Case {
        ModelPhase phase;
        std::optional<std::string> label;
        std::string cardLabel;
    };
    // The label is absent when idle or ready, while the card label falls back to the loading text,
    // even after a failure. Percents are rounded with halves going up: 42.5 becomes 43, and 99.9
    // reads as 100 before the download is done.
    const Case cases[] = {
        {ModelPhase::idle(), std::nullopt, "Loading speech model\u2026"},
        {ModelPhase::downloading(0), "Downloading speech model\u2026 0%", "Downloading speech model (0%)\u2026"},
        {ModelPhase::downloading(0.426), "Downloading speech model\u2026 43%", "Downloading speech model (43%)\u2026"},
        {ModelPhase::downloading(0.425), "Downloading speech model\u2026 43%", "Downloading speech model (43%)\u2026"},
        {ModelPhase::downloading(0.999), "Downloading speech model\u2026 100%", "Downloading speech model (100%)\u2026"},
        {ModelPhase::optimizing(), "Optimizing speech model (first run takes a minute)\u2026", "Optimizing speech model (first run only)\u2026"},
        {ModelPhase::loading(), "Loading speech model\u2026", "Loading speech model\u2026"},
        {ModelPhase::ready(), std::nullopt, "Loading speech model\u2026"},
        {ModelPhase::failed("no network"), "Speech model failed: no network", "Loading speech model\u2026"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.phase.label(), c.label) << c.cardLabel;
        EXPECT_EQ(c.phase.cardLabel(), c.cardLabel);
    }
}

TEST(ModelStatusTest, UpdatesNotifyOnlyRealChanges) {
    ModelStatus status;
    EXPECT_EQ(status.phase(), ModelPhase::idle());
    int callbacks = 0;
    std::vector<ModelPhase> seenInCallback;
    status.onPhaseChange = [&] {
        ++callbacks;
        seenInCallback.push_back(status.phase());
    };
    // The callback and the signal are counted apart, because both must follow the same updates.
    QSignalSpy changes(&status, &ModelStatus::phaseChanged);

    struct Step {
        ModelPhase phase;
        bool notifies;
    };
    // For downloads the truncated percent decides: 0.421 and 0.429 are both 42 and 0.43 is 43. For
    // failures the message counts too, so a second "x" is quiet and "y" is not.
    const Step steps[] = {
        {ModelPhase::downloading(0.421), true},  {ModelPhase::downloading(0.429), false},
        {ModelPhase::downloading(0.43), true},   {ModelPhase::downloading(0.999), true},
        {ModelPhase::downloading(0.9999), false},  // both 99 when truncated
        {ModelPhase::optimizing(), true},        {ModelPhase::ready(), true},
        {ModelPhase::ready(), false},            {ModelPhase::failed("x"), true},
        {ModelPhase::failed("x"), false},        {ModelPhase::failed("y"), true},
        {ModelPhase::idle(), true},
    };
    int expected = 0;
    for (const auto& step : steps) {
        status.update(step.phase);
        // A bool adds 0 or 1, so the running total shows at which step a notification was missing
        // or too many.
        expected += step.notifies;
        EXPECT_EQ(callbacks, expected) << step.phase.cardLabel();
        EXPECT_EQ(changes.count(), expected);
    }
    EXPECT_EQ(seenInCallback.back(), ModelPhase::idle()) << "the callback sees the new phase";
    EXPECT_EQ(status.phase(), ModelPhase::idle());
}

TEST(ModelStatusTest, ProgressIsStoredAsGivenAfterAWholePercentChange) {
    ModelStatus status;
    status.update(ModelPhase::downloading(0.421));
    status.update(ModelPhase::downloading(0.429));
    // A quiet update is dropped and not stored. Had 0.429 been kept, the label below would round
    // 42.9 up to 43%.
    EXPECT_EQ(status.phase(), ModelPhase::downloading(0.421));
    EXPECT_EQ(status.labelText().toStdString(), "Downloading speech model\u2026 42%");
}

}  // namespace
}  // namespace quorvel
