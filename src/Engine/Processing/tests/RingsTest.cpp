/*
 * Tests the bounded queues that carry real-time notifications from one thread to another. Records
 * enter a local queue, move to a transfer queue through transferTo and leave it through pop; a
 * counter in each record makes loss and order visible. The last test runs a producer and a
 * consumer at the same time, and another covers script texts of fixed size.
 */
#include "Engine/RealtimeNotifications.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

using namespace Vesk::Engine;

namespace {

std::uint64_t countOf(RealtimeNotification const& n)
{
    return boost::variant2::get<CurrentVoiceCount>(n).count;
}

} // namespace

TEST(RealtimeNotificationQueue, KeepsTheLast128AndIsCacheLineIsolated)
{
    RealtimeNotificationQueue queue;
    RealtimeNotificationTransferQueue transfer;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(queue.data()) % 128, 0u);
    {
        Morvel::Testing::NoAllocationGuard guard;
        for (std::uint64_t i = 0; i < 129; ++i) {
            queue.push(CurrentVoiceCount{i});
        }
        queue.transferTo(transfer);
        EXPECT_EQ(guard.allocations(), 0u);
    }
    EXPECT_TRUE(queue.empty());
    // 129 pushes (0 to 128) go into a queue that keeps 128, so 0 is gone and the first value
    // popped is 1; 128 matching pops then leave expected at 129.
    std::uint64_t expected = 1;
    RealtimeNotification n;
    while (transfer.pop(n)) {
        ASSERT_EQ(countOf(n), expected++);
    }
    EXPECT_EQ(expected, 129u);
}

TEST(RealtimeNotificationQueue, TransferTakesTheFirst128InSlotOrder)
{
    RealtimeNotificationQueue audio;
    RealtimeNotificationQueue worker;
    RealtimeNotificationTransferQueue transfer;
    for (std::uint64_t i = 0; i < 100; ++i) {
        audio.push(CurrentVoiceCount{i});
        worker.push(CurrentVoiceCount{1000 + i});
    }
    audio.transferTo(transfer);
    worker.transferTo(transfer);
    EXPECT_TRUE(worker.empty());
    std::vector<std::uint64_t> received;
    RealtimeNotification n;
    while (transfer.pop(n)) {
        received.push_back(countOf(n));
    }
    // The 100 audio records leave 28 free places, which take 1000 to 1027. The other 72 worker
    // records are lost, although the worker queue reads empty after the transfer.
    ASSERT_EQ(received.size(), 128u);
    EXPECT_EQ(received[99], 99u);
    EXPECT_EQ(received[100], 1000u);
    EXPECT_EQ(received[127], 1027u);
}

TEST(RealtimeNotifications, ScriptTextsAreInlineAndTruncated)
{
    LuaScriptError error;
    error.message.assign(std::string(400, 'x'));
    EXPECT_EQ(error.message.view().size(), LuaScriptError::MessageCapacity - 1);
    LuaScriptMessage message;
    message.text.assign("0123456789abcdefXYZ");
    // 15 of the 19 characters remain.
    EXPECT_EQ(message.text.view(), "0123456789abcde");
}

TEST(TransferRings, ProducerAndConsumerThreads)
{
    RealtimeNotificationTransferQueue notifications;
    WireActivityTransferQueue reports;
    EXPECT_TRUE(notifications.is_lock_free());
    constexpr std::uint64_t Count = 20000;

    std::thread producer([&] {
        RealtimeNotificationQueue local;
        for (std::uint64_t i = 0; i < Count; ++i) {
            local.push(CurrentVoiceCount{i});
            // A false result means the record was not taken, so it is offered again until there is
            // room; the consumer can then expect a sequence without gaps.
            while (!notifications.push(local.front())) {
                std::this_thread::yield();
            }
            // Without this, front() would keep returning an earlier record on the next round.
            local.clear();
            WireActivityReport const r{1, static_cast<std::int32_t>(i % 1000), 1, 0};
            while (!reports.push(r)) {
                std::this_thread::yield();
            }
        }
    });
    std::uint64_t next = 0;
    std::uint64_t nextReport = 0;
    // Both rings are polled in each pass because the producer waits on whichever is full; draining
    // one to its end first could leave both threads waiting.
    while (next < Count || nextReport < Count) {
        RealtimeNotification n;
        if (notifications.pop(n)) {
            ASSERT_EQ(countOf(n), next++);
        }
        WireActivityReport r;
        if (reports.pop(r)) {
            ASSERT_EQ(r.wireActivityId, static_cast<std::int32_t>(nextReport++ % 1000));
        }
    }
    producer.join();
}
