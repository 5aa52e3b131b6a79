#pragma once

#include "engine/ModelFile.h"

#include <filesystem>

namespace quorvel::engine {

// How a checkpoint's f32 and bf16 matrices are held for the engine. The public Whisper checkpoints
// were trained and published in f16 and their f32 files are widened copies, so half precision loses
// nothing there and halves the memory a step reads.
enum class MatrixPrecision { half, asStored };

// A Whisper checkpoint in the model hub's layout: config.json, generation_config.json, the weights
// in model.safetensors (or shards listed by model.safetensors.index.json) and the tokenizer
// (vocab.json with added_tokens.json, or tokenizer.json).
namespace hubCheckpoint {

// The file whose presence marks a checkpoint folder.
inline constexpr const char* configFile = "config.json";

// Reads and checks the whole checkpoint into the form preparation takes: the tensors under the
// engine's names, every special token from the checkpoint's own files, the byte strings of the
// vocabulary, and mel filters computed for its number of bins. Throws ModelFormatError with the
// reason for a folder that is not a usable Whisper checkpoint, std::system_error when a file cannot
// be read.
ModelFile open(const std::filesystem::path& folder, MatrixPrecision precision = MatrixPrecision::half);

}  // namespace hubCheckpoint
}  // namespace quorvel::engine
