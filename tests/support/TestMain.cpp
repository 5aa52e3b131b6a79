#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// CTest runs the tests of one program as parallel processes; each gets a home folder of its own
// so that data folders, settings and WhatsApp fixtures never collide.
std::filesystem::path usePrivateHome() {
    const char* base = std::getenv("HOME");
    std::string pattern = (std::filesystem::path(base && *base ? base : "/tmp") / "run-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return {};
    setenv("HOME", pattern.c_str(), 1);
    // The program's own folders follow the home folder too.
    for (const char* base : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) unsetenv(base);
    return pattern;
}

}  // namespace

// Every test program has a running Qt application on its main thread, so coroutines, queued jobs
// and widgets behave as they do in the program.
int main(int argc, char** argv) {
    const auto home = usePrivateHome();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int status = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    if (!home.empty()) std::filesystem::remove_all(home, ignored);
    return status;
}
