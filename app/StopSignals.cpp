/*
 * Carries SIGTERM and SIGINT out of the signal handler into the Qt event loop through a pipe,
 * where the stop callback can run as ordinary code.
 */
#include "app/StopSignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace quorvel {

namespace {

// The write end, for the handler; a pipe is what a signal handler may safely touch.
int wakeFd = -1;
int readFd = -1;

constexpr int stopSignals[] = {SIGTERM, SIGINT};

void onStopSignal(int signal) {
    const char byte = static_cast<char>(signal);
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const auto written = ::write(wakeFd, &byte, 1);
}

void setHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : stopSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals(std::function<void()> stop) : stop_(std::move(stop)) {
    int fds[2];
    // Non-blocking at both ends: the handler cannot hang on a full pipe, and the drain loop ends
    // once the pipe is empty. If this fails, the signals keep their existing handling.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readFd = fds[0];
    wakeFd = fds[1];
    notifier_ = std::make_unique<QSocketNotifier>(readFd, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        // Empties the pipe first, so signals already queued lead to one stop call.
        while (::read(readFd, bytes, sizeof bytes) > 0) {
        }
        if (stop_) stop_();
    });
    setHandler(onStopSignal);
}

StopSignals::~StopSignals() {
    if (!notifier_) return;
    // Default handling returns before the pipe closes, so a late signal does not write to a closed
    // descriptor.
    setHandler(SIG_DFL);
    notifier_.reset();
    ::close(readFd);
    ::close(wakeFd);
    readFd = wakeFd = -1;
}

}  // namespace quorvel
