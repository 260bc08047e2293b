// Under ThreadSanitizer: the message thread switches a filter processor's
// style while another thread renders it.

#include "Engine/Testing/BlockFixture.h"

#include "Engine/Modules/FilterModule.h"
#include "Engine/Processors/FilterProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Vesk::Engine;

TEST(FilterStyle, SwitchingWhileAnotherThreadRendersIsRaceFree)
{
    FilterModule module;
    module.updateProcessorConfiguration({48000.0f, 128});
    auto& processor = static_cast<FilterProcessor&>(*module.getProcessor());
    Testing::BlockFixture block(processor, 128);
    for (auto& channel : block.audioIn) {
        std::fill(channel.begin(), channel.end(), 0.25f);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        while (!stop.load(std::memory_order_acquire)) {
            block.run(processor, 128);
            // Notifications are discarded after each block so that they do not pile up over the
            // run.
            block.notifications.clear();
            blocks.fetch_add(1, std::memory_order_relaxed);
        }
    });
    bool last = false;
    // The loop ends once both limits are reached: with 5000 switches done it still goes on until
    // 50 blocks are rendered, so a late start of the audio thread cannot leave the two without
    // overlap.
    for (int i = 0; i < 5000 || blocks.load(std::memory_order_relaxed) < 50; ++i) {
        last = i % 3 == 1;
        processor.setModern(last);
    }
    stop.store(true, std::memory_order_release);
    audio.join();
    // After the join, one more block on this thread lets the processor take up a style set after
    // the last rendered block.
    block.run(processor, 128);
    for (auto const& filter : processor.channelFilters()) {
        EXPECT_EQ(filter.isModern(), last);
    }
}
