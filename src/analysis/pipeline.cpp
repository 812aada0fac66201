/*
 * Starts and stops the analysis thread. spawn_pipeline checks that the channel count, calibration
 * tables, mic selection and consumer count agree with the topology. It then creates the broadcast
 * channel and the shared stop signal and launches a detached thread. That thread runs
 * pipeline_thread_main, which picks the MultiDevice or single-interface worker and logs how it
 * exited. A worker that sleeps through the stop signal's pause wakes as soon as request is called.
 */
#include "analysis/pipeline.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "analysis/multi_device_worker.hpp"
#include "analysis/single_interface_worker.hpp"
#include "platform/fpu.hpp"
#include "platform/thread_name.hpp"

namespace cvsb::analysis {

using logging::Level;
using platform::MonoTime;

PipelineEnv default_pipeline_env() {
    // No sleep function is set; the MultiDevice runner then sleeps through the stop signal's
    // pause, so a stop cuts its idle waits short.
    return PipelineEnv{[] { return platform::MonoClock::now(); }, nullptr, default_pipeline_log()};
}

void CalTables::copy_into(Tables& out) const {
    tables_.read([&](const Tables& tables) { out = tables; });
}

void CalTables::set(std::size_t index, registry::GainTable table) {
    tables_.update([&](Tables& tables) {
        // An index past the end is ignored, so the number of tables never changes after creation.
        if (index < tables.size()) tables[index] = std::move(table);
    });
}

std::size_t CalTables::size() const {
    return tables_.read([](const Tables& tables) { return tables.size(); });
}

void PipelineStopSignal::request() {
    {
        // Storing under the mutex means a pause that has just checked the flag cannot miss the
        // notification and sleep out its whole interval.
        std::lock_guard lock(mutex_);
        stop_.store(true, std::memory_order_relaxed);
    }
    woken_.notify_all();
}

void PipelineStopSignal::pause(std::chrono::nanoseconds d) {
    std::unique_lock lock(mutex_);
    // Returns after d or as soon as a stop is requested; the predicate also guards against
    // spurious wakeups.
    woken_.wait_for(lock, d, [this] { return requested(); });
}

// ---------------------------------------------------------------------------
// Thread start and stop

void pipeline_thread_main(std::vector<capture::RingConsumer> consumers, PipelineConfig config, MonoTime capture_epoch,
                          PipelineSender sender, PipelineStop stop, PipelineEnv env) {
    // Flush-to-zero and denormals-are-zero are per-thread settings, so they are set here on the
    // pipeline thread before any analysis runs.
    platform::set_ftz_daz();
    auto log = env.log;
    // The MultiDevice runner reports no error, so its exit is always logged as clean.
    if (config.topology == capture::CaptureTopology::MultiDevice) {
        run_multi_device_worker(std::move(consumers), std::move(config), capture_epoch, std::move(sender),
                                std::move(stop), std::move(env));
        log(Level::Info, "pipeline worker exited cleanly", {});
        return;
    }
    auto st = run_single_multichannel_worker(std::move(consumers), std::move(config), capture_epoch,
                                             std::move(sender), std::move(stop), std::move(env));
    if (st.ok()) {
        log(Level::Info, "pipeline worker exited cleanly", {});
    } else {
        const std::string text = st.error().chain_text();
        log(Level::Warn, "pipeline worker exited with error", {logging::display("error", text)});
    }
}

Result<PipelineHandle> spawn_pipeline(std::vector<capture::RingConsumer> consumers, PipelineConfig config,
                                      MonoTime capture_epoch, PipelineEnv env) {
    const std::size_t n = config.n_channels;
    if (n > capture::MAX_CHANNELS) return Error("n_channels exceeds MAX_CHANNELS");
    if (n == 0) return Error("n_channels must be at least 1");
    {
        const std::size_t len = config.cal_tables ? config.cal_tables->size() : 0;
        // A missing cal_tables counts as length 0 and fails like a wrong size; for example, n 4
        // with 3 tables is refused.
        if (len != n) return Error(fmt::format("cal_tables length {} ≠ n_channels {}", len, n));
    }
    const std::size_t sel_n = config.mic_selection ? config.mic_selection->n_channels() : 0;
    if (sel_n != n) return Error(fmt::format("mic_selection sized for {} mics ≠ n_channels {}", sel_n, n));
    if (config.topology == capture::CaptureTopology::MultiDevice) {
        if (consumers.size() != n) {
            return Error(fmt::format("MultiDevice mode requires {} consumers; got {}", n, consumers.size()));
        }
    } else if (consumers.size() != 1) {
        return Error(fmt::format("SingleMultiChannelDevice mode requires exactly 1 (interleaved) consumer; got {}",
                                 consumers.size()));
    }

    auto [sender, first_receiver] = util::make_broadcast<PipelineMessage>(BROADCAST_CAPACITY);
    PipelineSender worker_sender = sender;
    auto stop = std::make_shared<PipelineStopSignal>();
    PipelineStop worker_stop = stop;

    std::thread::id id;
    try {
        // The thread takes ownership of the consumers, config, sender, stop signal and
        // environment; the caller keeps only the handle's sender and stop.
        std::thread t([consumers = std::move(consumers), config = std::move(config), capture_epoch,
                       worker_sender = std::move(worker_sender), worker_stop = std::move(worker_stop),
                       env = std::move(env)]() mutable {
            platform::set_thread_name("cvsb-pipeline");
            pipeline_thread_main(std::move(consumers), std::move(config), capture_epoch, std::move(worker_sender),
                                 std::move(worker_stop), std::move(env));
        });
        id = t.get_id();
        // The thread is detached, never joined: stopping only sets the flag, and the thread ends
        // when its worker next tests it.
        t.detach();
    } catch (const std::system_error& e) {
        // If the thread cannot be created, the OS error text for its code is returned and the
        // moved-in consumers are dropped.
        return Error("spawn pipeline thread: " + os_error_text(e.code().value()));
    }
    first_receiver.reset();
    return PipelineHandle{std::move(sender), std::move(stop), id};
}

void stop_pipeline(PipelineHandle handle) {
    // A handle without a stop signal is simply dropped.
    if (handle.pipeline_stop) handle.pipeline_stop->request();
    // The handle (and its sender) is released here; the thread is never joined.
}

}  // namespace cvsb::analysis
