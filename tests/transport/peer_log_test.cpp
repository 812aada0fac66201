#include "transport/peer_log.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "support/log_text.hpp"

namespace cvsb::transport {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::count_of;

// Each kind has a budget of its own; past it, records are counted, and the
// count is reported once the minute is over (by the next record, or by the
// server's report), then the next minute starts afresh.
TEST(PeerLog, EachKindWritesAFewAMinuteAndReportsTheRestOnce) {
    const auto t0 = PeerLog::Clock::now();
    PeerLog log(5, 60s, t0);
    cvsb::logging::start_capture();
    std::size_t written_early = 0, written_discovery = 0;
    for (int i = 0; i < 40; ++i) written_early += log.admit(PeerRecord::ClosedEarly, t0 + 1s);
    for (int i = 0; i < 3; ++i) written_discovery += log.admit(PeerRecord::Discovery, t0 + 2s);
    log.report_due(t0 + 59s);  // the minute is not over: nothing to say yet
    std::string during = cvsb::logging::end_capture();
    EXPECT_EQ(written_early, 5u);
    EXPECT_EQ(written_discovery, 3u);
    EXPECT_EQ(during, "");

    cvsb::logging::start_capture();
    EXPECT_TRUE(log.admit(PeerRecord::ClosedEarly, t0 + 61s));  // a new minute
    std::string after = cvsb::logging::end_capture();
    EXPECT_THAT(after, HasSubstr("WARN"));
    EXPECT_THAT(after, HasSubstr("early closes not logged (60s aggregate) suppressed=35\n"));
    EXPECT_THAT(after, Not(HasSubstr("discovery requests not logged")));  // it held nothing back

    // The report of a quiet kind comes from the server's timer, once.
    for (int i = 0; i < 10; ++i) log.admit(PeerRecord::Refused, t0 + 62s);
    cvsb::logging::start_capture();
    log.report_due(t0 + 125s);
    log.report_due(t0 + 126s);
    std::string reported = cvsb::logging::end_capture();
    EXPECT_EQ(count_of(reported, "refused requests not logged (60s aggregate) suppressed=5\n"), 1u) << reported;
    EXPECT_EQ(count_of(reported, "not logged"), 1u) << reported;
}

TEST(PeerLog, RefusedUpgradesWhileFullAreOneAMinuteAndTheStopReportsEverything) {
    const auto t0 = PeerLog::Clock::now();
    PeerLog log(5, 60s, t0);
    std::size_t busy = 0;
    for (int i = 0; i < 268; ++i) busy += log.admit(PeerRecord::Busy, t0);
    for (int i = 0; i < 7; ++i) log.admit(PeerRecord::HelloFailed, t0);
    EXPECT_EQ(busy, 1u);
    cvsb::logging::start_capture();
    log.report_all();
    std::string at_stop = cvsb::logging::end_capture();
    EXPECT_THAT(at_stop, HasSubstr("refused upgrades not logged (60s aggregate) suppressed=267\n"));
    EXPECT_THAT(at_stop, HasSubstr("failed hellos not logged (60s aggregate) suppressed=2\n"));
    // Nothing is counted twice.
    cvsb::logging::start_capture();
    log.report_all();
    EXPECT_EQ(cvsb::logging::end_capture(), "");
}

// Every socket's task shares one budget, from any thread.
TEST(PeerLog, ThreadsShareOneBudget) {
    const auto t0 = PeerLog::Clock::now();
    PeerLog log(5, 60s, t0);
    std::atomic<std::size_t> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) written += log.admit(PeerRecord::Accepted, t0 + 1s);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(written.load(), 5u);
    cvsb::logging::start_capture();
    log.report_all();
    EXPECT_THAT(cvsb::logging::end_capture(), HasSubstr("accepted connections not logged (60s aggregate) suppressed=7995\n"));
}

}  // namespace
}  // namespace cvsb::transport
