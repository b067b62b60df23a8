// The task-to-window channel, post_message and the task reporter.
#include "messages/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "messages/post_message.hpp"
#include "messages/task_reporter.hpp"

namespace kestro::messages {
namespace {

TEST(Channel, DeliversInSendingOrder) {
    auto [tx, rx] = make_channel<int>();
    // Nothing is received until the hundred sends are done on this same thread, so a send must
    // neither block nor fail while messages pile up.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
    int value = -1;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(rx.try_receive(value), RecvStatus::Message);
        EXPECT_EQ(value, i);
    }
    // tx is still alive, so a drained channel reports Empty and not Disconnected.
    EXPECT_EQ(rx.try_receive(value), RecvStatus::Empty);
}

TEST(Channel, TellsEmptyFromEverySenderGone) {
    auto [tx, rx] = make_channel<int>();
    int value = 0;
    EXPECT_EQ(rx.try_receive(value), RecvStatus::Empty);
    {
        Sender<int> copy = tx;
        // The moved-from tx no longer counts as a sender. From here copy and moved keep the
        // channel open, and both go at the end of the block.
        Sender<int> moved = std::move(tx);
        ASSERT_TRUE(copy.send(7));
        EXPECT_EQ(rx.try_receive(value), RecvStatus::Message);
        EXPECT_EQ(value, 7);
        EXPECT_EQ(rx.try_receive(value), RecvStatus::Empty) << "a copy of the sender is still alive";
        // Left unread on purpose, so that the last sender goes while a message is still queued.
        ASSERT_TRUE(moved.send(8));
    }
    // Messages sent before the last sender went are still delivered, then the end shows.
    ASSERT_EQ(rx.try_receive(value), RecvStatus::Message);
    EXPECT_EQ(value, 8);
    EXPECT_EQ(rx.try_receive(value), RecvStatus::Disconnected);
}

TEST(Channel, SendsFailSilentlyOnceTheReceiverIsDropped) {
    auto [tx, rx] = make_channel<std::string>();
    ASSERT_TRUE(tx.send("before"));
    { auto dropped = std::move(rx); }
    // Moving rx into the inner block destroyed the receiver at its end. The sender learns of it
    // from the false result, not from an exception.
    EXPECT_FALSE(tx.send("after"));
}

TEST(Channel, ReplacingTheReceiverDropsTheOldChannel) {
    auto [old_tx, rx] = make_channel<int>();
    auto [new_tx, new_rx] = make_channel<int>();
    ASSERT_TRUE(old_tx.send(1));
    // The assignment destroys the receiver rx held, together with the unread 1, so old_tx now
    // fails as if its receiver had been dropped.
    rx = std::move(new_rx);
    EXPECT_FALSE(old_tx.send(2));
    ASSERT_TRUE(new_tx.send(3));
    int value = 0;
    ASSERT_EQ(rx.try_receive(value), RecvStatus::Message);
    EXPECT_EQ(value, 3) << "nothing of the old channel may reach the new receiver";
}

TEST(Channel, ManySendersOnSeveralThreadsKeepEachSendersOrder) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread owns a copy of the sender, and that copy goes with the thread's function.
        // The original is dropped after this loop; if it stayed, Disconnected would never come and
        // the receiving loop would not end.
        threads.emplace_back([t, sender = tx] {
            for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(sender.send({t, i}));
        });
    }
    { auto last = std::move(tx); }

    // Receive while the senders are still running, until all of them have gone.
    std::map<int, int> next;
    int received = 0;
    std::pair<int, int> item;
    // Empty means that some sender may still send, so the loop yields and tries again.
    // Disconnected comes only after the queue is drained, so leaving on it loses no message.
    for (;;) {
        auto status = rx.try_receive(item);
        if (status == RecvStatus::Disconnected) break;
        if (status == RecvStatus::Empty) {
            std::this_thread::yield();
            continue;
        }
        // Order is promised per sender, not across senders. A missing map entry starts at 0, which
        // is the first number each thread sends, so a gap, a repeat or a swap shows up here.
        EXPECT_EQ(item.second, next[item.first]) << "sender " << item.first;
        next[item.first] = item.second + 1;
        ++received;
    }
    // The joins come after the receiving loop, so messages are taken while the threads are still
    // sending.
    for (auto& th : threads) th.join();
    // 8 threads times 2000 messages makes 16000.
    EXPECT_EQ(received, kThreads * kPerThread);
}

struct CountingRepaint : RepaintHandle {
    // Atomic, because a repaint may be requested from a task's thread.
    std::atomic<int> now{0};
    std::atomic<int> later{0};
    void request_repaint() override { ++now; }
    void request_repaint_after(std::chrono::milliseconds) override { ++later; }
};

TEST(PostMessage, SendsAndWakesTheWindowEvenWhenTheWindowHasGone) {
    auto repaint = std::make_shared<CountingRepaint>();
    auto [tx, rx] = make_channel<domain::WorkerMessage>();
    post_message(tx, repaint, domain::UpToDate{"1.0"});
    domain::WorkerMessage got;
    ASSERT_EQ(rx.try_receive(got), RecvStatus::Message);
    EXPECT_EQ(got, domain::WorkerMessage(domain::UpToDate{"1.0"}));
    EXPECT_EQ(repaint->now, 1);

    { auto dropped = std::move(rx); }
    post_message(tx, repaint, domain::Checking{});
    // The send has no receiver left, yet the count goes from 1 to 2: the repaint does not depend
    // on the send's success.
    EXPECT_EQ(repaint->now, 2);
}

TEST(TaskReporter, CopiesShareTheChannelAndTheFlagAndNoFlagMeansNeverCancelled) {
    auto repaint = std::make_shared<CountingRepaint>();
    auto [tx, rx] = make_channel<domain::WorkerMessage>();
    auto flag = make_cancel_flag();
    const TaskReporter reporter(tx, repaint, flag);
    const TaskReporter copy = reporter;
    copy.post(domain::Checking{});
    domain::WorkerMessage got;
    ASSERT_EQ(rx.try_receive(got), RecvStatus::Message);
    EXPECT_EQ(got, domain::WorkerMessage(domain::Checking{}));
    EXPECT_EQ(repaint->now, 1);
    // Set through the test's own pointer; the reporter and its copy must both see it, since they
    // share one flag and do not hold its value.
    flag->store(true);
    EXPECT_TRUE(reporter.cancelled());
    EXPECT_TRUE(copy.cancel_flag().load());

    // Neither a repaint handle nor a flag: posting must still deliver, and cancel_flag() must
    // still return a flag that can be read, here false.
    const TaskReporter unflagged(tx, nullptr, nullptr);
    unflagged.post(domain::UpToDate{"1.0"});
    ASSERT_EQ(rx.try_receive(got), RecvStatus::Message);
    EXPECT_EQ(got, domain::WorkerMessage(domain::UpToDate{"1.0"}));
    EXPECT_FALSE(unflagged.cancelled());
    EXPECT_FALSE(unflagged.cancel_flag().load());
}

}  // namespace
}  // namespace kestro::messages
