/*
 * Passes each mel window through the encoder into the decoder, which then answers forward with
 * logits. beginWindow must come first, since it gives the decoder its audio.
 */
#include "engine/LogitSource.h"

#include "engine/Decoder.h"
#include "engine/Encoder.h"

namespace quorvel::engine {

ModelLogitSource::ModelLogitSource(const WhisperModel& model)
    : encoder_(std::make_unique<Encoder>(model)), decoder_(std::make_unique<Decoder>(model)) {}

// Defaulted here, where Encoder and Decoder are complete types, as unique_ptr needs to delete
// them.
ModelLogitSource::~ModelLogitSource() = default;

void ModelLogitSource::beginWindow(std::span<const float> mel) { decoder_->setAudio(encoder_->encode(mel)); }

std::span<const float> ModelLogitSource::forward(std::span<const int> tokens, int position) {
    return decoder_->forward(tokens, position);
}

}  // namespace quorvel::engine
