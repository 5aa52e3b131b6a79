// Shows one transcript card on the desktop, to look at it and to check how the window manager
// treats it: quorvel-card-preview [--state S] [--expanded] [--compact] [--card x,y,w,h]
// [--visible x,y,w,h] [--then x,y,w,h] [--seconds N]. S is queued, transcribing, preparing, done,
// failed or notDownloaded; --then moves the whole card there after a second. Prints the window's
// id, then one line per action the card runs.
#include "core/overlay/CardPanel.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <map>
#include <optional>

namespace {

std::optional<QRectF> rectangle(const QString& text) {
    const auto parts = text.split(QLatin1Char(','));
    if (parts.size() != 4) return std::nullopt;
    return QRectF(parts[0].toDouble(), parts[1].toDouble(), parts[2].toDouble(), parts[3].toDouble());
}

// Looks the name up by its exact spelling, case included. An unknown name gives nothing, which
// main() turns into an error exit.
std::optional<quorvel::NoteState> state(const QString& name) {
    using quorvel::NoteState;
    const std::map<QString, NoteState> states = {
        {"queued", NoteState::queued()},
        {"transcribing", NoteState::transcribing()},
        {"preparing", NoteState::preparing("Preparing the speech model\u2026")},
        {"done", NoteState::done("I'm on my way, the traffic is terrible but I should be there in about twenty minutes. "
                                 "Could you order for me?", "en")},
        {"failed", NoteState::failed("The audio file could not be read.")},
        {"notDownloaded", NoteState::notDownloaded()},
    };
    const auto found = states.find(name);
    if (found == states.end()) return std::nullopt;
    return found->second;
}

// Flushes after the line because stdout is block-buffered when it goes to a pipe, and a script
// reading it would otherwise get the action long after it happened.
void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({
        {"state", "What the card shows.", "state", "done"},
        {"expanded", "The expanded card."},
        {"compact", "The compact badge (when not expanded)."},
        {"card", "Where the whole card is: x,y,w,h.", "rect", "200,150,300,66"},
        {"visible", "The part of it that may be seen: x,y,w,h (default: all of it).", "rect"},
        {"then", "Where the whole card goes after a second: x,y,w,h.", "rect"},
        {"seconds", "How long to show it.", "seconds", "60"},
    });
    parser.addHelpOption();
    parser.process(app);

    const auto shown = state(parser.value("state"));
    const auto card = rectangle(parser.value("card"));
    // A missing option falls back to the whole card, while one that is given but malformed stays
    // empty and is caught by the check below. --then works the same way.
    const auto visible = parser.isSet("visible") ? rectangle(parser.value("visible")) : card;
    const auto then = parser.isSet("then") ? rectangle(parser.value("then")) : card;
    if (!shown || !card || !visible || !then) {
        std::fprintf(stderr, "quorvel-card-preview: bad --state, --card, --visible or --then\n");
        return 2;
    }

    quorvel::CardPanel panel;
    auto& model = panel.model();
    model.setState(*shown);
    model.setExpanded(parser.isSet("expanded"));
    model.setCompact(parser.isSet("compact"));
    model.onToggle = [] { say("toggle"); };
    model.onRetranscribe = [] { say("retranscribe"); };
    // The model is filled and its callbacks are set before the panel gets its frames and is
    // brought up, so the card first appears in the requested state.
    panel.setFrames(*card, *visible);
    panel.orderFrontRegardless();
    std::printf("window 0x%llx\n", static_cast<unsigned long long>(panel.window().winId()));
    std::fflush(stdout);

    if (parser.isSet("then")) {
        // The panel is captured by reference, which holds because the timer can only fire inside
        // exec() and the panel lives until main() returns. The target rectangle is copied.
        QTimer::singleShot(1000, &app, [&panel, then] {
            panel.setFrames(*then, *then);
            say("moved");
        });
    }
    // This also bounds --then: with --seconds 1 or less the program may end before the move is
    // seen.
    QTimer::singleShot(parser.value("seconds").toInt() * 1000, &app, &QApplication::quit);
    return app.exec();
}
