#include "registry/cal_parser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace cvsb::registry {
namespace {

// The extension of the path's last component, lower-cased; empty when it has none.
std::string extension_of(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return {};
    std::string ext = name.substr(dot + 1);
    if (!util::utf8::is_valid(ext)) return {};
    // ASCII folding suffices: no other character lower-cases into "json".
    return util::ascii_lower(ext);
}

// A whole piece as a decimal float: [+-] (digits [. [digits]] | . digits) [(e|E) [+-] digits],
// or inf / infinity / nan in any case, rounded to the nearest 32-bit float.
bool parse_number(std::string_view piece, float& out) {
    std::string_view body = piece;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (util::equal_ignoring_ascii_case(body, "inf") || util::equal_ignoring_ascii_case(body, "infinity")) {
        out = negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        return true;
    }
    if (util::equal_ignoring_ascii_case(body, "nan")) {
        out = std::numeric_limits<float>::quiet_NaN();
        return true;
    }
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
        return i - start;
    };
    std::size_t int_digits = digits();
    std::size_t frac_digits = 0;
    if (i < body.size() && body[i] == '.') {
        ++i;
        frac_digits = digits();
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    if (i != body.size()) return false;

    out = util::strict_json::decimal_to_f32(piece);
    return true;
}

// The first `max` pieces of a line split at runs of white space.
std::vector<std::string_view> pieces_of(std::string_view line, std::size_t max) {
    std::vector<std::string_view> pieces;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < line.size() && pieces.size() < max;) {
        std::size_t before = i;
        if (util::utf8::is_white_space(util::utf8::next(line, i))) {
            if (start != std::string_view::npos) pieces.push_back(line.substr(start, before - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = before;
        }
    }
    if (start != std::string_view::npos && pieces.size() < max) pieces.push_back(line.substr(start));
    return pieces;
}

std::int64_t cell_key(float freq_hz) {
    const float scaled = freq_hz * 10.0f;
    if (std::isnan(scaled)) return 0;
    if (scaled >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
    if (scaled <= -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

}  // namespace

Result<std::vector<CalPoint>> parse_cal_text(std::string_view text) {
    std::vector<CalPoint> points;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        line = util::utf8::trim_white_space(line);
        if (line.empty() || line.front() == '#' || line.front() == '*') continue;
        auto pieces = pieces_of(line, 2);
        float freq = 0.0f;
        float db = 0.0f;
        if (!parse_number(pieces[0], freq) || pieces.size() < 2 || !parse_number(pieces[1], db)) continue;
        if (!(freq > 0.0f)) continue;
        points.push_back(CalPoint{freq, db});
    }
    if (points.size() < 2) {
        return Error(fmt::format(
            "OEM cal file has fewer than 2 valid data points (found {}). Check the file format — must be plain "
            "text with 'freq dB' columns.",
            points.size()));
    }
    std::stable_sort(points.begin(), points.end(),
                     [](const CalPoint& a, const CalPoint& b) { return a.freq_hz < b.freq_hz; });
    std::vector<CalPoint> thinned;
    thinned.reserve(points.size());
    for (const auto& p : points) {
        if (thinned.empty() || cell_key(p.freq_hz) != cell_key(thinned.back().freq_hz)) thinned.push_back(p);
    }
    return thinned;
}

namespace {

Result<CalCurve> curve_of(std::string_view key, const std::filesystem::path& path, const std::string& text) {
    if (extension_of(path) == "json") return parse_cal_file(text);
    CVSB_TRY(auto points, parse_cal_text(text));
    CalCurve curve;
    curve.channel = 0;
    curve.points = std::move(points);
    curve.device_uid = std::string(key);
    return curve;
}

}  // namespace

Result<CalCurve> import_cal_file(const CalStore& store, std::string_view key, const std::filesystem::path& path) {
    CVSB_TRY(auto text, read_cal_file_text(path));
    const std::string context = "failed to import cal file " + path.string();
    CVSB_TRY(auto curve, curve_of(key, path, text).context(context));
    CVSB_TRY_VOID(save_cal_curve(store, key, curve).context(context));
    return curve;
}

}  // namespace cvsb::registry
