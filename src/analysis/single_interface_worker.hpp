// The SingleMultiChannelDevice analysis loop: one interleaved ring of n-channel
// frames, one analysis per hop of 4096 frames, a sidecar record with every
// analysis that finds the 100 ms tick due.
#pragma once

#include <memory>
#include <vector>

#include "analysis/pipeline.hpp"

namespace cvsb::analysis {

class SingleInterfaceWorker {
public:
    // Takes the first consumer (the caller checks that there is one).
    SingleInterfaceWorker(std::vector<capture::RingConsumer> consumers, PipelineConfig config,
                          platform::MonoTime capture_epoch, PipelineSender sender,
                          PipelineEnv env = default_pipeline_env());
    ~SingleInterfaceWorker();
    SingleInterfaceWorker(const SingleInterfaceWorker&) = delete;
    SingleInterfaceWorker& operator=(const SingleInterfaceWorker&) = delete;

    void turn();
    void log_shutdown();

private:
    struct State;
    std::unique_ptr<State> s_;
};

Status run_single_multichannel_worker(std::vector<capture::RingConsumer> consumers, PipelineConfig config,
                                      platform::MonoTime capture_epoch, PipelineSender sender, PipelineStop stop,
                                      PipelineEnv env = default_pipeline_env());

}  // namespace cvsb::analysis
