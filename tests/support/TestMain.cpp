#include <QApplication>

#include <gtest/gtest.h>

// Every test program has a running Qt application on its main thread, so coroutines, queued jobs
// and widgets behave as they do in the program.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
