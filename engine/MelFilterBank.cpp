/*
 * Builds triangular mel filters: edges evenly spaced in mel are turned back into hertz, and each
 * filter rises from one edge to the next and falls to the one after, so neighbours overlap.
 */
#include "engine/MelFilterBank.h"

#include "engine/ModelFile.h"

#include <algorithm>
#include <cmath>

namespace quorvel::engine {
namespace {

constexpr double nyquist = 8000.0;

// Linear below 1 kHz, logarithmic above.
double hzToMel(double f) {
    // Both branches give 15 at 1000 Hz, so the scale has no jump and melToHz can choose its branch
    // by comparing with 15.
    return f >= 1000.0 ? 15.0 + std::log(f / 1000.0) / (std::log(6.4) / 27.0) : f / (200.0 / 3.0);
}

double melToHz(double m) {
    return m >= 15.0 ? 1000.0 * std::exp((std::log(6.4) / 27.0) * (m - 15.0)) : m * (200.0 / 3.0);
}

}  // namespace

std::vector<float> slaneyMelFilters(int nMels) {
    constexpr int bins = melFilterBins;
    const double top = hzToMel(nyquist);
    std::vector<double> edges(std::size_t(nMels) + 2);
    for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = melToHz(top * double(i) / double(nMels + 1));
    std::vector<float> filters(std::size_t(nMels) * bins);
    for (int m = 0; m < nMels; ++m) {
        const double lower = edges[std::size_t(m)], centre = edges[std::size_t(m) + 1], upper = edges[std::size_t(m) + 2];
        const double norm = 2.0 / (upper - lower);
        for (int k = 0; k < bins; ++k) {
            const double f = nyquist * k / (bins - 1);
            const double rising = (f - lower) / (centre - lower);
            const double falling = (upper - f) / (upper - centre);
            // Outside the triangle one of the slopes is negative, so the smaller one is raised to
            // zero.
            filters[std::size_t(m) * bins + std::size_t(k)] = float(std::max(0.0, std::min(rising, falling)) * norm);
        }
    }
    return filters;
}

}  // namespace quorvel::engine
