/*
 * Checks that inserting splitters and mixers changes how a graph is wired but not who is connected
 * to whom. The connections are recorded before the graph is moved into the splicing function, then
 * the result is flattened by walking through the inserted processors, and the two multisets must
 * be equal. A second check demands that no pin carries more than one edge of a type. Connections
 * compare processors by address, so a test keeps its fakes alive and splicing must reuse them.
 * Fixed examples come first, then refused stereo wiring, then random graphs.
 */
#include "Engine/Splicing.h"

#include "Engine/InsertedProcessors.h"
#include "Engine/Testing/LogCapture.h"
#include "RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

namespace Vesk::Engine::GraphTranslation {
namespace {

using Testing::FakeProcessor;

// Decides by the end of the name alone, so a fake with such a name would be walked through as if
// it had been inserted.
bool isInserted(Processor const& p)
{
    std::string const name = p.name();
    return name.ends_with("Splitter") || name.ends_with("Mixer");
}

/// One wire between two of the caller's processors, seen through any
/// splitters and mixers in between.
using Connection = std::tuple<Processor const*, std::uint32_t, Processor const*, std::uint32_t, WireType>;

/// The connections of a spliced graph, found by following every edge that
/// leaves one of the caller's processors through the inserted processors.
std::multiset<Connection> connectionsThrough(ProcessorTranslationGraph const& g)
{
    std::multiset<Connection> result;
    // A lambda cannot call itself by name, so it receives itself as the first argument. The origin
    // and its pin stay fixed along the walk while the edge moves on.
    auto follow = [&](auto& self, Processor const* origin, std::uint32_t originPin, Edge const& edge) -> void {
        Processor const& to = *edge.target;
        // One of the caller's processors ends the walk and completes one connection. A splitter on
        // the way branches the walk, so one starting edge can yield several connections.
        if (!isInserted(to)) {
            result.emplace(origin, originPin, &to, edge.targetPin, edge.type);
            return;
        }
        std::string const name = to.name();
        std::vector<std::uint32_t> outPins;
        if (name == "AudioSplitter") {
            // The left input feeds the even outputs and the right input the odd ones. With four
            // outputs, input 1 leads to outputs 1 and 3.
            for (std::uint32_t o = edge.targetPin; o < to.numAudioOutputPins(); o += 2) {
                outPins.push_back(o);
            }
        } else if (name == "AudioMixer") {
            // A mixer folds its input pairs onto one output pair by parity: inputs 1, 3 and 5 all
            // leave on output 1.
            outPins.push_back(edge.targetPin % 2);
        } else if (name.ends_with("Splitter")) {
            // Covers the MIDI and parameter splitters, which copy their input to each output. The
            // larger of the two counts is the one that applies to the splitter at hand.
            for (std::uint32_t o = 0; o < std::max(to.numMidiOutputPins(), to.numParameterOutputPins()); ++o) {
                outPins.push_back(o);
            }
        } else {
            // What remains are the MIDI and parameter mixers, followed through their output 0.
            outPins.push_back(0);
        }
        for (auto [it, end] = g.out_edges(edge.target); it != end; ++it) {
            // The type is compared along with the pin, because pins of different wire types can
            // share a number.
            if (std::find(outPins.begin(), outPins.end(), it->sourcePin) != outPins.end() && it->type == edge.type) {
                self(self, origin, originPin, *it);
            }
        }
    };
    for (auto [it, end] = g.edges(); it != end; ++it) {
        // Edges that leave an inserted processor are reached by the walk. Starting from them as
        // well would record connections whose origin is a splitter or mixer.
        if (!isInserted(*it->source)) {
            follow(follow, it->source.get(), it->sourcePin, *it);
        }
    }
    return result;
}

// A multiset keeps repeated wires apart, so a lost or doubled copy shows up in the comparison.
std::multiset<Connection> connectionsOf(ProcessorTranslationGraph const& g)
{
    std::multiset<Connection> result;
    for (auto [it, end] = g.edges(); it != end; ++it) {
        result.emplace(it->source.get(), it->sourcePin, it->target.get(), it->targetPin, it->type);
    }
    return result;
}

// The wire type is part of the key because audio pin 0 and MIDI pin 0 are different pins. The
// count is raised before it is compared, so the second edge on a pin gives 2 and fails with the
// processor's name.
void expectEveryPinCarriesAtMostOneEdge(ProcessorTranslationGraph const& g)
{
    std::map<std::tuple<Processor const*, std::uint32_t, WireType>, int> outgoing;
    std::map<std::tuple<Processor const*, std::uint32_t, WireType>, int> incoming;
    for (auto [it, end] = g.edges(); it != end; ++it) {
        // The extra parentheses keep the commas inside the braces from being read as separators of
        // the macro's arguments.
        EXPECT_EQ((++outgoing[{it->source.get(), it->sourcePin, it->type}]), 1) << it->source->name();
        EXPECT_EQ((++incoming[{it->target.get(), it->targetPin, it->type}]), 1) << it->target->name();
    }
}

std::size_t countNamed(ProcessorTranslationGraph const& g, std::string const& name)
{
    std::size_t n = 0;
    for (auto [it, end] = g.vertices(); it != end; ++it) {
        n += (*it)->name() == name;
    }
    return n;
}

// Copies the wiring but shares the processors, so connections taken from the original and from the
// spliced copy can be compared by address. Vertices go in first, which keeps their order and
// preserves those without edges.
GraphPtr copyOf(ProcessorTranslationGraph const& g)
{
    auto copy = std::make_unique<ProcessorTranslationGraph>();
    for (auto [it, end] = g.vertices(); it != end; ++it) {
        copy->addVertex(*it);
    }
    for (auto [it, end] = g.edges(); it != end; ++it) {
        copy->addEdge(it->source, it->target, it->sourcePin, it->targetPin, it->type);
    }
    return copy;
}

std::shared_ptr<FakeProcessor> fake(std::string name, FakeProcessor::Pins pins = {})
{
    return std::make_shared<FakeProcessor>(std::move(name), pins);
}

// Takes the even pin of each pair and wires the odd neighbour alongside it: pins 0 and 2 give the
// edges 0 to 2 and 1 to 3.
void addStereo(ProcessorTranslationGraph& g, ProcessorHandle const& s, std::uint32_t sp, ProcessorHandle const& t,
               std::uint32_t tp)
{
    g.addEdge(s, t, sp, tp, WireType::Audio);
    g.addEdge(s, t, sp + 1, tp + 1, WireType::Audio);
}

struct MidiInput : FakeProcessor, EventInProcessorInterface {
    MidiInput() : FakeProcessor("MIDI in", {.midiOut = 1}) {}
    EventInProcessorInterface* getEventInProcessorInterface() override { return this; }
    void setReadCallback(ReadCallback) override {}
};

TEST(Splicing, WithoutFanTheEdgesStayAndOnlyTheMidiInputSurvivesWithoutEdges)
{
    auto g = std::make_unique<ProcessorTranslationGraph>();
    auto input = std::make_shared<MidiInput>();
    auto synth = fake("synth", {.audioOut = 2, .midiIn = 1});
    auto out = fake("out", {.audioIn = 2});
    auto lonely = fake("lonely");
    // Neither this processor nor the next one gets an edge. Of the four vertices three must
    // remain: the MIDI input is kept for its role, the lonely one is dropped.
    g->addVertex(input);
    g->addVertex(lonely);
    addStereo(*g, synth, 0, out, 0);
    // Has to be recorded here, as the graph is moved away by the splicing call.
    auto const before = connectionsOf(*g);

    auto const result = spliceMixersAndSplitters(std::move(g));
    EXPECT_EQ(connectionsOf(*result), before);
    EXPECT_EQ(result->num_vertices(), 3u);
    EXPECT_EQ(result->eventInputProcessor(), input);
    EXPECT_FALSE(result->obtainProcessor(lonely.get()));
}

TEST(Splicing, FanOutAndFanInGetSplittersAndMixers)
{
    auto g = std::make_unique<ProcessorTranslationGraph>();
    auto input = std::make_shared<MidiInput>();
    auto samplerA = fake("samplerA", {.audioOut = 4, .midiIn = 1});
    auto samplerB = fake("samplerB", {.audioOut = 4, .midiIn = 1});
    auto out = fake("out", {.audioIn = 4});
    auto arp = fake("arp", {.midiIn = 1});
    // Three edges leave the same MIDI pin, which calls for one splitter with three outputs.
    g->addEdge(input, samplerA, 0, 0, WireType::Midi);
    g->addEdge(input, samplerB, 0, 0, WireType::Midi);
    g->addEdge(input, arp, 0, 0, WireType::Midi);
    // Each sampler uses its own audio output once, so no audio splitter is needed. Both output
    // pairs of the two samplers meet at the same pairs of the target, which gives one mixer for
    // pins 0 and 1 and another for pins 2 and 3.
    addStereo(*g, samplerA, 0, out, 0);
    addStereo(*g, samplerB, 0, out, 0);
    addStereo(*g, samplerA, 2, out, 2); // both preview pairs
    addStereo(*g, samplerB, 2, out, 2);
    auto const before = connectionsOf(*g);

    auto const result = spliceMixersAndSplitters(std::move(g));
    expectEveryPinCarriesAtMostOneEdge(*result);
    EXPECT_EQ(connectionsThrough(*result), before);
    EXPECT_EQ(countNamed(*result, "MidiSplitter"), 1u);
    EXPECT_EQ(countNamed(*result, "AudioMixer"), 2u);
    EXPECT_EQ(countNamed(*result, "AudioSplitter"), 0u);

    // The splitter's output k feeds the k-th of the original edges.
    ProcessorHandle splitter;
    // After splicing the input has a single outgoing edge left, so the loop ends up with the
    // splitter.
    for (auto [it, end] = result->out_edges(input); it != end; ++it) {
        splitter = it->target;
    }
    ASSERT_TRUE(splitter);
    EXPECT_EQ(splitter->numMidiOutputPins(), 3u);
    std::vector<std::string> fed(3);
    for (auto [it, end] = result->out_edges(splitter); it != end; ++it) {
        // The checked access turns an unexpected pin into an exception instead of a write outside
        // the vector. A pin that feeds nothing leaves its name empty and fails the comparison.
        fed.at(it->sourcePin) = it->target->name();
    }
    EXPECT_EQ(fed, (std::vector<std::string>{"samplerA", "samplerB", "arp"}));
}

TEST(Splicing, AudioPairFannedOutFeedsEachTargetPairFromItsOwnSplitterPair)
{
    auto g = std::make_unique<ProcessorTranslationGraph>();
    auto source = fake("source", {.audioOut = 2});
    auto first = fake("first", {.audioIn = 2});
    auto second = fake("second", {.audioIn = 4});
    addStereo(*g, source, 0, first, 0);
    addStereo(*g, source, 0, second, 2);
    // Runs the splitter step alone, without the mixers.
    auto const result = spliceSplitters(std::move(g));
    ASSERT_EQ(countNamed(*result, "AudioSplitter"), 1u);
    std::set<std::tuple<std::uint32_t, std::string, std::uint32_t>> fed;
    for (auto [it, end] = result->edges(); it != end; ++it) {
        if (it->source->name() == "AudioSplitter") {
            fed.emplace(it->sourcePin, it->target->name(), it->targetPin);
        } else {
            // The edges that do not leave the splitter must be the two that enter it, each on the
            // input with the same number as the source pin.
            EXPECT_EQ(it->target->name(), "AudioSplitter");
            EXPECT_EQ(it->sourcePin, it->targetPin);
        }
    }
    // The splitter's first output pair serves the first target and its second pair the second,
    // where the wires arrive on pins 2 and 3 as they did before.
    EXPECT_EQ(fed, (std::set<std::tuple<std::uint32_t, std::string, std::uint32_t>>{
                       {0, "first", 0}, {1, "first", 1}, {2, "second", 2}, {3, "second", 3}}));
}

TEST(Splicing, ParameterFanOutAndFanInCombine)
{
    auto level = std::make_shared<BooleanParameter>("a", "A", false);
    auto g = std::make_unique<ProcessorTranslationGraph>();
    auto lfo = fake("lfo");
    auto automation = fake("automation");
    auto cc = fake("cc");
    auto x = fake("x");
    auto y = fake("y");
    // This one pin feeds two targets and is the only one to fan out, since the automation uses a
    // separate pin for each of its edges. On the other side, x receives three edges on pin 0 and y
    // two on pin 1, which gives mixers with three and two inputs.
    g->addEdge(lfo, x, 0, 0, WireType::Parameter);
    g->addEdge(lfo, y, 0, 1, WireType::Parameter);
    g->addEdge(automation, x, 0, 0, WireType::Parameter);
    g->addEdge(automation, y, 1, 1, WireType::Parameter);
    g->addEdge(cc, x, 0, 0, WireType::Parameter);
    auto const before = connectionsOf(*g);
    auto const result = spliceMixersAndSplitters(std::move(g));
    expectEveryPinCarriesAtMostOneEdge(*result);
    EXPECT_EQ(connectionsThrough(*result), before);
    EXPECT_EQ(countNamed(*result, "ParameterSplitter"), 1u);
    ASSERT_EQ(countNamed(*result, "ParameterMixer"), 2u);
    std::multiset<std::uint32_t> mixerInputs;
    for (auto [it, end] = result->vertices(); it != end; ++it) {
        if ((*it)->name() == "ParameterMixer") {
            mixerInputs.insert((*it)->numParameterInputPins());
        }
    }
    EXPECT_EQ(mixerInputs, (std::multiset<std::uint32_t>{2, 3}));
}

TEST(Splicing, MismatchedStereoPairsAreRefusedAfterLogging)
{
    // Describes one badly paired wiring and the message it must log. The flags pick the edges
    // built in the loop below.
    struct Case {
        char const* name;
        bool fanOut; // true: splitter side
        bool partnerElsewhere;
        char const* logged;
        bool oddPinFannedAlone = false; // the even pin has one edge: its partner's two would be lost
    };
    for (Case const c : {Case{"odd pin short", true, false, "Mismatching stereo pair found when creating audio splitters"},
                         Case{"odd pin fanned alone", true, false,
                              "Mismatching stereo pair found when creating audio splitters", true},
                         Case{"mixer odd pin fed alone", false, false,
                              "Mismatching stereo pair found when creating audio mixers", true},
                         Case{"partner elsewhere", true, true, "Mismatching stereo pair found when creating audio splitters"},
                         Case{"mixer odd pin short", false, false, "Mismatching stereo pair found when creating audio mixers"}}) {
        SCOPED_TRACE(c.name);
        auto g = std::make_unique<ProcessorTranslationGraph>();
        auto a = fake("a", {.audioIn = 4, .audioOut = 4});
        auto b = fake("b", {.audioIn = 4, .audioOut = 4});
        auto d = fake("d", {.audioIn = 4, .audioOut = 4});
        if (c.oddPinFannedAlone) {
            // One edge per pin makes a matching pair first; a single further edge then unbalances
            // it. The odd pin ends up with two edges and the even pin with one, either leaving the
            // first processor or arriving at the last.
            g->addEdge(a, d, 0, 0, WireType::Audio);
            g->addEdge(a, d, 1, 1, WireType::Audio);
            if (c.fanOut) {
                g->addEdge(a, b, 1, 1, WireType::Audio);
            } else {
                g->addEdge(b, d, 0, 1, WireType::Audio);
            }
        } else if (c.fanOut) {
            // The even pin fans out to two targets while the odd pin has only one edge, so the
            // pair does not match.
            g->addEdge(a, b, 0, 0, WireType::Audio);
            g->addEdge(a, d, 0, 0, WireType::Audio);
            g->addEdge(a, b, 1, 1, WireType::Audio);
            if (c.partnerElsewhere) {
                // Now both pins have two edges, but the even one arrives on pin 0 and the odd one
                // on pin 3. Equal counts are not enough: the partner must land on the neighbouring
                // pin.
                g->addEdge(a, d, 1, 3, WireType::Audio);
            }
        } else {
            // The mixer side of the same imbalance: pin 0 of the target receives two edges and pin
            // 1 one.
            g->addEdge(a, d, 0, 0, WireType::Audio);
            g->addEdge(b, d, 0, 0, WireType::Audio);
            g->addEdge(a, d, 1, 1, WireType::Audio);
        }
        // Has to exist before the call, so that it sees what is logged ahead of the exception.
        Vesk::Engine::Testing::LogCapture log;
        try {
            (void)spliceMixersAndSplitters(std::move(g));
            ADD_FAILURE() << "no exception";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "Invalid stereo pair");
        }
        // The exception text is the same in each case; only the log tells whether the splitter or
        // the mixer step refused the pair.
        EXPECT_NE(log.text().find(std::string("ERROR: ") + c.logged), std::string::npos) << log.text();
    }
}

TEST(Splicing, RandomGraphsKeepEveryConnectionWithOneEdgePerPin)
{
    for (std::uint32_t seed = 1; seed <= 100; ++seed) {
        std::mt19937 random(seed);
        std::vector<std::shared_ptr<FakeProcessor>> processors;
        // Gives two to nine processors, and the edge draw below gives 0 to 29 rounds, so a graph
        // without edges is possible as well.
        std::size_t const count = 2 + random() % 8;
        for (std::size_t i = 0; i < count; ++i) {
            processors.push_back(fake("p" + std::to_string(i), {.audioIn = 4, .audioOut = 4, .midiIn = 2, .midiOut = 2}));
        }
        auto g = std::make_unique<ProcessorTranslationGraph>();
        std::size_t const edges = random() % 30;
        for (std::size_t e = 0; e < edges; ++e) {
            auto const& s = processors[random() % count];
            auto const& t = processors[random() % count];
            switch (random() % 3) {
            // Audio is added in whole pairs starting at pin 0 or 2. A lone audio edge could form a
            // mismatched pair, which splicing refuses with an exception.
            case 0: addStereo(*g, s, 2 * (random() % 2), t, 2 * (random() % 2)); break;
            case 1: g->addEdge(s, t, random() % 2, random() % 2, WireType::Midi); break;
            default: g->addEdge(s, t, random() % 3, random() % 3, WireType::Parameter); break;
            }
        }
        auto const before = connectionsOf(*g);
        auto const result = spliceMixersAndSplitters(copyOf(*g));
        // Adds the seed to any failure reported below it.
        SCOPED_TRACE(seed);
        expectEveryPinCarriesAtMostOneEdge(*result);
        EXPECT_EQ(connectionsThrough(*result), before);
    }
}

} // namespace
} // namespace Vesk::Engine::GraphTranslation
