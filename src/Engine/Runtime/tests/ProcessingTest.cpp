/*
 * Exercises processing plans built from processor graphs: their layout, the order and thread in
 * which nodes run, what they report, and when the worker wakes, rests and changes workgroup or
 * scheduling. Test processors record what happened to them while a plan processes blocks, and the
 * test thread reads those records between blocks or after the last. Most tests build a graph, hand
 * it to `BuildWithProcessorGraph`, attach any queues before the first block, then call `process`
 * repeatedly. Passing a single-thread workgroup gives a plan without a worker, which makes results
 * repeatable or serves as the reference for a threaded run.
 */
#include "Engine/Processing.h"

#include "Engine/Testing/FakeWorkgroup.h"
#include "Morvel/Testing/AllocationTrap.h"
#include "RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace Vesk::Engine {
namespace {

using GraphTranslation::ProcessorHandle;
using GraphTranslation::ProcessorTranslationGraph;
using Testing::FakePins;
using Testing::FakeProcessor;

// Shared by most plans here. `framesSequence` draws its block lengths from this block size and
// `checkPinListsAreCompleteAndSorted` compares buffer sizes with it, so a plan built with other
// settings can't be passed to that check.
ProcessingSettings const settings{48000.0f, 64};

/// Records when it starts and finishes (on one clock shared by all nodes)
/// and a hash of what it wrote, per block; its outputs are a fixed function
/// of its inputs, so the same graph renders the same whatever the thread.
class RecordingProcessor final : public Processor {
public:
    // Every per-block record gets its full length here, so that `process` only assigns to existing
    // elements. Growing a vector during a block would trip the allocation guard in `runPlan`.
    RecordingProcessor(std::uint32_t id, std::atomic<std::uint64_t>& clock, std::size_t blocks)
        : m_id(id), m_clock(clock), starts(blocks), finishes(blocks), hashes(blocks), threads(blocks), fadeOuts(blocks)
    {
    }

    std::uint32_t numAudioInputPins() const override { return 6; }
    std::uint32_t numAudioOutputPins() const override { return 6; }
    std::uint32_t numMidiInputPins() const override { return 4; }
    std::uint32_t numMidiOutputPins() const override { return 4; }
    std::uint32_t numParameterInputPins() const override { return 4; }
    std::uint32_t numParameterOutputPins() const override { return 4; }
    std::string name() const override { return "recorder"; }

    void process(ProcessingInfo const& info) noexcept override
    {
        // A plain counter is enough because a node runs once per block and blocks follow one
        // another. It also counts calls beyond the expected number, which return without writing
        // out of range but still make the `runs` comparison in `runPlan` fail.
        std::size_t const block = runs++;
        if (block >= starts.size()) {
            return;
        }
        // Each `fetch_add` hands out a distinct ticket from the clock all nodes share, so starts
        // and finishes on different threads fall into one order and can be compared with a strict
        // less-than.
        starts[block] = m_clock.fetch_add(1);
        threads[block] = std::this_thread::get_id();
        fadeOuts[block] = info.fadeOutBlock;
        // Varies how long a node takes, to shake up the interleaving between threads: node 3 in
        // block 5 spins (21 + 15) % 64 = 36 times. The signal fence emits no hardware barrier but
        // keeps the compiler from dropping the empty loop.
        for (std::uint32_t spin = 0, n = (m_id * 7 + block * 3) % 64; spin < n; ++spin) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        std::uint64_t hash = 1469598103934665603ull;
        // Xor followed by multiplication makes the result depend on order as well as content, so
        // two events that swap places between runs change the hash.
        auto mix = [&hash](std::uint64_t v) { hash = (hash ^ v) * 1099511628211ull; };
        for (auto const& out : *info.audioOutputs) {
            for (std::size_t n = 0; n < info.numFrames; ++n) {
                float sum = 0.0f;
                for (auto const& in : *info.audioInputs) {
                    sum += (*in.buffer)[n];
                }
                // Node, pin and frame all enter the value, so a buffer wired to the wrong place
                // changes the hash. With silent inputs, node 2 writes on pin 1 at frame 10: 0 + 3
                // * 0.01 * 2 + 0.001 = 0.061.
                float const value = 0.5f * sum + float(m_id + 1) * 0.01f * float(out.index + 1) + float(n) * 1e-4f;
                (*out.buffer)[n] = value;
                // Hashing the bit pattern demands exact equality between runs. Float addition
                // depends on order, so the input pins have to be summed in the same sequence in
                // both.
                mix(std::bit_cast<std::uint32_t>(value));
            }
        }
        for (auto const& out : *info.midiOutputs) {
            for (auto const& in : *info.midiInputs) {
                for (auto const& event : *in.buffer) {
                    out.buffer->push_back(event);
                }
            }
            // The node's own event follows everything passed on from its inputs. Its time is the
            // node id, used purely as data: it can lie beyond the frames of a short block, and the
            // buffer is not sorted by time.
            out.buffer->push_back(m_id, UniversalMidiPacket{m_id, out.index});
            for (auto const& event : *out.buffer) {
                mix(event.time);
                mix(event.value.word0);
                mix(event.value.word1);
            }
        }
        for (auto const& out : *info.parameterOutputs) {
            for (auto const& in : *info.parameterInputs) {
                for (auto const& event : *in.buffer) {
                    out.buffer->push_back(event);
                }
            }
            out.buffer->push_back(m_id, ParameterValue_T(int(m_id)));
            for (auto const& event : *out.buffer) {
                mix(event.time);
                // `std::get<int>` throws on any other alternative, and inside this `noexcept`
                // function that ends the program. Every parameter event in a graph of these nodes
                // therefore has to hold an int.
                mix(std::get<int>(event.value));
            }
        }
        hashes[block] = hash;
        // One voice per node makes a block's total equal to the number of nodes, which `runPlan`
        // looks for in the voice count.
        info.activeVoices->fetch_add(1);
        // Taken after the last output is written, so a successor whose start ticket is higher
        // began only once this node's data was complete.
        finishes[block] = m_clock.fetch_add(1);
    }

    std::uint32_t m_id;
    // Held by reference, so the clock has to outlive every run of the node, including runs on a
    // worker. `runPlan` ensures this by declaring the `RandomGraph` before the plan, which is then
    // destroyed first.
    std::atomic<std::uint64_t>& m_clock;
    std::size_t runs = 0;
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> finishes;
    std::vector<std::uint64_t> hashes;
    std::vector<std::thread::id> threads;
    // `vector<bool>` packs its elements into shared words, which would be a data race if several
    // threads wrote to one vector. Each node has its own and runs on one thread at a time.
    std::vector<bool> fadeOuts;
};

// An acyclic graph of 1 to 24 recording nodes, determined by the seed, so that two instances with
// the same seed can be rendered by different plans and compared. Wires run from a lower to a
// higher index only, which is what rules out cycles.
struct RandomGraph {
    std::vector<std::shared_ptr<RecordingProcessor>> processors;
    ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
    std::atomic<std::uint64_t> clock{0};

    RandomGraph(std::uint32_t seed, std::size_t blocks)
    {
        std::mt19937 random(seed);
        std::size_t const count = 1 + random() % 24;
        for (std::size_t i = 0; i < count; ++i) {
            processors.push_back(std::make_shared<RecordingProcessor>(std::uint32_t(i), clock, blocks));
        }
        // Shuffled creation order, so that the plan's node order is not the
        // topological order.
        std::vector<std::size_t> rank(count);
        std::iota(rank.begin(), rank.end(), 0);
        std::shuffle(rank.begin(), rank.end(), random);
        for (std::size_t i : rank) {
            graph.translationGraph->addVertex(processors[i]);
        }
        // The next free pin for each node and wire type, starting at 0 because `operator[]`
        // value-initialises a new entry. Handing pins out in sequence means no pin gets more than
        // one wire.
        std::map<std::pair<std::size_t, WireType>, std::uint32_t> nextOut, nextIn;
        // Indexed by the numeric value of `WireType` and has to agree with the pin counts
        // `RecordingProcessor` declares: 6 for value 0, taken as audio, and 4 for the other two. A
        // larger limit would wire pins that don't exist.
        std::uint32_t const limit[] = {6, 4, 4};
        // The chance, in percent, that a pair of nodes is considered for a wire. With 30, draws of
        // 0 to 29 out of 100 go on and the rest skip the pair, so graphs range from nearly
        // unconnected to dense.
        int const density = 1 + random() % 60;
        for (std::size_t j = 1; j < count; ++j) {
            for (std::size_t i = 0; i < j; ++i) {
                if (int(random() % 100) >= density) {
                    continue;
                }
                auto const type = WireType(random() % 3);
                auto& out = nextOut[{i, type}];
                auto& in = nextIn[{j, type}];
                // When either side has run out of pins of this type the wire is dropped and
                // neither counter moves. Both advance together only when a wire is really added,
                // which keeps the used pins contiguous from 0.
                if (out < limit[int(type)] && in < limit[int(type)]) {
                    graph.translationGraph->addEdge(processors[i], processors[j], out++, in++, type);
                }
            }
        }
    }
};

std::vector<std::size_t> framesSequence(std::uint32_t seed, std::size_t blocks)
{
    // Seeds this generator differently from the graph's own, so block lengths don't follow the
    // same random stream: seed 1 becomes 38 here.
    std::mt19937 random(seed * 31 + 7);
    std::vector<std::size_t> frames(blocks);
    for (auto& f : frames) {
        // Gives 1 to 64 frames: never an empty block, and never more than the buffers hold.
        f = 1 + random() % settings.blockSize;
    }
    return frames;
}

void checkPinListsAreCompleteAndSorted(Processing const& plan)
{
    // Pin i has to sit at position i and own a buffer even when no wire reaches it, because
    // processors index these lists directly. The size is compared first, so the loop can't read
    // past the end.
    auto complete = [](auto const& list, std::uint32_t count) {
        if (list.size() != count) {
            return false;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            if (list[i].index != i || list[i].buffer == nullptr) {
                return false;
            }
        }
        return true;
    };
    for (auto const& node : plan.nodes) {
        Processor const& p = *node->processor;
        EXPECT_TRUE(complete(node->audioInputs, p.numAudioInputPins()));
        EXPECT_TRUE(complete(node->audioOutputs, p.numAudioOutputPins()));
        EXPECT_TRUE(complete(node->midiInputs, p.numMidiInputPins()));
        EXPECT_TRUE(complete(node->midiOutputs, p.numMidiOutputPins()));
        EXPECT_TRUE(complete(node->parameterInputs, p.numParameterInputPins()));
        EXPECT_TRUE(complete(node->parameterOutputs, p.numParameterOutputPins()));
    }
    // Buffers keep the full block size whatever length a block has; shorter blocks use only the
    // front of them.
    for (auto const& buffer : plan.audioBuffers) {
        EXPECT_EQ(buffer->size(), settings.blockSize);
    }
}

// Runs the graph's plan for `frames.size()` blocks and returns every
// processor's output hashes.
std::vector<std::vector<std::uint64_t>> runPlan(std::uint32_t seed, std::vector<std::size_t> const& frames,
                                                std::optional<concurrency::Workgroup> workgroup,
                                                std::size_t expectedWorkers)
{
    // A fresh graph for every call, so the run counters and records start at zero. Declared ahead
    // of the plan so that nodes and clock are still alive while the plan shuts its worker down.
    RandomGraph random(seed, frames.size());
    auto plan = Processing::BuildWithProcessorGraph(random.graph, settings, std::move(workgroup));
    EXPECT_EQ(plan->workerCount(), expectedWorkers);
    // One slot for each worker plus one for the host thread, which runs nodes too.
    EXPECT_EQ(plan->threadSlots.size(), expectedWorkers + 1);
    checkPinListsAreCompleteAndSorted(*plan);
    plan->notificationQueue = std::make_shared<RealtimeNotificationTransferQueue>();

    Transport::PlayheadInfo const playhead;
    std::vector<bool> fadeOuts(frames.size());
    for (std::size_t block = 0; block < frames.size(); ++block) {
        // Marks blocks 3, 10, 17 and so on. The flags are kept so that each node's own record can
        // be compared with them after the run.
        fadeOuts[block] = block % 7 == 3;
        Morvel::Testing::NoAllocationGuard guard;
        plan->process(frames[block], playhead, false, fadeOuts[block]);
        // Read straight after `process`, before the queue is drained, so that only the block
        // itself is measured.
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.deallocations(), 0u);
        // Every block reports the voices of all its nodes (each adds one).
        RealtimeNotification notification;
        bool counted = false;
        while (plan->notificationQueue->pop(notification)) {
            if (auto const* voices = boost::variant2::get_if<CurrentVoiceCount>(&notification)) {
                counted = voices->count == random.processors.size();
            }
        }
        // Only block 0 has to deliver a count. The total is the same in every block and an
        // unchanged total is not sent again, so later blocks may leave `counted` false.
        EXPECT_TRUE(counted || block > 0);
    }

    auto const& g = *random.graph.translationGraph;
    std::vector<std::vector<std::uint64_t>> hashes;
    for (auto const& p : random.processors) {
        // Too few runs means a skipped node, too many a node run twice in some block.
        EXPECT_EQ(p->runs, frames.size()) << "seed " << seed;
        EXPECT_EQ(p->fadeOuts, fadeOuts) << "seed " << seed << ": every node, on any thread, knows a fade-out block";
        hashes.push_back(p->hashes);
    }
    // For every wire and every block the source has to finish before the target starts. The casts
    // are valid because `RandomGraph` adds nothing but recording processors as vertices.
    for (auto [it, end] = g.edges(); it != end; ++it) {
        auto const& from = static_cast<RecordingProcessor const&>(*it->source);
        auto const& to = static_cast<RecordingProcessor const&>(*it->target);
        for (std::size_t block = 0; block < frames.size(); ++block) {
            EXPECT_LT(from.finishes[block], to.starts[block]) << "seed " << seed << " block " << block;
        }
    }
    return hashes;
}

TEST(ProcessingExecution, RandomGraphsRunInWireOrderOncePerBlockWithTheSameOutputOnAnyThread)
{
    std::size_t const blocks = 40;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        auto const frames = framesSequence(seed, blocks);
        // Without a workgroup the plan gets one worker; the single-thread workgroup below leaves
        // none. Hashes are listed by node id, not by completion order, so the two results can be
        // compared directly.
        auto const withWorker = runPlan(seed, frames, std::nullopt, 1);
        auto const alone = runPlan(seed, frames, Testing::singleThreadWorkgroup(), 0);
        EXPECT_EQ(withWorker, alone);
    }
}

TEST(ProcessingExecution, AChainRunsEntirelyOnTheHostThread)
{
    std::atomic<std::uint64_t> clock{0};
    ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
    std::vector<std::shared_ptr<RecordingProcessor>> chain;
    for (std::uint32_t i = 0; i < 6; ++i) {
        chain.push_back(std::make_shared<RecordingProcessor>(i, clock, 3));
        if (i > 0) {
            // `addEdge` also brings in nodes the graph doesn't know yet, so the chain needs no
            // `addVertex` calls.
            graph.translationGraph->addEdge(chain[i - 1], chain[i], 0, 0, WireType::Audio);
        }
    }
    auto plan = Processing::BuildWithProcessorGraph(graph, settings, std::nullopt);
    // One source, and one successor for each node but the last, means there is never a second node
    // ready at the same time.
    EXPECT_FALSE(plan->parallelismPossible);
    Transport::PlayheadInfo const playhead;
    for (int block = 0; block < 3; ++block) {
        plan->process(settings.blockSize, playhead, false);
    }
    for (auto const& p : chain) {
        for (auto const& id : p->threads) {
            // An entry nobody wrote holds a default id, which equals no running thread's, so this
            // also proves that every node ran in all three blocks.
            EXPECT_EQ(id, std::this_thread::get_id());
        }
    }
}

ProcessorHandle fake(std::string name, FakePins pins = {.audioIn = 1, .audioOut = 1})
{
    return std::make_shared<FakeProcessor>(std::move(name), pins);
}

// Finds a node by the identity of its processor handle. A missing processor throws, which fails
// the test instead of returning a bad reference. The result refers into the plan and is valid only
// while the plan lives.
StatefulProcessingNode const& nodeOf(Processing const& plan, ProcessorHandle const& p)
{
    for (auto const& node : plan.nodes) {
        if (node->processor == p) {
            return *node;
        }
    }
    throw std::logic_error("no node");
}

TEST(ProcessingPlanBuild, WiresBecomeBuffersAndSuccessors)
{
    auto a = fake("a", {.audioIn = 2, .audioOut = 2, .midiIn = 1, .midiOut = 1});
    auto b = fake("b", {.audioIn = 2, .audioOut = 2, .midiIn = 1, .midiOut = 1});
    auto lonely = fake("lonely", {.audioIn = 2, .audioOut = 1, .midiIn = 1});
    ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
    graph.translationGraph->addVertex(lonely);
    graph.translationGraph->addEdge(a, b, 1, 0, WireType::Audio);
    graph.translationGraph->addEdge(a, b, 0, 0, WireType::Midi);
    auto plan = Processing::BuildWithProcessorGraph(graph, settings, std::nullopt);
    ASSERT_EQ(plan->nodes.size(), 3u);
    checkPinListsAreCompleteAndSorted(*plan);
    auto const& na = nodeOf(*plan, a);
    auto const& nb = nodeOf(*plan, b);
    // Two wires, audio and MIDI, join `a` and `b`, yet `b` appears once as successor and counts
    // one predecessor. Counting wires instead of nodes on one side only would upset the count of
    // finished predecessors a node waits for.
    EXPECT_EQ(na.successors, (std::vector<ProcessingNode*>{const_cast<StatefulProcessingNode*>(&nb)}));
    EXPECT_EQ(nb.numPredecessors, 1u);
    // The two ends of a wire share one buffer, so passing data on needs no copy; pins without a
    // wire get buffers of their own.
    EXPECT_EQ(na.audioOutputs[1].buffer, nb.audioInputs[0].buffer);
    EXPECT_EQ(na.midiOutputs[0].buffer, nb.midiInputs[0].buffer);
    EXPECT_NE(na.audioOutputs[0].buffer, nb.audioInputs[1].buffer);
    // 1 wired + 9 private audio buffers, 1 wired + 3 private MIDI buffers.
    EXPECT_EQ(plan->audioBuffers.size(), 10u);
    EXPECT_EQ(plan->midiBuffers.size(), 4u);
    // The sources are `a` and `lonely`, the nodes without predecessors. Two of them can start at
    // once, which is why parallelism is possible here.
    EXPECT_EQ(plan->sourceNodes.size(), 2u);
    EXPECT_TRUE(plan->parallelismPossible);
    for (auto const& buffer : plan->audioBuffers) {
        EXPECT_TRUE(std::all_of(buffer->begin(), buffer->end(), [](float x) { return x == 0.0f; }));
    }
    EXPECT_EQ(nodeOf(*plan, lonely).wireActivityId, -1);
}

TEST(ProcessingPlanBuild, CyclesAndUnknownWireKindsAreRefused)
{
    auto a = fake("a");
    auto b = fake("b");
    for (bool selfLoop : {false, true}) {
        ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
        if (selfLoop) {
            graph.translationGraph->addEdge(a, a, 0, 0, WireType::Audio);
        } else {
            graph.translationGraph->addEdge(a, b, 0, 0, WireType::Audio);
            // The way back uses another wire type on purpose: a loop has to be found across all
            // types together, since neither the audio nor the MIDI wire forms one alone.
            graph.translationGraph->addEdge(b, a, 0, 0, WireType::Midi);
        }
        try {
            (void)Processing::BuildWithProcessorGraph(graph, settings, std::nullopt);
            ADD_FAILURE() << "built a plan with a cycle";
        } catch (ProcessingGraphContainsLoopsError const& e) {
            EXPECT_STREQ(e.what(), "The graph must be a DAG.");
        }
    }
    ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
    graph.translationGraph->addEdge(a, b, 0, 0, WireType(7));
    try {
        (void)Processing::BuildWithProcessorGraph(graph, settings, std::nullopt);
        ADD_FAILURE() << "built a plan with an unknown wire";
    } catch (std::runtime_error const& e) {
        // The catch accepts any `std::runtime_error`, so the text is what shows that the wire type
        // was the reason for the refusal.
        EXPECT_STREQ(e.what(), "invalid wire type!");
    }
}

TEST(ProcessingPlanBuild, TheLongestSingleFileChainComesFirst)
{
    auto a = fake("a");
    auto w = fake("w");
    auto x = fake("x");
    auto y = fake("y");
    auto z = fake("z");
    auto other = fake("other");
    ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
    auto& g = *graph.translationGraph;
    // The wire to `w` is added first, so insertion order alone would put `w` in front. But `w`
    // also waits for `other`, whereas `x` and then `y` depend on nothing except the node before
    // them, so that branch can be carried straight on by the thread that finished `a`.
    g.addEdge(a, w, 0, 0, WireType::Audio);
    g.addEdge(a, x, 0, 0, WireType::Midi);
    g.addEdge(x, y, 0, 0, WireType::Audio);
    g.addEdge(y, z, 0, 0, WireType::Audio);
    g.addEdge(other, w, 0, 1, WireType::Audio);
    g.addEdge(other, z, 0, 1, WireType::Audio);
    auto plan = Processing::BuildWithProcessorGraph(graph, settings, std::nullopt);
    auto const& successors = nodeOf(*plan, a).successors;
    ASSERT_EQ(successors.size(), 2u);
    EXPECT_EQ(successors[0]->processor, x);
    EXPECT_EQ(successors[1]->processor, w);
}

TEST(ProcessingPlanBuild, WorkerCountFollowsTheWorkgroup)
{
    struct Case {
        int maxThreads; // -1: no workgroup, -2: an invalid one
        std::size_t workers;
    };
    // The workgroup's limit includes the host thread: 2 leaves room for one worker, 1 and 0 for
    // none. A limit of 4 still gives one worker, and an invalid workgroup counts as no workgroup.
    for (Case const c : {Case{-1, 1}, Case{-2, 1}, Case{4, 1}, Case{2, 1}, Case{1, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.maxThreads);
        std::optional<concurrency::Workgroup> workgroup;
        auto const state = std::make_shared<Testing::FakeWorkgroupState>(); // outlives the workgroup
        if (c.maxThreads == -2) {
            // An engaged optional holding a default-constructed workgroup, which is different from
            // the empty optional of the -1 case.
            workgroup.emplace();
        } else if (c.maxThreads >= 0) {
            state->maxThreads = c.maxThreads;
            workgroup = Testing::fakeWorkgroup(state);
        }
        ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
        auto plan = Processing::BuildWithProcessorGraph(graph, settings, workgroup);
        EXPECT_EQ(plan->workerCount(), c.workers);
        EXPECT_EQ(plan->threadSlots.size(), c.workers + 1);
        EXPECT_TRUE(plan->nodes.empty());
        plan->process(8, Transport::PlayheadInfo{}, false); // an empty plan returns at once
    }
}

TEST(ProcessingTiming, PeriodSpinBudgetAndHoldFollowTheSettings)
{
    struct Case {
        float rate;
        std::uint64_t block;
        std::uint64_t period;
        std::uint64_t spin;
        int hold;
    };
    // The period is truncated: 128 / 48000 s gives 2666666 ns. The spin budget is a quarter of it
    // up to 50000 ns: 166666 gives 41666, while 208333 would give 52083 and is capped. The hold is
    // 45 blocks of 2666666 ns, just under 120 ms, and stops at 255 for very short blocks. A zero
    // or negative rate or an empty block gives period 0, the full spin budget and a hold of 1.
    for (Case const c : {Case{48000, 128, 2666666, 50000, 45}, Case{48000, 512, 10666666, 50000, 11},
                         Case{48000, 8, 166666, 41666, 255}, Case{48000, 10, 208333, 50000, 255},
                         Case{0, 128, 0, 50000, 1}, Case{48000, 0, 0, 50000, 1}, Case{-1, 64, 0, 50000, 1}}) {
        ProcessingSettings const s{c.rate, c.block};
        EXPECT_EQ(detail::blockPeriodNanos(s), c.period) << c.rate << "/" << c.block;
        EXPECT_EQ(detail::workerSpinBudgetNanos(s), c.spin) << c.rate << "/" << c.block;
        EXPECT_EQ(detail::wireActivityHoldBlocks(s), c.hold) << c.rate << "/" << c.block;
    }
}

TEST(ProcessingReports, OnlyEverySixteenthSampleAboveTheThresholdIsSignal)
{
    AudioBuffer buffer(64);
    EXPECT_FALSE(detail::audioBufferCarriesSignal(buffer, 64));
    // Index 5 is not a multiple of 16, so even full scale goes unseen there. Index 16 is looked
    // at, but 0.001 doesn't exceed the threshold, and the NaN at 32 fails every ordered
    // comparison.
    buffer[5] = 1.0f;
    buffer[16] = 0.001f;
    buffer[32] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(detail::audioBufferCarriesSignal(buffer, 64));
    // The magnitude counts, so a negative sample qualifies. With 48 frames the last index read is
    // 32, and this sample no longer matters.
    buffer[48] = -0.0011f;
    EXPECT_TRUE(detail::audioBufferCarriesSignal(buffer, 64));
    EXPECT_FALSE(detail::audioBufferCarriesSignal(buffer, 48));
    EXPECT_FALSE(detail::audioBufferCarriesSignal(buffer, 0));
}

/// Writes a signal on its output pair while `active`, and one event on its
/// parameter output.
class Pulse final : public Processor {
public:
    std::uint32_t numAudioOutputPins() const override { return 2; }
    std::uint32_t numMidiOutputPins() const override { return 1; }
    std::uint32_t numParameterOutputPins() const override { return 1; }
    std::string name() const override { return "pulse"; }
    void process(ProcessingInfo const& info) noexcept override
    {
        // The buffer keeps its contents between blocks unless somebody writes it, so the pulse
        // from an earlier block is wiped before `audio` is considered.
        for (auto const& out : *info.audioOutputs) {
            std::fill(out.buffer->begin(), out.buffer->end(), 0.0f);
        }
        // Sample 16 lies on the grid of every sixteenth sample that the signal check reads; at an
        // index such as 5 the pulse would go unnoticed.
        if (audio) {
            (*(*info.audioOutputs)[1].buffer)[16] = 0.5f;
        }
        if (parameter) {
            (*info.parameterOutputs)[0].buffer->push_back(0, ParameterValue_T(true));
        }
        if (notify) {
            info.notifications.push(MidiLearnCompleted{3});
        }
    }
    // Plain bools suffice: the test sets them between blocks, and the plans that use this class
    // have no worker.
    bool audio = false;
    bool parameter = false;
    bool notify = false;
};

// Two unconnected nodes in a plan without a worker, so everything runs on the calling thread. At
// 48000 Hz and 128 frames the activity hold is 45 blocks, the number the hold test counts on.
struct ReportFixture : ::testing::Test {
    std::shared_ptr<Pulse> pulse = std::make_shared<Pulse>();
    std::shared_ptr<Pulse> silent = std::make_shared<Pulse>();
    std::unique_ptr<Processing> plan;
    std::shared_ptr<WireActivitySwitch> feedback = std::make_shared<WireActivitySwitch>();
    Transport::PlayheadInfo playhead;

    void SetUp() override
    {
        ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
        graph.translationGraph->addVertex(pulse);
        graph.translationGraph->addVertex(silent);
        plan = Processing::BuildWithProcessorGraph(graph, ProcessingSettings{48000.0f, 128}, Testing::singleThreadWorkgroup());
        plan->notificationQueue = std::make_shared<RealtimeNotificationTransferQueue>();
        plan->wireActivitySwitch = feedback;
        plan->wireActivityQueue = std::make_shared<WireActivityTransferQueue>();
        plan->wireActivityGeneration = 7;
        // A node reports only once it has an id; a new plan leaves it at -1. The generation set
        // above comes back unchanged in each report.
        nodeFor(pulse).wireActivityId = 1;
        nodeFor(silent).wireActivityId = 2;
        feedback->state = 1;
    }

    StatefulProcessingNode& nodeFor(std::shared_ptr<Pulse> const& p)
    {
        return const_cast<StatefulProcessingNode&>(nodeOf(*plan, p));
    }

    // Runs one block and empties the activity queue, so each call returns the reports of its own
    // block and nothing older.
    std::vector<WireActivityReport> block()
    {
        plan->process(128, playhead, false);
        std::vector<WireActivityReport> reports;
        WireActivityReport report;
        while (plan->wireActivityQueue->pop(report)) {
            reports.push_back(report);
        }
        return reports;
    }
};

TEST_F(ReportFixture, ActivityIsHeldForTheHoldTimeAndReportedOnChangeOnly)
{
    pulse->audio = true;
    pulse->parameter = true;
    auto first = block();
    ASSERT_EQ(first.size(), 2u); // both nodes' first state
    // Sorted by id because the order in which the two nodes report is not part of what is tested.
    std::sort(first.begin(), first.end(), [](auto const& a, auto const& b) { return a.wireActivityId < b.wireActivityId; });
    EXPECT_EQ(first[0].generation, 7);
    EXPECT_EQ(first[0].activeOutputPins, 1u);
    EXPECT_EQ(first[0].activeSignals, 1u);
    EXPECT_EQ(first[1].activeOutputPins, 0u);

    pulse->audio = false;
    pulse->parameter = false;
    // The active block and these 44 silent ones make up the hold of 45 blocks. During them the old
    // state stays in place, and as nothing changes nothing is sent.
    for (int held = 1; held <= 44; ++held) {
        EXPECT_TRUE(block().empty()) << held;
        EXPECT_EQ(nodeFor(pulse).outputActivity, 1u) << held;
    }
    // The 45th silent block ends the hold. Only the pulsing node changes state, so the silent one
    // sends nothing.
    auto const cleared = block();
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].wireActivityId, 1);
    EXPECT_EQ(cleared[0].activeOutputPins, 0u);
    EXPECT_EQ(cleared[0].activeSignals, 0u);
    EXPECT_TRUE(block().empty());
}

TEST_F(ReportFixture, SwitchingFeedbackOnAgainOrLosingAReportMakesEveryNodeReportOnce)
{
    EXPECT_EQ(block().size(), 2u);
    EXPECT_TRUE(block().empty());
    feedback->state = 0;
    EXPECT_TRUE(block().empty());
    // Returning with another non-zero value after 0 makes both nodes report their current state,
    // though neither has changed since its last report.
    feedback->state = 2;
    EXPECT_EQ(block().size(), 2u);
    EXPECT_TRUE(block().empty());

    // A full ring drops the report and raises the overflow: next block, all again.
    pulse->audio = true;
    WireActivityReport const filler{};
    // Pushes until the queue refuses, so the report caused by switching `audio` on can't fit.
    while (plan->wireActivityQueue->push(filler)) {
    }
    // Calls `process` directly because `block` would drain the queue, and the overflow flag has to
    // be seen before the next block clears it.
    plan->process(128, playhead, false);
    EXPECT_TRUE(plan->wireActivityOverflow);
    WireActivityReport drained;
    while (plan->wireActivityQueue->pop(drained)) {
    }
    EXPECT_EQ(block().size(), 2u);
    EXPECT_FALSE(plan->wireActivityOverflow);
}

TEST_F(ReportFixture, NotificationsAndTheVoiceCountAreHandedOverAfterTheBlock)
{
    pulse->notify = true;
    block();
    std::vector<RealtimeNotification> received;
    RealtimeNotification n;
    while (plan->notificationQueue->pop(n)) {
        received.push_back(n);
    }
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(boost::variant2::get<MidiLearnCompleted>(received[0]).controller, 3);
    // The node's own notification comes first and the voice count last. The count is 0, since
    // `Pulse` adds no voices, but a plan's first total is sent even so.
    EXPECT_EQ(boost::variant2::get<CurrentVoiceCount>(received[1]).count, 0u);
    pulse->notify = false;
    block();
    EXPECT_TRUE(plan->notificationQueue->empty()); // same total: no count
    EXPECT_TRUE(plan->threadSlots[0].notifications.empty());
}

TEST(ProcessingReports, UnattachedPlansAndInsertedNodesReportNothing)
{
    auto pulse = std::make_shared<Pulse>();
    pulse->audio = true;
    ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
    graph.translationGraph->addVertex(pulse);
    auto plan = Processing::BuildWithProcessorGraph(graph, settings, Testing::singleThreadWorkgroup());
    auto feedback = std::make_shared<WireActivitySwitch>();
    feedback->state = 1;
    // Switch, queue and an audible signal are all present, leaving the missing id as the only
    // reason for silence.
    plan->wireActivitySwitch = feedback;
    plan->wireActivityQueue = std::make_shared<WireActivityTransferQueue>();
    plan->process(64, Transport::PlayheadInfo{}, false); // wireActivityId stays -1
    EXPECT_TRUE(plan->wireActivityQueue->empty());
}

TEST(ProcessingWorkgroups, TheWorkerMovesToANewWorkgroupAtItsNextWakeUp)
{
    auto first = std::make_shared<Testing::FakeWorkgroupState>();
    auto second = std::make_shared<Testing::FakeWorkgroupState>();
    ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
    graph.translationGraph->addVertex(fake("a"));
    graph.translationGraph->addVertex(fake("b")); // two sources: the worker is woken
    auto plan = Processing::BuildWithProcessorGraph(graph, settings, Testing::fakeWorkgroup(first));
    ASSERT_EQ(plan->workerCount(), 1u);
    // Polls for about two seconds at most, since the worker joins on its own thread at a time the
    // test can't know. The condition is evaluated once more at the end, so one with side effects
    // runs an extra time.
    auto waitFor = [](auto condition) {
        for (int i = 0; i < 2000 && !condition(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return condition();
    };
    EXPECT_TRUE(waitFor([&] { return first->members == 1; }));

    plan->setCurrentWorkgroup(Testing::fakeWorkgroup(second));
    Transport::PlayheadInfo const playhead;
    // Each poll processes a block, because publishing a workgroup doesn't wake the worker by
    // itself: it picks the new one up when a block wakes it.
    EXPECT_TRUE(waitFor([&] {
        plan->process(64, playhead, false);
        return second->members == 1;
    }));
    // Already 0 when the second group shows its member, so the worker has to leave the old group
    // before it joins the new one. The group given at construction is not counted as a
    // publication.
    EXPECT_EQ(first->members.load(), 0);
    EXPECT_EQ(plan->workerWorkgroups.publications(), 1u);

    plan.reset(); // joining the worker ends its membership
    EXPECT_EQ(second->members.load(), 0);
}

} // namespace
} // namespace Vesk::Engine

namespace Vesk::Engine {
namespace {

/// A node that works for `busy`, reports a voice when `voiced`, and notes
/// whether a thread other than the host's ran it and that thread's scheduling.
class ThreadProbe final : public FakeProcessor {
public:
    ThreadProbe(std::string name, bool voiced, std::chrono::microseconds busy, BlockRest rest = BlockRest::Busy)
        : FakeProcessor(std::move(name)), m_voiced(voiced), m_busy(busy), m_rest(rest)
    {
    }

    void process(ProcessingInfo const& info) noexcept override
    {
        info.rest = m_rest;
        // Spins instead of sleeping, so the thread stays occupied as under a real load. With a
        // `busy` of zero the loop ends at once.
        auto const until = std::chrono::steady_clock::now() + m_busy;
        while (std::chrono::steady_clock::now() < until) {
        }
        if (m_voiced) {
            info.activeVoices->fetch_add(1);
        }
        if (std::this_thread::get_id() != host.load()) {
            auto const scheduling = concurrency::callingThreadScheduling();
            workerPolicy.store(scheduling.policy);
            workerPriority.store(scheduling.priority);
            // Stored last: whoever sees the flag set also sees the policy and priority of that
            // run.
            ranOnWorker.store(true);
        }
    }

    std::atomic<std::thread::id> host{std::this_thread::get_id()};
    std::atomic<bool> ranOnWorker{false};
    std::atomic<int> workerPolicy{-1};
    std::atomic<int> workerPriority{-1};

private:
    bool m_voiced;
    std::chrono::microseconds m_busy;
    BlockRest m_rest;
};

// Two sources that report no voices and take no time (the host thread runs
// both before a woken worker could take one) and say `rest` of every block,
// run for ten quiet intervals: the worker's wake-ups (it re-joins a newly
// published workgroup at each, so the joins count them) and the blocks in
// which it ran a node.
struct WakeUps {
    int joins = 0;
    int helped = 0;
    static constexpr int blocks = 10 * static_cast<int>(Processing::quietWakeInterval);
};

WakeUps wakeUpsOfTwoIdleSources(BlockRest rest)
{
    auto a = std::make_shared<ThreadProbe>("a", false, std::chrono::microseconds(0), rest);
    auto b = std::make_shared<ThreadProbe>("b", false, std::chrono::microseconds(0), rest);
    ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
    graph.translationGraph->addVertex(a);
    graph.translationGraph->addVertex(b);
    auto plan = Processing::BuildWithProcessorGraph(graph, settings, std::nullopt);
    EXPECT_EQ(plan->workerCount(), 1u);
    EXPECT_TRUE(plan->parallelismPossible);

    std::array<std::shared_ptr<Testing::FakeWorkgroupState>, 2> groups{
        std::make_shared<Testing::FakeWorkgroupState>(), std::make_shared<Testing::FakeWorkgroupState>()};
    Transport::PlayheadInfo const playhead;
    WakeUps result;
    for (int block = 0; block < WakeUps::blocks; ++block) {
        // Published before `process`, since the wake-up happens inside it. Alternating between two
        // groups makes each block's workgroup differ from the one before it.
        plan->setCurrentWorkgroup(Testing::fakeWorkgroup(groups[block % 2]));
        plan->process(settings.blockSize, playhead, false);
        // Reads and clears the flag together, so a run on the worker counts for this block only.
        bool const aOnWorker = a->ranOnWorker.exchange(false);
        bool const bOnWorker = b->ranOnWorker.exchange(false);
        result.helped += aOnWorker || bOnWorker ? 1 : 0;
        // Longer than the worker's spin budget: each block finds it asleep.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // Has to come before the counters are read, or a late join could be missed. It also ends the
    // worker while `groups` still exists, which is declared after the plan and would otherwise be
    // destroyed first.
    plan.reset(); // the worker has made every join it will make
    result.joins = groups[0]->joins.load() + groups[1]->joins.load();
    return result;
}

// After the first block such a plan wakes its worker only after a block in
// which the worker ran a node, or once in every quiet interval.
TEST(ProcessingExecution, AQuietPlanWakesItsWorkerOnlyAfterItHelpedOrOnceInAnInterval)
{
    WakeUps const busy = wakeUpsOfTwoIdleSources(BlockRest::Busy);
    // One join for the first block, one for each block that followed help from the worker, and 10
    // for the ten quiet intervals: with 3 helped blocks, 14 at most. It is an upper bound because
    // the system's scheduling decides how often the worker helps.
    EXPECT_LE(busy.joins, 1 + busy.helped + WakeUps::blocks / static_cast<int>(Processing::quietWakeInterval))
        << "helped in " << busy.helped << " of " << WakeUps::blocks << " blocks";
}

// A plan whose nodes are at rest has nothing for a worker: it wakes it only
// after a block in which the worker ran a node, never for the interval's sake.
TEST(ProcessingExecution, APlanAtRestWakesItsWorkerOnlyAfterItHelped)
{
    WakeUps const resting = wakeUpsOfTwoIdleSources(BlockRest::Quiet);
    EXPECT_LE(resting.joins, 1 + resting.helped)
        << "helped in " << resting.helped << " of " << WakeUps::blocks << " blocks";
}

// Each case drives the plan from a new host thread with the given
// scheduling; the worker takes on the host thread's real-time policy and
// priority, and normal scheduling under a host thread that is not real-time.
// Real-time cases need the privilege (root here) and are skipped without it.
TEST(ProcessingExecution, TheWorkerRunsAtTheSchedulingOfTheThreadThatDrivesIt)
{
    // Unlike the idle sources above, these report voices and take 200 microseconds each, so a
    // woken worker has time to take one while the host thread runs the other.
    auto a = std::make_shared<ThreadProbe>("a", true, std::chrono::microseconds(200));
    auto b = std::make_shared<ThreadProbe>("b", true, std::chrono::microseconds(200));
    ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
    graph.translationGraph->addVertex(a);
    graph.translationGraph->addVertex(b);
    auto plan = Processing::BuildWithProcessorGraph(graph, settings, std::nullopt);
    ASSERT_EQ(plan->workerCount(), 1u);

    struct Case {
        int hostPolicy;
        int hostPriority;
        int workerPolicy;
        int workerPriority;
    };
    // One plan serves all cases in turn, so the worker has to follow each change. The final case
    // repeats normal scheduling to show that real-time scheduling is given up again.
    Case const cases[] = {
        {SCHED_OTHER, 0, SCHED_OTHER, 0}, {SCHED_FIFO, 5, SCHED_FIFO, 5},   {SCHED_BATCH, 0, SCHED_OTHER, 0},
        {SCHED_RR, 3, SCHED_RR, 3},       {SCHED_FIFO, 1, SCHED_FIFO, 1}, {SCHED_OTHER, 0, SCHED_OTHER, 0},
    };
    Transport::PlayheadInfo const playhead;
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::Message() << "host policy " << c.hostPolicy << " priority " << c.hostPriority);
        bool permitted = true;
        bool matched = false;
        std::thread host([&] {
            sched_param param{};
            param.sched_priority = c.hostPriority;
            if (pthread_setschedparam(pthread_self(), c.hostPolicy, &param) != 0) {
                permitted = false;
                return;
            }
            // Set before any block runs; otherwise the probes would take this new host thread for
            // the worker.
            a->host.store(std::this_thread::get_id());
            b->host.store(std::this_thread::get_id());
            // A worker still spinning from the last case may run a node
            // before its next wake-up: look until one ran after a wake-up.
            for (int block = 0; block < 2000 && !matched; ++block) {
                plan->process(settings.blockSize, playhead, false);
                for (ThreadProbe* probe : {a.get(), b.get()}) {
                    if (probe->ranOnWorker.exchange(false) && probe->workerPolicy.load() == c.workerPolicy &&
                        probe->workerPriority.load() == c.workerPriority) {
                        matched = true;
                    }
                }
            }
        });
        // Joining also makes `permitted` and `matched`, which are plain bools written by the host
        // thread, readable here.
        host.join();
        if (!permitted) {
            std::printf("[ SKIPPED  ] not permitted here: policy %d priority %d\n", c.hostPolicy, c.hostPriority);
            continue;
        }
        EXPECT_TRUE(matched) << "last seen on the worker: policy " << a->workerPolicy.load() << "/"
                             << b->workerPolicy.load() << " priority " << a->workerPriority.load() << "/"
                             << b->workerPriority.load();
    }
}

TEST(BoundedQueue, HoldsExactlyItsCapacityInOrder)
{
    detail::BoundedQueue<int> queue(3);
    int value = 0;
    EXPECT_FALSE(queue.tryPop(value));
    for (int round = 0; round < 3; ++round) { // wrapping around the cells
        EXPECT_TRUE(queue.tryPush(1));
        EXPECT_TRUE(queue.tryPush(2));
        EXPECT_TRUE(queue.tryPush(3));
        // The refused item has to leave the queue untouched: the pops below still yield 1, 2, 3
        // and then nothing.
        EXPECT_FALSE(queue.tryPush(4));
        for (int expected : {1, 2, 3}) {
            ASSERT_TRUE(queue.tryPop(value));
            EXPECT_EQ(value, expected);
        }
        EXPECT_FALSE(queue.tryPop(value));
    }
}

TEST(BoundedQueue, EveryItemArrivesOnceWithConcurrentProducersAndConsumers)
{
    detail::BoundedQueue<std::uint32_t> queue(8);
    constexpr std::uint32_t perProducer = 20000;
    // The atomics start at zero and can't be moved, so the vector gets its final size here.
    // Producer p sends p * 20000 to p * 20000 + 19999, which gives each item its own counter.
    std::vector<std::atomic<int>> seen(2 * perProducer);
    std::atomic<std::uint32_t> received{0};
    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < 2; ++p) {
        // `p` is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&, p] {
            for (std::uint32_t i = 0; i < perProducer; ++i) {
                while (!queue.tryPush(p * perProducer + i)) {
                    std::this_thread::yield();
                }
            }
        });
        threads.emplace_back([&] {
            std::uint32_t item = 0;
            while (received.load() < 2 * perProducer) {
                if (queue.tryPop(item)) {
                    // Counted before `received`, so by the time the total lets the consumers stop,
                    // every item has been recorded.
                    seen[item].fetch_add(1);
                    received.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // A 0 would be a lost item and a 2 one delivered twice. Order is not checked, since two
    // consumers take items independently.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](auto const& n) { return n.load() == 1; }));
}

} // namespace
} // namespace Vesk::Engine

namespace Vesk::Engine {
namespace {

/// One MIDI, parameter and audio pin each way. In the blocks it is told to
/// send in, it sends one event on each event output and ones on its audio
/// output; otherwise it passes on what comes in (its input events, its input
/// audio) and is at rest when nothing did: `idle` then. It notes the blocks
/// it ran in, and any event it found on its outputs before it wrote them or
/// any input that was not quiet when the engine said so.
class RestingProcessor final : public FakeProcessor {
public:
    RestingProcessor(std::string name, BlockRest idle, std::set<std::size_t> sends, std::size_t const& block)
        : FakeProcessor(std::move(name), FakePins{.audioIn = 1, .audioOut = 1, .midiIn = 1, .midiOut = 1}),
          m_idle(idle), m_sends(std::move(sends)), m_block(block)
    {
        // Room for more than the 16 blocks the test runs, so that noting a run doesn't allocate
        // under its guard.
        runs.reserve(64);
    }
    std::uint32_t numParameterInputPins() const override { return 1; }
    std::uint32_t numParameterOutputPins() const override { return 1; }

    void process(ProcessingInfo const& info) noexcept override
    {
        runs.push_back(m_block);
        auto& midiOut = *(*info.midiOutputs)[0].buffer;
        auto& parameterOut = *(*info.parameterOutputs)[0].buffer;
        auto& audioOut = *(*info.audioOutputs)[0].buffer;
        auto& midiIn = *(*info.midiInputs)[0].buffer;
        auto& parameterIn = *(*info.parameterInputs)[0].buffer;
        auto const& audioIn = *(*info.audioInputs)[0].buffer;
        // Looked at before anything is written below, when an event still present can only be left
        // over from an earlier run.
        staleOutputs += !midiOut.empty() || !parameterOut.empty();
        bool const silentIn = std::all_of(audioIn.begin(), audioIn.begin() + info.numFrames, [](float x) { return x == 0.0f; });
        bool const quietIn = midiIn.empty() && parameterIn.empty() && silentIn;
        // Counts one direction only: inputs announced as quiet that carried something. Quiet
        // inputs that were not announced are no error.
        falseQuiet += info.inputsQuiet && !quietIn;
        bool const send = m_sends.contains(m_block);
        if (send) {
            midiOut.push_back(3, UniversalMidiPacket{1, 2});
            parameterOut.push_back(4, ParameterValue_T(1));
        }
        for (auto const& e : midiIn) {
            midiOut.push_back(e);
        }
        for (auto const& e : parameterIn) {
            parameterOut.push_back(e);
        }
        for (std::size_t i = 0; i < info.numFrames; ++i) {
            audioOut[i] = send ? 1.0f : audioIn[i];
        }
        info.rest = send || !quietIn ? BlockRest::Busy : m_idle;
    }

    std::vector<std::size_t> runs;
    int staleOutputs = 0;
    int falseQuiet = 0;

private:
    BlockRest m_idle;
    std::set<std::size_t> m_sends;
    // Refers to the test's own loop counter, so a node knows the true block number even after
    // being skipped. The counter may change only between calls to `process`.
    std::size_t const& m_block;
};

// A -> B -> C and D -> C, every wire kind. A sends in blocks 5 and 9; B and
// C sleep when nothing comes in, A and D are quiet then. An asleep node is
// skipped while everything feeding it is at rest, and runs in the block one
// of them is not, in the block after it was busy (its own outputs carried
// something) and in a block longer than the one it fell asleep in. The
// engine never says quiet of inputs that are not, and a node finds its event
// outputs empty whenever it runs.
TEST(ProcessingExecution, ANodeAsleepIsSkippedWhileEverythingFeedingItIsAtRest)
{
    std::size_t block = 0;
    auto a = std::make_shared<RestingProcessor>("a", BlockRest::Quiet, std::set<std::size_t>{5, 9}, block);
    auto b = std::make_shared<RestingProcessor>("b", BlockRest::Asleep, std::set<std::size_t>{}, block);
    auto c = std::make_shared<RestingProcessor>("c", BlockRest::Asleep, std::set<std::size_t>{}, block);
    auto d = std::make_shared<RestingProcessor>("d", BlockRest::Quiet, std::set<std::size_t>{}, block);
    ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
    auto& g = *graph.translationGraph;
    for (auto const& p : {a, b, c, d}) {
        g.addVertex(p);
    }
    for (auto const& [from, to] : {std::pair{a, b}, {b, c}}) {
        for (WireType type : {WireType::Audio, WireType::Midi, WireType::Parameter}) {
            g.addEdge(from, to, 0, 0, type);
        }
    }
    // Enters the same parameter pin of `c` that `b` feeds, so that pin has two wires and `c` has a
    // second node whose rest it depends on.
    g.addEdge(d, c, 0, 0, WireType::Parameter);
    auto plan = Processing::BuildWithProcessorGraph(graph, settings, std::nullopt);

    Transport::PlayheadInfo const playhead;
    for (; block < 16; ++block) {
        Morvel::Testing::NoAllocationGuard guard;
        // Block 10 has 16 frames and the others 64, so that `b` and `c` fall asleep in a short
        // block and meet a longer one next.
        plan->process(block == 10 ? 16 : settings.blockSize, playhead, false);
        EXPECT_EQ(guard.allocations(), 0u);
    }
    std::vector<std::size_t> const everyBlock{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(a->runs, everyBlock);
    EXPECT_EQ(d->runs, everyBlock);
    // All nodes run in block 0, where `b` and `c` fall asleep. Blocks 5 and 9 bring events from
    // `a`; 6 and 10 follow a busy block. In block 10 they fall asleep having written silence for
    // just 16 frames, so the 64 frames of block 11 wake them once more, and from 12 on they are
    // skipped.
    std::vector<std::size_t> const woken{0, 5, 6, 9, 10, 11};
    EXPECT_EQ(b->runs, woken);
    EXPECT_EQ(c->runs, woken);
    for (auto const& p : {a, b, c, d}) {
        EXPECT_EQ(p->staleOutputs, 0) << p->name();
        EXPECT_EQ(p->falseQuiet, 0) << p->name();
    }
}

} // namespace
} // namespace Vesk::Engine
