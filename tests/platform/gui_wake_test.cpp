// The wake of a program whose window could not open.
#include "platform/gui_window.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace cvsb::platform {
namespace {

// A wake from another thread (a stop, a quit bell, a restart request) ends the
// wait, and one that came before the wait is not lost.
TEST(GuiWake, AWakeEndsTheWaitOfAProgramWithoutAWindow) {
    wake_gui_window();
    wait_for_gui_wake(std::chrono::hours(1));  // the earlier wake

    std::promise<void> waiting;
    auto woken = std::async(std::launch::async, [&] {
        waiting.set_value();
        wait_for_gui_wake(std::chrono::hours(1));
    });
    waiting.get_future().wait();
    // Until it is taken, a wake is kept: whether the wait has begun or not.
    wake_gui_window();
    woken.get();
}

}  // namespace
}  // namespace cvsb::platform
