// Shared by the pipeline tests: virtual time with a log recorder, rings and cells
// for n channels, continuous tones, and a drain of the broadcast channel.
#pragma once

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "analysis/pipeline.hpp"
#include "platform/thread_name.hpp"

namespace cvsb::analysis::pipeline_test {

using namespace std::chrono_literals;
using platform::MonoTime;
using util::RecvStatus;

struct LogRecord {
    logging::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
    std::string thread;
};

inline std::string render(const logging::Field& f) {
    using K = logging::Field::Kind;
    switch (f.kind) {
        case K::Int: return std::to_string(f.i);
        case K::UInt: return std::to_string(f.u);
        case K::Float: return std::to_string(f.f);
        case K::Bool: return f.b ? "true" : "false";
        default: return std::string(f.s);
    }
}

// Virtual time and a log recorder shared with the worker.
struct Harness {
    struct Shared {
        MonoTime now;
        std::vector<LogRecord> logs;
        int sleeps = 0;
        std::vector<std::chrono::nanoseconds> pauses;  // every pause asked for
        bool sleep_advances = false;                   // a pause moves the virtual clock
    };
    std::shared_ptr<Shared> sh = std::make_shared<Shared>();
    MonoTime epoch = MonoTime(std::chrono::seconds(1000));

    Harness() { sh->now = epoch; }

    PipelineEnv env() const {
        auto s = sh;
        return PipelineEnv{
            [s] { return s->now; },
            [s](std::chrono::nanoseconds d) {
                ++s->sleeps;
                s->pauses.push_back(d);
                if (s->sleep_advances) s->now += d;
            },
            [s](logging::Level level, std::string_view msg, std::initializer_list<logging::Field> fields) {
                LogRecord r{level, std::string(msg), {}, platform::current_thread_name()};
                for (const auto& f : fields) r.fields[std::string(f.name)] = render(f);
                s->logs.push_back(std::move(r));
            },
        };
    }
    void advance(std::chrono::nanoseconds d) { sh->now += d; }
    std::vector<LogRecord> logs_with(std::string_view msg) const {
        std::vector<LogRecord> out;
        for (const auto& r : sh->logs) {
            if (r.message == msg) out.push_back(r);
        }
        return out;
    }
};

struct Setup {
    std::vector<capture::RingProducer> producers;
    std::vector<capture::RingConsumer> consumers;
    PipelineConfig config;
    std::vector<std::shared_ptr<capture::SlotStatus>> statuses;
    std::vector<std::shared_ptr<capture::TimingCell>> cells;
};

inline Setup make_setup(std::size_t n, capture::CaptureTopology topology) {
    Setup s;
    const std::size_t rings = topology == capture::CaptureTopology::MultiDevice ? n : 1;
    for (std::size_t i = 0; i < rings; ++i) {
        auto ends = capture::make_sample_ring(topology == capture::CaptureTopology::MultiDevice ? 48000 : n * 48000);
        s.producers.push_back(std::move(ends.producer));
        s.consumers.push_back(std::move(ends.consumer));
    }
    for (std::size_t i = 0; i < n; ++i) {
        s.statuses.push_back(std::make_shared<capture::SlotStatus>());
        s.cells.push_back(std::make_shared<capture::TimingCell>(topology == capture::CaptureTopology::MultiDevice ? 1 : n));
    }
    s.config.cal_tables = std::make_shared<CalTables>(CalTables::Tables(n));
    s.config.mic_selection = new_mic_selection(n);
    s.config.slot_statuses = std::make_shared<const std::vector<std::shared_ptr<capture::SlotStatus>>>(s.statuses);
    s.config.timing_cells = std::make_shared<const std::vector<std::shared_ptr<capture::TimingCell>>>(s.cells);
    s.config.sample_rate = 48000;
    s.config.n_channels = static_cast<std::uint8_t>(n);
    s.config.topology = topology;
    return s;
}

inline void store_channel_map(MicSelection& sel) {
    const std::uint64_t owner = sel.next_generation();
    sel.take(owner);
    sel.apply_channel_map(owner, protocol::ChannelMap{});
}

// Measures only `channels`, as the owner of a stored map would: id k names
// channel k.
inline void measure_only(MicSelection& sel, const std::vector<std::uint32_t>& channels) {
    const std::uint64_t owner = sel.snapshot().owner;
    protocol::ChannelMap map;
    std::vector<protocol::ChannelRef> ids;
    for (std::uint32_t c : channels) {
        map.map[std::to_string(c)] = {c};
        ids.push_back(protocol::ChannelRef::integer(c));
    }
    sel.apply_channel_map(owner, std::move(map));
    sel.apply_measure(owner, protocol::MeasureChannels::list(std::move(ids)));
}

// A continuous sine per source, so blocks join without clicks.
struct Tone {
    double freq = 1000.0;
    double amp = 0.5;
    std::uint64_t pos = 0;
    std::vector<float> next(std::size_t count) {
        std::vector<float> v(count);
        for (auto& x : v) x = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * (pos++) / 48000.0));
        return v;
    }
};

struct Drained {
    std::vector<RawAudioFrame> raw;
    std::vector<SidecarSnapshot> sidecars;
    std::uint64_t lagged = 0;
};

inline void drain(PipelineReceiver& rx, Drained& out) {
    for (;;) {
        auto r = rx.try_recv();
        if (r.status == RecvStatus::Lagged) {
            out.lagged += r.skipped;
            continue;
        }
        if (r.status != RecvStatus::Item) return;
        if (auto* f = std::get_if<RawAudioFrame>(&*r.item)) out.raw.push_back(*f);
        if (auto* s = std::get_if<SidecarSnapshot>(&*r.item)) out.sidecars.push_back(*s);
    }
}

inline float band(const std::vector<float>& per_mic, std::size_t ch, std::size_t b) { return per_mic[ch * 31 + b]; }


}  // namespace cvsb::analysis::pipeline_test
