// Builds the demo home that the README's main command runs the benchmark mode against.
#include "tools/fixtures/DemoHome.h"

#include <QCoreApplication>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: quorvel-demo-home <home folder> [<program standing in for WhatsApp>]\n");
        return 2;
    }
    try {
        if (argc == 3) {
            quorvel::fixtures::buildDemoHome(argv[1], argv[2]);
        } else {
            quorvel::fixtures::buildDemoHome(argv[1]);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quorvel-demo-home: %s\n", error.what());
        return 1;
    }
    std::printf("demo home ready in %s\n", argv[1]);
    return 0;
}
