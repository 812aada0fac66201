#include "protocol/messages.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "protocol/message_fields.hpp"
#include "util/ascii.hpp"
#include "util/json_reader.hpp"
#include "util/peer_text.hpp"
#include "util/utf8.hpp"

namespace cvsb::protocol {

namespace sj = cvsb::util::strict_json;

namespace {

// The wire names of the start modes, for the unknown-variant error.
constexpr auto kStartModeWireNames = [] {
    std::array<std::string_view, kStartModes.size()> names{};
    for (std::size_t k = 0; k < names.size(); ++k) names[k] = kStartModes[k].wire;
    return names;
}();

// The tag value: a string naming one of the kinds.
Result<MessageKind> read_tag(const sj::Value& v) {
    if (v.kind != sj::Kind::String) return sj::invalid_type(v, "variant identifier");
    const auto& tags = util::fields::kMessageTags;
    for (std::size_t k = 0; k < tags.size(); ++k)
        if (v.text == tags[k]) return static_cast<MessageKind>(k);
    return sj::unknown_variant(v.text, tags, v.end);
}

// The message is read front to back: a bad tag, or a second "type", is met
// before any fault that follows it in the text. The parser shows the outermost
// members as it reads them; this judges the tag among them. The first fault
// is kept and the text read on to its end, so that what the frame names can
// still be told (the kind a refused frame names).
struct TagWatch {
    std::optional<MessageKind> kind;
    std::optional<Error> fault;

    Status key(const sj::Member& m) {
        if (!fault && m.key == "type" && kind) fault = sj::duplicate_field("type", m.key_end);
        return {};
    }
    Status item(const sj::Value& outer, std::string_view rest) {
        if (fault) return {};
        const sj::Value* tag = nullptr;
        if (outer.kind == sj::Kind::Object && outer.members.back().key == "type") tag = &outer.members.back().value;
        if (outer.kind == sj::Kind::Array && outer.items.size() == 1) tag = &outer.items.front();
        if (tag == nullptr) return {};
        // A number or word runs to the next delimiter: "5x" is one malformed token, not the tag 5.
        const bool word = tag->kind != sj::Kind::String && tag->kind != sj::Kind::Array &&
                          tag->kind != sj::Kind::Object;
        if (word && !rest.empty() && std::string_view(",}] \t\n\r").find(rest.front()) == std::string_view::npos)
            return {};
        auto read = read_tag(*tag);
        if (read.ok())
            kind = read.value();
        else
            fault = std::move(read).error();
        return {};
    }
};

// The kind a JSON object's last "type" names, leniently: a string that names
// a tag once trimmed of white space and with its ASCII letters lower-cased.
std::optional<MessageKind> named_kind(const sj::Value& root) {
    if (root.kind != sj::Kind::Object) return std::nullopt;
    const sj::Value* type = nullptr;
    for (const auto& m : root.members)
        if (m.key == "type") type = &m.value;  // a repeated key: the last one counts
    if (type == nullptr || type->kind != sj::Kind::String) return std::nullopt;
    const std::string tag = util::ascii_lower(util::utf8::trim_white_space(type->text));
    const auto& tags = util::fields::kMessageTags;
    for (std::size_t k = 0; k < tags.size(); ++k)
        if (tag == tags[k]) return static_cast<MessageKind>(k);
    return std::nullopt;
}

// Fills variant Rec from the members other than "type", or from the array
// elements after the tag.
template <class Rec>
Result<HandshakeMessage> fill(const sj::Value& root) {
    Rec rec{};
    auto f = util::fields::readers_of(rec, util::fields::Forms::ObjectOrArray);
    Status st = root.kind == sj::Kind::Array
                    ? sj::read_elements(std::span<const sj::Value>(root.items).subspan(1), util::fields::Shape<Rec>::name,
                                        f, root.end)
                    : sj::read_object(root, util::fields::Shape<Rec>::name, f);
    if (!st.ok()) return std::move(st).error();
    return HandshakeMessage{std::move(rec)};
}

// One filler per kind, in the order of MessageKind (the variant's order).
template <std::size_t... I>
constexpr auto fillers(std::index_sequence<I...>) {
    return std::array<Result<HandshakeMessage> (*)(const sj::Value&), sizeof...(I)>{
        &fill<std::variant_alternative_t<I, MessageRecords>>...};
}
constexpr auto kFillers = fillers(util::fields::kMessageIndices);

Result<HandshakeMessage> read_message(const sj::Value& root, std::optional<MessageKind> kind) {
    if (root.kind != sj::Kind::Object && root.kind != sj::Kind::Array)
        return sj::invalid_type(root, "internally tagged enum HandshakeMessage");
    if (!kind) return sj::missing_field("type", root.end);
    auto r = kFillers[static_cast<std::size_t>(*kind)](root);
    // Faults found while filling are placed at the end of the object or array.
    if (!r.ok()) r.error().set_json_position({root.end.line, root.end.column});
    return r;
}

ReadMessage read_frame(std::string_view text) {
    TagWatch watch;
    sj::ParseOptions opt;
    opt.max_depth = 127;
    opt.refuse_duplicate_keys = false;
    opt.negative_zero_is_integer = true;
    opt.on_outer_key = [&watch](const sj::Member& m) { return watch.key(m); };
    opt.on_outer_item = [&watch](const sj::Value& outer, std::string_view rest) { return watch.item(outer, rest); };
    auto leading = sj::parse_leading(text, opt);
    if (!leading.ok()) return {watch.fault ? std::move(*watch.fault) : std::move(leading).error(), std::nullopt};
    // Only one whole JSON value names anything.
    const auto named = leading->trailing ? std::nullopt : named_kind(leading->value);
    if (watch.fault) return {std::move(*watch.fault), named};
    // A fault of the message comes before the text after it.
    auto message = read_message(leading->value, watch.kind);
    if (!message.ok()) return {std::move(message), named};
    if (leading->trailing) return {std::move(*leading->trailing), named};
    const MessageKind kind = message_kind(message.value());
    return {std::move(message), kind};
}

}  // namespace

std::string_view message_tag(MessageKind kind) { return util::fields::kMessageTags[static_cast<std::size_t>(kind)]; }
std::string_view message_name(MessageKind kind) { return util::fields::kMessageNames[static_cast<std::size_t>(kind)]; }

ReadMessage read_handshake_message(std::string_view text) {
    auto read = read_frame(text);
    if (read.message.ok()) return read;
    // Reader errors are logged: a token the peer put anywhere is never quoted back.
    const Error& fault = read.message.error();
    Error e(util::redact_tokens(fault.cause()));
    if (const auto& pos = fault.json_position()) e.set_json_position(*pos);
    return {std::move(e), read.named};
}

Result<ChannelRef> deserialize_channel_ref(const sj::Value& v) {
    if (v.kind == sj::Kind::Number && v.number == sj::NumberKind::Negative) return ChannelRef::integer(v.i);
    if (v.kind == sj::Kind::Number && v.number == sj::NumberKind::Unsigned &&
        v.u <= static_cast<std::uint64_t>(INT64_MAX))
        return ChannelRef::integer(static_cast<std::int64_t>(v.u));
    if (v.kind == sj::Kind::String) return ChannelRef::text(v.text);
    return Error("data did not match any variant of untagged enum ChannelRef");
}

Result<MeasureChannels> deserialize_measure_channels(const sj::Value& v) {
    const Error none("data did not match any variant of untagged enum MeasureChannels");
    if (v.kind == sj::Kind::Array) {
        std::vector<ChannelRef> refs;
        for (const auto& item : v.items) {
            auto r = deserialize_channel_ref(item);
            if (!r.ok()) return none;
            refs.push_back(std::move(r).value());
        }
        return MeasureChannels::list(std::move(refs));
    }
    auto r = deserialize_channel_ref(v);
    if (!r.ok()) return none;
    return MeasureChannels::single(std::move(r).value());
}

Result<StartMode> deserialize_start_mode(const sj::Value& v) {
    auto by_name = [](const sj::Value& at, std::string_view name) -> Result<StartMode> {
        for (std::size_t k = 0; k < kStartModeWireNames.size(); ++k)
            if (name == kStartModeWireNames[k]) return static_cast<StartMode>(k);
        return sj::unknown_variant(name, kStartModeWireNames, at.end);
    };
    if (v.kind == sj::Kind::String) return by_name(v, v.text);
    if (v.kind == sj::Kind::Object) {
        if (v.members.size() != 1) return sj::invalid_value(v, "map with a single key");
        const auto& m = v.members.front();
        CVSB_TRY(auto mode, by_name(v, m.key));
        if (!m.value.is_null()) return sj::invalid_type(m.value, "unit");
        return mode;
    }
    return sj::invalid_type(v, "string or map");
}

}  // namespace cvsb::protocol
