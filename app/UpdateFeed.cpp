/*
 * Downloads the update feed, checks its contents and compares version numbers. fetchUpdateFeed()
 * gathers the response through collect() under a size limit, parseUpdateFeed() turns the text into
 * a Release or an error, and isNewerVersion() orders two versions. Failures come back as an
 * Outcome error whose description can be shown to the user.
 */
#include "app/UpdateFeed.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <vector>

namespace quorvel {

namespace {

Error feedError(std::string description) { return Error{"UpdateFeed", 1, std::move(description)}; }

// Splits at dots and reads the leading digits of each piece: "1.10" gives {1, 10} and "1.3-beta.2"
// gives {1, 3, 2}. Trailing zeros are dropped, so "1.3.0" equals "1.3", and text without digits
// such as "dev" gives an empty list. Reading stops once a part reaches a billion, which bounds the
// value however long the digits run.
std::vector<long> versionParts(const std::string& version) {
    std::vector<long> parts;
    std::size_t at = 0;
    while (at <= version.size()) {
        const auto end = std::min(version.find('.', at), version.size());
        long part = 0;
        for (std::size_t i = at; i < end && std::isdigit(static_cast<unsigned char>(version[i])) != 0 && part < 1'000'000'000; ++i) {
            part = part * 10 + (version[i] - '0');
        }
        parts.push_back(part);
        at = end + 1;
    }
    while (!parts.empty() && parts.back() == 0) parts.pop_back();
    return parts;
}

struct Transfer {
    std::string body;
    std::size_t maxBytes = 0;
    bool tooLarge = false;
};

// Returning fewer bytes than were offered makes curl abort the transfer. The flag records why, so
// the caller can tell an oversized feed from a network failure.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const auto bytes = size * count;
    if (transfer.body.size() + bytes > transfer.maxBytes) {
        transfer.tooLarge = true;
        return 0;
    }
    transfer.body.append(data, bytes);
    return bytes;
}

}  // namespace

Outcome<Release> parseUpdateFeed(const std::string& body) {
    QJsonParseError parseError;
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(body), &parseError);
    if (!document.isObject()) return feedError("the update feed is not readable");
    const auto object = document.object();
    const auto version = object.value("version").toString().trimmed().toStdString();
    const QUrl url(object.value("url").toString(), QUrl::StrictMode);
    // The second test refuses versions without a nonzero number, such as "beta" or "0.0".
    if (version.empty() || versionParts(version).empty()) return feedError("the update feed names no version");
    if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty()) {
        return feedError("the update feed names no secure download address");
    }
    return Release{version, url.toString().toStdString()};
}

bool isNewerVersion(const std::string& candidate, const std::string& current) {
    // Vectors compare element by element, and a longer one wins after an equal start: {1, 3, 1} is
    // above {1, 3}. A current version without numbers is older than any numbered release.
    return versionParts(candidate) > versionParts(current);
}

Outcome<std::string> fetchUpdateFeed(const std::string& url, std::size_t maxBytes, std::chrono::seconds timeout) {
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return feedError("the network library could not start");
    Transfer transfer;
    transfer.maxBytes = maxBytes;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    // Neither the feed nor a redirect may leave the secure web.
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    // Keeps curl from using signals for timeouts, which is unsuitable on a worker thread.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // Makes an HTTP status of 400 or above a failure, so an error page is not handed on as a feed.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    const auto result = curl_easy_perform(curl.get());
    // Tested before the result code, because the abort in collect() would otherwise appear as a
    // general write error.
    if (transfer.tooLarge) return feedError("the update feed is larger than expected");
    if (result != CURLE_OK) return feedError(curl_easy_strerror(result));
    return std::move(transfer.body);
}

}  // namespace quorvel
