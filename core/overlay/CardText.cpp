#include "core/overlay/CardText.h"

#include "core/base/DecimalText.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QTextLayout>
#include <QTextOption>

#include <cmath>
#include <limits>
#include <unordered_map>

namespace quorvel {

namespace {

constexpr double bodyPoints = 12.5;
constexpr size_t textHeightCacheLimit = 500;

// Wraps like the card's text view: at word boundaries, and inside a word only when it is wider than
// the line, so a long word never runs out of the card.
double wrappedHeight(QString text, double width) {
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QTextLayout layout(text, cardFont(bodyPoints));
    layout.setTextOption(option);
    double height = 0;
    layout.beginLayout();
    for (auto line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

}  // namespace

std::string cardText(const NoteState& state, bool expanded) {
    switch (state.kind()) {
        case NoteState::Kind::preparing: return state.text();
        case NoteState::Kind::done: return state.text().empty() ? "No speech detected" : state.text();
        case NoteState::Kind::failed: return expanded ? state.text() : state.text() + " \u2014 tap for details";
        case NoteState::Kind::notDownloaded: return "Play this voice note once in WhatsApp to transcribe it.";
        case NoteState::Kind::queued:
        case NoteState::Kind::transcribing: return "Transcribing\u2026";
    }
    return {};
}

std::string cardTitle(const NoteState& state) {
    switch (state.kind()) {
        case NoteState::Kind::preparing: return "Preparing";
        case NoteState::Kind::done: return "Transcript";
        case NoteState::Kind::failed: return "Couldn't transcribe";
        case NoteState::Kind::notDownloaded: return "Not downloaded";
        case NoteState::Kind::queued:
        case NoteState::Kind::transcribing: return "Transcribing";
    }
    return {};
}

QFont cardFont(double points, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    // Qt sizes fonts in typographic points at the screen's logical resolution; the cards measure in
    // screen pixels.
    const auto* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    font.setPointSizeF(points * 72.0 / dpi);
    font.setWeight(weight);
    return font;
}

double cardLineHeight() {
    static const double height = std::ceil(QFontMetricsF(cardFont(bodyPoints)).lineSpacing());
    return height;
}

double cardTextHeight(const std::string& text, bool hasIcon, double width) {
    static std::unordered_map<std::string, double> cache;
    const double textWidth = std::max(std::round((width - 22 - (hasIcon ? 20 : 0)) * 2) / 2, 20.0);
    auto key = shortestDecimal(textWidth) + "|" + text;
    if (const auto hit = cache.find(key); hit != cache.end()) return hit->second;
    if (cache.size() > textHeightCacheLimit) cache.clear();
    const double height = std::ceil(wrappedHeight(QString::fromStdString(text), textWidth)) + 2;
    cache.emplace(std::move(key), height);
    return height;
}

}  // namespace quorvel
