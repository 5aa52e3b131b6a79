#include "app/AppDelegate.h"
#include "app/StopSignals.h"
#include "core/modes/BenchMode.h"
#include "core/modes/CommandLine.h"
#include "core/modes/DiagnoseMode.h"
#include "core/modes/ParseTestMode.h"

#include <QApplication>

#include <cstdio>
#include <string_view>
#include <vector>

namespace {

int runApplication(int argc, char** argv) {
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
    return runApplication(argc, argv);
}
