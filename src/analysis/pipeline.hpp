// The analysis pipeline: a worker thread ("cvsb-pipeline") that drains the
// capture rings, keeps meters and channel health, computes calibrated spectra,
// the spatial power average and band levels, and publishes raw-audio excerpts
// and sidecar analysis records on a 128-item broadcast channel.
//
//   auto handle = spawn_pipeline(std::move(consumers), config, capture_epoch);
//   auto rx = handle->sender.subscribe();        // one receiver per connection
//   stop_pipeline(std::move(*handle));           // never joins the thread
//
// The two worker loops live in multi_device_worker.hpp and
// single_interface_worker.hpp as steppable objects (one loop pass per turn()), so
// tests and benchmarks drive them in virtual time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "registry/cal.hpp"
#include "capture/capture.hpp"
#include "analysis/health.hpp"
#include "analysis/mic_map.hpp"
#include "capture/sample_ring.hpp"
#include "platform/audio_host.hpp"
#include "protocol/sidecar.hpp"
#include "util/broadcast.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"

namespace cvsb::analysis {

inline constexpr std::size_t BROADCAST_CAPACITY = 128;
inline constexpr std::size_t READ_CHUNK = 4096;
inline constexpr std::size_t HOP_SIZE = 4096;
inline constexpr std::size_t HISTORY_CAP = 65536;
inline constexpr std::size_t HIRES_HISTORY_CAP = 32768;
inline constexpr std::chrono::milliseconds SIDECAR_INTERVAL{100};
inline constexpr std::chrono::milliseconds LATE_SLOT_GRACE{500};
// The longest pause of a pass with nothing to do (a stop ends a pause at once).
inline constexpr std::chrono::milliseconds IDLE_WAIT_MAX{100};
// Samples come from the capture a period at a time (about 20 ms, plus the
// server's fragment): the worker looks for samples this long after they are due,
// so one wake finds them instead of several polling for them.
inline constexpr std::chrono::milliseconds DELIVERY_SLACK{30};

using protocol::PipelineMessage;
using protocol::RAW_FRAME_SAMPLES;
using protocol::RawAudioFrame;
using protocol::SidecarArrival;
using protocol::SidecarSnapshot;
using protocol::TransientSnapshot;

using PipelineSender = util::BroadcastSender<PipelineMessage>;
using PipelineReceiver = util::BroadcastReceiver<PipelineMessage>;

// One optional gain table per channel behind one lock; start-up fills it, the
// status window replaces entries, the pipeline copies the list for each analysis.
class CalTables {
public:
    using Tables = std::vector<std::optional<registry::GainTable>>;

    CalTables() = default;
    explicit CalTables(Tables tables) : tables_(std::move(tables)) {}

    Tables snapshot() const { return tables_.snapshot(); }
    // Copy-assigns into `out`, reusing its buffers (the pipeline's pass allocates
    // nothing once its copy has the tables' sizes).
    void copy_into(Tables& out) const;
    void replace(Tables tables) { tables_.replace(std::move(tables)); }
    // Channel `index`'s table; nothing past the end.
    void set(std::size_t index, registry::GainTable table);
    std::size_t size() const;

private:
    util::Guarded<Tables> tables_;
};
using CalTablesHandle = std::shared_ptr<CalTables>;

struct PipelineConfig {
    CalTablesHandle cal_tables;
    MicSelectionHandle mic_selection;
    capture::SharedSlotStatuses slot_statuses;
    capture::SharedTimingCells timing_cells;
    std::uint32_t sample_rate = util::kCaptureSampleRate;  // reported only; the bin grid is fixed
    std::uint8_t n_channels = 1;
    capture::CaptureTopology topology = capture::CaptureTopology::MultiDevice;
};

// pipeline_stop: set once by the owner, read by the worker once per pass; a
// pause in progress ends as soon as it is set.
class PipelineStopSignal {
public:
    void request();
    bool requested() const { return stop_.load(std::memory_order_relaxed); }
    // Pauses up to `d`, less when a stop is requested meanwhile.
    void pause(std::chrono::nanoseconds d);

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable woken_;
};
using PipelineStop = std::shared_ptr<PipelineStopSignal>;

// The worker's clock, pause and log; tests put virtual time and a recorder here.
// A pause is at most IDLE_WAIT_MAX; left empty, `sleep` pauses on the stop signal.
struct PipelineEnv {
    std::function<platform::MonoTime()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;
    PipelineLog log;
};
PipelineEnv default_pipeline_env();

// The thread body: FTZ/DAZ, the worker chosen by topology, the exit event.
void pipeline_thread_main(std::vector<capture::RingConsumer> consumers, PipelineConfig config,
                          platform::MonoTime capture_epoch, PipelineSender sender, PipelineStop stop,
                          PipelineEnv env = default_pipeline_env());

struct PipelineHandle {
    PipelineSender sender;
    PipelineStop pipeline_stop;
    std::thread::id thread_id;  // the thread itself is detached, never joined
};

// Checks the configuration and starts the "cvsb-pipeline" thread. Everything
// passed in moves to the thread on success and is released on failure.
Result<PipelineHandle> spawn_pipeline(std::vector<capture::RingConsumer> consumers, PipelineConfig config,
                                      platform::MonoTime capture_epoch, PipelineEnv env = default_pipeline_env());

// Sets the stop flag and releases the handle; the thread ends at its next pass.
void stop_pipeline(PipelineHandle handle);

}  // namespace cvsb::analysis
