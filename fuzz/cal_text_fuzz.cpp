// The text form of the calibration import ("freq dB" lines), with the store key
// it is saved under: input = key NUL text (no NUL: a fixed key). The key always
// names a file inside the store folder; the points kept are positive, sorted and
// one per 0.1 Hz cell; a storable curve writes and reads back unchanged.
#include <cmath>
#include <cstdint>
#include <string>

#include "cal_support.hpp"
#include "registry/cal_parser.hpp"

using namespace cvsb;
using cvsb::fuzz::as_text;

namespace {

std::int64_t cell(float f) {
    float scaled = f * 10.0f;
    if (scaled >= 9223372036854775808.0f) return INT64_MAX;
    return static_cast<std::int64_t>(scaled);
}

void check_key_path(std::string_view key) {
    const registry::CalStore store{"/store/calibrations"};
    auto path = registry::cal_file_path(store, key);
    const std::string name = path.filename().string();
    CVSB_FUZZ_CHECK(path.parent_path() == store.dir, path.string());
    CVSB_FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\0') == std::string::npos, name);
    CVSB_FUZZ_CHECK(name.size() <= 255 && name.ends_with(".json"), name);
    CVSB_FUZZ_CHECK(util::utf8::is_valid(name), name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fuzz::split_nul(as_text(data, size), 2);
    std::string_view key = parts.size() == 2 ? parts[0] : "USB Mic: Front/1";
    std::string_view text = parts.back();
    check_key_path(key);
    if (!util::utf8::is_valid(text)) return 0;  // the import refuses such files before parsing

    auto points = registry::parse_cal_text(text);
    if (!points.ok()) {
        CVSB_FUZZ_CHECK(points.error().message().starts_with("OEM cal file has fewer than 2 valid data points"),
                        points.error().message());
        return 0;
    }
    CVSB_FUZZ_CHECK(!points->empty(), text);
    for (std::size_t k = 0; k < points->size(); ++k) {
        const float f = (*points)[k].freq_hz;
        CVSB_FUZZ_CHECK(f > 0.0f, text);
        if (k > 0) {
            CVSB_FUZZ_CHECK((*points)[k - 1].freq_hz <= f, text);
            CVSB_FUZZ_CHECK(cell((*points)[k - 1].freq_hz) != cell(f), text);
        }
    }
    registry::CalCurve curve;
    curve.points = std::move(*points);
    curve.device_uid = std::string(key);
    fuzz::check_curve(curve);
    return 0;
}
