// A calibration file (a stored curve, or a ".json" import): parse_cal_file reads
// it or fails with a positioned message; a storable curve writes and reads back
// unchanged, and every valid one gives a full gain table.
#include <cstdint>

#include "cal_support.hpp"

using namespace cvsb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::as_text(data, size);
    if (!util::utf8::is_valid(text)) return 0;  // refused before parsing, as text that is not UTF-8
    auto curve = registry::parse_cal_file(text);
    if (!curve.ok()) {
        CVSB_FUZZ_CHECK(curve.error().message().find(" at line ") != std::string::npos, curve.error().message());
        return 0;
    }
    fuzz::check_curve(*curve);
    return 0;
}
