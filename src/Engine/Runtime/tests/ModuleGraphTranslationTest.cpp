/*
 * Translates small module graphs into processor graphs and checks the result as text. GraphBuilder
 * sets up modules, parameters, wires and mappings, translate() runs the translation, and edgesOf()
 * and verticesOf() turn the outcome into strings that can be compared with a written list. The
 * expected strings follow from label(), which names inserted mixers and splitters after their
 * neighbours. Two further groups of checks call single translation steps directly to see how they
 * refuse bad mappings, and follow host callbacks and host automation through a finished graph.
 */
#include "Engine/ModuleGraphTranslation.h"

#include "Engine/ParameterAccess.h"
#include "Engine/Testing/LogCapture.h"
#include "Morvel/Testing/AllocationTrap.h"
#include "TranslationFakes.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace Vesk::Engine::GraphTranslation {
namespace {

using Testing::GraphBuilder;

/// A processor's name; inserted splitters and mixers are named after the pin
/// they serve, so that edge sets compare without addresses.
std::string label(ProcessorTranslationGraph const& g, ProcessorHandle const& p)
{
    std::string const name = p->name();
    if (name.ends_with("Mixer")) {
        // The first edge is enough, since the difference between target and source pin is the same
        // along a mixer's outputs. A mixer feeding AudioOut pins 2 and 3 from its pins 0 and 1
        // gives 2 either way and is labelled "AudioMixer>AudioOut:2". Without an outgoing edge the
        // plain name is returned.
        for (auto [it, end] = g.out_edges(p); it != end; ++it) {
            return name + ">" + it->target->name() + ":" + std::to_string(it->targetPin - it->sourcePin);
        }
    }
    // The mirror image for splitters: the incoming edge gives the name, and the source pin minus
    // the splitter's own pin gives the base pin.
    if (name.ends_with("Splitter")) {
        for (auto [it, end] = g.in_edges(p); it != end; ++it) {
            return name + "<" + it->source->name() + ":" + std::to_string(it->sourcePin - it->targetPin);
        }
    }
    return name;
}

// A multiset keeps duplicates, so an edge that is wrongly inserted twice makes a comparison fail.
std::multiset<std::string> edgesOf(ProcessorTranslationGraph const& g)
{
    // Indexed by the numeric value of the edge type, so the order must match that enumeration.
    static char const* const kinds[] = {"audio", "midi", "param"};
    std::multiset<std::string> result;
    for (auto [it, end] = g.edges(); it != end; ++it) {
        result.insert(label(g, it->source) + ":" + std::to_string(it->sourcePin) + " -> " + label(g, it->target) + ":" +
                      std::to_string(it->targetPin) + " " + kinds[int(it->type)]);
    }
    return result;
}

// Shows processors without edges too, which edgesOf() cannot. Being a set, it merges processors
// that share a label, so it tells which kinds are present and not how many.
std::set<std::string> verticesOf(ProcessorTranslationGraph const& g)
{
    std::set<std::string> result;
    for (auto [it, end] = g.vertices(); it != end; ++it) {
        result.insert(label(g, *it));
    }
    return result;
}

ProcessingSettings const settings{48000.0f, 256};

// The returned object owns the translation graph. A test that keeps a reference to the graph must
// keep the result as well. The last three arguments are host callbacks, left empty here.
std::unique_ptr<ProcessorGraph> translate(ModuleGraph const& graph, bool learn = false)
{
    return translateModuleGraph(graph, learn, settings, {}, {}, {});
}

struct TranslationFixture : ::testing::Test {
    GraphBuilder builder;
    // The id under which translation looks for the preferred target of the preview bus.
    std::string const out = std::string(previewBusTargetInstanceId);

    void addDefaultInstrument()
    {
        builder.add("in", Testing::midiInputKind());
        builder.add(out, Testing::audioOutputKind());
        // Volume is added before mute, so they become parameter pins 0 and 1 of the output, as the
        // expected edges rely on.
        builder.parameter<FloatParameter>(out, "Main Volume", "MAIN_VOLUME", DenormalisedValue<float>{0.0f}, NoUnit,
                                          LinearScaler{{-72.0f, 18.0f}});
        builder.parameter<BooleanParameter>(out, "Mute", "MUTE", false);
    }
};

TEST_F(TranslationFixture, AnEmptyInstrumentGetsASilentSourceAndAutomationButNoCCProcessor)
{
    addDefaultInstrument();
    auto const result = translate(builder.graph);
    auto const& g = *result->translationGraph;
    // The output has four audio pins, a main pair and a preview pair, and with nothing wired to
    // them the silent source feeds all four. MidiIn has no edge, so it appears only in the vertex
    // list below.
    EXPECT_EQ(edgesOf(g), (std::multiset<std::string>{
                              "Null:0 -> AudioOut:0 audio", "Null:1 -> AudioOut:1 audio", "Null:2 -> AudioOut:2 audio",
                              "Null:3 -> AudioOut:3 audio", "Automation:0 -> AudioOut:0 param",
                              "Automation:1 -> AudioOut:1 param"}));
    EXPECT_EQ(verticesOf(g), (std::set<std::string>{"MidiIn", "AudioOut", "Null", "Automation"}));
    ASSERT_TRUE(g.automationProcessor());
    // The graph hands out a general processor handle; the cast gives access to the mute set, which
    // must contain the output's mute parameter and not its volume.
    auto const& automation = static_cast<AutomationProcessor const&>(*g.automationProcessor());
    ASSERT_EQ(automation.muteParameters().size(), 1u);
    EXPECT_EQ((*automation.muteParameters().begin())->id, "MUTE");
    EXPECT_EQ(builder.processorOf(out).kind.audioOutput, true);
    // Translation also configures the modules, so the fake must have recorded the settings passed
    // to translate().
    EXPECT_EQ(static_cast<Testing::FakeModule&>(*builder.graph.findInstanceForId("in")->module).configuredWith, settings);
}

TEST_F(TranslationFixture, MidiLearnInsertsALearningCCProcessorBehindTheMidiInput)
{
    addDefaultInstrument();
    // No controller is mapped here. Learning alone is reason enough to insert the processor,
    // because it has to see incoming controllers.
    auto const result = translate(builder.graph, true);
    auto const& g = *result->translationGraph;
    EXPECT_EQ(edgesOf(g).count("MidiIn:0 -> Midi CC Automation:0 midi"), 1u);
    ProcessorHandle cc;
    for (auto [it, end] = g.vertices(); it != end; ++it) {
        if ((*it)->name() == "Midi CC Automation") {
            cc = *it;
        }
    }
    ASSERT_TRUE(cc);
    // The name is the same with and without learning, so only the dynamic type shows which variant
    // was inserted.
    EXPECT_TRUE(dynamic_cast<CCProcessor<true> const*>(cc.get()));
    // With an empty mapping table there is nothing to drive, hence no parameter pins and no
    // outgoing edges.
    EXPECT_EQ(cc->numParameterOutputPins(), 0u);
    EXPECT_EQ(g.out_degree(cc), 0u);
}

TEST_F(TranslationFixture, SamplersAreWiredThroughCCProcessorSplittersMixersAndThePreviewBus)
{
    addDefaultInstrument();
    builder.add("samplerA", Testing::samplerKind("SamplerA", true));
    builder.add("samplerB", Testing::samplerKind("SamplerB", true));
    auto& gain = builder.parameter<IntegerParameter>("samplerA", "Gain", "GAIN", 0, 0, 127, NoUnit);
    builder.parameter<IntegerParameter>("samplerB", "Tune", "TUNE", 0, 0, 12, NoUnit);
    for (char const* sampler : {"samplerA", "samplerB"}) {
        // One module wire stands for a stereo pair: each audio wire below becomes two edges on
        // neighbouring pins. The preview edges from sampler pins 2 and 3 appear without any wire.
        builder.wire("in", "MO1", sampler, "MI1", ModulePinType::Midi);
        builder.wire(sampler, "AO1", out, "AI1", ModulePinType::Audio);
    }
    // Only the gain gets a controller. It then has two sources, controller and automation, and
    // needs a mixer in front of its pin, whereas the tune has automation alone.
    builder.graph.ccMappings[ParameterMappingKey("samplerA", "GAIN")] = 7;

    auto const result = translate(builder.graph);
    auto const& g = *result->translationGraph;
    std::multiset<std::string> const expected{
        "MidiIn:0 -> Midi CC Automation:0 midi",
        "Midi CC Automation:0 -> MidiSplitter<Midi CC Automation:0:0 midi",
        "MidiSplitter<Midi CC Automation:0:0 -> SamplerA:0 midi",
        "MidiSplitter<Midi CC Automation:0:1 -> SamplerB:0 midi",
        // main pair and preview pair, each mixed from both samplers
        "SamplerA:0 -> AudioMixer>AudioOut:0:0 audio", "SamplerA:1 -> AudioMixer>AudioOut:0:1 audio",
        "SamplerB:0 -> AudioMixer>AudioOut:0:2 audio", "SamplerB:1 -> AudioMixer>AudioOut:0:3 audio",
        "AudioMixer>AudioOut:0:0 -> AudioOut:0 audio", "AudioMixer>AudioOut:0:1 -> AudioOut:1 audio",
        "SamplerA:2 -> AudioMixer>AudioOut:2:0 audio", "SamplerA:3 -> AudioMixer>AudioOut:2:1 audio",
        "SamplerB:2 -> AudioMixer>AudioOut:2:2 audio", "SamplerB:3 -> AudioMixer>AudioOut:2:3 audio",
        "AudioMixer>AudioOut:2:0 -> AudioOut:2 audio", "AudioMixer>AudioOut:2:1 -> AudioOut:3 audio",
        // the CC-mapped gain is fed by the CC processor and the automation
        "Midi CC Automation:0 -> ParameterMixer>SamplerA:0:0 param",
        "ParameterMixer>SamplerA:0:0 -> SamplerA:0 param",
    };
    auto const edges = edgesOf(g);
    // Each expected edge must occur exactly once. Together with the total checked below, this
    // rules out any further edge that does not come from automation.
    for (auto const& e : expected) {
        EXPECT_EQ(edges.count(e), 1u) << e;
    }
    // Automation edges are counted and not spelled out, so the test does not depend on which
    // automation pin serves which parameter.
    std::size_t automationEdges = 0;
    for (auto const& e : edges) {
        automationEdges += e.starts_with("Automation:");
    }
    EXPECT_EQ(automationEdges, 4u); // main volume, mute, gain, tune
    // The list holds 18 edges and automation adds 4, which makes 22.
    EXPECT_EQ(edges.size(), expected.size() + 4);
    EXPECT_EQ(verticesOf(g).count("Null"), 0u);

    // The CC processor was given the table and the pin of the gain.
    for (auto [it, end] = g.vertices(); it != end; ++it) {
        if (auto const* cc = dynamic_cast<CCProcessor<false> const*>(it->get())) {
            // The map is keyed by the address of the parameter, so this also proves that
            // translation refers to the module's own parameter and not to a copy.
            EXPECT_EQ(cc->pinMap(), (CCPinMap{{&gain, 0}}));
        }
    }
}

TEST_F(TranslationFixture, ControlSignalsAreWiredFromTheSignalMapOnly)
{
    addDefaultInstrument();
    builder.add("lfo", {.name = "Lfo"});
    builder.add("synth", Testing::samplerKind("Synth", false));
    builder.signal("lfo", "SIG");
    builder.parameter<FloatParameter>("synth", "Cutoff", "CUT", DenormalisedValue<float>{0.0f}, NoUnit,
                                      LinearScaler{{0.0f, 1.0f}});
    builder.parameter<FloatParameter>("synth", "Res", "RES", DenormalisedValue<float>{0.0f}, NoUnit,
                                      LinearScaler{{0.0f, 1.0f}});
    builder.wire("synth", "AO1", out, "AI1", ModulePinType::Audio);
    builder.wire("lfo", "SIG", "synth", "CUT", ModulePinType::Signal); // gives no edge by itself
    // One signal with two targets calls for a splitter. Each target also receives automation, so
    // each gets its own mixer, where the signal takes input 0.
    builder.connectSignal("lfo", "SIG", "synth", "CUT");
    builder.connectSignal("lfo", "SIG", "synth", "RES");

    // The temporary result lives until the end of this statement, which is long enough because
    // edgesOf() returns strings of its own.
    auto const edges = edgesOf(*translate(builder.graph)->translationGraph);
    for (std::string const e : {"Lfo:0 -> ParameterSplitter<Lfo:0:0 param",
                                "ParameterSplitter<Lfo:0:0 -> ParameterMixer>Synth:0:0 param",
                                "ParameterSplitter<Lfo:0:1 -> ParameterMixer>Synth:1:0 param",
                                "ParameterMixer>Synth:0:0 -> Synth:0 param", "ParameterMixer>Synth:1:0 -> Synth:1 param"}) {
        EXPECT_EQ(edges.count(e), 1u) << e;
    }
}

TEST_F(TranslationFixture, IsolatedModulesAreDroppedAndCCMappingsNeedAMidiInput)
{
    builder.add(out, Testing::audioOutputKind());
    // This module has no wires and no parameters, so nothing connects to it. The synth has no
    // wires either, but its gain is fed by automation, which keeps it in the graph.
    builder.add("idle", {.name = "Idle"});
    builder.add("synth", Testing::samplerKind("Synth", false));
    builder.parameter<IntegerParameter>("synth", "Gain", "GAIN", 0, 0, 127, NoUnit);
    builder.graph.ccMappings[ParameterMappingKey("synth", "GAIN")] = 1;
    // Learning is on and a controller is mapped, yet without a MIDI input there is no place for a
    // CC processor and none may appear.
    auto const result = translate(builder.graph, true);
    EXPECT_EQ(verticesOf(*result->translationGraph),
              (std::set<std::string>{"AudioOut", "Null", "Automation", "Synth"}));
}

TEST_F(TranslationFixture, WiresNamingUnknownPinsAreRefusedAfterLogging)
{
    addDefaultInstrument();
    builder.add("synth", Testing::samplerKind("Synth", false));
    builder.wire("synth", "AO9", out, "AI1", ModulePinType::Audio);
    // The capture has to exist before the translation runs, since the message is logged before the
    // exception is thrown.
    Vesk::Engine::Testing::LogCapture log;
    try {
        (void)translate(builder.graph);
        // Reached only if nothing was thrown. An exception of another type is not caught here and
        // also fails the test.
        ADD_FAILURE() << "translated";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "Unknown pin IDs in module wire");
    }
    EXPECT_NE(log.text().find("ERROR: Unknown pin IDs in module wire"), std::string::npos);
}

TEST_F(TranslationFixture, ThePreviewBusPrefersTheDefaultAudioOutputAndOtherwiseTheFirstInSlotOrder)
{
    auto outputNamed = [](std::string name) {
        auto kind = Testing::audioOutputKind();
        kind.name = std::move(name);
        return kind;
    };
    struct Case {
        std::string first, second; // instance ids of two audio outputs; "first" sorts first
        std::string target;        // the one the preview pair feeds
        std::string silenced;      // the one a null processor feeds
    };
    // In the first case the preferred id wins although it is not the first in order. In the second
    // neither id is the preferred one, so order decides.
    for (Case const& c : {Case{"aaa-first", out, "Second", "First"}, Case{"aaa-first", "zzz-second", "First", "Second"}}) {
        SCOPED_TRACE(c.second);
        GraphBuilder graph;
        graph.add(c.first, outputNamed("First"));
        graph.add(c.second, outputNamed("Second"));
        // The sampler is not wired to anything. Its main pair therefore has no edges, and only the
        // preview pair on pins 2 and 3 is connected.
        graph.add("sampler", Testing::samplerKind("Sampler", true));
        auto const edges = edgesOf(*translate(graph.graph)->translationGraph);
        // Only the preview pair feeds the target: it gets no null processor.
        EXPECT_EQ(edges, (std::multiset<std::string>{
                             "Sampler:2 -> " + c.target + ":2 audio", "Sampler:3 -> " + c.target + ":3 audio",
                             "Null:0 -> " + c.silenced + ":0 audio", "Null:1 -> " + c.silenced + ":1 audio",
                             "Null:2 -> " + c.silenced + ":2 audio", "Null:3 -> " + c.silenced + ":3 audio"}));
    }
}

TEST(TranslationSteps, MappingsOfItemsNoProcessorServesAreRefusedAfterLogging)
{
    Parameters owned;
    // Part of the one processor in the graph, so each case mixes a known item with a stray one and
    // the refusal can be traced to the stray.
    auto const known = owned.addParameter<IntegerParameter>("Gain", "GAIN", 0, 0, 127, NoUnit);
    ParameterControlSignals signals;
    auto const signal = signals.addParameterControlSignal<ParameterControlSignal<FloatParameter>>("Sig", "SIG");
    // Items of a module whose processor is not in the graph.
    Parameters strayParameters;
    auto const stranger = strayParameters.addParameter<IntegerParameter>("Lost", "LOST", 0, 0, 127, NoUnit);
    ParameterControlSignals straySignals;
    auto const lost = straySignals.addParameterControlSignal<ParameterControlSignal<FloatParameter>>("Lost", "LOST");

    // The steps take ownership of the graph, so each case needs a new one. The single processor is
    // a MIDI input because the CC step needs one to attach to.
    auto graph = [&] {
        auto g = std::make_unique<ProcessorTranslationGraph>();
        g->addVertex(std::make_shared<Testing::FakeModuleProcessor>(Testing::midiInputKind(), owned, signals));
        return g;
    };
    struct Case {
        char const* logged;
        char const* thrown;
        std::function<void()> step;
    };
    Case const cases[] = {
        {"Module graph contains a parameter in the CC assignments which does not exist in the processor graph",
         "CC-connected parameter does not exist in the graph",
         [&] {
             // Both parameters hang on the same controller: one stray among valid targets is
             // enough to refuse the whole table.
             auto table = std::make_unique<CCTargets>();
             (*table)[7] = {known.get(), stranger.get()};
             (void)addCCProcessor(graph(), std::move(table), false);
         }},
        {"Module graph signal map refers to parameter unknown by the processor graph", "Unknown parameter",
         [&] { (void)addSignalConnections(graph(), {{signal.get(), {stranger.get()}}}); }},
        {"Module graph signal map refers to signal unknown by the processor graph", "Unknown signal",
         [&] { (void)addSignalConnections(graph(), {{lost.get(), {known.get()}}}); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.thrown);
        Vesk::Engine::Testing::LogCapture log;
        try {
            // Each step must both log and throw. The logged text is the longer one and is searched
            // for after its ERROR prefix, while the thrown text must match exactly.
            c.step();
            ADD_FAILURE() << "accepted";
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), c.thrown);
        }
        EXPECT_NE(log.text().find(std::string("ERROR: ") + c.logged), std::string::npos) << log.text();
    }
}

TEST_F(TranslationFixture, TheIoProcessorsReceiveTheHostCallbacks)
{
    addDefaultInstrument();
    int reads = 0;
    int writes = 0;
    // The two callbacks given here go to different processors: the reader to the MIDI input, the
    // writer to the audio output.
    auto const result = translateModuleGraph(
        builder.graph, false, settings, {}, [&](MidiEventBuffer&, std::size_t) { ++reads; },
        [&](float const*, std::size_t, std::size_t) { ++writes; });
    MidiEventBuffer buffer;
    // The callbacks are invoked directly on the fake processors, without processing a block. The
    // arguments are arbitrary, as the lambdas only count calls.
    builder.processorOf("in").readMidi(buffer, 1);
    builder.processorOf(out).writeAudio(nullptr, 0, 0);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(writes, 1);
    // The output must not receive the MIDI reader as well, so its slot stays empty.
    EXPECT_FALSE(builder.processorOf(out).readMidi);
}

TEST_F(TranslationFixture, HostAutomationReachesOnlyMappedParametersThroughTheEnginesTable)
{
    addDefaultInstrument();
    builder.add("synth", Testing::samplerKind("Synth", false));
    auto& level = builder.parameter<IntegerParameter>("synth", "Level", "LVL", 0, 0, 10, NoUnit);
    builder.wire("synth", "AO1", out, "AI1", ModulePinType::Audio);
    builder.mapHost(3, "synth", "LVL");
    // This mapping names a module that does not exist. Unlike a wire with an unknown pin it is not
    // refused: the translation succeeds and the slot has no parameter.
    builder.mapHost(4, "gone", "X");
    auto const result = translate(builder.graph);
    // The table needs both graphs: the module graph holds the slot mappings, the processor graph
    // the parameters that take part.
    HostAutomationTable const table(builder.graph, *result->translationGraph);
    EXPECT_EQ(table.parameterAt(3), &level);
    EXPECT_EQ(table.parameterAt(4), nullptr);
    // A slot number far beyond the mapped ones gives null as well, so callers may look up whatever
    // number the host sends.
    EXPECT_EQ(table.parameterAt(600), nullptr);

    // Turning host events into automation events is held to the same no-allocation rule, for hits
    // and misses alike.
    Morvel::Testing::NoAllocationGuard guard;
    auto const mapped = table.eventFor(HostParameterEvent{3, 510.0f / 512.0f});
    EXPECT_FALSE(table.eventFor(HostParameterEvent{4, 0.5f}));
    EXPECT_FALSE(table.eventFor(HostParameterEvent{600, 0.5f}));
    EXPECT_EQ(guard.allocations(), 0u);
    // Ends the test here if there is no event, because the following lines dereference it.
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->parameter, &level);
    EXPECT_EQ(mapped->value, ParameterAccess::parameterValueFromHostAutomation(&level, 510.0f / 512.0f));
}

} // namespace
} // namespace Vesk::Engine::GraphTranslation
