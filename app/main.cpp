#include "app/AppDelegate.h"
#include "app/StopSignals.h"
#include "core/base/Logger.h"
#include "core/base/SerialQueue.h"
#include "core/modes/BenchMode.h"
#include "core/modes/CommandLine.h"
#include "core/modes/DiagnoseMode.h"
#include "core/modes/ParseTestMode.h"
#include "platform/X11Display.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// How long a quit waits for cancelled work (a transcription inside its encoder step) to end.
constexpr std::chrono::seconds exitGrace{2};

int runApplication(int argc, char** argv) {
    quorvel::platform::preferXWayland();
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Quorvel");
    QApplication::setApplicationName("Quorvel");
    // A menu-bar program: closing its last window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    quorvel::AppDelegate delegate;
    const quorvel::StopSignals stopSignals([] { QCoreApplication::quit(); });
    if (!delegate.launch()) return 0;
    return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv, argv + argc);
    switch (quorvel::launchMode(arguments)) {
        case quorvel::LaunchMode::diagnose: return quorvel::runDiagnose(argc, argv);
        case quorvel::LaunchMode::parseTest: return quorvel::runParseTest(argc, argv);
        case quorvel::LaunchMode::bench: return quorvel::runBench(argc, argv);
        case quorvel::LaunchMode::help: std::fputs(quorvel::usageText().c_str(), stdout); return 0;
        case quorvel::LaunchMode::version: std::fputs(quorvel::versionLine().c_str(), stdout); return 0;
        case quorvel::LaunchMode::application: break;
    }
    const int status = runApplication(argc, argv);
    // Work that outlived the application must not run under the static destructors; a quit ends
    // the process promptly whatever still runs.
    if (!quorvel::SerialQueue::waitUntilNoJobRuns(exitGrace)) {
        quorvel::log("background work still running at exit; ending without cleanup");
        std::_Exit(status);
    }
    return status;
}
