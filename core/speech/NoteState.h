#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorvel {

// What a voice note's card shows. Copies share the text, so handing a state to every card on every
// frame allocates nothing.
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
    const std::string& text() const {
        static const std::string none;
        return text_ ? *text_ : none;
    }
    const std::optional<std::string>& language() const { return language_; }

    bool operator==(const NoteState& other) const {
        return kind_ == other.kind_ && text() == other.text() && language_ == other.language_;
    }

private:
    explicit NoteState(Kind kind, std::string text = {}, std::optional<std::string> language = std::nullopt)
        : kind_(kind),
          text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))),
          language_(std::move(language)) {}

    Kind kind_;
    std::shared_ptr<const std::string> text_;
    std::optional<std::string> language_;
};

}  // namespace quorvel
