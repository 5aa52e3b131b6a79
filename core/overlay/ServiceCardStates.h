#pragma once

#include "core/overlay/CardStates.h"
#include "core/speech/TranscriptionService.h"

#include <memory>

namespace quorvel {

// The transcription service as the overlay's cards see it.
class ServiceCardStates final : public CardStates {
public:
    // The pointer must not be null: the calls below dereference it without a check.
    explicit ServiceCardStates(std::shared_ptr<TranscriptionService> service) : service_(std::move(service)) {}

    NoteState state(const VoiceNote& note) const override { return service_->state(note); }
    void setVisible(const std::vector<VoiceNote>& notes) override { service_->setVisible(notes); }
    void retranscribe(const VoiceNote& note) override { service_->retranscribe(note); }

private:
    std::shared_ptr<TranscriptionService> service_;
};

}  // namespace quorvel
