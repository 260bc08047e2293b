#include "Engine/GraphExecutor.h"

#include "Engine/InsertedProcessors.h"
#include "Engine/Splicing.h"
#include "Engine/Testing/FakeWorkgroup.h"
#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Vesk::Engine {
namespace {

using GraphTranslation::ProcessorTranslationGraph;

/// What the engines did, in order: "A renders", "A renders its fade-out
/// block", "A mute", "A unmute", "A destroyed (message thread)".
struct Journal {
    std::vector<std::string> entries;
    // The fixture is built on the thread that runs the test body, so that thread plays the message
    // thread.
    std::thread::id messageThread = std::this_thread::get_id();
    void add(std::string entry) { entries.push_back(std::move(entry)); }
    // Empties the journal as it reads, so each expectation covers only what happened since the
    // previous one.
    std::vector<std::string> take() { return std::exchange(entries, {}); }
};

class Renderer final : public Processor {
public:
    Renderer(std::string name, Journal& journal) : m_name(std::move(name)), m_journal(journal) {}
    // A plain "destroyed" in an expectation thus also proves that the engine died on the message
    // thread.
    ~Renderer() override
    {
        m_journal.add(m_name + (std::this_thread::get_id() == m_journal.messageThread ? " destroyed"
                                                                                      : " destroyed elsewhere"));
    }
    std::string name() const override { return m_name; }
    void process(ProcessingInfo const& info) noexcept override
    {
        if (record) {
            m_journal.add(m_name + (info.fadeOutBlock ? " renders its fade-out block" : " renders"));
        }
    }
    // Turned off where allocations are counted, because building and storing an entry can itself
    // allocate.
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

    // The automation object sits beside the graph and not in it, so the journal shows its mute and
    // unmute calls but the renderer is the one node that renders. The local graph goes away on
    // return, leaving the processing to keep the renderer alive.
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
    void block(GraphExecutor& executor, bool offline = false)
    {
        // The join orders everything the block wrote before whatever the test reads next.
        std::thread audio([&] { executor.process(32, playhead, offline); });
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
    // D is current, and A, B and C wait for disposal. B and C were replaced before they rendered a
    // block, yet they are handed back in the same way as A.
    EXPECT_EQ(executor.engineCount(), 4u);
    EXPECT_TRUE(executor.clearDisposalQueue());
    auto destroyed = journal.take();
    // The order of destruction is not part of what is tested.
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
    // The mute has to come before A's last block to take effect in it. B is unmuted within that
    // same block but first renders in the next one.
    EXPECT_EQ(journal.take(), (Entries{"A renders", "A mute", "A renders its fade-out block", "B unmute"}));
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
    // "B destroyed" stands between the two blocks because pushing D also disposes of engines that
    // were handed back. C was unmuted but never renders: D takes its place in the second block and
    // renders at once.
    EXPECT_EQ(journal.take(),
              (Entries{"B mute", "B renders its fade-out block", "C unmute", "B destroyed", "D unmute", "D renders"}));
    block(executor);
    EXPECT_EQ(journal.take(), (Entries{"D renders"}));
}

TEST_F(ExecutorFixture, OfflineAFadingSwitchTakesOverAtOnce)
{
    GraphExecutor executor(engine("A"));
    executor.pushNextEngine(engine("B"), true);
    block(executor, true);
    EXPECT_EQ(journal.take(), (Entries{"B renders"})) << "no fade block, no mute";
    EXPECT_FALSE(executor.inFadeBlock());

    // A fade block rendered in real time still hands over when the render
    // goes offline.
    executor.pushNextEngine(engine("C"), true);
    block(executor);
    EXPECT_TRUE(executor.inFadeBlock());
    block(executor, true);
    EXPECT_FALSE(executor.inFadeBlock());
    // A was still waiting for disposal when C was pushed, which is why its destruction opens the
    // list. The offline block then goes straight to C, with no further mute or unmute.
    EXPECT_EQ(journal.take(), (Entries{"A destroyed", "B mute", "B renders its fade-out block", "C unmute", "C renders"}));
}

TEST_F(ExecutorFixture, NineAndTenRebuildsWhileAudioIsStopped)
{
    GraphExecutor executor(engine("E0"));
    for (int i = 1; i <= 9; ++i) {
        executor.pushNextEngine(engine("E" + std::to_string(i)), false);
    }
    EXPECT_EQ(executor.engineCount(), 10u); // eight queued, the ninth parked
    executor.pushNextEngine(engine("E10"), false);
    // E10 takes the parking place and E9 is destroyed on the spot, without passing through the
    // audio thread. The count stays at ten: E0, E1 to E8, and E10.
    EXPECT_EQ(journal.take(), (Entries{"E9 destroyed"}));
    EXPECT_EQ(executor.engineCount(), 10u);

    block(executor); // hands E0 and E1..E7 back, switches to E8
    EXPECT_EQ(journal.take(), (Entries{"E8 renders"}));
    EXPECT_TRUE(executor.clearDisposalQueue()); // the timer tick also pushes the parked E10
    auto destroyed = journal.take();
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, (Entries{"E0 destroyed", "E1 destroyed", "E2 destroyed", "E3 destroyed", "E4 destroyed",
                                  "E5 destroyed", "E6 destroyed", "E7 destroyed"}));
    block(executor);
    // E10 could enter the queue only after the block above had emptied it, so it takes two blocks
    // and a clearDisposalQueue call between them to reach it.
    EXPECT_EQ(journal.take(), (Entries{"E10 renders"}));
    executor.clearDisposalQueue();
    EXPECT_EQ(journal.take(), (Entries{"E8 destroyed"}));
}

TEST_F(ExecutorFixture, AnEmptyEngineRendersNothingAndIsReplacedWithoutAFade)
{
    GraphExecutor executor(engine("A"));
    executor.reset(nullptr);
    // A reset destroys the old engine immediately on the calling thread, with no block or
    // clearDisposalQueue call needed. No block runs at the same time here.
    EXPECT_EQ(journal.take(), (Entries{"A destroyed"}));
    block(executor);
    EXPECT_TRUE(journal.take().empty());
    executor.pushNextEngine(engine("B"), true);
    block(executor);
    // A fade was asked for, but there was no outgoing engine to fade, so B renders in the very
    // first block and no unmute is journalled.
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
        // The cast holds because engine() builds a graph whose single node is a Renderer.
        static_cast<Renderer&>(*next->processing->nodes.front()->processor).record = false;
        // The real automation processor: mute and unmute only queue events.
        next->automation = std::make_shared<AutomationProcessor>(AutomationProcessor::ReadCallback{},
                                                                 AutomationPinMap{}, MuteParameters{});
        return next;
    };
    GraphExecutor executor(quiet());
    for (int round = 0; round < 20; ++round) {
        // Rounds cycle through 0, 1, 2 and 3 rebuilds, and the first and third of a round ask for
        // a fade, so blocks meet no switch, a single fading one and mixed queues.
        for (int rebuild = 0; rebuild < round % 4; ++rebuild) {
            executor.pushNextEngine(quiet(), rebuild % 2 == 0);
        }
        std::thread audio([&] {
            // Armed inside the thread, after the engines have been built and the thread has
            // started, so that only the process calls are watched.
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
    // Renderers journal their destruction even with record off; those entries are of no interest
    // here. The executor's remaining engine can still write on its way out, since the journal
    // belongs to the fixture and outlives it.
    journal.take();
}

/// Passes its inputs on and, on every thread it runs on, counts the
/// allocations made there since its first call on that thread, so that the
/// scheduling between nodes on the worker is watched as well as the host's
/// block. Its one parameter is the "MUTE" the automation processor drives.
class AllocationWatch final : public Processor {
public:
    explicit AllocationWatch(std::atomic<std::size_t>& violations) : m_violations(violations)
    {
        m_parameters.addParameter<BooleanParameter>("Mute", "MUTE", false);
    }

    std::uint32_t numAudioInputPins() const override { return 2; }
    std::uint32_t numAudioOutputPins() const override { return 2; }
    std::uint32_t numMidiInputPins() const override { return 1; }
    std::uint32_t numMidiOutputPins() const override { return 1; }
    std::uint32_t numParameterOutputPins() const override { return 1; }
    std::string name() const override { return "watch"; }
    Parameters const* getParameters() const override { return &m_parameters; }
    BaseParameter* muteParameter() const { return m_parameters.front().get(); }

    void process(ProcessingInfo const& info) noexcept override
    {
        // One guard per thread, shared by all watches that run there. An allocation made between
        // two nodes is therefore noticed by the next watch to run on that thread.
        static thread_local std::optional<Morvel::Testing::NoAllocationGuard> guard;
        if (!guard) {
            guard.emplace(); // stays armed for the rest of this thread's life
        } else if (guard->allocations() != 0 || guard->deallocations() != 0) {
            // The guard is not reset, so one allocation can be counted again by later calls. The
            // total is only meaningful as zero or not zero.
            m_violations.fetch_add(1);
        }
        for (std::uint32_t c = 0; c < 2; ++c) {
            auto const& in = *(*info.audioInputs)[c].buffer;
            auto& out = *(*info.audioOutputs)[c].buffer;
            for (std::size_t n = 0; n < info.numFrames; ++n) {
                // Silence on the input still gives 0.25, so the wires downstream carry a signal.
                out[n] = 0.5f * in[n] + 0.25f;
            }
        }
        auto& midiIn = *(*info.midiInputs)[0].buffer;
        auto& midiOut = *(*info.midiOutputs)[0].buffer;
        for (auto const& event : midiIn) {
            midiOut.push_back(event);
        }
        // Added on top of the forwarded events, so the number grows along a chain: a watch that
        // receives two events passes on three.
        midiOut.push_back(0, UniversalMidiPacket{0x40B00700u, 0});
        (*info.parameterOutputs)[0].buffer->push_back(0, ParameterValue_T(true));
    }

private:
    std::atomic<std::size_t>& m_violations;
    Parameters m_parameters;
};

TEST_F(ExecutorFixture, ManyBlocksWithRebuildsBetweenThemNeverAllocateOnAnyThread)
{
    // Atomic because host and worker threads both add to it. Declared before the executor so that
    // it outlives the watches that refer to it.
    std::atomic<std::size_t> violations{0};
    // A random graph with fan-out and fan-in of every wire kind, spliced as
    // translation leaves it, with an automation processor on a "MUTE" and a
    // worker thread.
    auto watchedEngine = [&](std::uint32_t seed) {
        // The seed fixes the whole graph, so a failing one can be built again.
        std::mt19937 random(seed);
        std::vector<std::shared_ptr<AllocationWatch>> watches;
        // Gives 3 to 12 watches.
        for (std::size_t i = 0, n = 3 + random() % 10; i < n; ++i) {
            watches.push_back(std::make_shared<AllocationWatch>(violations));
        }
        auto graph = std::make_unique<ProcessorTranslationGraph>();
        for (std::size_t j = 1; j < watches.size(); ++j) {
            for (int k = 0; k < 2; ++k) {
                // Edges run only from a lower index to a higher one, so the graph has no cycles.
                // Watch 1 can draw only watch 0, which therefore always has an edge and is not
                // lost in splicing.
                auto const& from = watches[random() % j];
                switch (random() % 3) {
                case 0:
                    // Both channels are wired together, to matching pins. A lone or crossed
                    // channel could make spliceAudio throw once the pin is fanned.
                    graph->addEdge(from, watches[j], 0, 0, WireType::Audio);
                    graph->addEdge(from, watches[j], 1, 1, WireType::Audio);
                    break;
                case 1: graph->addEdge(from, watches[j], 0, 0, WireType::Midi); break;
                default: graph->addEdge(from, watches[j], 0, 0, WireType::Parameter); break;
                }
            }
        }
        // The last watch may already have a parameter edge on pin 0; the automation edge added
        // below then makes that pin fan in, and it gets a mixer.
        BaseParameter* const mute = watches.back()->muteParameter();
        auto automation = std::make_shared<AutomationProcessor>(AutomationProcessor::ReadCallback{},
                                                                AutomationPinMap{{mute, 0}}, MuteParameters{mute});
        graph->addEdge(automation, watches.back(), 0, 0, WireType::Parameter);
        ProcessorGraph spliced{GraphTranslation::spliceMixersAndSplitters(std::move(graph))};
        auto result = std::make_unique<EngineGraph>();
        // The same object is a vertex of the graph and the engine's automation, so a mute from the
        // executor reaches the processor that is rendered.
        result->automation = automation;
        result->processing = Processing::BuildWithProcessorGraph(spliced, ProcessingSettings{48000.0f, 32}, std::nullopt);
        EXPECT_EQ(result->processing->workerCount(), 1u);
        return result;
    };

    GraphExecutor executor(watchedEngine(0));
    std::uint32_t seed = 1;
    for (int round = 0; round < 30; ++round) {
        for (int rebuild = 0; rebuild < round % 4; ++rebuild) {
            // A new seed each time, so switches go between differently shaped graphs.
            executor.pushNextEngine(watchedEngine(seed++), rebuild % 2 == 0);
        }
        std::thread audio([&] {
            Morvel::Testing::NoAllocationGuard guard;
            for (int i = 0; i < 12; ++i) {
                // Block lengths walk through 1 to 32, the maximum given in the settings: in round
                // 4, i = 3 gives 32 and i = 4 wraps round to 1.
                executor.process(1 + (round * 7 + i) % 32, playhead, false);
            }
            EXPECT_EQ(guard.allocations(), 0u);
            EXPECT_EQ(guard.deallocations(), 0u);
        });
        audio.join();
        executor.clearDisposalQueue();
    }
    EXPECT_EQ(violations.load(), 0u);
    // The last round pushes one engine with a fade, and its twelve blocks are more than enough to
    // complete the switch, so after the disposal only the current engine is left.
    EXPECT_EQ(executor.engineCount(), 1u);
}

} // namespace
} // namespace Vesk::Engine
