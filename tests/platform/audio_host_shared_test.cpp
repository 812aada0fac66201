#include "platform/audio_host_shared.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cvsb::platform {
namespace {

using namespace std::chrono_literals;

TEST(AudioHostShared, AnInputOffersItsOwnFormatOnlyAsFloat) {
    EXPECT_EQ(own_format_configs(4, 48000),
              (std::vector<ConfigRange>{{4, 48000, 48000, std::nullopt, SampleFormat::F32}}));
    EXPECT_EQ(own_format_configs(1, 44100),
              (std::vector<ConfigRange>{{1, 44100, 44100, std::nullopt, SampleFormat::F32}}));
    EXPECT_TRUE(own_format_configs(0, 48000).empty());
    EXPECT_TRUE(own_format_configs(2, 0).empty());
}

TEST(AudioHostShared, FramesLastTheirCountOverTheRateWithoutOverflow) {
    EXPECT_EQ(frames_to_ns(48000, 48000), 1s);
    EXPECT_EQ(frames_to_ns(1, 48000), 20833ns);
    EXPECT_EQ(frames_to_ns(480, 48000), 10ms);
    EXPECT_EQ(frames_to_ns(5, 0), 0ns);
    // A year of frames: 48000 x 3.15e7 x 1e9 would not fit in 64 bits at once.
    EXPECT_EQ(frames_to_ns(48000ULL * 86400 * 365 + 24000, 48000), 86400s * 365 + 500ms);
}

TEST(AudioHostShared, StreamsShareOneObjectWhileAnyLivesAndWhileItServes) {
    struct Thing {
        int id;
        bool serves = true;
    };
    SharedWhileStreamsLive<Thing> slot;
    int opened = 0;
    auto open = [&]() -> Result<std::shared_ptr<Thing>> { return std::make_shared<Thing>(Thing{++opened}); };
    auto serves = [](Thing& t) { return t.serves; };

    auto a = slot.acquire(open, serves);
    auto b = slot.acquire(open, serves);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get()) << "one object while any holder lives";
    (*a)->serves = false;
    auto c = slot.acquire(open, serves);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->id, 2) << "one that no longer serves is replaced";
    a = Error("gone");
    b = Error("gone");
    c = Error("gone");
    auto d = slot.acquire(open, serves);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->id, 3) << "a new one once every holder is gone";
    auto failing = slot.acquire([]() -> Result<std::shared_ptr<Thing>> { return Error("no server"); },
                                [](Thing&) { return false; });
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message(), "no server");
}

// A call into the audio library that never returns does not hold its caller:
// it is abandoned at the deadline, and the next call runs on a thread of its own.
TEST(AudioHostShared, ACallThatNeverReturnsIsAbandonedAtTheDeadline) {
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        bool finished = false;
    };
    auto gate = std::make_shared<Gate>();
    auto stuck = call_with_deadline<int>(
        [gate]() -> Result<int> {
            std::unique_lock lock(gate->mu);
            gate->cv.wait(lock, [&] { return gate->open; });  // a dispatch that does not end
            gate->finished = true;
            gate->cv.notify_all();
            return 1;
        },
        MonoClock::now() + 50ms);
    ASSERT_FALSE(stuck.ok());
    EXPECT_EQ(stuck.error().message(), "the audio server did not answer in time");

    auto fresh = call_with_deadline<int>([]() -> Result<int> { return 7; }, MonoClock::now() + 60s);
    ASSERT_TRUE(fresh.ok()) << fresh.error().chain_text();
    EXPECT_EQ(*fresh, 7);
    auto failed = call_with_deadline<int>([]() -> Result<int> { return Error("no server"); }, MonoClock::now() + 60s);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "no server");

    // Should the stuck call return after all, its thread ends by itself.
    std::unique_lock lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
    EXPECT_TRUE(gate->cv.wait_for(lock, 60s, [&] { return gate->finished; }));
}

// Calls from several threads at once whose jobs end at once, some with their
// deadline already passed: each job runs once, on a thread of its own, and each
// caller gets its own job's answer or the deadline's error. (Threads that end
// before their caller has let go of them, while other threads are being started,
// once handed the Windows build's new threads another thread's job, or none.)
TEST(AudioHostShared, ManyQuickCallsSideBySideEachGetTheirOwnAnswer) {
    constexpr int kCallers = 4;
    constexpr int kCalls = 400;
    auto runs = std::make_shared<std::vector<std::atomic<int>>>(kCallers * kCalls);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int i = 0; i < kCalls; ++i) {
                const int id = c * kCalls + i;
                // Every fourth call has no time left at all.
                const MonoTime deadline = i % 4 == 3 ? MonoClock::now() - 1ms : MonoClock::now() + 60s;
                auto r = call_with_deadline<int>(
                    [runs, id]() -> Result<int> {
                        (*runs)[id].fetch_add(1);
                        return id;
                    },
                    deadline);
                if (r.ok()) {
                    if (*r != id) wrong.fetch_add(1);
                } else if (r.error().message() != "the audio server did not answer in time" || i % 4 != 3) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // The abandoned ones finish by themselves.
    const auto until = MonoClock::now() + 60s;
    auto all_ran = [&] {
        for (const auto& n : *runs) {
            if (n.load() != 1) return false;
        }
        return true;
    };
    while (!all_ran() && MonoClock::now() < until) std::this_thread::sleep_for(10ms);
    for (int id = 0; id < kCallers * kCalls; ++id) ASSERT_EQ((*runs)[id].load(), 1) << "job " << id;
}

}  // namespace
}  // namespace cvsb::platform
