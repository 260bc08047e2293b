/*
 * Builds the instrument as a series of edits to the processor's core: one graph change with all
 * the modules and cables, then the script's text if wanted, then the host parameter's mapping and
 * name. The instance ids tie the steps together, since cables and later messages find a module by
 * the id its vertex was given.
 */
#pragma once

// The demo instrument: MIDI input -> pluck synth "pluck" -> audio output,
// with host parameter 0 mapped to the synth's level and named "Level". Its
// scripted form puts a Lua MIDI script ("octave", which plays every note an
// octave higher) between the MIDI input and the synth.

#include "Application/TarnProcessor.h"
#include "Engine/ModuleGraphEdit.h"
#include "Engine/Modules/AudioOutputModule.h"
#include "Engine/Modules/MidiInputModule.h"
#include "Engine/Modules/PluckSynthModule.h"
#include "Engine/Modules/ScriptModule.h"

#include <boost/json/serialize.hpp>

#include <string>
#include <string_view>

namespace Vesk::Plugin::Demo {

inline std::string const instrument = "pluck";

// Used as an instance id only in the scripted form; the plain graph has no such vertex.
inline std::string const script = "octave";
/// How far the scripted form transposes, in semitones.
inline constexpr int scriptTranspose = 12;

inline void buildDemoInstrument(TarnProcessor& core, bool scripted = false)
{
    using Engine::Commands::GridChange;
    using Engine::Commands::gridVertex;
    std::string const midiIn(Engine::NullGraph::midiInputInstanceId);
    std::string const audioOut(Engine::NullGraph::audioOutputInstanceId);
    GridChange grid;
    // The Io vertices take ids the engine defines, whereas the synth is a new instance under an id
    // chosen here.
    grid.vertices = {gridVertex(GridChange::Vertex::Type::Io, midiIn, Engine::MidiInputModule::kindId),
                     gridVertex(GridChange::Vertex::Type::NewInstance, instrument, Engine::KarplusStrongGeneratorModule::kindId),
                     gridVertex(GridChange::Vertex::Type::Io, audioOut, Engine::AudioOutputModule::kindId)};
    if (scripted) {
        grid.vertices.push_back(gridVertex(GridChange::Vertex::Type::NewInstance, script, Engine::ScriptModule::kindId));
        // These two cables replace the direct one. Keeping that as well would let the synth hear
        // each note untransposed too.
        grid.edges.midi = {{midiIn, script, "MO1", "MI1"}, {script, instrument, "MO1", "MI1"}};
    } else {
        grid.edges.midi = {{midiIn, instrument, "MO1", "MI1"}};
    }
    grid.edges.audio = {{instrument, audioOut, "AO1", "AI1"}};
    // This goes first because the messages below address instances that this change adds.
    core.onChangeModuleGraph(grid, {});
    if (scripted) {
        auto const up = std::to_string(scriptTranspose);
        // The output id registered here must match the script's outgoing cable, MO1. Note-off
        // needs the same shift as note-on: key 60 starts 72, so its release must also name 72 or
        // the note would hang.
        std::string const text = "outputs.add(\"MIDI Output 1\", \"MO1\")\n"
                                 "midi.onNoteOn(function(note, velocity, channel, attributeType, attributeData)\n"
                                 "    midi.sendNoteOn(outputs.all, note + " + up +
                                 ", velocity, attributeType, attributeData, channel)\n"
                                 "end)\n"
                                 "midi.onNoteOff(function(note, velocity, channel, attributeType, attributeData)\n"
                                 "    midi.sendNoteOff(outputs.all, note + " + up +
                                 ", velocity, attributeType, attributeData, channel)\n"
                                 "end)\n";
        // Serialising escapes the quotes and line breaks in the script's text.
        boost::json::object content{{"script", text},
                                    {"version", Engine::ScriptModule::kPropertyVersion},
                                    {"scriptApiVersion", 3},
                                    {"environmentVariables", boost::json::object()}};
        core.onPropertyMessage(script, "ScriptContent", Engine::JSONString{boost::json::serialize(content)});
    }
    core.onAssignHostParameterMessage(instrument, std::string(Engine::karplusstrongmodule::param_ids::volume), 0);
    // The name goes to the host parameter, so the index must match the mapping above.
    core.onRenameHostParameterMessage(0, "Level");
}

} // namespace Vesk::Plugin::Demo
