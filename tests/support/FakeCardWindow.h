/*
 * Stands in for real card windows by storing frames, visibility and raise order in public fields
 * for tests to read. The factory hands the same counter to each window it makes, so raise numbers
 * can be compared across windows.
 */
#pragma once

#include "core/overlay/OverlayCardWindow.h"

#include <memory>

namespace quorvel::test {

// Card windows that remember where they were put and in which order they were raised.
class FakeCardWindow final : public OverlayCardWindow {
public:
    explicit FakeCardWindow(std::shared_ptr<int> raises) : raises_(std::move(raises)) {}

    CardModel& model() override { return model_; }
    bool isVisible() const override { return visible; }
    QRectF frame() const override { return visibleFrame; }
    void setFrames(const QRectF& card, const QRectF& visiblePart) override {
        cardFrame = card;
        // Compared before the assignment below; a change to the card frame alone isn't counted.
        if (visibleFrame != visiblePart) ++frameWrites;
        visibleFrame = visiblePart;
    }
    void orderFrontRegardless() override {
        visible = true;
        // The first raise yields 1, so 0 means never raised.
        raisedAt = ++*raises_;
    }
    void orderOut() override { visible = false; }

    bool visible = false;
    QRectF cardFrame;
    QRectF visibleFrame;
    int frameWrites = 0;
    int raisedAt = 0;

private:
    CardModel model_;
    std::shared_ptr<int> raises_;
};

// Makes fake card windows and counts them.
struct FakeCardFactory {
    std::shared_ptr<int> raises = std::make_shared<int>(0);
    std::shared_ptr<int> made = std::make_shared<int>(0);

    std::function<std::unique_ptr<OverlayCardWindow>()> factory() {
        // Capturing the shared pointers by value lets the returned function outlive this struct.
        return [raises = raises, made = made] {
            ++*made;
            return std::make_unique<FakeCardWindow>(raises);
        };
    }
};

}  // namespace quorvel::test
