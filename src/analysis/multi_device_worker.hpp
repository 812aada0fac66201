// The MultiDevice analysis loop: one ring per array slot, each delivering at its
// own pace. Each pass drains the rings into per-slot histories, keeps meters and
// health, analyses when every slot (or, after a grace period, every ready slot)
// has a new hop of samples, sends the raw excerpt after each analysis and, at
// most every 100 ms, a sidecar record with the twelfth-octave bands.
#pragma once

#include <memory>
#include <vector>

#include "analysis/pipeline.hpp"

namespace cvsb::analysis {

class MultiDeviceWorker {
public:
    MultiDeviceWorker(std::vector<capture::RingConsumer> consumers, PipelineConfig config, platform::MonoTime capture_epoch,
                      PipelineSender sender, PipelineEnv env = default_pipeline_env());
    ~MultiDeviceWorker();
    MultiDeviceWorker(const MultiDeviceWorker&) = delete;
    MultiDeviceWorker& operator=(const MultiDeviceWorker&) = delete;

    // One loop pass (read, health, maybe an analysis and a sidecar, or a pause).
    void turn();
    // Logs the shut-down event; the owner then drops the worker.
    void log_shutdown();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Runs until the stop flag is set (tested once per pass).
void run_multi_device_worker(std::vector<capture::RingConsumer> consumers, PipelineConfig config,
                             platform::MonoTime capture_epoch, PipelineSender sender, PipelineStop stop,
                             PipelineEnv env = default_pipeline_env());

}  // namespace cvsb::analysis
