#pragma once

#include "core/speech/ModelStatus.h"
#include "core/speech/Transcriber.h"

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

namespace quorvel::test {

// An answer the test gives later. Giving twice keeps the first.
template <class T>
class HeldAnswer {
public:
    HeldAnswer() { promise_.start(); }
    QFuture<T> future() { return promise_.future(); }
    bool given() const { return given_; }
    void give(T answer) {
        if (given_) return;
        given_ = true;
        promise_.addResult(std::move(answer));
        promise_.finish();
    }

private:
    QPromise<T> promise_;
    bool given_ = false;
};

// A speech model that tests script. Loads and transcriptions answer at once from `startOutcomes`
// and `answer`, or, while held, wait until the test releases them; a held transcription ends as
// cancelled as soon as its caller cancels it. Answers arrive through the event loop, as the real
// transcriber's do.
class ScriptedTranscriber final : public SpeechTranscribing {
public:
    QCoro::Task<bool> isLoaded() override { co_return loaded; }

    QCoro::Task<Outcome<Done>> start() override {
        ++starts;
        auto held = std::make_shared<HeldAnswer<Outcome<Done>>>();
        if (holdStarts) {
            heldStarts.push_back({held, {}});
        } else {
            held->give(nextStartOutcome());
        }
        auto future = held->future();
        auto outcome = co_await future;
        if (outcome.hasValue()) loaded = true;
        co_return outcome;
    }

    // Like the real one, cancels a load in progress.
    QCoro::Task<void> unload() override {
        ++unloads;
        loaded = false;
        for (auto& held : heldStarts) held.answer->give(Cancelled{});
        heldStarts.clear();
        co_return;
    }

    QCoro::Task<void> stop() override { co_await unload(); }

    // A note of several windows (see `windows`) asks to yield after each but the last, as the real
    // transcriber does, counting its progress in windows.
    QCoro::Task<Outcome<Transcript>> transcribe(std::filesystem::path url, double, std::stop_token cancel,
                                                std::shared_ptr<TranscriptionProgress> progress = {}) override {
        calls.push_back(url.stem().string());
        if (!progress) progress = std::make_shared<TranscriptionProgress>();
        startedAtWindow.push_back(progress->nextSample);
        progress->yielded = false;
        const std::size_t count = windows(url);
        for (std::size_t window = progress->nextSample;; ++window) {
            auto held = std::make_shared<HeldAnswer<Outcome<Transcript>>>();
            const std::stop_callback onCancel(cancel, [held] { held->give(Cancelled{}); });
            if (holdTranscriptions) {
                heldTranscriptions.push_back({held, url});
            } else {
                held->give(answer(url));
            }
            auto future = held->future();
            auto outcome = co_await future;
            if (window + 1 >= count || !outcome.hasValue()) co_return outcome;
            progress->nextSample = window + 1;
            if (progress->yieldBetweenWindows && progress->yieldBetweenWindows()) {
                progress->yielded = true;
                co_return Cancelled{};
            }
        }
    }

    ModelStatus* status() const override { return modelStatus; }
    bool isPrewarmed() const override { return prewarmed; }

    // Gives the oldest load or transcription still waiting its scripted answer; false when none waits.
    bool releaseStart() {
        return release(heldStarts, [this](const std::filesystem::path&) { return nextStartOutcome(); });
    }
    bool releaseTranscription() { return release(heldTranscriptions, answer); }

    static Transcript transcriptOf(const std::filesystem::path& file) {
        return Transcript{"words of " + file.stem().string(), "en", 1.25, {}, "scripted"};
    }

    bool loaded = false;
    bool prewarmed = true;
    ModelStatus* modelStatus = nullptr;
    bool holdStarts = false;
    bool holdTranscriptions = false;
    // Loads succeed once these run out.
    std::deque<Outcome<Done>> startOutcomes;
    std::function<Outcome<Transcript>(const std::filesystem::path&)> answer = [](const std::filesystem::path& file) {
        return Outcome<Transcript>(transcriptOf(file));
    };
    int starts = 0;
    int unloads = 0;
    // How many windows a note's audio takes.
    std::function<std::size_t(const std::filesystem::path&)> windows = [](const std::filesystem::path&) { return std::size_t{1}; };
    // The file name (without extension) of every transcription asked for, in order, and the window
    // each started at.
    std::vector<std::string> calls;
    std::vector<std::size_t> startedAtWindow;

private:
    Outcome<Done> nextStartOutcome() {
        if (startOutcomes.empty()) return Done{};
        auto outcome = startOutcomes.front();
        startOutcomes.pop_front();
        return outcome;
    }

    template <class T>
    struct Held {
        std::shared_ptr<HeldAnswer<T>> answer;
        std::filesystem::path file;
    };

    template <class T, class Answer>
    static bool release(std::deque<Held<T>>& held, const Answer& answer) {
        while (!held.empty() && held.front().answer->given()) held.pop_front();
        if (held.empty()) return false;
        held.front().answer->give(answer(held.front().file));
        held.pop_front();
        return true;
    }

    std::deque<Held<Outcome<Done>>> heldStarts;
    std::deque<Held<Outcome<Transcript>>> heldTranscriptions;
};

}  // namespace quorvel::test
