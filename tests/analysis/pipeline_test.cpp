#include "analysis/pipeline.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "support/pipeline_harness.hpp"
#include "util/async_wait.hpp"

namespace cvsb::analysis {
namespace {

using namespace pipeline_test;

TEST(SpawnPipeline, RefusesBadConfigurationsInOrder) {
    struct Case {
        const char* name;
        std::size_t n;
        capture::CaptureTopology topology;
        std::size_t cal_len;
        std::size_t sel_n;
        std::size_t consumers;
        std::string error;
    } cases[] = {
        {"too many channels", 19, capture::CaptureTopology::MultiDevice, 19, 19, 19, "n_channels exceeds MAX_CHANNELS"},
        {"no channels", 0, capture::CaptureTopology::MultiDevice, 0, 0, 0, "n_channels must be at least 1"},
        {"short cal tables", 18, capture::CaptureTopology::MultiDevice, 17, 18, 18, "cal_tables length 17 ≠ n_channels 18"},
        {"cal length before consumers", 4, capture::CaptureTopology::MultiDevice, 3, 4, 3, "cal_tables length 3 ≠ n_channels 4"},
        {"selection size", 4, capture::CaptureTopology::MultiDevice, 4, 3, 4, "mic_selection sized for 3 mics ≠ n_channels 4"},
        {"multi consumers", 4, capture::CaptureTopology::MultiDevice, 4, 4, 3, "MultiDevice mode requires 4 consumers; got 3"},
        {"single consumers", 2, capture::CaptureTopology::SingleMultiChannelDevice, 2, 2, 2,
         "SingleMultiChannelDevice mode requires exactly 1 (interleaved) consumer; got 2"},
    };
    for (const auto& c : cases) {
        PipelineConfig config;
        config.n_channels = static_cast<std::uint8_t>(c.n);
        config.topology = c.topology;
        config.cal_tables = std::make_shared<CalTables>(CalTables::Tables(c.cal_len));
        config.mic_selection = new_mic_selection(c.sel_n);
        std::vector<capture::RingConsumer> consumers;
        for (std::size_t i = 0; i < c.consumers; ++i) consumers.push_back(capture::make_sample_ring(16).consumer);
        auto r = spawn_pipeline(std::move(consumers), config, MonoTime{});
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        EXPECT_EQ(r.error().chain().size(), 1u) << c.name;
        EXPECT_EQ(config.cal_tables->size(), c.cal_len) << c.name;  // released, and left as it was
    }
}

TEST(PipelineStopSignal, EndsAPauseInProgressAndEveryLaterOne) {
    auto stop = std::make_shared<PipelineStopSignal>();
    EXPECT_FALSE(stop->requested());
    std::promise<void> paused;
    auto done = paused.get_future();
    std::thread t([stop, &paused] {
        stop->pause(std::chrono::hours(1));
        paused.set_value();
    });
    stop->request();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the pause did not end";
    t.join();
    EXPECT_TRUE(stop->requested());
    stop->pause(std::chrono::hours(1));  // returns at once
}

TEST(SpawnPipeline, RunsOnANamedThreadUntilStoppedAndThenCloses) {
    Harness h;
    auto s = make_setup(2, capture::CaptureTopology::MultiDevice);
    struct Seen {
        std::mutex mu;
        std::string thread;
        unsigned csr = 0;
        bool exited = false;
    };
    auto seen = std::make_shared<Seen>();
    PipelineEnv env{
        [] { return platform::MonoClock::now(); },
        [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
        [seen](logging::Level, std::string_view msg, std::initializer_list<logging::Field>) {
            std::lock_guard lock(seen->mu);
            if (msg == "pipeline worker starting") {
                seen->thread = platform::current_thread_name();
#if defined(__x86_64__) || defined(__i386__)
                seen->csr = _mm_getcsr();
#endif
            }
            if (msg == "pipeline worker exited cleanly") seen->exited = true;
        },
    };
    auto handle = spawn_pipeline(std::move(s.consumers), s.config, platform::MonoClock::now(), env);
    ASSERT_TRUE(handle.ok());
    auto rx = handle->sender.subscribe();
    stop_pipeline(std::move(*handle));
    // Nobody else holds a sender: once the worker has returned the channel closes.
    // Waited for as a portal connection waits for the channel.
    boost::asio::io_context io;
    bool closed = false;
    boost::asio::co_spawn(
        io,
        [&rx, &closed]() -> boost::asio::awaitable<void> {
            for (;;) {
                const auto r = rx.try_recv();
                if (r.status == RecvStatus::Closed) break;
                if (r.status == RecvStatus::Empty) co_await util::wait_ready(rx);
            }
            closed = true;
        },
        boost::asio::detached);
    io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(closed) << "the worker did not stop";
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->thread, "cvsb-pipeline");
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(seen->csr & 0x8040u, 0x8040u) << "flush-to-zero and denormals-are-zero";
#endif
}

}  // namespace
}  // namespace cvsb::analysis
