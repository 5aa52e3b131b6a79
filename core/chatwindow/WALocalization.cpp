#include "core/chatwindow/WALocalization.h"

#include "core/base/FileContents.h"
#include "core/base/Logger.h"
#include "core/base/UnicodeText.h"
#include "core/base/WhatsAppBundle.h"
#include "core/chat/ChatName.h"
#include "platform/Workspace.h"

#include <QThreadPool>

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

std::optional<std::vector<std::string>> readPieces(const fs::path& lproj) {
    const auto bytes = readFileContents(lproj / WALocalization::valuesFileName);
    if (!bytes) return std::nullopt;
    return WALocalization::splitPieces(*bytes);
}

icu::UnicodeString cleanedLowercased(const std::string& piece) {
    return unicode::lowercased(unicode::fromUtf8(cleanChatName(piece)));
}

// Set semantics with a stable iteration order: the order words were first added.
class OrderedWords {
public:
    void add(std::string word) {
        if (seen_.insert(word).second) words_.push_back(std::move(word));
    }
    std::vector<std::string> longestFirst() && {
        std::vector<std::pair<int, std::string>> counted;
        // std::move is only a cast here; the string leaves words_ when the pair is built, after
        // the count has been taken, so the argument order doesn't matter.
        for (auto& word : words_) counted.emplace_back(unicode::characterCount(unicode::fromUtf8(word)), std::move(word));
        // A stable sort keeps equal lengths in the order they were added: sprachnachricht and
        // mensagem de voz both count 15 and stay in that order, behind messaggio vocale with 16.
        std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::string> sorted;
        for (auto& [count, word] : counted) sorted.push_back(std::move(word));
        return sorted;
    }
    size_t size() const { return words_.size(); }

private:
    std::vector<std::string> words_;
    std::unordered_set<std::string> seen_;
};

std::vector<size_t> englishIndices(const std::vector<std::string>& pieces) {
    static const icu::UnicodeString english = icu::UnicodeString::fromUTF8("voice message");
    std::vector<size_t> indices;
    for (size_t k = 0; k < pieces.size(); ++k) {
        const auto length = pieces[k].size();
        // The phrase is 13 bytes long, so a shorter piece can't match, and the upper bound leaves
        // room for characters that cleaning removes. The size test comes first to spare other
        // pieces the Unicode conversion.
        if (length >= 13 && length <= 32 && cleanedLowercased(pieces[k]) == english) indices.push_back(k);
    }
    return indices;
}

std::vector<fs::path> languageFolders(const fs::path& resources, std::error_code& error) {
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(resources, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == ".lproj") folders.push_back(it->path());
    }
    // The listing order of a folder is arbitrary here; sorting keeps the result reproducible.
    std::sort(folders.begin(), folders.end());
    return folders;
}

}  // namespace

const std::vector<std::string> WALocalization::fallbackWords = {
    "voice message", "mensaje de voz", "message vocal", "sprachnachricht",
    "mensagem de voz", "messaggio vocale", "spraakbericht",
};

// Empty pieces between zeros are kept because positions must line up across languages: ab, zero,
// zero, cd gives ab, an empty piece and cd. A closing zero yields a last empty piece.
std::vector<std::string> WALocalization::splitPieces(const std::string& bytes) {
    std::vector<std::string> pieces;
    size_t start = bytes.find_first_not_of('\0');
    if (start == std::string::npos) return pieces;
    for (;;) {
        const size_t zero = bytes.find('\0', start);
        if (zero == std::string::npos) {
            pieces.push_back(bytes.substr(start));
            return pieces;
        }
        pieces.push_back(bytes.substr(start, zero - start));
        start = zero + 1;
    }
}

std::vector<std::string> WALocalization::loadVoiceMessageWords(const fs::path& resources) {
    const auto english = readPieces(resources / "en.lproj");
    if (!english || english->empty()) return fallbackWords;
    const auto indices = englishIndices(*english);
    if (indices.empty()) return fallbackWords;

    std::error_code error;
    const auto folders = languageFolders(resources, error);
    if (error) return fallbackWords;

    OrderedWords words;
    for (const auto& word : fallbackWords) words.add(word);
    for (const auto& folder : folders) {
        const auto pieces = readPieces(folder);
        // An index means the same phrase only if both files have the same number of pieces, so a
        // language that differs is skipped whole. The equal size also keeps every index in range
        // below.
        if (!pieces || pieces->size() != english->size()) continue;
        for (const size_t k : indices) {
            const auto word = cleanedLowercased((*pieces)[k]);
            if (unicode::characterCount(word) >= 2) words.add(unicode::toUtf8(word));
        }
    }
    log("loaded " + std::to_string(words.size()) + " translations of \"voice message\" from WhatsApp (" +
        std::to_string(folders.size()) + " languages)");
    return std::move(words).longestFirst();
}

fs::path WALocalization::resourcesFolder() {
    const auto app = platform::Workspace::shared().applicationURL(whatsAppBundleIdentifier);
    return app.value_or("/Applications/WhatsApp.app") / "Contents/Resources";
}

const std::vector<std::string>& WALocalization::voiceMessageWords() {
    static const std::vector<std::string> words = loadVoiceMessageWords(resourcesFolder());
    return words;
}

void WALocalization::preload() {
    QThreadPool::globalInstance()->start([] { voiceMessageWords(); });
}

}  // namespace quorvel
