/*
 * Serves scripted HTTP responses from one background thread, which accepts a connection, answers
 * one request and closes it before taking the next. Tests fill the maps of files, redirects and
 * drops from their own thread; a lock guards these and the request record, while the stop flag,
 * range switch and pause are atomics. Each request is recorded before it is answered, with a
 * redirect taking precedence over a file and a 404 sent when neither exists.
 */
#include "tests/support/LoopbackServer.h"

#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::test {
namespace {

// send() may accept only part of the data, so this loops until all is handed over. MSG_NOSIGNAL
// turns a client that hung up into a false result instead of a SIGPIPE.
bool sendAll(int socket, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= std::size_t(sent);
    }
    return true;
}

}  // namespace

LoopbackServer::LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below, so servers
    // running side by side don't collide.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
        throw std::runtime_error("cannot listen on the loopback interface");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, once the listener and port are set.
    thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
    // The flag must be set before the join, and the listener closed after it, because the thread
    // still polls that socket.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::serve(const std::string& path, std::string body) {
    std::lock_guard guard(lock_);
    files_[path] = std::move(body);
}

void LoopbackServer::dropNextAfter(const std::string& path, std::size_t bytes) {
    std::lock_guard guard(lock_);
    drops_[path] = bytes;
}

void LoopbackServer::redirect(const std::string& path, const std::string& location) {
    std::lock_guard guard(lock_);
    redirects_[path] = location;
}

std::vector<LoopbackServer::Request> LoopbackServer::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

void LoopbackServer::run() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 50 ms limit bounds how long an idle server takes to notice the stop flag.
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        handle(client);
        ::close(client);
    }
}

void LoopbackServer::handle(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd readable{client, POLLIN, 0};
        // A client that stays silent for 2 seconds is dropped, so it can't block the single thread
        // for good.
        if (::poll(&readable, 1, 2000) <= 0) return;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        head.append(buffer, std::size_t(got));
    }
    Request request;
    // For "GET /a HTTP/1.1" the path starts at 4 and the next space is at 6, which gives "/a".
    const std::size_t pathStart = head.find(' ') + 1;
    request.path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
    const std::size_t range = head.find("Range: bytes=");
    // 13 is the length of "Range: bytes=", and the number parse stops at the dash, so "100-" gives
    // 100. When ranges are ignored, the recorded request has no start either.
    if (range != std::string::npos && !ignoreRanges_) request.rangeStart = std::stoull(head.substr(range + 13));

    std::optional<std::string> body;
    std::optional<std::size_t> drop;
    std::optional<std::string> location;
    {
        // Everything needed is copied out here, so a slow transfer doesn't hold the lock against
        // the test.
        std::lock_guard guard(lock_);
        requests_.push_back(request);
        if (auto found = redirects_.find(request.path); found != redirects_.end()) location = found->second;
        if (auto found = files_.find(request.path); found != files_.end()) body = found->second;
        if (auto found = drops_.find(request.path); found != drops_.end()) {
            drop = found->second;
            // A drop applies once, and is used up even if this request ends in a redirect or a
            // 404.
            drops_.erase(found);
        }
    }
    if (location) {
        const std::string moved = "HTTP/1.1 302 Found\r\nLocation: " + *location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(client, moved.data(), moved.size());
        return;
    }
    if (!body) {
        const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
        sendAll(client, missing.data(), missing.size());
        return;
    }
    const std::size_t start = request.rangeStart.value_or(0);
    // For a 10-byte body, start 9 still yields "bytes 9-9/10", while start 10 is refused. A
    // request without a range gets 200 even for an empty body.
    if (start >= body->size() && request.rangeStart) {
        const std::string refused = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                    std::to_string(body->size()) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(client, refused.data(), refused.size());
        return;
    }
    std::string response = request.rangeStart ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (request.rangeStart) {
        response += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(body->size() - 1) + "/" +
                    std::to_string(body->size()) + "\r\n";
    }
    response += "Content-Length: " + std::to_string(body->size() - start) + "\r\nConnection: close\r\n\r\n";
    if (!sendAll(client, response.data(), response.size())) return;
    // The drop counts from the range start, while Content-Length has already promised the full
    // rest. With 100 bytes, start 40 and drop 25, the header says 60 but sending ends at 65, so
    // the client sees a broken transfer.
    const std::size_t end = drop ? std::min(body->size(), start + *drop) : body->size();
    // Checking the stop flag between pieces spares the destructor from waiting out a long, paused
    // body.
    for (std::size_t at = start; at < end && !stopping_; at += 16384) {
        if (!sendAll(client, body->data() + at, std::min<std::size_t>(16384, end - at))) return;
        if (pause_.load().count() > 0) std::this_thread::sleep_for(pause_.load());
    }
}

}  // namespace quorvel::test
