#pragma once

#include "core/base/Outcome.h"
#include "engine/DecodingOptions.h"
#include "engine/ModelCatalogue.h"
#include "engine/ModelDownloader.h"
#include "engine/ModelSource.h"
#include "engine/WhisperPipeline.h"

#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::engine {

// The speech engine as the transcriber sees it. Every long call takes a stop token and ends with
// Cancelled soon after a stop is requested. The engine's general audio-file loader, which gives the
// 16 kHz mono samples that transcription takes, is loadAudioFile in engine/AudioFileLoader.h.
namespace whisperEngine {

inline constexpr std::string_view name = "Quorvel Whisper";

// The models this machine runs at least as fast as real time, and the best of them.
ModelRecommendation recommendedModels();

// Fetches a catalogue model (identifier with or without prefix) into downloadBase/<identifier>,
// downloaded or, for a bundled model, copied; returns that folder.
Outcome<std::filesystem::path> download(const std::string& model, const std::filesystem::path& downloadBase,
                                        const DownloadProgress& progress, std::stop_token stop);

// Prepares (on first use, when asked to prewarm, or when the bundle is missing or damaged) and
// maps the model. Without `load` the result is an empty pointer once the bundle is ready.
Outcome<std::shared_ptr<WhisperPipeline>> createPipeline(const ModelSource& source, const PipelineOptions& options,
                                                         std::stop_token stop);

// True when `downloadBase` holds, at any depth, a prepared bundle whose path below `downloadBase`
// contains `model`.
bool hasPreparedBundle(const std::filesystem::path& downloadBase, std::string_view model);

}  // namespace whisperEngine

}  // namespace quorvel::engine
