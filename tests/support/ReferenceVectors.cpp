/*
 * Loads the committed reference clips and recorded model results into plain structs and vectors
 * for tests to compare against. Each loader reads its whole file through readBytes, which throws
 * when the file cannot be opened, so a missing fixture fails loudly instead of passing as empty
 * data. Text files are then split at tabs; binary ones are copied into vectors as raw 4-byte
 * values in the machine's own byte order.
 */
#include "tests/support/ReferenceVectors.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::test {
namespace {

std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The caller must keep offset + count * sizeof(T) within `bytes`; nothing is checked here. Copying
// with memcpy avoids reading a T through a misaligned pointer.
template <typename T>
std::vector<T> fromBytes(const std::string& bytes, std::size_t offset, std::size_t count) {
    std::vector<T> values(count);
    std::memcpy(values.data(), bytes.data() + offset, count * sizeof(T));
    return values;
}

}  // namespace

std::filesystem::path referenceFolder() { return std::filesystem::path(QUORVEL_SOURCE_DIR) / "tools" / "reference"; }

std::vector<std::string> splitWords(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        // Runs of spaces count as one, but an empty cell between two tabs stays, so that a clip
        // without languages keeps its later columns in place.
        if (!part.empty() || separator != ' ') parts.push_back(part);
    }
    return parts;
}

std::vector<ReferenceClip> referenceClips() {
    std::istringstream table(readBytes(referenceFolder() / "clips" / "clips.tsv"));
    std::string line;
    std::getline(table, line);  // the header: name, languages, words, kind, voice, seconds
    std::vector<ReferenceClip> clips;
    while (std::getline(table, line)) {
        const auto cells = splitWords(line, '\t');
        if (cells.size() < 6) continue;
        clips.push_back({cells[0], cells[1], cells[2], cells[3], std::stod(cells[5])});
    }
    return clips;
}

ReferenceRecord::ReferenceRecord(const std::filesystem::path& path) {
    std::istringstream in(readBytes(path));
    std::string line;
    while (std::getline(in, line)) {
        // Only the first tab splits, so a value may itself contain tabs.
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        lines_.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
}

std::string ReferenceRecord::value(const std::string& key) const {
    for (const auto& [k, v] : lines_) {
        if (k == key) return v;
    }
    return {};
}

std::vector<std::string> ReferenceRecord::values(const std::string& key) const {
    std::vector<std::string> found;
    for (const auto& [k, v] : lines_) {
        if (k == key) found.push_back(v);
    }
    return found;
}

std::vector<float> readFloats(const std::filesystem::path& path) {
    const std::string bytes = readBytes(path);
    return fromBytes<float>(bytes, 0, bytes.size() / sizeof(float));
}

std::vector<int> readInts(const std::filesystem::path& path) {
    const std::string bytes = readBytes(path);
    return fromBytes<std::int32_t>(bytes, 0, bytes.size() / sizeof(std::int32_t));
}

std::vector<ReferenceLogits> readLogitRecords(const std::filesystem::path& path) {
    // A record takes 4 * (1 + 200 + 2000) = 8804 bytes: logSumExp at byte 0, the top ids from 4,
    // their logits from 404 and the samples from 804. An incomplete record at the end is left out.
    constexpr std::size_t top = 100, sampled = 2000, recordBytes = 4 * (1 + 2 * top + sampled);
    const std::string bytes = readBytes(path);
    std::vector<ReferenceLogits> records;
    for (std::size_t at = 0; at + recordBytes <= bytes.size(); at += recordBytes) {
        ReferenceLogits r;
        r.logSumExp = fromBytes<float>(bytes, at, 1)[0];
        r.topIds = fromBytes<std::int32_t>(bytes, at + 4, top);
        r.topLogits = fromBytes<float>(bytes, at + 4 + 4 * top, top);
        r.sampled = fromBytes<float>(bytes, at + 4 + 8 * top, sampled);
        records.push_back(std::move(r));
    }
    return records;
}

}  // namespace quorvel::test
