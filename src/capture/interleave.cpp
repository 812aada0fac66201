#include "capture/interleave.hpp"

namespace cvsb::capture {

void LoudestInputPicker::observe(std::span<const float> block) {
    if (locked || channels < 2) return;
    const std::size_t c = channels;
    const std::size_t frames = block.size() / c;
    const float* p = block.data();
    for (std::size_t f = 0; f < frames; ++f, p += c) {
        for (std::size_t i = 0; i < c; ++i) {
            const double s = p[i];
            energy[i] += s * s;
        }
    }
    frames_seen += frames;

    std::uint16_t best = 0;
    for (std::uint16_t i = 1; i < channels; ++i) {
        if (energy[i] > energy[best]) best = i;
    }
    selected = best;

    if (frames_seen >= kPickWindowFrames) {
        const double mean_square = energy[selected] / static_cast<double>(frames_seen);
        if (mean_square >= kPickLockMeanSquare) {
            locked = true;
        } else {
            for (double& e : energy) e = 0.0;
            frames_seen = 0;
            selected = 0;
        }
    }
}

}  // namespace cvsb::capture
