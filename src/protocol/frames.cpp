#include "protocol/frames.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "protocol/message_fields.hpp"
#include "util/json_reader.hpp"

namespace cvsb::util::fields {

void write_widened_float(float v, std::string& out) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // nlohmann's number form: shortest round-trip digits, ".0" on integral values.
    out += nlohmann::json(static_cast<double>(v)).dump();
}

}  // namespace cvsb::util::fields

namespace cvsb::protocol {

namespace {

void put_u32_le(std::string& out, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

}  // namespace

std::string encode_audio_frame(std::uint32_t seq, std::span<const float> samples) {
    std::string out(8 + 4 * samples.size(), '\0');
    put_u32_le(out, 0, seq);
    put_u32_le(out, 4, 0);
    for (std::size_t i = 0; i < samples.size(); ++i) put_u32_le(out, 8 + 4 * i, std::bit_cast<std::uint32_t>(samples[i]));
    return out;
}

std::string encode_audio_frame(const RawAudioFrame& frame) { return encode_audio_frame(frame.seq, frame.samples); }

Result<std::string> encode_sidecar_frame(const SidecarSnapshot& s) {
    using Shape = util::fields::Shape<SidecarSnapshot>;
    try {
        std::string out;
        // About 8 bytes a number: the record is built without growing.
        std::size_t numbers = s.per_mic_bands.size() + s.per_band_avg.size() + s.coherence.size();
        if (s.per_mic_bands_12th)
            for (const auto& row : *s.per_mic_bands_12th) numbers += row.size();
        out.reserve(512 + 8 * numbers);
        out += '{';
        const bool any = util::fields::write_members(s, out, true);
        out += any ? ",\"type\":" : "\"type\":";
        out += util::strict_json::quoted(Shape::tag);
        out += '}';
        return out;
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

}  // namespace cvsb::protocol
