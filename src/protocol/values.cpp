#include "protocol/values.hpp"

#include <cstdio>

#include "util/float_text.hpp"
#include "util/utf8.hpp"

namespace cvsb::protocol {

MeasureChannels default_measure_channels() { return MeasureChannels::single(ChannelRef::text("all")); }

std::string_view start_mode_wire_name(StartMode mode) {
    return mode == StartMode::HybridLight ? "hybrid_light" : "synthesized_average";
}

namespace {

// Characters that would make a log line ambiguous or invisible: controls,
// format characters, separators and the common combining-mark blocks.
bool needs_unicode_escape(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0xAD || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return true;
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064)) return true;
    if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
        (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F))
        return true;
    return false;
}

void append_hex_escape(std::uint32_t c, std::string& out) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "\\u{%x}", c);
    out.append(buf, static_cast<std::size_t>(n));
}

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

void fmt_text(std::string_view text, std::string& out) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = utf8::next(text, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0: out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                // A malformed byte decodes as U+FFFD one byte long: never copied raw.
                if (needs_unicode_escape(c) || (c == 0xFFFD && i - start == 1))
                    append_hex_escape(static_cast<std::uint32_t>(c), out);
                else
                    out.append(text.substr(start, i - start));
        }
    }
    out += '"';
}

void fmt_f32(float v, std::string& out) { out += float_text(v); }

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

void fmt_start_mode(StartMode mode, std::string& out) {
    out += mode == StartMode::HybridLight ? "HybridLight" : "SynthesizedAverage";
}

}  // namespace cvsb::protocol
