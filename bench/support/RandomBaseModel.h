#pragma once

#include "engine/WhisperModel.h"

namespace quorvel::bench {

// A model of the public base model's dimensions with random weights, prepared as a load would.
engine::WhisperModel randomBaseModel();

}  // namespace quorvel::bench
