#include "protocol/frames.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

namespace cvsb::protocol {

namespace {

void put_u32_le(std::string& out, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

// nlohmann::json keeps object keys in a std::map: ascending byte order.
nlohmann::json f32(float v) {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
}

nlohmann::json f32_list(const std::vector<float>& v) {
    auto out = nlohmann::json::array();
    for (float x : v) out.push_back(f32(x));
    return out;
}

template <class T>
nlohmann::json int_list(const std::vector<T>& v) {
    auto out = nlohmann::json::array();
    for (T x : v) out.push_back(static_cast<std::uint64_t>(x));
    return out;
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
    try {
        nlohmann::json j = nlohmann::json::object();
        if (s.active_mics) j["active_mics"] = int_list(*s.active_mics);
        if (s.active_mics_12th) j["active_mics_12th"] = int_list(*s.active_mics_12th);
        if (s.arrival) {
            const auto& a = *s.arrival;
            auto times = nlohmann::json::array();
            for (const auto& t : a.channel_arrival_ns) times.push_back(t ? nlohmann::json(*t) : nlohmann::json(nullptr));
            j["arrival"] = {{"channel_arrival_ns", std::move(times)},
                            {"method", a.method},
                            {"overflow_events", int_list(a.overflow_events)},
                            {"sample_counter", int_list(a.sample_counter)},
                            {"seq", a.seq}};
        }
        if (s.bin_hz) j["bin_hz"] = f32(*s.bin_hz);
        j["capture_timestamp_ns"] = s.capture_timestamp_ns;
        j["coherence"] = f32_list(s.coherence);
        if (s.fft_size) j["fft_size"] = *s.fft_size;
        j["n_channels"] = static_cast<std::uint64_t>(s.n_channels);
        j["outliers"] = int_list(s.outliers);
        j["participant_counts"] = int_list(s.participant_counts);
        if (s.per_band_12th_avg) j["per_band_12th_avg"] = f32_list(*s.per_band_12th_avg);
        j["per_band_avg"] = f32_list(s.per_band_avg);
        j["per_mic_bands"] = f32_list(s.per_mic_bands);
        if (s.per_mic_bands_12th) {
            auto rows = nlohmann::json::array();
            for (const auto& row : *s.per_mic_bands_12th) rows.push_back(f32_list(row));
            j["per_mic_bands_12th"] = std::move(rows);
        }
        j["sample_rate"] = s.sample_rate;
        j["seq"] = s.seq;
        const auto& t = s.transient;
        auto clip = nlohmann::json::array();
        for (auto c : t.clip) clip.push_back(c != 0);
        j["transient"] = {{"clip", std::move(clip)},           {"clip_events", t.clip_events},
                          {"crest_db", f32_list(t.crest_db)},  {"peak_dbfs", f32_list(t.peak_dbfs)},
                          {"pop_events", t.pop_events},        {"st_rms_dbfs", f32_list(t.st_rms_dbfs)}};
        j["type"] = "sidecar_frame";
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

}  // namespace cvsb::protocol
