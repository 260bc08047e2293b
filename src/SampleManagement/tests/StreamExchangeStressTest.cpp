/*
 * Three producer threads post to one SampleMapRegistration while the test thread drains it, first
 * messages, then requests. Each entry's offset is p * perProducer + k, which is unique and doubles
 * as its index in a tally, so a lost entry shows as 0 and a repeated one as 2. The drain runs
 * alongside the producers, then goes on after the join until a pass reports true.
 */
#include "SampleManagement/SampleDataRegistryInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace Vesk::SampleManagement
{
namespace
{
// Three producers post while one consumer drains the way the audio thread
// does (bounded, block after block): every message arrives exactly once.
TEST(GuardedListsStress, EveryMessageIsConsumedExactlyOnce)
{
    constexpr std::uint64_t perProducer = 3000;
    auto registration = std::make_shared<SampleMapRegistration>();
    std::atomic<int> producing{3};
    std::vector<std::thread> producers;
    for (std::uint64_t p = 0; p < 3; ++p)
        producers.emplace_back([&, p] {
            // Producer 2 at k = 5 posts offset 6005; the highest offset is 8999, the last index of
            // the tally.
            for (std::uint64_t k = 0; k < perProducer; ++k)
                EXPECT_TRUE(registration->postMessage(
                    SampleMapRegistration::StreamMessage{0, {}, nullptr, nullptr, p * perProducer + k, {}}));
            --producing;
        });
    std::vector<int> seen(3 * perProducer, 0);
    const auto consume = [&](const SampleMapRegistration::StreamMessage& m) noexcept { ++seen[m.offset]; };
    while (producing.load() > 0)
        registration->processStreamUpdates(consume);
    for (auto& producer : producers)
        producer.join();
    while (!registration->processStreamUpdates(consume))
    {
    }
    // A pass after the complete one would raise a count to 2 if a drained message had stayed in
    // its list.
    registration->processStreamUpdates(consume);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
}

// Requests the same way, drained as the transfer job takes them.
TEST(GuardedListsStress, EveryRequestIsTakenExactlyOnce)
{
    constexpr std::uint64_t perProducer = 3000;
    auto registration = std::make_shared<SampleMapRegistration>();
    std::atomic<int> producing{3};
    std::vector<std::thread> producers;
    std::atomic<std::uint64_t> refused{0};
    for (std::uint64_t p = 0; p < 3; ++p)
        producers.emplace_back([&, p] {
            // k moves on only once its request is accepted, so refusals cost retries but never
            // skip an offset.
            for (std::uint64_t k = 0; k < perProducer; ++k)
                while (!registration->postRequest(StreamDataRequest{{}, {}, {}, 0, nullptr, nullptr,
                                                                    p * perProducer + k, 1}))
                    ++refused; // a refused post changed nothing: try again
            --producing;
        });
    std::vector<int> seen(3 * perProducer, 0);
    const auto take = [&](const StreamDataRequest& r) noexcept { ++seen[r.offset]; };
    while (producing.load() > 0)
        registration->takeRequests(take);
    for (auto& producer : producers)
        producer.join();
    while (!registration->takeRequests(take))
    {
    }
    registration->takeRequests(take);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
}
} // namespace
} // namespace Vesk::SampleManagement
