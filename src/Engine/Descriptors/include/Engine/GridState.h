#pragma once

// The saved form of the module graph and of its control-signal connections:
// what the graph hands out to be stored and what a restore replays.

#include "Engine/Annotation.h"
#include "Engine/GridChange.h"
#include "Engine/MappingKey.h"

#include <map>
#include <string>
#include <vector>

namespace Vesk::Engine {

namespace Notifications {
struct Notification_tag {};
} // namespace Notifications
namespace Commands {
struct Command_tag {};
} // namespace Commands

/// The saved grid: instances with their vertex annotations, audio and MIDI
/// wires in the order they were added. No kinds, no state, no signal edges.
template <typename Tag>
struct GridState {
    struct Vertex {
        std::string instanceId;
        Annotation annotation;
    };
    struct Edges {
        using AudioEdge = detail::GridEdge<struct GridStateAudioEdgeTag>;
        using MidiEdge = detail::GridEdge<struct GridStateMidiEdgeTag>;
        std::vector<AudioEdge> audio;
        std::vector<MidiEdge> midi;
    };
    std::vector<Vertex> vertices;
    Edges edges;
};

namespace Commands {
using GridState = Engine::GridState<Command_tag>;
} // namespace Commands

/// Signal key to the parameter keys it drives, in the graph's order.
using ParameterControlConnectionsDescriptor = std::map<ParameterControlSignalMappingKey, std::vector<ParameterMappingKey>>;

} // namespace Vesk::Engine
