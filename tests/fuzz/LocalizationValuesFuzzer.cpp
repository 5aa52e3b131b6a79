// libFuzzer target for WhatsApp's translation files: the input holds the values files of English and
// up to four other languages, separated by 0xFF bytes (which UTF-8 never uses). Whatever they hold,
// the phrases include the built-in ones and appear once each; phrases read from the files come
// longest first. Built and run by scripts/fuzz.sh.
#include "core/base/Logger.h"
#include "core/base/UnicodeText.h"
#include "core/chatwindow/WALocalization.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

const char* const languages[] = {"en", "de", "es", "fr", "pt"};

fs::path resources;

void writeValues(const std::string& language, std::string_view bytes) {
    const auto folder = resources / (language + ".lproj");
    fs::create_directories(folder);
    std::ofstream(folder / WALocalization::valuesFileName, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int characters(const std::string& word) { return unicode::characterCount(unicode::fromUtf8(word)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Logger::shared().setSink([](std::string_view) {});
    // Memory-backed when the machine has it: the files are rewritten for every input.
    const fs::path memory = "/dev/shm";
    resources = (fs::is_directory(memory) ? memory : fs::temp_directory_path()) /
                ("quorvel-values-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(resources);
    std::atexit([] { fs::remove_all(resources); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (const char* language : languages) {
        const auto end = rest.find('\xFF');
        writeValues(language, rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }

    const auto words = WALocalization::loadVoiceMessageWords(resources);
    const std::set<std::string> distinct(words.begin(), words.end());
    if (distinct.size() != words.size()) std::abort();
    for (const auto& word : WALocalization::fallbackWords) {
        if (!distinct.contains(word)) std::abort();
    }
    // The built-in phrases alone keep their stored order; read ones come longest first.
    if (words == WALocalization::fallbackWords) return 0;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (characters(words[i - 1]) < characters(words[i])) std::abort();
    }
    return 0;
}
