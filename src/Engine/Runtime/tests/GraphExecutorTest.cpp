#include "Engine/GraphExecutor.h"

#include "Engine/InsertedProcessors.h"
#include "FakeWorkgroup.h"
#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace Vesk::Engine {
namespace {

using GraphTranslation::ProcessorTranslationGraph;

/// What the engines did, in order: "A renders", "A mute", "A unmute",
/// "A destroyed (message thread)".
struct Journal {
    std::vector<std::string> entries;
    std::thread::id messageThread = std::this_thread::get_id();
    void add(std::string entry) { entries.push_back(std::move(entry)); }
    std::vector<std::string> take() { return std::exchange(entries, {}); }
};

class Renderer final : public Processor {
public:
    Renderer(std::string name, Journal& journal) : m_name(std::move(name)), m_journal(journal) {}
    ~Renderer() override
    {
        m_journal.add(m_name + (std::this_thread::get_id() == m_journal.messageThread ? " destroyed"
                                                                                      : " destroyed elsewhere"));
    }
    std::string name() const override { return m_name; }
    void process(ProcessingInfo const&) noexcept override
    {
        if (record) {
            m_journal.add(m_name + " renders");
        }
    }
    bool record = true;

private:
    std::string m_name;
    Journal& m_journal;
};

class Automation final : public AutomationProcessorInterface {
public:
    Automation(std::string name, Journal& journal) : m_name(std::move(name)), m_journal(journal) {}
    void mute() override { m_journal.add(m_name + " mute"); }
    void unmute() override { m_journal.add(m_name + " unmute"); }

private:
    std::string m_name;
    Journal& m_journal;
};

struct ExecutorFixture : ::testing::Test {
    Journal journal;
    Transport::PlayheadInfo playhead;

    std::unique_ptr<EngineGraph> engine(std::string const& name)
    {
        ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
        graph.translationGraph->addVertex(std::make_shared<Renderer>(name, journal));
        auto result = std::make_unique<EngineGraph>();
        result->automation = std::make_shared<Automation>(name, journal);
        result->processing = Processing::BuildWithProcessorGraph(graph, ProcessingSettings{48000.0f, 32},
                                                                 Testing::singleThreadWorkgroup());
        return result;
    }

    // A block on a thread of its own, as the host's audio thread would run it.
    void block(GraphExecutor& executor)
    {
        std::thread audio([&] { executor.process(32, playhead, false); });
        audio.join();
    }

    using Entries = std::vector<std::string>;
};

TEST_F(ExecutorFixture, ThreeRebuildsBeforeABlockSwitchToTheLastAndDestroyTheRestOnTheMessageThread)
{
    GraphExecutor executor(engine("A"));
    block(executor);
    EXPECT_EQ(journal.take(), (Entries{"A renders"}));
    executor.pushNextEngine(engine("B"), false);
    executor.pushNextEngine(engine("C"), false);
    executor.pushNextEngine(engine("D"), false);
    block(executor);
    EXPECT_EQ(journal.take(), (Entries{"D renders"}));
    EXPECT_EQ(executor.engineCount(), 4u);
    EXPECT_TRUE(executor.clearDisposalQueue());
    auto destroyed = journal.take();
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, (Entries{"A destroyed", "B destroyed", "C destroyed"}));
    EXPECT_FALSE(executor.clearDisposalQueue());
    EXPECT_EQ(executor.engineCount(), 1u);
}

TEST_F(ExecutorFixture, AFadingSwitchGivesTheOutgoingEngineOneMutedBlock)
{
    GraphExecutor executor(engine("A"));
    block(executor);
    executor.pushNextEngine(engine("B"), true);
    block(executor);
    EXPECT_EQ(journal.take(), (Entries{"A renders", "A mute", "A renders", "B unmute"}));
    block(executor);
    EXPECT_EQ(journal.take(), (Entries{"B renders"}));
    executor.clearDisposalQueue();
    EXPECT_EQ(journal.take(), (Entries{"A destroyed"}));

    // An engine arriving right after a fade block replaces the one that has
    // not rendered yet, without another fade block.
    executor.pushNextEngine(engine("C"), true);
    block(executor);
    executor.pushNextEngine(engine("D"), true);
    block(executor);
    EXPECT_EQ(journal.take(), (Entries{"B mute", "B renders", "C unmute", "B destroyed", "D unmute", "D renders"}));
    block(executor);
    EXPECT_EQ(journal.take(), (Entries{"D renders"}));
}

TEST_F(ExecutorFixture, NineAndTenRebuildsWhileAudioIsStopped)
{
    GraphExecutor executor(engine("E0"));
    for (int i = 1; i <= 9; ++i) {
        executor.pushNextEngine(engine("E" + std::to_string(i)), false);
    }
    EXPECT_EQ(executor.engineCount(), 10u); // eight queued, the ninth parked
    executor.pushNextEngine(engine("E10"), false);
    EXPECT_EQ(journal.take(), (Entries{"E9 destroyed"}));
    EXPECT_EQ(executor.engineCount(), 10u);

    block(executor); // hands E0 and E1..E7 back, switches to E8
    EXPECT_EQ(journal.take(), (Entries{"E8 renders"}));
    EXPECT_TRUE(executor.clearDisposalQueue()); // the timer tick also pushes the parked E10
    EXPECT_EQ(journal.take().size(), 8u);
    block(executor);
    EXPECT_EQ(journal.take(), (Entries{"E10 renders"}));
    executor.clearDisposalQueue();
    EXPECT_EQ(journal.take(), (Entries{"E8 destroyed"}));
}

TEST_F(ExecutorFixture, AnEmptyEngineRendersNothingAndIsReplacedWithoutAFade)
{
    GraphExecutor executor(engine("A"));
    executor.reset(nullptr);
    EXPECT_EQ(journal.take(), (Entries{"A destroyed"}));
    block(executor);
    EXPECT_TRUE(journal.take().empty());
    executor.pushNextEngine(engine("B"), true);
    block(executor);
    EXPECT_EQ(journal.take(), (Entries{"B renders"}));
    executor.pushNextEngine(nullptr, true); // queues nothing
    block(executor);
    EXPECT_EQ(journal.take(), (Entries{"B renders"}));
    executor.reset(engine("C"));
    EXPECT_EQ(journal.take(), (Entries{"B destroyed"}));
    EXPECT_EQ(executor.engineCount(), 1u);
}

TEST_F(ExecutorFixture, BlocksAndSwitchesNeverAllocate)
{
    auto quiet = [&] {
        auto next = engine("R");
        static_cast<Renderer&>(*next->processing->nodes.front()->processor).record = false;
        // The real automation processor: mute and unmute only queue events.
        next->automation = std::make_shared<AutomationProcessor>(AutomationProcessor::ReadCallback{},
                                                                 AutomationPinMap{}, MuteParameters{});
        return next;
    };
    GraphExecutor executor(quiet());
    for (int round = 0; round < 20; ++round) {
        for (int rebuild = 0; rebuild < round % 4; ++rebuild) {
            executor.pushNextEngine(quiet(), rebuild % 2 == 0);
        }
        std::thread audio([&] {
            Morvel::Testing::NoAllocationGuard guard;
            for (int i = 0; i < 10; ++i) {
                executor.process(32, playhead, false);
            }
            EXPECT_EQ(guard.allocations(), 0u);
            EXPECT_EQ(guard.deallocations(), 0u);
        });
        audio.join();
        executor.clearDisposalQueue();
    }
    journal.take();
}

} // namespace
} // namespace Vesk::Engine
