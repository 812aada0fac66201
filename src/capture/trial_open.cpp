/*
 * Tries each distinct device name with a short stream of its own and reports, per name, whether it
 * delivers samples, opens silently, fails or is not listed. Names are deduplicated and matched
 * against the listed devices, and one open per matched device is handed to open_side_by_side. Each
 * data callback only sets a shared atomic flag. The calling thread then polls those flags every
 * kTrialLook until nothing is Silent or the wait runs out, drops every stream, and maps the
 * outcomes back onto the names in their given order.
 */
#include "capture/trial_open.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "capture/capture.hpp"
#include "capture/inventory.hpp"
#include "capture/side_by_side.hpp"
#include "capture/stream_feed.hpp"

namespace cvsb::capture {
namespace {

// How often the trial looks whether every open stream has delivered: the data
// callback only sets a flag (it must not lock).
constexpr std::chrono::milliseconds kTrialLook{10};

// There is one Trial per distinct name, at the same index as in distinct. Its outcome stays
// NotListed unless a matching device is found.
struct Trial {
    std::unique_ptr<platform::AudioDevice> device;
    // Shared so that the stream's data callback holds its own reference to the flag.
    std::shared_ptr<std::atomic<bool>> delivered = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<platform::AudioStream> stream;
    TrialOpen outcome = TrialOpen::NotListed;
};

}  // namespace

std::string_view trial_open_text(TrialOpen t) {
    switch (t) {
    case TrialOpen::Delivers:
        return "delivers";
    case TrialOpen::Silent:
        return "opens, no samples";
    case TrialOpen::Fails:
        return "does not open";
    case TrialOpen::NotListed:
        return "not listed";
    }
    // Reached only for a value outside the enum's four cases.
    return "";
}

std::vector<TrialOpen> trial_open_devices(platform::AudioHost& host, const std::vector<std::string>& names,
                                          std::uint32_t sample_rate, std::chrono::milliseconds wait) {
    // The linear dedupe keeps first-seen order, so indexes into distinct line up with trials.
    std::vector<std::string> distinct;
    for (const auto& n : names) {
        if (std::find(distinct.begin(), distinct.end(), n) == distinct.end()) distinct.push_back(n);
    }
    std::vector<Trial> trials(distinct.size());
    auto listed = host.input_devices();
    if (!listed) {
        for (auto& t : trials) t.outcome = TrialOpen::Fails;  // the server does not answer
    } else {
        for (auto& d : collect_devices_with_configs(std::move(listed).value())) {
            const auto name = d->name();
            if (!name) continue;
            const auto at = std::find(distinct.begin(), distinct.end(), *name);
            if (at == distinct.end()) continue;
            auto& t = trials[static_cast<std::size_t>(at - distinct.begin())];
            // The first listed device with a given name keeps the trial, and later devices with
            // the same name are ignored.
            if (!t.device) t.device = std::move(d);
        }
    }

    std::vector<SideBySideOpen> opens;
    for (auto& t : trials) {
        if (!t.device) continue;
        // Captures t by reference. This holds because trials is not resized after this point, so
        // the references stay valid while the opens run.
        opens.emplace_back([&t, sample_rate](const SideBySideDeadline& deadline) {
            // Asks for a one-channel f32 configuration at the requested rate; if there is none,
            // the outcome is Fails.
            auto config = find_f32_input_config(*t.device, 1, sample_rate);
            if (!config) {
                t.outcome = TrialOpen::Fails;
                return;
            }
            auto stream = start_stream(
                *t.device, stream_settings(config->channels, config->sample_rate, deadline),
                [delivered = t.delivered](std::span<const float> block, const platform::CallbackInfo&) {
                    if (!block.empty()) delivered->store(true, std::memory_order_relaxed);
                },
                [](const std::string&) {}, "build trial stream", "start trial stream");
            if (!stream) {
                t.outcome = TrialOpen::Fails;
                return;
            }
            t.stream = std::move(stream).value();
            // The stream opened but has not yet been seen delivering; the poll below may promote
            // it to Delivers.
            t.outcome = TrialOpen::Silent;
        });
    }
    open_side_by_side(host.now(), opens);

    // The wait starts only after open_side_by_side has returned.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        bool waiting = false;
        for (auto& t : trials) {
            if (t.outcome == TrialOpen::Silent && t.delivered->load(std::memory_order_relaxed)) {
                t.outcome = TrialOpen::Delivers;
            }
            waiting = waiting || t.outcome == TrialOpen::Silent;
        }
        // Stops once no trial is still Silent or the deadline has passed. A stream that delivers
        // only after that stays Silent.
        if (!waiting || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(kTrialLook);
    }
    // Every stream is released before the outcomes are read back.
    for (auto& t : trials) t.stream.reset();

    std::vector<TrialOpen> out;
    out.reserve(names.size());
    for (const auto& n : names) {
        // Every name is in distinct, so at always indexes an existing trial.
        const auto at = std::find(distinct.begin(), distinct.end(), n) - distinct.begin();
        out.push_back(trials[static_cast<std::size_t>(at)].outcome);
    }
    return out;
}

}  // namespace cvsb::capture
