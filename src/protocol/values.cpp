#include "protocol/values.hpp"

#include "util/json_record.hpp"

namespace cvsb::protocol {

MeasureChannels default_measure_channels() { return MeasureChannels::single(ChannelRef::text("all")); }

std::string_view start_mode_wire_name(StartMode mode) { return kStartModes[static_cast<std::size_t>(mode)].wire; }

namespace {

template <class T>
void fmt_list(const std::vector<T>& items, std::string& out, auto each) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        each(items[i], out);
    }
    out += ']';
}

}  // namespace

void fmt_text(std::string_view text, std::string& out) { util::fields::Leaf<std::string>::show(text, out); }

void fmt_channel_ref(const ChannelRef& r, std::string& out) {
    if (r.is_int()) {
        out += "Int(" + std::to_string(r.as_int()) + ")";
    } else {
        out += "Text(";
        fmt_text(r.as_text(), out);
        out += ')';
    }
}

void fmt_measure_channels(const MeasureChannels& m, std::string& out) {
    if (m.is_list()) {
        out += "List(";
        fmt_list(m.as_list(), out, [](const ChannelRef& r, std::string& o) { fmt_channel_ref(r, o); });
        out += ')';
    } else {
        out += "Single(";
        fmt_channel_ref(m.as_single(), out);
        out += ')';
    }
}

void fmt_start_mode(StartMode mode, std::string& out) { out += kStartModes[static_cast<std::size_t>(mode)].shown; }

}  // namespace cvsb::protocol
