#pragma once

#include "Engine/Annotation.h"

#include <boost/any.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Engine {

namespace detail {
/// The shape every grid edge shares: source and drain instance ids, then the
/// source pin (or signal) id and the target pin (or parameter) id.
template <typename Tag>
struct GridEdge {
    GridEdge() = default;
    GridEdge(std::string_view sourceInstance, std::string_view drainInstance, std::string_view source,
             std::string_view target)
        : sourceInstance(sourceInstance), drainInstance(drainInstance), source(source), target(target)
    {
    }

    std::string sourceInstance;
    std::string drainInstance;
    std::string source;
    std::string target;
    friend bool operator==(GridEdge const&, GridEdge const&) = default;
};
} // namespace detail

namespace Notifications {

/// The module graph as the UI displays it.
struct GridChange {
    enum class VertexType : std::uint32_t {
        Io = 0,
        Instance = 1,
    };

    struct Vertex {
        VertexType type{};
        std::string instanceId;
        std::string moduleId;
        std::optional<boost::any> vertexAnnotations;
    };

    struct Edges {
        using AudioEdge = detail::GridEdge<struct AudioEdgeTag>;
        using MidiEdge = detail::GridEdge<struct MidiEdgeTag>;
        using Signal = detail::GridEdge<struct SignalEdgeTag>;

        std::vector<AudioEdge> audio;
        std::vector<MidiEdge> midi;
        std::vector<Signal> signals;
    };

    std::vector<Vertex> vertices;
    Edges edges;
    /// For each instance, the instances a new connection from it may reach
    /// without closing a cycle.
    std::map<std::string, std::vector<std::string>> downstreams;
};

} // namespace Notifications

namespace Commands {
/// The grid as the UI sends it with "grid" / "change".
struct GridChange {
    struct Vertex {
        enum class Type : std::uint32_t {
            Instance = 0,    ///< "instance": an instance of the current graph
            NewInstance = 1, ///< "new-instance": an instance to create
            Io = 2,          ///< "io": one of the I/O modules
        };
        Type type{};
        std::string instanceID;
        std::optional<std::string> moduleID;
        Annotation vertexAnnotations;
        std::optional<std::string> presetPath;
        Annotation instanceAnnotations;
    };
    struct Edges {
        using AudioEdge = detail::GridEdge<struct CommandAudioEdgeTag>;
        using MidiEdge = detail::GridEdge<struct CommandMidiEdgeTag>;
        using Signal = detail::GridEdge<struct CommandSignalEdgeTag>;
        std::vector<AudioEdge> audio;
        std::vector<MidiEdge> midi;
        std::vector<Signal> signals;
    };
    std::vector<Vertex> vertices;
    Edges edges;
};

/// A vertex with the fields a grid's author names and no annotations: no
/// module for an instance of the current graph, a preset path for a new
/// instance made from a preset.
inline GridChange::Vertex gridVertex(GridChange::Vertex::Type type, std::string_view instanceID,
                                     std::optional<std::string_view> moduleID = std::nullopt,
                                     std::optional<std::string_view> presetPath = std::nullopt)
{
    GridChange::Vertex vertex;
    vertex.type = type;
    vertex.instanceID = std::string(instanceID);
    if (moduleID)
        vertex.moduleID = std::string(*moduleID);
    if (presetPath)
        vertex.presetPath = std::string(*presetPath);
    return vertex;
}
} // namespace Commands
} // namespace Vesk::Engine
