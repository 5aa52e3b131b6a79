#pragma once

#include "engine/WhisperModel.h"

namespace quorvel::bench {

// A model of the public base model's dimensions with random weights, its matrices stored as
// `matrixType`, prepared as a load would.
engine::WhisperModel randomBaseModel(engine::TensorType matrixType = engine::TensorType::f16);

// The same with large-v3-turbo's dimensions when QUORVEL_BENCH_LARGE=1 is set (a 1.6 GB file in
// f16, written first), the base model's otherwise.
engine::WhisperModel randomModelOfChosenSize(engine::TensorType matrixType);

}  // namespace quorvel::bench
