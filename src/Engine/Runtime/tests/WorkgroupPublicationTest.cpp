/*
 * Checks how WorkgroupPublication passes a changing value from a writer to a reader. The first two
 * tests use plain ints on one thread, so each step has one expected result. The last runs a real
 * writer thread against the reading test thread, with fake workgroups whose states the test owns.
 */
#include "Engine/WorkgroupPublication.h"

#include "Engine/Testing/FakeWorkgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace Vesk::Engine {
namespace {

TEST(WorkgroupPublication, CurrentFollowsTheNewestChange)
{
    WorkgroupPublication<int> publication;
    EXPECT_FALSE(publication.current()) << "nothing before the host reported a workgroup";
    for (int w = 1; w <= 5; ++w) {
        publication.publish(w);
        EXPECT_EQ(publication.current(), w);
    }
    EXPECT_EQ(publication.publications(), 5u);
    publication.publish(5);
    EXPECT_EQ(publication.publications(), 5u) << "the same workgroup again publishes nothing";
    // No read happens between these two, so 6 is skipped and takeNewer yields 7.
    publication.publish(6);
    publication.publish(7);
    EXPECT_EQ(publication.takeNewer()->value(), 7) << "the reader gets the newest of several";
    EXPECT_EQ(publication.takeNewer(), nullptr) << "and nothing newer until the next change";
    EXPECT_EQ(publication.current(), 7);
}

TEST(WorkgroupPublication, ASeedIsCurrentAndNotPublishedAgain)
{
    WorkgroupPublication<int> publication;
    publication.seed(3);
    EXPECT_EQ(publication.current(), 3);
    // Equal to the seed, so there is nothing to take; 4 differs and becomes current.
    publication.publish(3);
    EXPECT_EQ(publication.takeNewer(), nullptr);
    publication.publish(4);
    EXPECT_EQ(publication.current(), 4);
}

// The writer publishes a changing workgroup without pause while the reader
// copies and uses what it reads (ThreadSanitizer watches the slots). Every
// copy is whole, and the reader ends with the writer's last workgroup.
TEST(WorkgroupPublication, AReaderNeverCopiesASlotBeingWritten)
{
    // Workgroups hold raw pointers to these states, so the vector is declared before the
    // publication and outlives it. Rotating through four makes each publish differ from the one
    // before.
    std::vector<std::shared_ptr<Testing::FakeWorkgroupState>> states(4);
    for (auto& s : states) {
        s = std::make_shared<Testing::FakeWorkgroupState>();
    }
    WorkgroupPublication<concurrency::Workgroup> publication;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            publication.publish(Testing::fakeWorkgroup(states[static_cast<std::size_t>(i) % states.size()]));
        }
        // The loop ends on index 19999 % 4 = 3, so states[0] is still a change.
        publication.publish(Testing::fakeWorkgroup(states[0]));
        done.store(true);
    });
    int copies = 0;
    auto check = [&] {
        std::optional<concurrency::Workgroup> copy = publication.current();
        if (copy) {
            // 2 is the fake's default; a workgroup without a state would report 0.
            EXPECT_EQ(copy->getMaxParallelThreadCount(), 2);
            ++copies;
        }
    };
    while (!done.load()) {
        check();
    }
    writer.join();
    // The writer may finish before the loop reads anything; this read after the join still makes
    // copies at least 1.
    check();
    EXPECT_GT(copies, 0);
    EXPECT_TRUE(*publication.current() == Testing::fakeWorkgroup(states[0]));
}

} // namespace
} // namespace Vesk::Engine
