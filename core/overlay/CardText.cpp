/*
 * Decides what a card says and how much height that takes. CardPlacer measures the string from
 * cardText with cardTextHeight, and CardViewModel shows the string from the same function, so the
 * reserved height fits the shown text only while both pass the same state and expanded flag.
 * Measuring wraps the text with QTextLayout in the body font and keeps the result in a cache. The
 * cache and the line height are unguarded statics, hence the main thread rule.
 */
#include "core/overlay/CardText.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QTextLayout>
#include <QTextOption>

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace quorvel {

namespace {

constexpr double bodyPoints = 12.5;
constexpr size_t textHeightCacheLimit = 500;

// Wraps like the card's text view: at word boundaries, and inside a word only when it is wider than
// the line, so a long word never runs out of the card.
double wrappedHeight(QString text, double width) {
    // QTextLayout lays out a single paragraph and does not break at '\n'; the line separator
    // forces the break.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QTextLayout layout(text, cardFont(bodyPoints));
    layout.setTextOption(option);
    double height = 0;
    layout.beginLayout();
    for (auto line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width must be set before the height is read, since it decides how much text the line
        // takes. Each line is then placed below the sum of those before it.
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

struct HeightKey {
    double width;
    std::string text;
};

// A borrowed form of HeightKey for lookups, so that asking for a cached height does not copy the
// text. is_transparent on both the hash and the equality lets find accept it.
struct HeightKeyView {
    double width;
    std::string_view text;
};

struct HeightKeyHash {
    using is_transparent = void;
    size_t operator()(const HeightKeyView& key) const {
        return std::hash<std::string_view>{}(key.text) ^ (std::hash<double>{}(key.width) * 31);
    }
    // Goes through the view's hash, because a stored key and a view of equal content must land in
    // the same bucket.
    size_t operator()(const HeightKey& key) const { return (*this)(HeightKeyView{key.width, key.text}); }
};

struct HeightKeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return a.width == b.width && std::string_view(a.text) == std::string_view(b.text);
    }
};

}  // namespace

std::string cardText(const NoteState& state, bool expanded) {
    std::string text;
    cardText(state, expanded, text);
    return text;
}

// Assigns into the caller's string, so a buffer used again keeps its capacity. There is no default
// label, which lets a compiler warn about a kind added without a case.
void cardText(const NoteState& state, bool expanded, std::string& text) {
    switch (state.kind()) {
        case NoteState::Kind::preparing: text = state.text(); return;
        case NoteState::Kind::done:
            if (state.text().empty()) {
                text = "No speech detected";
            } else {
                text = state.text();
            }
            return;
        case NoteState::Kind::failed:
            text = state.text();
            // The hint is only on the collapsed card, so the same failure can need a different
            // height once expanded.
            if (!expanded) text += " \u2014 tap for details";
            return;
        case NoteState::Kind::notDownloaded: text = "Play this voice note once in WhatsApp to transcribe it."; return;
        case NoteState::Kind::queued:
        case NoteState::Kind::transcribing: text = "Transcribing\u2026"; return;
    }
    text.clear();
}

// Identifiers for comparison, not for display; cardTitle has the readable wording.
QString cardKindName(NoteState::Kind kind) {
    switch (kind) {
        case NoteState::Kind::notDownloaded: return QStringLiteral("notDownloaded");
        case NoteState::Kind::queued: return QStringLiteral("queued");
        case NoteState::Kind::preparing: return QStringLiteral("preparing");
        case NoteState::Kind::transcribing: return QStringLiteral("transcribing");
        case NoteState::Kind::done: return QStringLiteral("done");
        case NoteState::Kind::failed: return QStringLiteral("failed");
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
    // Undoes Qt's scaling by resolution. At 96 dpi, 12.5 card points become 12.5 * 72 / 96 = 9.375
    // typographic points, which Qt draws 12.5 pixels high. Without a screen, 96 is assumed.
    font.setPointSizeF(points * 72.0 / dpi);
    font.setWeight(weight);
    return font;
}

double cardLineHeight() {
    // Measured on the first call and then kept, so the application object must exist by then.
    static const double height = std::ceil(QFontMetricsF(cardFont(bodyPoints)).lineSpacing());
    return height;
}

double cardTextHeight(const std::string& text, bool hasIcon, double width) {
    static std::unordered_map<HeightKey, double, HeightKeyHash, HeightKeyEqual> cache;
    // Rounded to half points, so widths that barely differ share an entry: 301.3 without an icon
    // gives 279.3, stored as 279.5. The floor of 20 keeps a very narrow card from asking for a
    // zero or negative line width.
    const double textWidth = std::max(std::round((width - 22 - (hasIcon ? 20 : 0)) * 2) / 2, 20.0);
    // Looked up without building a key: every card asks at every frame.
    if (const auto hit = cache.find(HeightKeyView{textWidth, text}); hit != cache.end()) return hit->second;
    // Reached only on a miss. The whole cache is dropped once it holds more than 500 entries, and
    // the texts still in use are measured again.
    if (cache.size() > textHeightCacheLimit) cache.clear();
    const double height = std::ceil(wrappedHeight(QString::fromStdString(text), textWidth)) + 2;
    cache.emplace(HeightKey{textWidth, text}, height);
    return height;
}

}  // namespace quorvel
