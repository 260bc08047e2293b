/*
 * Turns a module graph into the graph of processors that the engine runs, and maps host automation
 * indices to parameters found in that graph. translateModuleGraph hands one graph, by ownership,
 * through a chain of steps: vertices and module wires first, then the preview bus, feeds for unfed
 * audio sinks, CC, automation, signal wires and finally the splicing of mixers and splitters. The
 * order matters, because some steps test which edges exist so far or look up vertices by
 * parameter. Bad pin, parameter or signal references end the translation with
 * std::invalid_argument.
 */
#include "Engine/ModuleGraphTranslation.h"

#include "Engine/ParameterAccess.h"
#include "Engine/Splicing.h"
#include "Logging/Logging.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

namespace Vesk::Engine {

// An entry is taken over if its index fits the table, its id resolves to a parameter, and that
// parameter belongs to a processor in the given graph. Entries that fail a test are passed over
// without an error, and eventFor gives nullopt for an index whose slot is null.
HostAutomationTable::HostAutomationTable(ModuleGraph const& moduleGraph,
                                         GraphTranslation::ProcessorTranslationGraph const& graph)
{
    for (auto const& [index, key] : ModuleGraphAccess::generateHostAutomationMappingTable(moduleGraph)) {
        BaseParameter* parameter = moduleGraph.parameterForId(key);
        if (index < size && parameter != nullptr && graph.getParameterVertexDetails(parameter).processor) {
            m_parameters[index] = parameter;
        }
    }
}

// Gives nullopt in two cases: no parameter sits at the host index, or the conversion rejects the
// host's value. A returned event therefore holds a non-null parameter and a converted value.
std::optional<HostAutomationEvent> HostAutomationTable::eventFor(HostParameterEvent event) const noexcept
{
    BaseParameter* parameter = parameterAt(event.hostParameterIndex);
    if (parameter == nullptr) {
        return std::nullopt;
    }
    if (auto value = ParameterAccess::tryParameterValueFromHostAutomation(parameter, event.value)) {
        return HostAutomationEvent{parameter, *value};
    }
    return std::nullopt;
}

namespace GraphTranslation {

namespace {

// The position counts pins of every type in the list, not just those of the wanted type. With pins
// {midi, audio}, the audio pin is at 1. If two pins share an id, the first one wins.
std::optional<std::uint32_t> pinPosition(std::vector<ModulePin> const& pins, std::string const& id)
{
    auto const it = std::find_if(pins.begin(), pins.end(), [&](ModulePin const& pin) { return pin.id == id; });
    if (it == pins.end()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(it - pins.begin());
}

// Being noreturn, it lets callers dereference their optionals right after the check. The logged
// text may be null, which skips the log entry; the thrown text is required.
[[noreturn]] void fail(char const* logged, char const* thrown)
{
    if (logged != nullptr) {
        VESK_LOG_ERROR << logged;
    }
    throw std::invalid_argument(thrown);
}

// Position of each vertex in the graph's (creation) order.
std::unordered_map<Processor const*, std::size_t> vertexPositions(ProcessorTranslationGraph const& graph)
{
    std::unordered_map<Processor const*, std::size_t> positions;
    positions.reserve(graph.num_vertices());
    for (auto [it, end] = graph.vertices(); it != end; ++it) {
        // size() is read before the entry goes in, so the first vertex gets 0 and the next one 1.
        positions.emplace(it->get(), positions.size());
    }
    return positions;
}

} // namespace

// Works in two passes: first a vertex per module slot, then the edges, so that modules without
// wires are in the graph too. The two callbacks are attached to the processors that expose the
// matching event input or audio output interface.
GraphPtr createIsomorphicProcessorGraph(ModuleGraph const& moduleGraph, ProcessingSettings const& settings,
                                        MidiReadCallback const& readMidi, AudioWriteCallback const& writeAudio)
{
    auto graph = std::make_unique<ProcessorTranslationGraph>();
    for (auto const& slot : moduleGraph.slots) {
        Module& module = *slot->module;
        // The configuration is updated before the processor is fetched, so whatever it changes is
        // in place when the vertex is added.
        module.updateProcessorConfiguration(settings);
        ProcessorHandle const processor = module.getProcessor();
        graph->addVertex(processor);
        if (auto* input = processor->getEventInProcessorInterface()) {
            input->setReadCallback(readMidi);
        }
        if (auto* output = processor->getAudioOutProcessorInterface()) {
            output->setWriteCallback(writeAudio);
        }
    }
    auto const& connections = moduleGraph.adjacency.connections;
    for (auto [it, end] = boost::edges(connections); it != end; ++it) {
        auto const& wire = connections[*it];
        if (wire.type == ModulePinType::Signal) {
            continue; // control signals are wired from the signal map
        }
        ModuleSlot const* source = connections[boost::source(*it, connections)];
        ModuleSlot const* target = connections[boost::target(*it, connections)];
        auto const s = pinPosition(source->module->getOutputs(), wire.sourcePin);
        auto const t = pinPosition(target->module->getInputs(), wire.drainPin);
        if (!s || !t) {
            fail("Unknown pin IDs in module wire", "Unknown pin IDs in module wire");
        }
        ProcessorHandle const from = source->module->getProcessor();
        ProcessorHandle const to = target->module->getProcessor();
        if (wire.type == ModulePinType::Audio) {
            // A module audio pin is a stereo pair and becomes two neighbouring processor pins, 2n
            // and 2n + 1. A wire from output 1 to input 0 gives the edges 2 to 0 and 3 to 1. MIDI
            // pins keep their module position.
            graph->addEdge(from, to, 2 * *s, 2 * *t, WireType::Audio);
            graph->addEdge(from, to, 2 * *s + 1, 2 * *t + 1, WireType::Audio);
        } else if (wire.type == ModulePinType::Midi) {
            graph->addEdge(from, to, *s, *t, WireType::Midi);
        }
    }
    return graph;
}

// The target is the processor of the preferred instance if that has a preview bus input, otherwise
// the first one in slot order that has such an input. With no candidate the graph goes back
// unchanged.
GraphPtr addPreviewBus(ModuleGraph const& moduleGraph, GraphPtr graph)
{
    ProcessorHandle target;
    if (ModuleSlot const* preferred = moduleGraph.findInstanceForId(previewBusTargetInstanceId)) {
        if (auto processor = preferred->module->getProcessor(); processor && processor->previewBusInputPin()) {
            target = processor;
        }
    }
    for (auto it = moduleGraph.slots.begin(); !target && it != moduleGraph.slots.end(); ++it) {
        if (auto processor = (*it)->module->getProcessor(); processor && processor->previewBusInputPin()) {
            target = processor;
        }
    }
    if (!target) {
        return graph;
    }
    std::uint32_t const i = *target->previewBusInputPin();
    for (auto const& slot : moduleGraph.slots) {
        ProcessorHandle const processor = slot->module->getProcessor();
        // The test asks whether the processor has such a pin, not what its number is, so a bus
        // that starts at pin 0 is wired as well. The returned pin is the left one of a pair, and
        // the right one follows directly.
        if (auto const o = processor ? processor->previewBusOutputPin() : std::nullopt) {
            graph->addEdge(processor, target, *o, i, WireType::Audio);
            graph->addEdge(processor, target, *o + 1, i + 1, WireType::Audio);
        }
    }
    return graph;
}

// Gives a silent source to processors that take audio, produce none and have no incoming edge.
// in_degree counts edges of whatever type, so a sink with a single wire of some kind is left
// alone, even if other audio pins are open.
GraphPtr terminateUnusedAudioOut(GraphPtr graph)
{
    // The sinks are collected before a single edge is added, because the new edges bring new
    // vertices into the graph while the loop above would still be walking them.
    std::vector<ProcessorHandle> unfed;
    for (auto [it, end] = graph->vertices(); it != end; ++it) {
        ProcessorHandle const& p = *it;
        if (p->numAudioInputPins() != 0 && p->numAudioOutputPins() == 0 && graph->in_degree(p) == 0) {
            unfed.push_back(p);
        }
    }
    for (ProcessorHandle const& sink : unfed) {
        std::uint32_t const n = sink->numAudioInputPins();
        auto const null = std::make_shared<NullProcessor>(0, 0, 0, n);
        for (std::uint32_t j = 0; j < n; ++j) {
            graph->addEdge(null, sink, j, j, WireType::Audio);
        }
    }
    return graph;
}

// Puts a CC processor between the event input and everything the input fed before. With MIDI learn
// on, this happens even with an empty table, since new assignments need something that listens.
// Without an event input there is nothing to listen to, and the graph is returned as it came.
GraphPtr addCCProcessor(GraphPtr graph, std::unique_ptr<CCTargets> ccTable, bool midiLearn)
{
    bool const empty =
        !ccTable || std::all_of(ccTable->begin(), ccTable->end(), [](auto const& list) { return list.empty(); });
    if ((empty && !midiLearn) || !graph->eventInputProcessor()) {
        return graph;
    }
    if (!ccTable) {
        ccTable = std::make_unique<CCTargets>();
    }
    CCPinMap pinMap;
    std::vector<BaseParameter*> byPin;
    for (auto const& list : *ccTable) {
        for (BaseParameter* parameter : list) {
            // A parameter listed under several controllers gets one pin, the first it was given.
            // The lists {A, B} and {B, C} give A pin 0, B pin 1 and C pin 2; byPin is the same
            // mapping read from pin to parameter.
            if (pinMap.try_emplace(parameter, static_cast<std::uint32_t>(byPin.size())).second) {
                byPin.push_back(parameter);
            }
        }
    }
    ProcessorHandle const input = graph->eventInputProcessor();
    // Both branches are converted to ProcessorHandle because the two CCProcessor instantiations
    // are unrelated types with no common type for the conditional. The map is copied, while the
    // table moves into the processor.
    ProcessorHandle const cc = midiLearn ? ProcessorHandle(std::make_shared<CCProcessor<true>>(std::move(ccTable), pinMap))
                                         : ProcessorHandle(std::make_shared<CCProcessor<false>>(std::move(ccTable), pinMap));

    auto result = std::make_unique<ProcessorTranslationGraph>();
    result->inheritCreationOrder(*graph);
    result->addEdge(input, cc, 0, 0, WireType::Midi);
    // Vertices are copied separately from edges, otherwise a processor without wires would drop
    // out of the new graph.
    for (auto [it, end] = graph->vertices(); it != end; ++it) {
        result->addVertex(*it);
    }
    for (auto [it, end] = graph->edges(); it != end; ++it) {
        // Edges that left the event input now leave pin 0 of the CC processor and keep only their
        // target and target pin. This relies on the input's outgoing edges being MIDI.
        if (it->source == input) {
            result->addEdge(cc, it->target, 0, it->targetPin, WireType::Midi);
        } else {
            result->addEdge(it->source, it->target, it->sourcePin, it->targetPin, it->type);
        }
    }
    result->forgetInheritedOrder();
    // Pin order rather than address order, so that the edges come out the
    // same in every run.
    for (std::uint32_t pin = 0; pin < byPin.size(); ++pin) {
        auto const details = result->getParameterVertexDetails(byPin[pin]);
        if (!details.processor) {
            fail("Module graph contains a parameter in the CC assignments which does not exist in the processor graph",
                 "CC-connected parameter does not exist in the graph");
        }
        result->addEdge(cc, details.processor, pin, details.pin, WireType::Parameter);
    }
    return result;
}

// Gives one automation pin to each distinct parameter of the vertices, numbered in vertex order
// and then parameter order, and wires that pin to the parameter's own input. If no processor has
// parameters, no edge is added.
GraphPtr addAutomationProcessor(GraphPtr graph, AutomationReadCallback readAutomation)
{
    AutomationPinMap pinMap;
    MuteParameters muteSet;
    std::vector<BaseParameter*> byPin;
    for (auto [it, end] = graph->vertices(); it != end; ++it) {
        ProcessorHandle const& p = *it;
        Parameters const* parameters = p->getParameters();
        if (parameters == nullptr) {
            continue;
        }
        bool const audioOutput = p->getAudioOutProcessorInterface() != nullptr;
        for (auto const& parameter : *parameters) {
            // A MUTE parameter of an audio output is recorded in the mute set in addition to its
            // normal pin, so it remains automatable like the others.
            if (audioOutput && parameter->id == "MUTE") {
                muteSet.insert(parameter.get());
            }
            if (pinMap.try_emplace(parameter.get(), static_cast<std::uint32_t>(byPin.size())).second) {
                byPin.push_back(parameter.get());
            }
        }
    }
    auto const automation =
        std::make_shared<AutomationProcessor>(std::move(readAutomation), std::move(pinMap), std::move(muteSet));
    for (std::uint32_t pin = 0; pin < byPin.size(); ++pin) {
        auto const details = graph->getParameterVertexDetails(byPin[pin]);
        if (!details.processor) {
            throw std::invalid_argument("Unknown parameter");
        }
        graph->addEdge(automation, details.processor, pin, details.pin, WireType::Parameter);
    }
    return graph;
}

// Resolves every signal and parameter to a vertex and pin before adding edges, so an unknown
// reference throws before the edges of this step change the graph. The positions stay valid
// because the new edges join existing vertices.
GraphPtr addSignalConnections(GraphPtr graph, ModuleGraphAccess::SignalMapping const& signalMap)
{
    using Wire = std::tuple<std::size_t, std::uint32_t, std::size_t, std::uint32_t, ProcessorHandle, ProcessorHandle>;
    std::vector<Wire> wires;
    auto const positions = vertexPositions(*graph);
    for (auto const& [signal, parameters] : signalMap) {
        for (BaseParameter* parameter : parameters) {
            auto const target = graph->getParameterVertexDetails(parameter);
            if (!target.processor) {
                VESK_LOG_ERROR << "Module graph signal map refers to parameter unknown by the processor graph";
                throw std::invalid_argument("Unknown parameter");
            }
            auto const source = graph->getSignalVertexDetails(signal);
            if (!source.processor) {
                VESK_LOG_ERROR << "Module graph signal map refers to signal unknown by the processor graph";
                throw std::invalid_argument("Unknown signal");
            }
            wires.emplace_back(positions.at(source.processor.get()), source.pin, positions.at(target.processor.get()),
                               target.pin, source.processor, target.processor);
        }
    }
    // The map is ordered by address; the edges follow the vertex order instead.
    std::sort(wires.begin(), wires.end(), [](Wire const& a, Wire const& b) {
        // The four numbers suffice as a key, since a position already identifies its processor.
        // Comparing the handles would bring address order back in.
        return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a)) <
               std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b), std::get<3>(b));
    });
    for (auto const& [sourcePosition, sourcePin, targetPosition, targetPin, source, target] : wires) {
        graph->addEdge(source, target, sourcePin, targetPin, WireType::Parameter);
    }
    return graph;
}

std::unique_ptr<ProcessorGraph> translateModuleGraph(ModuleGraph const& moduleGraph, bool midiLearn,
                                                     ProcessingSettings const& settings,
                                                     AutomationReadCallback readAutomation, MidiReadCallback readMidi,
                                                     AudioWriteCallback writeAudio)
{
    auto graph = createIsomorphicProcessorGraph(moduleGraph, settings, readMidi, writeAudio);
    graph = addPreviewBus(moduleGraph, std::move(graph));
    // Comes after the preview bus, which may feed a sink, and before CC and automation, whose
    // parameter edges would raise the in-degree and hide an unfed sink.
    graph = terminateUnusedAudioOut(std::move(graph));
    graph = addCCProcessor(std::move(graph), ModuleGraphAccess::generateCCMapping(moduleGraph), midiLearn);
    graph = addAutomationProcessor(std::move(graph), std::move(readAutomation));
    graph = addSignalConnections(std::move(graph), ModuleGraphAccess::generateSignalMapping(moduleGraph));
    // Runs last so that it sees the edges of all earlier steps.
    graph = spliceMixersAndSplitters(std::move(graph));
    return std::make_unique<ProcessorGraph>(ProcessorGraph{std::move(graph)});
}

} // namespace GraphTranslation
} // namespace Vesk::Engine
