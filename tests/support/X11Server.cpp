/*
 * Brings up Xvfb, then openbox on it, and keeps one X11Client connected to see when the window
 * manager has come or gone. The constructor reports trouble through error_ and skips the steps
 * after a failure. The order is fixed: the display name is known only once Xvfb has reported its
 * number, and openbox, xdotool and the observer all need that name.
 */
#include "tests/support/X11Server.h"

#include "tests/support/X11Client.h"

#include <QStandardPaths>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quorvel::test {

namespace {

constexpr int startPatienceMs = 10000;
constexpr int stopPatienceMs = 3000;

// Waits for either state: true after starting the window manager, false after killing it.
bool waitFor(X11Client& client, bool windowManager) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startPatienceMs);
    while (client.windowManagerRuns() != windowManager) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Asks politely first and kills only a process that ignores the request; one that was never
// started is left alone.
void end(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(stopPatienceMs)) {
        process.kill();
        process.waitForFinished(stopPatienceMs);
    }
}

}  // namespace

X11Server::X11Server() {
    server_.setStandardOutputFile(QProcess::nullDevice());
    server_.setStandardErrorFile(QProcess::nullDevice());
    windowManager_.setStandardOutputFile(QProcess::nullDevice());
    windowManager_.setStandardErrorFile(QProcess::nullDevice());
    if (QStandardPaths::findExecutable("xdotool").isEmpty()) {
        error_ = "xdotool is not installed";
        return;
    }
    if (startServer()) startWindowManager();
}

X11Server::~X11Server() {
    // The connection closes while the server still runs, because Xlib ends the process when it
    // finds its server gone.
    observer_.reset();
    end(windowManager_);
    end(server_);
}

// Xvfb picks a free display itself and writes its number to the descriptor once it accepts clients.
bool X11Server::startServer() {
    int pipe[2];
    if (::pipe(pipe) != 0) {
        error_ = "cannot make a pipe for Xvfb";
        return false;
    }
    // Descriptors from pipe() stay open across exec, so Xvfb inherits the write end. The parent
    // closes its own copy right after; otherwise an Xvfb that exits early would not show as end of
    // file and the read loop would wait out its timeout.
    server_.start("Xvfb", {"-displayfd", QString::number(pipe[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    ::close(pipe[1]);
    std::string number;
    pollfd readable{pipe[0], POLLIN, 0};
    char c = 0;
    while (::poll(&readable, 1, startPatienceMs) == 1 && ::read(pipe[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipe[0]);
    // A timeout and an early exit both leave this empty. A reply of "7" and a newline gives the
    // name ":7".
    if (number.empty()) {
        error_ = "Xvfb did not start within 10 s (is the xvfb package installed?)";
        return false;
    }
    name_ = ":" + number;
    return true;
}

bool X11Server::startWindowManager() {
    windowManager_.setProcessEnvironment(environment());
    windowManager_.start("openbox", {"--sm-disable"});
    observer_ = std::make_unique<X11Client>(name_);
    // The order matters: the observer needs a connection before it can ask about the window
    // manager, and windowsGetShown expects a frame only when one already runs.
    if (!windowManager_.waitForStarted(startPatienceMs) || !observer_->connected() || !waitFor(*observer_, true) ||
        !observer_->windowsGetShown()) {
        error_ = "openbox did not manage " + name_ + " within 10 s (is the openbox package installed?)";
        return false;
    }
    return true;
}

bool X11Server::killWindowManager() {
    // kill() gives openbox no chance to tidy up its properties, so the wait below looks for its
    // check window to vanish.
    windowManager_.kill();
    windowManager_.waitForFinished(stopPatienceMs);
    return observer_ && observer_->connected() && waitFor(*observer_, false);
}

bool X11Server::xdotool(const QStringList& arguments) const {
    QProcess process;
    process.setProcessEnvironment(environment());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start("xdotool", arguments);
    // Also false when xdotool could not be started.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(stopPatienceMs);
        return false;
    }
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QProcessEnvironment X11Server::environment() const {
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", QString::fromStdString(name_));
    return environment;
}

}  // namespace quorvel::test
