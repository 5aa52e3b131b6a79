// Builds the demo home that the README's main command runs the benchmark mode against.
#include "tools/fixtures/DemoHome.h"

#include <QCoreApplication>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: quorvel-demo-home <home folder>\n");
        return 2;
    }
    try {
        quorvel::fixtures::buildDemoHome(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quorvel-demo-home: %s\n", error.what());
        return 1;
    }
    std::printf("demo home ready in %s\n", argv[1]);
    return 0;
}
