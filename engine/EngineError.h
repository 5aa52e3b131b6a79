#pragma once

#include "core/base/Outcome.h"

#include <exception>
#include <string>
#include <string_view>

namespace quorvel::engine {

// Why the speech engine could not do what it was asked: the codes of its errors, one domain each
// for the engine and for model downloads, and the descriptions that go with them.
struct EngineError {
    enum class Case { unknownModel = 1, notDownloaded, unusableModel, preparationFailed, outOfMemory, unknownLanguage, internal };
    static constexpr const char* domain = "engine";

    static Error unknownModel(const std::string& model);
    static Error notDownloaded(const std::string& model);
    static Error unusableModel(const std::string& model, const std::string& reason);
    static Error preparationFailed(const std::string& model, const std::string& reason);
    // `task` is an infinitive: "to transcribe this recording".
    static Error outOfMemory(const std::string& task);
    static Error unknownLanguage(const std::string& language);
    static Error internal(const std::string& task, const std::string& reason);

    static bool matches(const Error& error, Case kind);
};

struct DownloadError {
    enum class Case { folderUnavailable = 1, checksumUnavailable, checksumUnreadable, savingFailed, transferFailed, checksumMismatch, sourceMissing, notServed };
    static constexpr const char* domain = "engine.download";

    static Error make(Case kind, std::string description);
    static bool matches(const Error& error, Case kind);
};

// The error for an exception caught while doing `task`, an infinitive such as "to load the speech
// model base".
Error describeException(const std::string& task, std::exception_ptr exception) noexcept;

// The one place where exceptions from inside the engine become errors: every entry point runs its
// body through this, so nothing is thrown across the engine's boundary.
template <class T, class Body>
Outcome<T> guarded(const std::string& task, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return describeException(task, std::current_exception());
    }
}

}  // namespace quorvel::engine
