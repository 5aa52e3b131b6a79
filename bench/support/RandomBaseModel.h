#pragma once

#include "engine/WhisperModel.h"

namespace quorvel::bench {

// A model of the public base model's dimensions with random weights, its matrices stored as
// `matrixType`, prepared as a load would.
engine::WhisperModel randomBaseModel(engine::TensorType matrixType = engine::TensorType::f16);

}  // namespace quorvel::bench
