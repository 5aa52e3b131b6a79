#include "core/modes/BenchMode.h"
#include "core/modes/CommandLine.h"
#include "core/modes/ParseTestMode.h"

#include <QApplication>

#include <cstdio>
#include <string_view>
#include <vector>

namespace {

// Modes whose implementation has not landed yet answer with this line and status 2.
int modeUnavailable(const char* flag) {
    std::fprintf(stderr, "quorvel: %s is not available in this build\n", flag);
    return 2;
}

int runApplication(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Quorvel");
    QApplication::setApplicationName("Quorvel");
    // A menu-bar program: closing its last window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    app.exec();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv, argv + argc);
    switch (quorvel::launchMode(arguments)) {
        case quorvel::LaunchMode::diagnose: return modeUnavailable("--diagnose");
        case quorvel::LaunchMode::parseTest: return quorvel::runParseTest(argc, argv);
        case quorvel::LaunchMode::bench: return quorvel::runBench(argc, argv);
        case quorvel::LaunchMode::application: break;
    }
    return runApplication(argc, argv);
}
