#include "util/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace cvsb::util {
namespace {

// v = 0.d1d2...dn x 10^point (digits without trailing zeros, the first one non-zero
// unless v is zero).
struct ShortestDecimal {
    bool negative = false;
    std::string digits;
    int point = 0;
};

template <class T>
ShortestDecimal shortest_decimal(T v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-d.ddde+XX"
    ShortestDecimal out;
    if (!sci.empty() && sci.front() == '-') {
        out.negative = true;
        sci.remove_prefix(1);
    }
    const auto e_at = sci.find('e');
    for (char c : sci.substr(0, e_at))
        if (c != '.') out.digits += c;
    std::string_view exp = sci.substr(e_at + 1);
    if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    int exp10 = 0;
    std::from_chars(exp.data(), exp.data() + exp.size(), exp10);
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    out.point = exp10 + 1;
    return out;
}

// d1.d2...dn e<exp>
void append_exponent_form(const ShortestDecimal& d, std::string& out) {
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += fmt::format("e{}", d.point - 1);
}

template <class T>
std::string diagnostic_text(T v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == T(0)) return std::signbit(v) ? "-0.0" : "0.0";
    const ShortestDecimal d = shortest_decimal(v);
    std::string out = d.negative ? "-" : "";
    const T mag = std::fabs(v);
    if (mag < T(1e-4) || mag >= T(1e16)) {
        append_exponent_form(d, out);
    } else if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.digits.size() <= static_cast<std::size_t>(d.point)) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.point) - d.digits.size(), '0');
        out += ".0";
    } else {
        out.append(d.digits, 0, static_cast<std::size_t>(d.point));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(d.point));
    }
    return out;
}

}  // namespace

std::string float_text(double v) { return diagnostic_text(v); }
std::string float_text(float v) { return diagnostic_text(v); }

std::string json_float_text(float v) {
    if (!std::isfinite(v)) return "null";
    const ShortestDecimal d = shortest_decimal(v);
    const int n = static_cast<int>(d.digits.size());
    const int kk = d.point;
    std::string out = d.negative ? "-" : "";
    if (kk - n >= 0 && kk <= 13) {
        out += d.digits;
        out.append(static_cast<std::size_t>(kk - n), '0');
        out += ".0";
    } else if (0 < kk && kk <= 13) {
        out.append(d.digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(kk));
    } else if (-6 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else {
        append_exponent_form(d, out);
    }
    return out;
}

}  // namespace cvsb::util
