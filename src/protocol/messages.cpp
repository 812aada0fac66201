#include "protocol/messages.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "util/json_reader.hpp"
#include "util/peer_text.hpp"

namespace cvsb::protocol {

namespace sj = cvsb::strict_json;
using audio::CalCurve;
using audio::CalPoint;

namespace {

constexpr std::array<std::string_view, 12> kTags = {
    "hello",           "hello_ack",   "channel_identity_frame", "cal_update",    "start",
    "set_channel_map", "channel_map_ack", "measure",            "measure_ack",   "set_live_zone",
    "set_live_zone_ack", "stop",
};
constexpr std::array<std::string_view, 12> kNames = {
    "Hello",         "HelloAck",   "ChannelIdentityFrame", "CalUpdate",   "Start",          "SetChannelMap",
    "ChannelMapAck", "Measure",    "MeasureAck",           "SetLiveZone", "SetLiveZoneAck", "Stop",
};
constexpr std::array<std::string_view, 2> kStartModes = {"hybrid_light", "synthesized_average"};

// The message of a positioned error without its " at line L column C" suffix.
std::string bare(const Error& e) {
    const std::string& m = e.message();
    if (!e.json_position()) return m;
    const auto suffix = fmt::format(" at line {} column {}", e.json_position()->line, e.json_position()->column);
    if (!m.ends_with(suffix)) return m;
    return m.substr(0, m.size() - suffix.size());
}

Error plain(std::string message) { return Error(std::move(message)); }

std::string elements_in_sequence(std::size_t n) {
    return n == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", n);
}
std::string struct_with(std::string_view name, std::size_t n) {
    return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

// ---- record filling shared by the object and array forms -------------------

enum class Rule : std::uint8_t { Required, Optional, Defaulted };

struct MemberField {
    std::string_view name;
    Rule rule;
    std::function<Status(const sj::Value&)> read;
};

template <class T>
MemberField member(std::string_view name, Rule rule, T& out) {
    return MemberField{name, rule, [&out](const sj::Value& v) { return sj::read_into(v, out); }};
}

template <class T, class F>
MemberField custom(std::string_view name, Rule rule, T& out, F reader) {
    return MemberField{name, rule, [&out, reader](const sj::Value& v) -> Status {
                          CVSB_TRY(auto r, reader(v));
                          out = std::move(r);
                          return {};
                      }};
}

// Object form: members in text order; unknown names ignored.
Status fill_object(const std::vector<const sj::Member*>& held, const std::vector<MemberField>& fields) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto* m : held) {
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (fields[k].name != m->key) continue;
            if (seen[k]) return plain(fmt::format("duplicate field `{}`", m->key));
            seen[k] = true;
            auto st = fields[k].read(m->value);
            if (!st.ok()) return plain(bare(st.error()));
            break;
        }
    }
    for (std::size_t k = 0; k < fields.size(); ++k)
        if (!seen[k] && fields[k].rule == Rule::Required) return plain(fmt::format("missing field `{}`", fields[k].name));
    return {};
}

// Array form: elements in member order; the first `min` must be given.
Status fill_array(std::span<const sj::Value> items, const std::vector<MemberField>& fields, std::size_t min,
                  std::string_view struct_name) {
    std::size_t given = std::min(items.size(), fields.size());
    for (std::size_t k = 0; k < given; ++k) {
        auto st = fields[k].read(items[k]);
        if (!st.ok()) return plain(bare(st.error()));
    }
    if (items.size() < min) {
        // The first member that is missing and may not be left off.
        std::size_t missing = items.size();
        while (missing < fields.size() && fields[missing].rule == Rule::Defaulted && missing < min) ++missing;
        return plain(fmt::format("invalid length {}, expected {}", missing, struct_with(struct_name, fields.size())));
    }
    if (items.size() > fields.size())
        return plain(fmt::format("invalid length {}, expected {}", items.size(), elements_in_sequence(fields.size())));
    return {};
}

// A nested record read from an object or an array, with its own names.
Status fill_record(const sj::Value& v, const std::vector<MemberField>& fields, std::size_t min,
                   std::string_view struct_name) {
    if (v.kind == sj::Kind::Array) return fill_array(v.items, fields, min, struct_name);
    if (v.kind != sj::Kind::Object)
        return plain(bare(sj::invalid_type(v, fmt::format("struct {}", struct_name))));
    std::vector<const sj::Member*> held;
    for (const auto& m : v.members) held.push_back(&m);
    return fill_object(held, fields);
}

Result<CalPoint> read_cal_point(const sj::Value& v) {
    CalPoint p;
    std::vector<MemberField> fields = {member("freq_hz", Rule::Required, p.freq_hz),
                                       member("db_offset", Rule::Required, p.db_offset)};
    CVSB_TRY_VOID(fill_record(v, fields, 2, "CalPoint"));
    return p;
}

Result<OpenFailureFrame> read_open_failure(const sj::Value& v) {
    OpenFailureFrame f;
    std::vector<MemberField> fields = {member("slot", Rule::Defaulted, f.slot),
                                       member("os_name", Rule::Required, f.os_name),
                                       member("reason", Rule::Required, f.reason)};
    // `slot` reads null as absent in both forms.
    CVSB_TRY_VOID(fill_record(v, fields, 3, "OpenFailureFrame"));
    return f;
}

template <class T, class F>
Result<std::vector<T>> read_list(const sj::Value& v, F each) {
    if (v.kind != sj::Kind::Array) return plain(bare(sj::invalid_type(v, "a sequence")));
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        CVSB_TRY(auto r, each(item));
        out.push_back(std::move(r));
    }
    return out;
}

Result<std::map<std::string, std::vector<std::uint32_t>>> read_channel_map_entries(const sj::Value& v) {
    if (v.kind != sj::Kind::Object) return plain(bare(sj::invalid_type(v, "a map")));
    std::map<std::string, std::vector<std::uint32_t>> out;
    for (const auto& m : v.members) {
        std::vector<std::uint32_t> indices;
        auto st = sj::read_into(m.value, indices);
        if (!st.ok()) return plain(bare(st.error()));
        out[m.key] = std::move(indices);  // a repeated key: the last value wins
    }
    return out;
}

// Fills the variant `kind` from held object members or array elements.
struct Source {
    bool array_form = false;
    std::vector<const sj::Member*> held;
    std::span<const sj::Value> items;
};

Status fill(const Source& src, const std::vector<MemberField>& fields, std::size_t min, std::string_view name) {
    return src.array_form ? fill_array(src.items, fields, min, name) : fill_object(src.held, fields);
}

Result<HandshakeMessage> fill_message(MessageKind kind, const Source& src) {
    auto done = [](Status st, auto msg) -> Result<HandshakeMessage> {
        if (!st.ok()) return std::move(st).error();
        return HandshakeMessage{std::move(msg)};
    };
    switch (kind) {
        case MessageKind::Hello: {
            Hello m;
            std::vector<MemberField> s = {member("client_version", Rule::Required, m.client_version),
                                          member("jwt", Rule::Required, m.jwt)};
            auto st = fill(src, s, 2, "Hello");
            return done(std::move(st), std::move(m));
        }
        case MessageKind::HelloAck: {
            HelloAck m;
            std::vector<MemberField> s = {
                member("helper_version", Rule::Required, m.helper_version),
                member("n_channels", Rule::Required, m.n_channels),
                member("sample_rate", Rule::Required, m.sample_rate),
                member("os_family", Rule::Required, m.os_family),
                custom("open_failures", Rule::Defaulted, m.open_failures, deserialize_open_failures),
            };
            auto st = fill(src, s, 4, "HelloAck");
            return done(std::move(st), std::move(m));
        }
        case MessageKind::ChannelIdentityFrame: {
            ChannelIdentityFrame m;
            std::vector<MemberField> s = {
                member("channel", Rule::Required, m.channel),
                member("device_uid", Rule::Required, m.device_uid),
                member("vendor", Rule::Optional, m.vendor),
                member("product", Rule::Optional, m.product),
                member("serial", Rule::Optional, m.serial),
                member("label", Rule::Optional, m.label),
                member("reference", Rule::Defaulted, m.reference),
                member("mic_id", Rule::Optional, m.mic_id),
                member("identity_state", Rule::Optional, m.identity_state),
                member("os_name", Rule::Optional, m.os_name),
                member("silent", Rule::Defaulted, m.silent),
                member("zone", Rule::Optional, m.zone),
            };
            auto st = fill(src, s, 5, "ChannelIdentityFrame");
            return done(std::move(st), std::move(m));
        }
        case MessageKind::CalUpdate: {
            CalUpdate m;
            std::vector<MemberField> s = {custom("curve", Rule::Required, m.curve, deserialize_cal_curve)};
            auto st = fill(src, s, 1, "CalUpdate");
            return done(std::move(st), std::move(m));
        }
        case MessageKind::Start: {
            Start m;
            std::vector<MemberField> s = {custom("mode", Rule::Required, m.mode, deserialize_start_mode)};
            auto st = fill(src, s, 1, "Start");
            return done(std::move(st), std::move(m));
        }
        case MessageKind::SetChannelMap: {
            ChannelMap m;
            std::vector<MemberField> s = {custom("map", Rule::Required, m.map, read_channel_map_entries),
                                          member("reference", Rule::Optional, m.reference)};
            auto st = fill(src, s, 1, "ChannelMap");
            return done(std::move(st), std::move(m));
        }
        case MessageKind::ChannelMapAck: {
            ChannelMapAck m;
            std::vector<MemberField> s = {member("channels_mapped", Rule::Required, m.channels_mapped),
                                          member("fell_back", Rule::Required, m.fell_back),
                                          member("resolved_mics", Rule::Required, m.resolved_mics)};
            auto st = fill(src, s, 3, "ChannelMapAck");
            return done(std::move(st), std::move(m));
        }
        case MessageKind::Measure: {
            Measure m;
            std::vector<MemberField> s = {
                custom("channels", Rule::Defaulted, m.channels, deserialize_measure_channels)};
            auto st = fill(src, s, 0, "Measure");
            return done(std::move(st), std::move(m));
        }
        case MessageKind::MeasureAck: {
            MeasureAck m;
            std::vector<MemberField> s = {member("requested", Rule::Required, m.requested),
                                          member("resolved_mics", Rule::Required, m.resolved_mics),
                                          member("fell_back", Rule::Required, m.fell_back),
                                          member("unknown_channels", Rule::Required, m.unknown_channels)};
            auto st = fill(src, s, 4, "MeasureAck");
            return done(std::move(st), std::move(m));
        }
        case MessageKind::SetLiveZone: {
            SetLiveZone m;
            std::vector<MemberField> s = {member("zone", Rule::Optional, m.zone)};
            auto st = fill(src, s, 0, "SetLiveZone");
            return done(std::move(st), std::move(m));
        }
        case MessageKind::SetLiveZoneAck: {
            SetLiveZoneAck m;
            std::vector<MemberField> s = {member("zone", Rule::Optional, m.zone),
                                          member("live", Rule::Required, m.live),
                                          member("muted", Rule::Required, m.muted),
                                          member("error", Rule::Optional, m.error)};
            auto st = fill(src, s, 3, "SetLiveZoneAck");
            return done(std::move(st), std::move(m));
        }
        case MessageKind::Stop: {
            // The object form ignores every other member; the array form takes none.
            std::vector<MemberField> s;
            auto st = src.array_form ? fill_array(src.items, s, 0, "Stop") : Status{};
            return done(std::move(st), Stop{});
        }
    }
    return plain("unreachable message kind");
}

// The tag value: a string naming one of the twelve kinds.
Result<MessageKind> read_tag(const sj::Value& v) {
    if (v.kind != sj::Kind::String) return sj::invalid_type(v, "variant identifier");
    for (std::size_t k = 0; k < kTags.size(); ++k)
        if (v.text == kTags[k]) return static_cast<MessageKind>(k);
    return sj::unknown_variant(v.text, kTags, v.end);
}

Result<HandshakeMessage> read_message(const sj::Value& root) {
    Source src;
    std::optional<MessageKind> kind;
    if (root.kind == sj::Kind::Object) {
        for (const auto& m : root.members) {
            if (m.key != "type") {
                src.held.push_back(&m);
                continue;
            }
            if (kind) return sj::duplicate_field("type", m.key_end);
            CVSB_TRY(auto k, read_tag(m.value));
            kind = k;
        }
        if (!kind) return sj::missing_field("type", root.end);
    } else if (root.kind == sj::Kind::Array) {
        if (root.items.empty()) return sj::missing_field("type", root.end);
        CVSB_TRY(auto k, read_tag(root.items.front()));
        kind = k;
        src.array_form = true;
        src.items = std::span<const sj::Value>(root.items).subspan(1);
    } else {
        return sj::invalid_type(root, "internally tagged enum HandshakeMessage");
    }
    auto r = fill_message(*kind, src);
    // Faults found while filling are placed at the end of the object or array.
    if (!r.ok()) return sj::error_at(r.error().message(), root.end);
    return r;
}

sj::ParseOptions message_parse_options() {
    sj::ParseOptions opt;
    opt.max_depth = 127;
    opt.refuse_duplicate_keys = false;
    return opt;
}

// Byte offset of a (line, column) position naming one character.
std::size_t offset_of(std::string_view text, JsonPosition pos) {
    const std::size_t line = pos.line, column = pos.column;
    std::size_t start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) return text.size();
        start = nl + 1;
    }
    return std::min(text.size(), start + (column > 0 ? column - 1 : 0));
}


// ---- the tag ahead of a later syntax fault -------------------------------------
//
// The message is read front to back: a bad tag (or a second "type") standing
// before a syntax fault is what the reader meets first. The strict parser reads
// the whole text before we see the tag, so when it fails, this light scan of the
// top level finds a tag fault that lies before the parser's fault.

std::size_t skip_ws(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
}

// Index of the closing quote of the string starting at t[i], or npos.
std::size_t string_end(std::string_view t, std::size_t i) {
    for (std::size_t k = i + 1; k < t.size(); ++k) {
        if (t[k] == '\\') {
            ++k;
        } else if (t[k] == '"') {
            return k;
        }
    }
    return std::string_view::npos;
}

// Index of the last character of the value starting at t[i], or npos.
std::size_t value_end(std::string_view t, std::size_t i) {
    if (i >= t.size()) return std::string_view::npos;
    if (t[i] == '"') return string_end(t, i);
    if (t[i] == '{' || t[i] == '[') {
        int depth = 0;
        for (std::size_t k = i; k < t.size(); ++k) {
            if (t[k] == '"') {
                k = string_end(t, k);
                if (k == std::string_view::npos) return k;
            } else if (t[k] == '{' || t[k] == '[') {
                ++depth;
            } else if ((t[k] == '}' || t[k] == ']') && --depth == 0) {
                return k;
            }
        }
        return std::string_view::npos;
    }
    std::size_t k = i;
    while (k < t.size() && std::string_view(",}] \t\n\r").find(t[k]) == std::string_view::npos) ++k;
    return k - 1;
}

sj::Pos pos_at(std::string_view t, std::size_t offset) {
    sj::Pos p;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < offset && k < t.size(); ++k) {
        if (t[k] == '\n') {
            ++p.line;
            line_start = k + 1;
        }
    }
    p.column = static_cast<std::uint32_t>(offset - line_start + 1);
    return p;
}

// The tag fault of the value t[begin..end], placed at its last character.
std::optional<Error> tag_fault(std::string_view t, std::size_t begin, std::size_t end) {
    auto v = sj::parse(t.substr(begin, end - begin + 1), message_parse_options());
    if (!v.ok()) return std::nullopt;
    auto k = read_tag(v.value());
    if (k.ok()) return std::nullopt;
    return sj::error_at(bare(k.error()), pos_at(t, end));
}

std::optional<Error> tag_fault_before(std::string_view t, std::size_t fault) {
    std::size_t i = skip_ws(t, 0);
    if (i >= t.size()) return std::nullopt;
    if (t[i] == '[') {
        i = skip_ws(t, i + 1);
        std::size_t e = value_end(t, i);
        if (e == std::string_view::npos || e > fault || t[i] == ']') return std::nullopt;
        return tag_fault(t, i, e);
    }
    if (t[i] != '{') return std::nullopt;
    bool seen = false;
    ++i;
    for (;;) {
        i = skip_ws(t, i);
        if (i >= t.size() || t[i] != '"') return std::nullopt;
        std::size_t key_last = string_end(t, i);
        if (key_last == std::string_view::npos || key_last > fault) return std::nullopt;
        auto key = sj::parse(t.substr(i, key_last - i + 1));
        if (!key.ok()) return std::nullopt;
        bool is_type = key.value().text == "type";
        if (is_type && seen) return sj::duplicate_field("type", pos_at(t, key_last));
        i = skip_ws(t, key_last + 1);
        if (i >= t.size() || t[i] != ':') return std::nullopt;
        i = skip_ws(t, i + 1);
        std::size_t e = value_end(t, i);
        if (e == std::string_view::npos || e > fault) return std::nullopt;
        if (is_type) {
            if (auto f = tag_fault(t, i, e)) return f;
            seen = true;
        }
        i = skip_ws(t, e + 1);
        if (i >= t.size() || t[i] != ',') return std::nullopt;
        ++i;
    }
}

}  // namespace

std::string_view message_tag(MessageKind kind) { return kTags[static_cast<std::size_t>(kind)]; }
std::string_view message_name(MessageKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

namespace {

// "-0" has neither fraction nor exponent: it is the integer 0.
void read_negative_zero_as_integer(sj::Value& v) {
    if (v.kind == sj::Kind::Number && v.number == sj::NumberKind::Float && v.text == "-0") {
        v.number = sj::NumberKind::Unsigned;
        v.u = 0;
        v.d = 0.0;
        v.text.clear();
    }
    for (auto& item : v.items) read_negative_zero_as_integer(item);
    for (auto& m : v.members) read_negative_zero_as_integer(m.value);
}

Result<HandshakeMessage> read_frame(std::string_view text) {
    const auto opt = message_parse_options();
    auto parsed = sj::parse(text, opt);
    if (parsed.ok()) {
        read_negative_zero_as_integer(parsed.value());
        return read_message(parsed.value());
    }
    // A fault inside the value is found before the text after it is looked at.
    const auto& pos = parsed.error().json_position();
    if (pos && parsed.error().message().starts_with("trailing characters")) {
        auto prefix = sj::parse(text.substr(0, offset_of(text, *pos)), opt);
        if (prefix.ok()) {
            read_negative_zero_as_integer(prefix.value());
            auto r = read_message(prefix.value());
            if (!r.ok()) return r;
        }
    } else if (pos) {
        if (auto tag = tag_fault_before(text, offset_of(text, *pos))) return std::move(*tag);
    }
    return std::move(parsed).error();
}

}  // namespace

Result<HandshakeMessage> deserialize_handshake_message(std::string_view text) {
    auto r = read_frame(text);
    if (r.ok()) return r;
    // Reader errors are logged: a token the peer put anywhere is never quoted back.
    Error e(util::redact_tokens(r.error().message()));
    if (const auto& pos = r.error().json_position()) e.set_json_position(*pos);
    return e;
}

Result<ChannelRef> deserialize_channel_ref(const sj::Value& v) {
    if (v.kind == sj::Kind::Number && v.number == sj::NumberKind::Negative) return ChannelRef::integer(v.i);
    if (v.kind == sj::Kind::Number && v.number == sj::NumberKind::Unsigned &&
        v.u <= static_cast<std::uint64_t>(INT64_MAX))
        return ChannelRef::integer(static_cast<std::int64_t>(v.u));
    if (v.kind == sj::Kind::String) return ChannelRef::text(v.text);
    return plain("data did not match any variant of untagged enum ChannelRef");
}

Result<MeasureChannels> deserialize_measure_channels(const sj::Value& v) {
    if (v.kind == sj::Kind::Array) {
        std::vector<ChannelRef> refs;
        for (const auto& item : v.items) {
            auto r = deserialize_channel_ref(item);
            if (!r.ok()) return plain("data did not match any variant of untagged enum MeasureChannels");
            refs.push_back(std::move(r).value());
        }
        return MeasureChannels::list(std::move(refs));
    }
    auto r = deserialize_channel_ref(v);
    if (!r.ok()) return plain("data did not match any variant of untagged enum MeasureChannels");
    return MeasureChannels::single(std::move(r).value());
}

Result<StartMode> deserialize_start_mode(const sj::Value& v) {
    auto by_name = [](const sj::Value& at, std::string_view name) -> Result<StartMode> {
        for (std::size_t k = 0; k < kStartModes.size(); ++k)
            if (name == kStartModes[k]) return static_cast<StartMode>(k);
        return plain(bare(sj::unknown_variant(name, kStartModes, at.end)));
    };
    if (v.kind == sj::Kind::String) return by_name(v, v.text);
    if (v.kind == sj::Kind::Object) {
        if (v.members.size() != 1) return plain(bare(sj::invalid_value(v, "map with a single key")));
        const auto& m = v.members.front();
        auto mode = by_name(v, m.key);
        if (!mode.ok()) return mode;
        if (!m.value.is_null()) return plain(bare(sj::invalid_type(m.value, "unit")));
        return mode;
    }
    return plain(bare(sj::invalid_type(v, "string or map")));
}

Result<std::vector<CalPoint>> deserialize_cal_points(const sj::Value& v) {
    return read_list<CalPoint>(v, read_cal_point);
}

Result<CalCurve> deserialize_cal_curve(const sj::Value& v) {
    CalCurve c;
    std::vector<MemberField> fields = {
        member("channel", Rule::Required, c.channel),
        custom("points", Rule::Required, c.points, deserialize_cal_points),
        member("device_uid", Rule::Optional, c.device_uid),
        member("vendor", Rule::Optional, c.vendor),
        member("product", Rule::Optional, c.product),
        member("serial", Rule::Optional, c.serial),
    };
    CVSB_TRY_VOID(fill_record(v, fields, 6, "CalCurve"));
    return c;
}

Result<std::vector<OpenFailureFrame>> deserialize_open_failures(const sj::Value& v) {
    return read_list<OpenFailureFrame>(v, read_open_failure);
}

}  // namespace cvsb::protocol
