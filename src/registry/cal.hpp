// Calibration curves and their per-bin gain tables: CalPoint/CalCurve (one
// microphone's corrections in dB), validate_cal_curve (the one rule every
// place that accepts a curve applies) and build_cal_gain_table (8193 linear
// gains on the analysis bins, interpolated in ln f, held flat past the ends).
// Pure computation in single precision; no files, no logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/audio_grid.hpp"
#include "util/error.hpp"

namespace cvsb::registry {


struct CalPoint {
    float freq_hz = 0.0f;
    float db_offset = 0.0f;
    friend bool operator==(const CalPoint&, const CalPoint&) = default;
};

struct CalCurve {
    std::uint8_t channel = 0;
    std::vector<CalPoint> points;
    std::optional<std::string> device_uid;
    std::optional<std::string> vendor;
    std::optional<std::string> product;
    std::optional<std::string> serial;
    friend bool operator==(const CalCurve&, const CalCurve&) = default;
};

struct GainTable {
    std::vector<float> gains;  // N_BINS linear gains, each >= 1e-20
    std::uint8_t channel = 0;  // the curve's channel, informational
};

// Success, or one of the fixed texts "cal curve has no points", "cal curve needs
// at least 2 points to interpolate", "cal points must be strictly increasing in
// frequency", "cal point frequencies must be positive" (a single message).
Status validate_cal_curve(const CalCurve& curve);

// The gain table of a valid curve, or the validation text.
Result<GainTable> build_cal_gain_table(const CalCurve& curve);

}  // namespace cvsb::registry
