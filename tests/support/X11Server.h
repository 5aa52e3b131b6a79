#pragma once

#include <QProcess>
#include <QStringList>

#include <memory>
#include <string>

namespace quorvel::test {

class X11Client;

// A private X server (Xvfb) managed by openbox, so that tests which move the pointer, raise
// windows or end the window manager disturb nobody else. Every wait is bounded.
class X11Server {
public:
    X11Server();
    ~X11Server();
    X11Server(const X11Server&) = delete;
    X11Server& operator=(const X11Server&) = delete;

    // Empty while the server and its window manager run; otherwise what went wrong.
    const std::string& error() const { return error_; }
    // ":N"
    const std::string& name() const { return name_; }

    // Ends the window manager as a crash would, and waits until the server has seen it go.
    bool killWindowManager();

    // Runs xdotool on this server; false when it fails or takes more than 10 seconds.
    bool xdotool(const QStringList& arguments) const;

private:
    bool startServer();
    bool startWindowManager();
    QProcessEnvironment environment() const;

    std::string error_;
    std::string name_;
    QProcess server_;
    QProcess windowManager_;
    // Open while the server runs: a closed connection's window ids go to the next client, and
    // openbox may still act on its probe window under a test window's id.
    std::unique_ptr<X11Client> observer_;
};

}  // namespace quorvel::test
