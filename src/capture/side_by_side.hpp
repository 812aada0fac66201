// Runs jobs side by side, each on a thread of its own (the last on the caller's),
// and returns once every job has run; a job whose thread cannot be started runs
// on the caller's thread. A capture opens its streams this way, so many mics wait
// for the audio server about as long as one does, under one deadline that leaves
// each open its share.
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/capture.hpp"

namespace cvsb::capture {

inline void run_side_by_side(std::vector<std::function<void()>>& jobs) {
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    for (std::size_t i = 0; i + 1 < jobs.size(); ++i) {
        try {
            threads.emplace_back(std::ref(jobs[i]));
        } catch (const std::system_error&) {
            jobs[i]();
        }
    }
    if (!jobs.empty()) jobs.back()();
    for (auto& t : threads) t.join();
}

// One stream's open, run side by side with others under the deadline they share.
using SideBySideOpen = std::function<void(const SideBySideDeadline&)>;

// Runs the opens side by side under one deadline counted from `now`, sized for
// as many opens as there are.
inline void open_side_by_side(platform::MonoTime now, std::vector<SideBySideOpen>& opens) {
    const SideBySideDeadline deadline = side_by_side_deadline(now, opens.size());
    std::vector<std::function<void()>> jobs;
    jobs.reserve(opens.size());
    for (auto& open : opens) jobs.emplace_back([&open, &deadline] { open(deadline); });
    run_side_by_side(jobs);
}

}  // namespace cvsb::capture
