// Builds the demo home that the README's main command runs the benchmark mode against.
#include "tools/fixtures/DemoHome.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    int soakNotes = 0;
    // The option counts only as the last two arguments: "home --soak-notes 50" leaves just "home"
    // and sets 50, while "--soak-notes 50 home" stays three arguments and ends in the usage text.
    if (arguments.size() >= 2 && arguments[arguments.size() - 2] == "--soak-notes") {
        // atoi gives 0 for text that isn't a number, which adds no soak chat.
        soakNotes = std::atoi(arguments.back().c_str());
        arguments.resize(arguments.size() - 2);
    }
    if (arguments.empty() || arguments.size() > 2 || soakNotes < 0) {
        std::fprintf(stderr, "usage: quorvel-demo-home <home folder> [<program standing in for WhatsApp>] [--soak-notes N]\n");
        return 2;
    }
    try {
        if (arguments.size() == 2) {
            quorvel::fixtures::buildDemoHome(arguments[0], arguments[1]);
        } else {
            quorvel::fixtures::buildDemoHome(arguments[0]);
        }
        // Runs after the home is built, inside the same try, so an exception from either step
        // exits with 1.
        if (soakNotes > 0) quorvel::fixtures::addSoakChat(arguments[0], soakNotes);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quorvel-demo-home: %s\n", error.what());
        return 1;
    }
    std::printf("demo home ready in %s\n", arguments[0].c_str());
    return 0;
}
