// Floats as text, from the shortest decimal digits that read back as the same
// value. Two layouts share those digits:
//  - float_text: the diagnostic form of log fields and message dumps: "NaN",
//    "inf", "-inf", "0.0", "-0.0"; an exponent ("1e-5", "2.5e16") below 1e-4 and
//    from 1e16 on; otherwise decimal with at least one fractional digit ("1.0", "0.5").
//  - json_float_text: the one float form of every JSON file and frame the program
//    writes: "null" for NaN and infinities, integral values up to 13 digits keep
//    ".0", an exponent ("1e20", "1e-7") outside 1e-6 .. 1e13.
#pragma once

#include <string>

namespace cvsb::util {

std::string float_text(double v);
std::string float_text(float v);

std::string json_float_text(float v);

}  // namespace cvsb::util
