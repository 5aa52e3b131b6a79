/*
 * Builds errors from a domain, a numeric code and an English sentence, and turns exceptions into
 * them. The factories fill in the sentence, matches tests an error for one case, and
 * describeException picks the case from the exception's type, so that guarded can return it at the
 * engine's boundary.
 */
#include "engine/EngineError.h"

#include "engine/ModelFile.h"

#include <new>
#include <system_error>

namespace quorvel::engine {
namespace {

Error engineError(EngineError::Case kind, std::string description) {
    return Error{EngineError::domain, static_cast<int>(kind), std::move(description)};
}

}  // namespace

Error EngineError::unknownModel(const std::string& model) {
    return engineError(Case::unknownModel, "There is no speech model called " + model + ".");
}

Error EngineError::notDownloaded(const std::string& model) {
    return engineError(Case::notDownloaded, "The speech model " + model + " is not downloaded.");
}

// No full stop is added after reason, unlike in preparationFailed and internal, so reason has to
// bring its own.
Error EngineError::unusableModel(const std::string& model, const std::string& reason) {
    return engineError(Case::unusableModel, "The speech model " + model + " cannot be used: " + reason);
}

Error EngineError::preparationFailed(const std::string& model, const std::string& reason) {
    return engineError(Case::preparationFailed, "The speech model " + model + " could not be prepared: " + reason + ".");
}

Error EngineError::outOfMemory(const std::string& task) {
    return engineError(Case::outOfMemory, "There is not enough memory " + task + ".");
}

Error EngineError::unknownLanguage(const std::string& language) {
    return engineError(Case::unknownLanguage, "The speech model does not know the language \"" + language + "\".");
}

Error EngineError::internal(const std::string& task, const std::string& reason) {
    return engineError(Case::internal, "The speech engine failed " + task + ": " + reason + ".");
}

// The code alone is not enough: 2 is notDownloaded here and checksumUnavailable among the download
// errors.
bool EngineError::matches(const Error& error, Case kind) {
    return error.domain == domain && error.code == static_cast<int>(kind);
}

Error DownloadError::make(Case kind, std::string description) {
    return Error{domain, static_cast<int>(kind), std::move(description)};
}

bool DownloadError::matches(const Error& error, Case kind) {
    return error.domain == domain && error.code == static_cast<int>(kind);
}

// exception must not be null, as std::rethrow_exception requires. The outer try covers the text:
// joining strings can itself throw, and an exception leaving a noexcept function would end the
// program.
Error describeException(const std::string& task, std::exception_ptr exception) noexcept {
    try {
        try {
            // Handlers are tried in order, so std::bad_alloc has to come before its base
            // std::exception, or a lack of memory would be reported as an internal failure.
            std::rethrow_exception(exception);
        } catch (const ModelFormatError& error) {
            // No model name is known here, so the sentence is built without one instead of through
            // unusableModel.
            return engineError(EngineError::Case::unusableModel, "The speech model cannot be used: " + std::string(error.what()));
        } catch (const std::bad_alloc&) {
            return EngineError::outOfMemory(task);
        } catch (const std::system_error& error) {
            return EngineError::internal(task, error.what());
        } catch (const std::exception& error) {
            return EngineError::internal(task, error.what());
        } catch (...) {
            return EngineError::internal(task, "an unknown failure");
        }
    } catch (...) {
        // Building the description itself failed (no memory left for the text).
        return Error{EngineError::domain, static_cast<int>(EngineError::Case::outOfMemory), "out of memory"};
    }
}

}  // namespace quorvel::engine
