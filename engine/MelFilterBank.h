#pragma once

#include <vector>

namespace quorvel::engine {

// Whisper's mel filters: nMels triangles on the Slaney mel scale over the 201 bins of a 400-point
// FFT at 16 kHz, each scaled to unit area (Slaney normalisation); row-major by mel bin. Checkpoints
// in the hub's layout do not store them.
std::vector<float> slaneyMelFilters(int nMels);

}  // namespace quorvel::engine
