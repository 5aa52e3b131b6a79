#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quorvel {

// What a voice note's card shows.
class NoteState {
public:
    enum class Kind { notDownloaded, queued, preparing, transcribing, done, failed };

    static NoteState notDownloaded() { return NoteState(Kind::notDownloaded); }
    static NoteState queued() { return NoteState(Kind::queued); }
    // `message`: the model phase's card label.
    static NoteState preparing(std::string message) { return NoteState(Kind::preparing, std::move(message)); }
    static NoteState transcribing() { return NoteState(Kind::transcribing); }
    static NoteState done(std::string text, std::optional<std::string> language) {
        return NoteState(Kind::done, std::move(text), std::move(language));
    }
    static NoteState failed(std::string message) { return NoteState(Kind::failed, std::move(message)); }

    Kind kind() const { return kind_; }
    // The message of `preparing` and `failed`, the transcript of `done`; empty otherwise.
    const std::string& text() const { return text_; }
    const std::optional<std::string>& language() const { return language_; }

    bool operator==(const NoteState&) const = default;

private:
    explicit NoteState(Kind kind, std::string text = {}, std::optional<std::string> language = std::nullopt)
        : kind_(kind), text_(std::move(text)), language_(std::move(language)) {}

    Kind kind_;
    std::string text_;
    std::optional<std::string> language_;
};

}  // namespace quorvel
