// One text frame from the portal: read_handshake_message reads it or fails
// with a positioned message; what it reads has a diagnostic form, writes back to
// a frame that reads as the same message, and the mic-selection requests apply
// to a small selection without leaving it inconsistent.
#include <cmath>
#include <string>

#include "analysis/mic_map.hpp"
#include "fuzz_support.hpp"
#include "protocol/messages.hpp"

namespace p = cvsb::protocol;
namespace a = cvsb::analysis;
using cvsb::fuzz::as_text;

namespace {

constexpr std::size_t kChannels = 4;

bool all_finite(const p::HandshakeMessage& m) {
    if (p::message_kind(m) != p::kind_of<p::CalUpdate>) return true;
    for (const auto& pt : std::get<p::CalUpdate>(m.value).curve.points)
        if (!std::isfinite(pt.freq_hz) || !std::isfinite(pt.db_offset)) return false;
    return true;
}

void check_indices(const std::vector<std::uint8_t>& list, const std::string& frame) {
    for (std::size_t k = 0; k < list.size(); ++k) {
        CVSB_FUZZ_CHECK(list[k] < kChannels, frame);
        if (k > 0) CVSB_FUZZ_CHECK(list[k - 1] < list[k], frame);
    }
}

void check_selection(a::MicSelection& sel, const std::string& frame) {
    auto mask = sel.compute_active_mask();
    CVSB_FUZZ_CHECK(mask.size() == kChannels, frame);
    for (auto b : mask) CVSB_FUZZ_CHECK(b == 0 || b == 1, frame);
    auto [live, muted] = sel.split_live_mask();
    check_indices(live, frame);
    check_indices(muted, frame);
    CVSB_FUZZ_CHECK(live.size() + muted.size() == kChannels, frame);
}

// What the connection does with a mic-selection request of its owner.
void apply_selection_request(const p::HandshakeMessage& m, const std::string& frame) {
    auto sel = a::new_mic_selection(kChannels);
    sel->attach_excluded_channels(a::new_excluded_channels(kChannels));
    const auto gen = sel->next_generation();
    sel->take(gen);
    const std::vector<std::optional<std::string>> zones = {"Lane 1, front", std::nullopt, "rear", "Lane 1"};
    switch (p::message_kind(m)) {
        case p::kind_of<p::ChannelMap>: {
            auto out = sel->apply_channel_map(gen, std::get<p::ChannelMap>(m.value));
            if (out) check_indices(out->resolved_mics, frame);
            auto again = sel->apply_measure(gen, p::default_measure_channels());
            CVSB_FUZZ_CHECK(again.has_value(), frame);
            break;
        }
        case p::kind_of<p::Measure>: {
            auto out = sel->apply_measure(gen, std::get<p::Measure>(m.value).channels);
            CVSB_FUZZ_CHECK(out.has_value(), frame);
            CVSB_FUZZ_CHECK(out->mask.size() == kChannels, frame);
            break;
        }
        case p::kind_of<p::SetLiveZone>: {
            auto out = sel->apply_live_zone(gen, std::get<p::SetLiveZone>(m.value).zone, zones);
            if (out.kind == a::LiveZoneOutcome::Kind::Applied) {
                check_indices(out.live, frame);
                check_indices(out.muted, frame);
            }
            break;
        }
        default: return;
    }
    check_selection(*sel, frame);
    sel->widen(gen);
    check_selection(*sel, frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string frame(as_text(data, size));
    auto read = p::read_handshake_message(frame).message;
    if (!read.ok()) {
        const auto& msg = read.error().message();
        CVSB_FUZZ_CHECK(msg.rfind(" at line ") != std::string::npos, msg);
        return 0;
    }
    const p::HandshakeMessage& m = *read;
    auto shown = p::diagnostic_form(m);
    if (p::message_kind(m) == p::kind_of<p::Hello>) {
        // The token never reaches a log line: another token gives the same form.
        p::Hello other = std::get<p::Hello>(m.value);
        other.jwt = other.jwt.empty() ? "x" : "";
        CVSB_FUZZ_CHECK(p::diagnostic_form({other}) == shown, shown);
    }

    auto written = p::serialize_handshake_message(m);
    auto back = p::read_handshake_message(written).message;
    if (all_finite(m)) {
        CVSB_FUZZ_CHECK(back.ok(), written + "\n" + (back.ok() ? "" : back.error().message()));
        CVSB_FUZZ_CHECK(*back == m, written);
    }
    apply_selection_request(m, frame);
    return 0;
}
