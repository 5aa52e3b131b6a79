#pragma once

#include "core/base/Outcome.h"

#include <chrono>
#include <optional>
#include <string>

namespace quorvel {

// The newest release as the update feed announces it: {"version": "1.3", "url": "https://…"}.
struct Release {
    std::string version;
    std::string url;
};

// The release a feed announces; an error for anything else. Only a secure download page is taken,
// so a tampered feed cannot send the user to a plain-text or local address.
Outcome<Release> parseUpdateFeed(const std::string& body);

// Compares dotted version numbers part by part ("1.10" is newer than "1.9"); missing parts count
// as 0 and anything after the digits of a part is ignored.
bool isNewerVersion(const std::string& candidate, const std::string& current);

// Reads a feed over the network, at most `maxBytes` and within `timeout`. Blocks: call it off the
// main thread.
Outcome<std::string> fetchUpdateFeed(const std::string& url, std::size_t maxBytes = 64 * 1024,
                                     std::chrono::seconds timeout = std::chrono::seconds(20));

}  // namespace quorvel
