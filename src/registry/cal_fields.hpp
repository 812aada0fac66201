// The members of a calibration curve, written once: the calibration files
// (registry/cal_store) and the portal's cal_update message (protocol) read and
// write curves through this table (util/json_record.hpp).
#pragma once

#include <string_view>
#include <tuple>

#include "registry/cal.hpp"
#include "util/json_record.hpp"

namespace cvsb::util::fields {

template <>
struct Shape<registry::CalCurve> {
    using C = registry::CalCurve;
    static constexpr std::string_view name = "CalCurve";
    static constexpr auto members = std::tuple{
        member("channel", &C::channel, Required),
        member("points", &C::points, Required),
        member("device_uid", &C::device_uid, Optional),
        member("vendor", &C::vendor, Optional),
        member("product", &C::product, Optional),
        member("serial", &C::serial, Optional),
    };
};

template <>
struct Shape<registry::CalPoint> {
    static constexpr std::string_view name = "CalPoint";
    static constexpr auto members = std::tuple{
        member("freq_hz", &registry::CalPoint::freq_hz, Required),
        member("db_offset", &registry::CalPoint::db_offset, Required),
    };
};

}  // namespace cvsb::util::fields
