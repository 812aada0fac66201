// What both calibration targets check on a curve the import would store: the
// calibration file written for it reads back as the same curve, and its gain
// table has one positive gain per bin.
#pragma once

#include <cmath>
#include <string>

#include "fuzz_support.hpp"
#include "registry/cal.hpp"
#include "registry/cal_store.hpp"
#include "util/utf8.hpp"

namespace cvsb::fuzz {

inline bool storable(const registry::CalCurve& curve) {
    if (!registry::validate_cal_curve(curve).ok()) return false;
    for (const auto& p : curve.points)
        if (!std::isfinite(p.freq_hz) || !std::isfinite(p.db_offset)) return false;
    for (const auto* t : {&curve.device_uid, &curve.vendor, &curve.product, &curve.serial})
        if (*t && !util::utf8::is_valid(**t)) return false;
    return true;
}

inline void check_curve(const registry::CalCurve& curve) {
    auto table = registry::build_cal_gain_table(curve);
    CVSB_FUZZ_CHECK(table.ok() == registry::validate_cal_curve(curve).ok(), "gain table follows validation");
    if (table.ok()) {
        CVSB_FUZZ_CHECK(table->gains.size() == util::N_BINS, "one gain per bin");
        for (float g : table->gains) CVSB_FUZZ_CHECK(g >= 1e-20f, std::to_string(g));
    }
    if (!storable(curve)) return;
    auto text = registry::cal_file_text(curve);
    auto back = registry::parse_cal_file(text);
    CVSB_FUZZ_CHECK(back.ok(), text + "\n" + (back.ok() ? "" : back.error().message()));
    CVSB_FUZZ_CHECK(*back == curve, text);
}

}  // namespace cvsb::fuzz
