#include "protocol/frames.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace cvsb::protocol;

namespace {

std::vector<std::string> top_keys(const std::string& text) {
    // The compact text itself must hold the keys in this order.
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

SidecarSnapshot minimal() {
    SidecarSnapshot s;
    s.per_band_avg = {-120.0f, 0.1f};
    s.per_mic_bands = {1.0f, 2.0f};
    s.coherence = {1.0f};
    s.participant_counts = {2, 0};
    s.transient.peak_dbfs = {std::numeric_limits<float>::quiet_NaN(), -6.5f};
    s.transient.clip = {1, 0};
    s.transient.crest_db = {3.0f, INFINITY};
    s.transient.st_rms_dbfs = {-20.0f, -30.0f};
    s.transient.clip_events = 4;
    s.transient.pop_events = 1;
    s.capture_timestamp_ns = 18446744073709551615ull;
    s.seq = 9;
    s.sample_rate = 48000;
    s.n_channels = 2;
    return s;
}

}  // namespace

TEST(AudioFrame, Layout) {
    std::vector<float> samples(128, 0.25f);
    samples[1] = std::numeric_limits<float>::quiet_NaN();
    std::uint32_t nan_bits = 0x7fc00123u;  // a NaN with a payload keeps its bits
    std::memcpy(&samples[2], &nan_bits, 4);
    auto frame = encode_audio_frame(258, samples);
    ASSERT_EQ(frame.size(), 520u);
    const unsigned char head[8] = {0x02, 0x01, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(frame.data(), head, 8), 0);
    std::uint32_t got = 0;
    std::memcpy(&got, frame.data() + 8 + 8, 4);
    EXPECT_EQ(got, nan_bits);
    float first = 0;
    std::memcpy(&first, frame.data() + 8, 4);
    EXPECT_EQ(first, 0.25f);

    EXPECT_EQ(encode_audio_frame(7, std::span<const float>{}).size(), 8u);

    RawAudioFrame raw;
    raw.seq = 1;
    raw.capture_timestamp_ns = 12345;
    EXPECT_EQ(encode_audio_frame(raw).size(), 520u);
}

TEST(SidecarFrame, MinimalRecord) {
    auto text = encode_sidecar_frame(minimal());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(),
              R"({"capture_timestamp_ns":18446744073709551615,"coherence":[1.0],"n_channels":2,"outliers":[],)"
              R"("participant_counts":[2,0],"per_band_avg":[-120.0,0.10000000149011612],"per_mic_bands":[1.0,2.0],)"
              R"("sample_rate":48000,"seq":9,"transient":{"clip":[true,false],"clip_events":4,"crest_db":[3.0,null],)"
              R"("peak_dbfs":[null,-6.5],"pop_events":1,"st_rms_dbfs":[-20.0,-30.0]},"type":"sidecar_frame"})");
}

TEST(SidecarFrame, EveryOptionalInByteOrder) {
    auto s = minimal();
    s.active_mics = std::vector<std::uint8_t>{};
    s.active_mics_12th = std::vector<std::uint8_t>{0, 1};
    SidecarArrival a;
    a.channel_arrival_ns = {std::nullopt, std::nullopt};
    a.sample_counter = {10, 20};
    a.overflow_events = {0, 1};
    a.method = "sub\"strate";
    a.seq = 3;
    s.arrival = a;
    s.bin_hz = 2.9296875f;
    s.fft_size = 16384;
    s.per_band_12th_avg = std::vector<float>{-1.0f};
    s.per_mic_bands_12th = std::vector<std::vector<float>>{{1.0f}, {NAN}};
    auto text = encode_sidecar_frame(s);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(top_keys(text.value()),
              (std::vector<std::string>{"active_mics", "active_mics_12th", "arrival", "bin_hz", "capture_timestamp_ns",
                                        "coherence", "fft_size", "n_channels", "outliers", "participant_counts",
                                        "per_band_12th_avg", "per_band_avg", "per_mic_bands", "per_mic_bands_12th",
                                        "sample_rate", "seq", "transient", "type"}));
    const auto& t = text.value();
    EXPECT_NE(t.find(R"("active_mics":[],)"), std::string::npos);
    EXPECT_NE(t.find(R"("arrival":{"channel_arrival_ns":[null,null],"method":"sub\"strate","overflow_events":[0,1],"sample_counter":[10,20],"seq":3})"),
              std::string::npos);
    EXPECT_NE(t.find(R"("bin_hz":2.9296875,)"), std::string::npos);
    EXPECT_NE(t.find(R"("per_mic_bands_12th":[[1.0],[null]])"), std::string::npos);
    EXPECT_EQ(t.find(' '), std::string::npos);

    s.bin_hz = NAN;
    EXPECT_NE(encode_sidecar_frame(s).value().find(R"("bin_hz":null,)"), std::string::npos);
}
