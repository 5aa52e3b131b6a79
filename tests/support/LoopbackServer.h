#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::test {

// A small HTTP/1.1 server on 127.0.0.1 for download tests: serves files from memory, honours
// "Range: bytes=N-", and can cut a transfer short or slow it down.
class LoopbackServer {
public:
    struct Request {
        std::string path;
        std::optional<std::size_t> rangeStart;
    };

    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string url() const;
    void serve(const std::string& path, std::string body);
    // Answers `path` with a redirect to `location` (a path on this server).
    void redirect(const std::string& path, const std::string& location);
    // The next response for `path` closes the connection after this many body bytes.
    void dropNextAfter(const std::string& path, std::size_t bytes);
    // Answer every request with the whole body, as servers without range support do.
    void setIgnoreRanges(bool ignore) { ignoreRanges_ = ignore; }
    // Pause between 16 KiB pieces of every body.
    void setPause(std::chrono::milliseconds pause) { pause_ = pause; }
    std::vector<Request> requests() const;

private:
    void run();
    void handle(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ignoreRanges_{false};
    std::atomic<std::chrono::milliseconds> pause_{std::chrono::milliseconds(0)};
    mutable std::mutex lock_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::size_t> drops_;
    std::map<std::string, std::string> redirects_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace quorvel::test
