// The queue between threads: order, capacity, and each end learning that the
// other is gone.
#include "util/queue.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cvsb::util {
namespace {

TEST(Queue, ItemsComeInOrderAndACapacityRefusesTheRest) {
    auto [tx, rx] = make_queue<int>(2);
    EXPECT_EQ(rx.try_recv().status, QueueStatus::Empty);
    EXPECT_EQ(tx.try_send(1), QueueSend::Sent);
    EXPECT_EQ(tx.try_send(2), QueueSend::Sent);
    EXPECT_EQ(tx.try_send(3), QueueSend::Full);
    EXPECT_EQ(rx.try_recv().item, 1);
    EXPECT_EQ(tx.try_send(4), QueueSend::Sent);
    EXPECT_EQ(rx.try_recv().item, 2);
    EXPECT_EQ(rx.try_recv().item, 4);
    EXPECT_EQ(rx.try_recv().status, QueueStatus::Empty);
}

TEST(Queue, EachEndLearnsTheOtherIsGone) {
    auto [tx, rx] = make_queue<int>();
    {
        QueueSender<int> copy = tx;  // any number of senders
        tx.release();
        EXPECT_EQ(copy.try_send(5), QueueSend::Sent);
    }
    // Every sender is gone: what was sent still arrives, then Disconnected.
    EXPECT_EQ(rx.try_recv().item, 5);
    EXPECT_EQ(rx.try_recv().status, QueueStatus::Disconnected);

    auto [tx2, rx2] = make_queue<int>();
    EXPECT_EQ(tx2.try_send(1), QueueSend::Sent);
    rx2.release();
    EXPECT_EQ(tx2.try_send(2), QueueSend::Disconnected);
}

TEST(Queue, SendersOnOtherThreadsLoseNothing) {
    auto [tx, rx] = make_queue<int>();
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([tx = tx, t] {
            for (int i = 0; i < 1000; ++i) EXPECT_EQ(tx.try_send(t * 1000 + i), QueueSend::Sent);
        });
    }
    tx.release();
    std::vector<int> last(4, -1);
    int received = 0;
    for (;;) {
        auto got = rx.try_recv();
        if (got.status == QueueStatus::Disconnected) break;
        if (got.status == QueueStatus::Empty) {
            std::this_thread::yield();
            continue;
        }
        const int t = *got.item / 1000;
        EXPECT_GT(*got.item, last[t]) << "one sender's items keep their order";
        last[t] = *got.item;
        ++received;
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(received, 4000);
}

}  // namespace
}  // namespace cvsb::util
