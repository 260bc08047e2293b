#pragma once

// The demo instrument: MIDI input -> pluck synth "pluck" -> audio output,
// with host parameter 0 mapped to the synth's level and named "Level".

#include "Application/TarnProcessor.h"
#include "Engine/ModuleGraphEdit.h"
#include "Engine/Modules/AudioOutputModule.h"
#include "Engine/Modules/MidiInputModule.h"
#include "Engine/Modules/PluckSynthModule.h"

#include <string>
#include <string_view>

namespace Vesk::Plugin::Demo {

inline std::string const instrument = "pluck";

inline void buildDemoInstrument(TarnProcessor& core)
{
    using Engine::Commands::GridChange;
    auto vertex = [](GridChange::Vertex::Type type, std::string id, std::string_view kind) {
        GridChange::Vertex v;
        v.type = type;
        v.instanceID = std::move(id);
        v.moduleID = std::string(kind);
        return v;
    };
    std::string const midiIn(Engine::NullGraph::midiInputInstanceId);
    std::string const audioOut(Engine::NullGraph::audioOutputInstanceId);
    GridChange grid;
    grid.vertices = {vertex(GridChange::Vertex::Type::Io, midiIn, Engine::MidiInputModule::kindId),
                     vertex(GridChange::Vertex::Type::NewInstance, instrument, Engine::KarplusStrongGeneratorModule::kindId),
                     vertex(GridChange::Vertex::Type::Io, audioOut, Engine::AudioOutputModule::kindId)};
    grid.edges.midi = {{midiIn, instrument, "MO1", "MI1"}};
    grid.edges.audio = {{instrument, audioOut, "AO1", "AI1"}};
    core.onChangeModuleGraph(grid, {});
    core.onAssignHostParameterMessage(instrument, std::string(Engine::karplusstrongmodule::param_ids::volume), 0);
    core.onRenameHostParameterMessage(0, "Level");
}

} // namespace Vesk::Plugin::Demo
