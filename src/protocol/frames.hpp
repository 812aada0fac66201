// The two streamed wire forms of a portal connection: the binary audio frame
// (little-endian seq, a zero word, then the raw float samples) and the compact
// "sidecar_frame" JSON record, written from its table (protocol/message_fields.hpp):
// every object's keys in byte order, floats widened to 64 bits, NaN and
// infinities as null, absent optionals left out.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "protocol/sidecar.hpp"
#include "util/error.hpp"

namespace cvsb::protocol {

// 8 + 4 x n bytes: seq (u32 LE), 0 (u32), then each sample's raw 32 bits (LE).
std::string encode_audio_frame(std::uint32_t seq, std::span<const float> samples);
std::string encode_audio_frame(const RawAudioFrame& frame);

// The text of one "sidecar_frame" message.
Result<std::string> encode_sidecar_frame(const SidecarSnapshot& snapshot);

}  // namespace cvsb::protocol
