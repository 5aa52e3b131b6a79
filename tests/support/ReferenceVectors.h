#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test {

// The committed clips and what openai-whisper computed on them (tools/reference; the format is in
// tools/reference/vectors/README.md).
std::filesystem::path referenceFolder();

struct ReferenceClip {
    std::string name;
    std::string languages;  // comma-separated; empty where nobody speaks
    std::string words;      // what is said
    std::string kind;       // speech, silence, noise, music, quiet, long, ...
    double seconds = 0;
    std::filesystem::path file() const { return referenceFolder() / "clips" / (name + ".opus"); }
};
std::vector<ReferenceClip> referenceClips();

// A `key<TAB>value` file; keys may repeat.
class ReferenceRecord {
public:
    explicit ReferenceRecord(const std::filesystem::path& path);
    std::string value(const std::string& key) const;  // the first; empty when absent
    std::vector<std::string> values(const std::string& key) const;

private:
    std::vector<std::pair<std::string, std::string>> lines_;
};

std::vector<float> readFloats(const std::filesystem::path& path);
std::vector<int> readInts(const std::filesystem::path& path);
std::vector<std::string> splitWords(const std::string& text, char separator = ' ');

// One logit record of <model>/<clip>.logits.f32.
struct ReferenceLogits {
    float logSumExp = 0;
    std::vector<int> topIds;
    std::vector<float> topLogits;
    std::vector<float> sampled;  // at the ids of sample_ids.i32
};
std::vector<ReferenceLogits> readLogitRecords(const std::filesystem::path& path);

}  // namespace quorvel::test
