/*
 * Turns audio samples into normalised log-mel values and cuts fixed-length windows out of them.
 * MelSpectrogram::compute sends overlapping frames through a Transform into a matrix of power
 * spectra, applies the filters to all of it in one product, and then needs the maximum over every
 * value before it can scale any. Each call builds its own Transform, so concurrent calls share
 * only the planner lock and the constant filters and Hann window.
 */
#include "engine/MelSpectrogram.h"

#include "engine/Kernels.h"
#include "engine/ModelFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include <fftw3.h>

namespace quorvel::engine {
namespace {

// The spectrum of 400 real samples is symmetric, so 201 bins hold all of it.
constexpr int spectrumBins = fftSize / 2 + 1;

// FFTW's planner is not thread-safe; executing a finished plan is.
std::mutex& plannerLock() {
    static std::mutex lock;
    return lock;
}

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};

// Fill input(), then call powerInto. The plan is tied to these two buffers, which is why the
// object cannot be copied.
class Transform {
public:
    Transform()
        : in_(static_cast<float*>(fftwf_malloc(sizeof(float) * fftSize))),
          out_(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * spectrumBins))) {
        if (!in_ || !out_) throw std::bad_alloc();
        std::lock_guard guard(plannerLock());
        plan_ = fftwf_plan_dft_r2c_1d(fftSize, in_.get(), out_.get(), FFTW_ESTIMATE);
        if (!plan_) throw std::runtime_error("FFTW could not plan the spectrum transform");
    }
    ~Transform() {
        // Destroying a plan touches the planner's shared state too, so it takes the same lock. The
        // buffers are freed after this body, once the plan is gone.
        std::lock_guard guard(plannerLock());
        fftwf_destroy_plan(plan_);
    }
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;

    float* input() { return in_.get(); }
    void powerInto(float* power) {
        fftwf_execute(plan_);
        for (int k = 0; k < spectrumBins; ++k) power[k] = out_.get()[k][0] * out_.get()[k][0] + out_.get()[k][1] * out_.get()[k][1];
    }

private:
    std::unique_ptr<float, FftwFree> in_;
    std::unique_ptr<fftwf_complex, FftwFree> out_;
    fftwf_plan plan_ = nullptr;
};

}  // namespace

// `start` must lie between 0 and frames, and out must hold bins * 3000 floats. With 4000 frames
// and a start of 3500, each row gets 500 copied values and 2500 of floor.
void Mel::window(int start, std::span<float> out) const {
    const int available = std::clamp(frames - start, 0, windowFrames);
    for (int b = 0; b < bins; ++b) {
        float* row = out.data() + std::size_t(b) * windowFrames;
        const float* source = values.data() + std::size_t(b) * std::size_t(frames) + std::size_t(start);
        std::copy(source, source + available, row);
        std::fill(row + available, row + windowFrames, floor);
    }
}

MelSpectrogram::MelSpectrogram(std::vector<float> filters, int bins)
    : filters_(std::move(filters)), bins_(bins), hann_(fftSize) {
    if (filters_.size() != std::size_t(bins) * melFilterBins) throw std::invalid_argument("mel filters of the wrong size");
    for (int n = 0; n < fftSize; ++n) hann_[std::size_t(n)] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / fftSize));
}

Mel MelSpectrogram::compute(std::span<const float> samples) const {
    const std::size_t length = samples.size() + windowSamples;
    const auto sample = [&](std::ptrdiff_t i) -> float {
        // Reflection about both ends without repeating the edge sample.
        if (i < 0) i = -i;
        // With a length of 1000, index 1000 maps to 998. One reflection is enough, because frames
        // reach at most 200 samples past an end and the length is at least 480000.
        if (i >= std::ptrdiff_t(length)) i = 2 * std::ptrdiff_t(length) - 2 - i;
        return std::size_t(i) < samples.size() ? samples[std::size_t(i)] : 0.0f;
    };

    Mel mel;
    mel.bins = bins_;
    mel.frames = int(length / hopLength);  // the frame centred on the very end is dropped
    mel.contentFrames = int(samples.size() / hopLength);
    // Frames wholly inside the appended silence have no power: only the others are transformed.
    const int audible = std::min(mel.frames, int((samples.size() + fftSize / 2) / hopLength) + 1);
    // One second of audio, 16000 samples, gives 3100 frames, of which 102 get a row here.
    std::vector<float> power(std::size_t(audible) * spectrumBins, 0.0f);
    Transform transform;
    for (int f = 0; f < audible; ++f) {
        const std::ptrdiff_t start = std::ptrdiff_t(f) * hopLength - fftSize / 2;
        float* in = transform.input();
        for (int n = 0; n < fftSize; ++n) in[n] = sample(start + n) * hann_[std::size_t(n)];
        transform.powerInto(power.data() + std::size_t(f) * spectrumBins);
    }

    mel.values.assign(std::size_t(bins_) * std::size_t(mel.frames), 0.0f);
    // The result's row stride is all the frames although only the audible columns are computed;
    // the rest keep the zeros assigned above and become silence below.
    kernels::gemm(true, bins_, audible, spectrumBins, filters_.data(), spectrumBins, power.data(), spectrumBins, 0.0f,
                  mel.values.data(), mel.frames);
    float maximum = -std::numeric_limits<float>::infinity();
    for (float& v : mel.values) {
        // The lower bound keeps log10 away from zero and makes silence exactly -10.
        v = std::log10(std::max(v, 1e-10f));
        maximum = std::max(maximum, v);
    }
    const float lowest = maximum - 8.0f;
    for (float& v : mel.values) v = (std::max(v, lowest) + 4.0f) / 4.0f;
    // The same formula applied to zero power, so window's filling equals a silent frame. For a
    // wholly silent recording this is (-10 + 4) / 4 = -1.5.
    mel.floor = (std::max(std::log10(1e-10f), lowest) + 4.0f) / 4.0f;
    return mel;
}

}  // namespace quorvel::engine
