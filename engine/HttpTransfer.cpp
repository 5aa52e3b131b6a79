/*
 * Downloads over HTTP with libcurl, into a small string or into a part file that a later call can
 * resume. Both ways fill a Transfer, hand it to configure and block in curl_easy_perform, while
 * the write and progress callbacks work on that same Transfer. A callback stops the download
 * through its return value; for a file, the write callback also leaves the reason in the Transfer,
 * and toFile reads it before looking at curl's own code. A separate helper moves a file to an
 * unused name beside it.
 */
#include "engine/HttpTransfer.h"

#include "engine/EngineError.h"
#include "engine/PrivateFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

namespace quorvel::engine {
namespace {

using Failure = DownloadError::Case;

Error downloadError(Failure kind, std::string description) { return DownloadError::make(kind, std::move(description)); }

// curl's global setup has to precede the first handle and happen once, even when two downloads
// start together.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one request, shared with the callbacks by pointer, so it must outlive
// curl_easy_perform. Either text or file is set.
struct Transfer {
    std::FILE* file = nullptr;
    std::uint64_t resumedFrom = 0;
    std::uint64_t expectedBytes = 0;
    const DownloadProgress* progress = nullptr;
    const std::stop_token* stop = nullptr;
    int writeError = 0;
    std::string* text = nullptr;  // collects a small body instead of a file
    std::size_t textLimit = 0;
    CURL* curl = nullptr;
    // The most the whole file may have, from what the server announces; settled at the first bytes.
    std::function<std::uint64_t(std::uint64_t announced)> maximumFor;
    std::optional<std::uint64_t> maximum;
    std::uint64_t received = 0;
    bool tooLarge = false;
};

bool exceedsMaximum(Transfer& t, std::size_t bytes) {
    if (!t.maximumFor) return false;
    if (!t.maximum) {
        curl_off_t announced = -1;
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        // On a resumed transfer the announced length covers only the rest: 400 bytes on disk and
        // 600 announced ask for the maximum of a 1000-byte file. An unknown length is passed as 0.
        t.maximum = t.maximumFor(announced > 0 ? t.resumedFrom + std::uint64_t(announced) : 0);
    }
    // Counted before writing, so the chunk that would cross the maximum never reaches the file;
    // reaching it exactly is allowed.
    t.tooLarge = t.resumedFrom + t.received + bytes > *t.maximum;
    return t.tooLarge;
}

// Returning fewer bytes than were handed over makes curl abort with a write error, which is how
// both limits and a failed write end the transfer.
std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (t->text) {
        if (t->text->size() + bytes > t->textLimit) return 0;
        t->text->append(data, bytes);
        return bytes;
    }
    if (exceedsMaximum(*t, bytes)) return 0;
    if (std::fwrite(data, 1, bytes, t->file) != bytes) {
        // Kept at once, because later calls may overwrite errno before toFile reports it.
        t->writeError = errno;
        return 0;
    }
    t->received += bytes;
    return bytes;
}

int reportProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // Checked before anything else, so a stop also works before the first byte arrives. A nonzero
    // return makes curl end with CURLE_ABORTED_BY_CALLBACK.
    if (t->stop && t->stop->stop_requested()) return 1;
    if (t->progress && *t->progress) {
        // A resumed transfer counts only the bytes still to come. Without a length from the server
        // the catalogue's size stands in, once bytes arrive.
        if (total <= 0 && now <= 0) return 0;
        const double whole = total > 0 ? double(t->resumedFrom) + double(total) : double(t->expectedBytes);
        // With 300 bytes on disk, 700 to come and 350 of them received, this reports 650 / 1000 =
        // 0.65. The clamp matters when the expected size stands in and is too small.
        if (whole > 0) (*t->progress)(std::clamp((double(t->resumedFrom) + double(now)) / whole, 0.0, 1.0));
    }
    return 0;
}

struct CurlHandle {
    CURL* handle = curl_easy_init();
    ~CurlHandle() { curl_easy_cleanup(handle); }
};

void configure(CURL* curl, const std::string& url, Transfer& transfer, const DownloadLimits& limits) {
    transfer.curl = curl;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.maxRedirects);
    // Turns a status of 400 or above into an error, so that a server's error page is not written
    // into the model file.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // Keeps curl from using signals for its timeouts, which a program with several threads needs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A server that trickles fails instead of holding the download for ever.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Progress callbacks are off by default; without this reportProgress would not run and a stop
    // request would go unnoticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, reportProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
}

std::string describeFailure(CURL* curl, CURLcode code, const std::string& what, const DownloadLimits& limits) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_HTTP_RETURNED_ERROR) return "The model server answered HTTP " + std::to_string(status) + " for " + what + ".";
    if (code == CURLE_TOO_MANY_REDIRECTS) {
        return "The model could not be downloaded (" + what + "): too many redirects (more than " +
               std::to_string(limits.maxRedirects) + ").";
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        return "The model could not be downloaded (" + what + "): the server sent less than " +
               std::to_string(limits.lowSpeedBytesPerSecond / 1000) + " kB/s for " + std::to_string(limits.lowSpeedSeconds) +
               " seconds.";
    }
    return "The model could not be downloaded (" + what + "): " + curl_easy_strerror(code) + ".";
}

Error failure(CURL* curl, CURLcode code, const std::string& what, const DownloadLimits& limits) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // These answers mean the server will not give out this file, so they get a case of their own;
    // a 500, for example, counts as a failed transfer.
    const bool notServed = code == CURLE_HTTP_RETURNED_ERROR && (status == 401 || status == 403 || status == 404);
    return downloadError(notServed ? Failure::notServed : Failure::transferFailed, describeFailure(curl, code, what, limits));
}

}  // namespace

// A body of exactly maximumBytes is accepted; a longer one ends in an error, not in a shortened
// text. Errors name only the last segment of the URL.
Outcome<std::string> HttpTransfer::text(const std::string& url, std::size_t maximumBytes, const std::stop_token& stop) const {
    initialiseCurl();
    CurlHandle curl;
    std::string text;
    Transfer transfer;
    transfer.text = &text;
    transfer.textLimit = maximumBytes;
    transfer.stop = &stop;
    configure(curl.handle, url, transfer, limits_);
    const CURLcode code = curl_easy_perform(curl.handle);
    if (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) return Cancelled{};
    if (code != CURLE_OK) return failure(curl.handle, code, url.substr(url.rfind('/') + 1), limits_);
    return text;
}

// Continues an existing part or starts a new one. After most failures and after a stop, a part
// that holds bytes stays on disk for the next call to resume. Success means only that the transfer
// ended well, not that the contents were verified.
Outcome<Done> HttpTransfer::toFile(const std::string& url, const std::filesystem::path& part, std::uint64_t expectedBytes,
                                   const std::function<std::uint64_t(std::uint64_t)>& maximumFor,
                                   const DownloadProgress& progress, const std::stop_token& stop) const {
    std::error_code ignored;
    std::uint64_t existing = 0;
    Transfer transfer;
    // symlink_status does not follow links, so only a regular file in its own right is resumed.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(part, ignored))) {
        existing = std::filesystem::file_size(part, ignored);
        // The part is opened only if it has bytes. Whenever existing ends up 0, no file is open
        // and a fresh one is created below.
        if (ignored || existing == 0 || (transfer.file = openForAppend(part)) == nullptr) existing = 0;
    }
    if (!transfer.file) transfer.file = createFresh(part);
    if (!transfer.file) return downloadError(Failure::savingFailed, "The model could not be saved to " + part.string() + ": " + std::strerror(errno) + ".");
    transfer.resumedFrom = existing;
    transfer.expectedBytes = expectedBytes;
    transfer.progress = &progress;
    transfer.stop = &stop;
    transfer.maximumFor = maximumFor;

    initialiseCurl();
    CurlHandle curl;
    configure(curl.handle, url, transfer, limits_);
    if (existing > 0) curl_easy_setopt(curl.handle, CURLOPT_RESUME_FROM_LARGE, curl_off_t(existing));
    CURLcode code = curl_easy_perform(curl.handle);
    long status = 0;
    curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
    // Closing writes out buffered bytes, so it must come before the size is measured. Its result
    // is kept for the end, where more specific failures have been ruled out.
    const bool closed = std::fclose(transfer.file) == 0;
    const bool empty = std::filesystem::file_size(part, ignored) == 0;
    // A part that never received a byte is worth nothing later.
    const auto removeIfEmpty = [&] { if (empty) std::filesystem::remove(part, ignored); };
    if (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
        removeIfEmpty();
        return Cancelled{};
    }
    // A server that cannot resume: start over from the first byte.
    if (existing > 0 && (code == CURLE_RANGE_ERROR || (code == CURLE_OK && status == 200))) {
        // A 200 to a resume request means the body began at byte 0, behind the old bytes. With the
        // part gone, the second call has nothing to resume and cannot come back here.
        std::filesystem::remove(part, ignored);
        return toFile(url, part, expectedBytes, maximumFor, progress, stop);
    }
    // Asked to resume at the very end: the part is already whole, and its checksum decides.
    if (existing > 0 && status == 416) return Done{};
    // This and the write error come before the check of code, since curl reports both as the same
    // write failure and the real reason would be lost. An oversized part is deleted, so it is not
    // resumed later.
    if (transfer.tooLarge) {
        std::filesystem::remove(part, ignored);
        return downloadError(Failure::transferFailed, "The model server sent more than the " + std::to_string(*transfer.maximum) +
                                                          " bytes this model can have (" + url + "); the download was stopped.");
    }
    if (transfer.writeError != 0) {
        return downloadError(Failure::savingFailed, "The model could not be saved to " + part.string() + ": " + std::strerror(transfer.writeError) + ".");
    }
    if (code != CURLE_OK) {
        removeIfEmpty();
        return failure(curl.handle, code, url, limits_);
    }
    // A failed close can mean that the last buffered bytes never reached the disk, even though
    // curl succeeded.
    if (!closed) return downloadError(Failure::savingFailed, "The model could not be saved to " + part.string() + ".");
    if (progress) progress(1.0);
    return Done{};
}

// Tries ".unverified", then ".unverified-2" up to ".unverified-99". Returns the new path, or
// nothing when no name could be used; the file then keeps its old name.
std::optional<std::filesystem::path> renameAside(const std::filesystem::path& file) {
    for (int n = 1; n < 100; ++n) {
        std::filesystem::path aside = file.string() + ".unverified" + (n > 1 ? "-" + std::to_string(n) : "");
        std::error_code error;
        // On POSIX a rename replaces an existing target, so taken names are skipped first.
        // symlink_status makes a dangling link count as taken too.
        if (std::filesystem::exists(std::filesystem::symlink_status(aside, error))) continue;
        std::filesystem::rename(file, aside, error);
        if (!error) return aside;
    }
    return std::nullopt;
}


}  // namespace quorvel::engine
