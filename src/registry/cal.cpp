// Built without floating-point contraction: the tables must be bit-reproducible.
#include "registry/cal.hpp"

#include <cmath>

namespace cvsb::registry {

namespace {
constexpr float kGainFloor = 1e-20f;
}

Status validate_cal_curve(const CalCurve& curve) {
    const auto& p = curve.points;
    if (p.empty()) return Error("cal curve has no points");
    if (p.size() == 1) return Error("cal curve needs at least 2 points to interpolate");
    for (std::size_t k = 0; k + 1 < p.size(); ++k) {
        // Written as negations so NaN frequencies fail too.
        if (!(p[k].freq_hz < p[k + 1].freq_hz)) return Error("cal points must be strictly increasing in frequency");
        if (!(p[k].freq_hz > 0.0f)) return Error("cal point frequencies must be positive");
    }
    return {};
}

Result<GainTable> build_cal_gain_table(const CalCurve& curve) {
    CVSB_TRY_VOID(validate_cal_curve(curve));

    const auto& p = curve.points;
    const float f0 = p.front().freq_hz;
    const float d0 = p.front().db_offset;
    const float fn = p.back().freq_hz;
    const float dn = p.back().db_offset;

    GainTable table;
    table.channel = curve.channel;
    table.gains.resize(util::N_BINS);
    // Bin frequencies only grow, so the first segment whose upper point reaches f
    // never lies below the previous bin's segment.
    std::size_t k = 0;
    for (std::size_t i = 0; i < util::N_BINS; ++i) {
        const float f = (static_cast<float>(i) * static_cast<float>(util::kCaptureSampleRate)) *
                        (1.0f / static_cast<float>(util::FFT_SIZE));  // 2^-14, exact
        float g;
        if (f0 >= f) {
            g = d0;
        } else if (f >= fn) {
            g = dn;
        } else {
            while (p[k + 1].freq_hz < f) ++k;
            const float lf = std::log(f);
            const float la = std::log(p[k].freq_hz);
            const float lb = std::log(p[k + 1].freq_hz);
            const float t = (lf - la) / (lb - la);
            g = (p[k + 1].db_offset - p[k].db_offset) * t + p[k].db_offset;
        }
        const float gain = std::pow(10.0f, g / 20.0f);
        float stored;
        if (std::isnan(gain)) {
            stored = kGainFloor;
        } else {
            stored = gain > kGainFloor ? gain : kGainFloor;
        }
        table.gains[i] = stored;
    }
    return table;
}

}  // namespace cvsb::registry
