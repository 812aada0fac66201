#include "platform/thread_name.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace cvsb::platform {
namespace {

// Each thread keeps its own name for the logger (a long one cut), and many
// short-lived named threads end one after the other without harm: the Windows
// build's threads once freed a name's storage at their end before its
// destructor ran, and the heap broke behind them.
TEST(ThreadName, EachThreadKeepsItsOwnNameAndShortLivedOnesEndCleanly) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> waves;
    for (int w = 0; w < 4; ++w) {
        waves.emplace_back([&, w] {
            for (int i = 0; i < 300; ++i) {
                std::thread([&, w, i] {
                    EXPECT_EQ(current_thread_name(), "");
                    const std::string name = "cvsb-test-" + std::to_string(w) + "-" + std::to_string(i);
                    set_thread_name(name);
                    if (current_thread_name() != name) wrong.fetch_add(1);
                }).join();
            }
        });
    }
    for (auto& t : waves) t.join();
    EXPECT_EQ(wrong.load(), 0);

    std::string cut;
    std::thread([&] {
        set_thread_name(std::string(kThreadNameMax + 10, 'x'));
        cut = current_thread_name();
    }).join();
    EXPECT_EQ(cut, std::string(kThreadNameMax, 'x'));
}

}  // namespace
}  // namespace cvsb::platform
