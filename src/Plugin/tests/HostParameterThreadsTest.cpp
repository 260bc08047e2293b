// Hosts read names and value texts on their own threads while the message
// thread replaces names and formatters; a host thread stores parameter values
// while the audio thread polls them (run under ThreadSanitizer too).

#include "Plugin/HostAutomationSource.h"
#include "Plugin/HostParameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace Vesk::Plugin;
using Vesk::Engine::hostParameterCount;

TEST(HostParameterThreads, ReadersSeeWholeNamesAndTexts)
{
    std::vector<std::unique_ptr<HostParameterSlot>> parameters;
    HostParameterTable::Slots slots{};
    for (std::uint16_t k = 0; k < hostParameterCount; ++k) {
        parameters.push_back(std::make_unique<HostParameterSlot>(k, HostKind::Generic));
        slots[k] = parameters.back().get();
    }
    HostParameterTable table(slots, {});

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread host([&] {
        while (!done.load()) {
            for (std::uint16_t k = 0; k < hostParameterCount; k += 7) {
                std::string const name = parameters[k]->name(128);
                std::string const text = parameters[k]->valueText(0.5f, 16);
                std::string const prefix = std::to_string(k) + " - ";
                bool const nameWhole = name == prefix + "Unassigned" || name == prefix + "Name A" || name == prefix + "Name B";
                bool const textWhole = text == "0.500000" || text == "A:0.5" || text == "B:0.5";
                if (!nameWhole || !textWhole) {
                    torn.fetch_add(1);
                }
            }
        }
    });
    for (int round = 0; round < 100; ++round) {
        Vesk::Engine::HostAutomationInterface::Names names;
        std::string const tag = round % 2 == 0 ? "A" : "B";
        names.fill("Name " + tag);
        table.updateParameterNames(names);
        Vesk::Engine::HostAutomationInterface::Formatters formatters;
        for (std::uint16_t k = 0; k < hostParameterCount; k += 7) {
            formatters[k] = [tag](float v) { return tag + ":" + (v == 0.5f ? std::string("0.5") : std::string("?")); };
        }
        table.updateParameterFormatters(formatters);
        table.updateParameterName(static_cast<std::uint16_t>(round), std::nullopt);
        table.updateParameterFormatters({});
    }
    done.store(true);
    host.join();
    EXPECT_EQ(torn.load(), 0);
}

/// A host thread stores rising values into slots of three dirty words while
/// the audio thread polls, and waits for each round's value to arrive before
/// the next: a store racing with the poll is never lost, and no slot's values
/// ever go back.
TEST(HostParameterThreads, PollPassesOnEveryLastValueOfAConcurrentWriter)
{
    static constexpr std::array<std::uint16_t, 4> slots{0, 63, 64, 511};
    struct Sink final : HostAutomationSink {
        void onAutomationEvent(std::uint16_t index, std::int32_t, float value) noexcept override
        {
            for (std::size_t k = 0; k < slots.size(); ++k) {
                if (slots[k] == index) {
                    rising = rising && value > last[k].load();
                    last[k].store(value);
                }
            }
        }
        std::array<std::atomic<float>, slots.size()> last{};
        bool rising = true; // audio thread only
    } sink;
    HostParameterPoll poll;
    std::atomic<bool> done{false};
    std::atomic<int> lost{0};
    std::thread host([&] {
        for (int round = 1; round <= 5000 && lost.load() == 0; ++round) {
            auto const value = static_cast<float>(round);
            for (auto const slot : slots) {
                poll.store(slot, value);
            }
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            auto arrived = [&] {
                return std::all_of(sink.last.begin(), sink.last.end(), [&](auto const& last) { return last.load() == value; });
            };
            while (!arrived()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    lost.store(round);
                    break;
                }
            }
        }
        done.store(true);
    });
    while (!done.load()) {
        poll.copyEvents(sink);
    }
    host.join();
    EXPECT_EQ(lost.load(), 0) << "the round whose value never arrived";
    EXPECT_TRUE(sink.rising);
}

} // namespace
