#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace quorvel::engine {

// Where a pipeline's model comes from: a model identifier looked up (and, when allowed, fetched)
// in a download base, or a folder that a download has just produced.
struct ModelInDownloadBase {
    std::string model;  // with or without the "openai_whisper-" prefix
    std::filesystem::path downloadBase;
};
struct ModelFolder {
    std::filesystem::path folder;
};
using ModelSource = std::variant<ModelInDownloadBase, ModelFolder>;

struct PipelineOptions {
    bool prewarm = false;  // prepare the bundle again and run one warm-up pass
    bool load = true;      // keep the model loaded; off, the call only prepares
    bool download = true;  // fetch the model when it is not on disk
};

}  // namespace quorvel::engine
