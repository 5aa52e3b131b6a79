#pragma once

#include "core/chat/VoiceNote.h"
#include "core/speech/NoteState.h"

#include <vector>

namespace quorvel {

// What the cards need from the transcription service.
class CardStates {
public:
    virtual ~CardStates() = default;
    virtual NoteState state(const VoiceNote& note) const = 0;
    virtual void setVisible(const std::vector<VoiceNote>& notes) = 0;
    virtual void retranscribe(const VoiceNote& note) = 0;
};

}  // namespace quorvel
