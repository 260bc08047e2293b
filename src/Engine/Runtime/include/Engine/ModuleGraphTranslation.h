#pragma once

// Turns the module graph into the processor graph an engine is built from:
// one vertex per module processor, edges for the module wires, the preview
// bus, silent sources for unfed audio sinks, the MIDI-CC and automation
// processors, the control-signal edges and, last, splitters and mixers so
// that every pin carries at most one edge. Message thread only.

#include "Engine/InsertedProcessors.h"
#include "Engine/ModuleGraph.h"
#include "Engine/ModuleGraphAccess.h"
#include "Engine/ProcessorTranslationGraph.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace Vesk::Engine {

/// Host automation of one engine: host parameter index to the parameter it
/// drives. Built on the message thread with the engine and never changed
/// afterwards, so the audio thread reads it without touching the module graph.
class HostAutomationTable {
public:
    static constexpr std::size_t size = HostParameterEvent::slots;

    /// The mapped parameters that the processor graph serves; the others are left out.
    HostAutomationTable(ModuleGraph const& moduleGraph, GraphTranslation::ProcessorTranslationGraph const& graph);
    HostAutomationTable() = default;

    BaseParameter* parameterAt(std::uint16_t index) const noexcept
    {
        return index < size ? m_parameters[index] : nullptr;
    }

    /// The change a host event of a mapped slot makes: its parameter and the
    /// parameter's value for it; none for other slots. Audio thread: no
    /// allocation, no exception.
    std::optional<HostAutomationEvent> eventFor(HostParameterEvent event) const noexcept;

private:
    std::array<BaseParameter*, size> m_parameters{};
};

namespace GraphTranslation {

using AutomationReadCallback = AutomationProcessor::ReadCallback;
using MidiReadCallback = EventInProcessorInterface::ReadCallback;
using AudioWriteCallback = AudioOutProcessorInterface::WriteCallback;

/// The preferred preview-bus target: the default instrument's audio output.
inline constexpr std::string_view previewBusTargetInstanceId = "c703b38d-314c-4915-a4a3-2b97b41a8371";

/// The whole translation. Throws std::invalid_argument or std::runtime_error
/// (after logging) when the module graph cannot be translated.
std::unique_ptr<ProcessorGraph> translateModuleGraph(ModuleGraph const& moduleGraph, bool midiLearn,
                                                     ProcessingSettings const& settings,
                                                     AutomationReadCallback readAutomation, MidiReadCallback readMidi,
                                                     AudioWriteCallback writeAudio);

GraphPtr createIsomorphicProcessorGraph(ModuleGraph const& moduleGraph, ProcessingSettings const& settings,
                                        MidiReadCallback const& readMidi, AudioWriteCallback const& writeAudio);
GraphPtr addPreviewBus(ModuleGraph const& moduleGraph, GraphPtr graph);
GraphPtr terminateUnusedAudioOut(GraphPtr graph);
GraphPtr addCCProcessor(GraphPtr graph, std::unique_ptr<CCTargets> ccTable, bool midiLearn);
GraphPtr addAutomationProcessor(GraphPtr graph, AutomationReadCallback readAutomation);
GraphPtr addSignalConnections(GraphPtr graph, ModuleGraphAccess::SignalMapping const& signalMap);

} // namespace GraphTranslation
} // namespace Vesk::Engine
