#pragma once

// Whole-graph edits: the UI's grid change and the restore of saved state,
// validated and sorted into the order in which they are applied.

#include "Engine/GridChange.h"
#include "Engine/ModuleGraph.h"
#include "Engine/ModuleGraphAccess.h"

#include <boost/filesystem/path.hpp>
#include <boost/variant2/variant.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace Vesk::Engine {

namespace detail {
/// An output pin id of the source instance and an input pin id of the drain.
struct PinConnection {
    std::string sourcePin;
    std::string drainPin;
    auto key() const noexcept { return std::tie(sourcePin, drainPin); }
    friend bool operator==(PinConnection const&, PinConnection const&) = default;
};
struct AudioPins : PinConnection {};
struct MidiPins : PinConnection {};
/// A control-signal id of the source instance and a parameter id of the drain.
struct SignalTarget {
    std::string signalId;
    std::string parameterId;
    auto key() const noexcept { return std::tie(signalId, parameterId); }
    friend bool operator==(SignalTarget const&, SignalTarget const&) = default;
};

/// One wire of an edit; the connection's alternative index is the wire's kind.
template <typename... Details>
struct EditWire {
    using Connection = boost::variant2::variant<Details...>;

    EditWire(std::string_view sourceInstance, std::string_view drainInstance, Connection connection)
        : sourceInstance(sourceInstance), drainInstance(drainInstance), connection(std::move(connection))
    {
    }

    std::string sourceInstance;
    std::string drainInstance;
    Connection connection;

    /// Source, drain, kind, then the detail's two strings; strings compare
    /// as unsigned bytes, a proper prefix first.
    friend bool operator<(EditWire const& a, EditWire const& b)
    {
        if (auto const c = std::tie(a.sourceInstance, a.drainInstance) <=> std::tie(b.sourceInstance, b.drainInstance);
            c != 0) {
            return c < 0;
        }
        if (a.connection.index() != b.connection.index()) {
            return a.connection.index() < b.connection.index();
        }
        return boost::variant2::visit(
            [&b]<typename D>(D const& x) { return x.key() < boost::variant2::get<D>(b.connection).key(); },
            a.connection);
    }
    friend bool operator==(EditWire const&, EditWire const&) = default;
};
} // namespace detail

/// One change of the module graph from the UI: a command per vertex and the wires.
struct ModuleGraphEdit {
    struct ModuleCommand {
        enum class CommandType : std::uint32_t {
            Create = 0,
            Use = 1,
            CreateFromPreset = 2,
            UseOrCreate = 3,
        };

        ModuleCommand(CommandType type, std::string instanceID, std::optional<std::string> moduleID,
                      std::size_t vertexIndex, Annotation&& vertexAnnotation, Annotation&& instanceAnnotation,
                      std::optional<ModulePresetDescriptor> preset)
            : type(type)
            , instanceID(std::move(instanceID))
            , moduleID(std::move(moduleID))
            , vertexIndex(vertexIndex)
            , vertexAnnotation(std::move(vertexAnnotation))
            , instanceAnnotation(std::move(instanceAnnotation))
            , preset(std::move(preset))
        {
        }

        CommandType type;
        std::string instanceID;
        std::optional<std::string> moduleID;
        std::uint64_t vertexIndex;
        Annotation vertexAnnotation;
        Annotation instanceAnnotation;
        std::optional<ModulePresetDescriptor> preset;
    };

    struct Wire : detail::EditWire<detail::AudioPins, detail::MidiPins, detail::SignalTarget> {
        using EditWire::EditWire;
        using AudioConnectionDetail = detail::AudioPins;
        using MidiConnectionDetail = detail::MidiPins;
        using SignalConnectionDetail = detail::SignalTarget;
    };

    std::vector<ModuleCommand> commands;
    std::vector<Wire> wires;

    void instantiate(std::string_view instanceId, std::string_view moduleId, std::uint64_t vertexIndex,
                     Annotation vertexAnnotation);

    /// Sorts the commands and wires into their order of application; false,
    /// after one ERROR log line, when the edit is inconsistent.
    bool check();

    /// Applies the commands, then the wires naming instances of the commands.
    void operator()(ModuleGraph::GraphChangeVisitor& visitor) const;
};

using PresetLoader = std::function<ModulePresetDescriptor(boost::filesystem::path const&)>;

/// Throws std::invalid_argument for a malformed vertex or an inconsistent edit;
/// what `presetLoader` throws passes unchanged.
ModuleGraphEdit buildModuleGraphEditFromCommunication(Commands::GridChange const& change,
                                                      PresetLoader const& presetLoader);

/// The edit that restores a saved grid together with its instance descriptors.
struct DeserialisedModuleGraphEdit {
    struct RestoredModule {
        ModuleInstanceDescriptor descriptor;
        std::uint64_t vertexIndex{};
        Annotation vertexAnnotation;
    };

    /// A saved grid holds no signal wires: signal connections are restored from their own map.
    struct Wire : detail::EditWire<detail::AudioPins, detail::MidiPins> {
        using EditWire::EditWire;
        using AudioConnectionDetail = detail::AudioPins;
        using MidiConnectionDetail = detail::MidiPins;
    };

    std::vector<RestoredModule> modules;
    std::vector<Wire> wires;

    bool check();
};

/// Throws std::invalid_argument for a vertex without descriptor or an inconsistent edit.
/// The descriptors move into the edit (one that two vertices name is copied for the second).
DeserialisedModuleGraphEdit buildModuleGraphEditFromPersistency(Commands::GridState const& gridState,
                                                                std::vector<ModuleInstanceDescriptor> descriptors);

/// Old to new asset URI, with transparent lookup.
using UriMap = std::map<std::string, std::string, std::less<>>;
/// Rewrites the asset URIs of one descriptor in place and returns the URIs it now uses.
using AssetUriRemapper = std::function<std::set<std::string>(ModuleInstanceDescriptor&, UriMap const&)>;

/// The two kinds that own assets supply their remapping operations (the
/// module kinds live in a higher layer than the graph).
struct AssetUriRemappers {
    AssetUriRemapper scriptableSampler; ///< for "Instrument/ScriptableSampler"
    AssetUriRemapper convolution;       ///< for "AudioEffect/Convolution"
};

/// Remaps the asset URIs of every multi-sampler and convolution descriptor; a
/// descriptor whose remapping throws yields no device descriptor.
std::vector<DeviceDescriptor> remapSampleUris(std::vector<ModuleInstanceDescriptor>& descriptors,
                                              UriMap const& uriMap, AssetUriRemappers const& remappers);

/// The fixed two-module graph an engine starts from and resets to.
namespace NullGraph {
inline constexpr std::string_view midiInputInstanceId = "3be9c44c-51f2-47d9-bf4d-c0128b00b435";
inline constexpr std::string_view audioOutputInstanceId = "c703b38d-314c-4915-a4a3-2b97b41a8371";
inline constexpr std::string_view midiInputKindId = "Io/MidiIn";
inline constexpr std::string_view audioOutputKindId = "Io/AudioOut";

/// The checked edit: the MIDI input at vertex 0, the audio output at vertex 1, no wires.
ModuleGraphEdit makeEdit();
} // namespace NullGraph

/// Installs the null graph with the given creation functions.
template <ModuleGraph::CreateFunction Create = &ModuleGraph::createModuleForUUID,
          ModuleGraph::MigrateFunction Migrate = &ModuleGraph::migrateModuleForUUID>
void buildNullGraph(ModuleGraph& graph, EngineContext const& context)
{
    auto const edit = NullGraph::makeEdit();
    graph.applyEdit<Create, Migrate>(context, edit);
}

/// The single-step edit that sets one instance annotation.
inline auto makeOnUpdateInstanceAnnotationEdit(std::string instanceId, Annotation annotation)
{
    return [instanceId = std::move(instanceId), annotation = std::move(annotation)](
               ModuleGraph::GraphChangeVisitor& visitor) {
        visitor(GraphEditAPI::CopyGraph);
        visitor(GraphEditAPI::SetInstanceAnnotation, instanceId, annotation);
        visitor(GraphEditAPI::ReapplyWires);
        visitor(GraphEditAPI::ReapplyCCMappings);
        visitor(GraphEditAPI::ReapplySignalMappings);
        visitor(GraphEditAPI::ReapplyHostAutomation);
    };
}

} // namespace Vesk::Engine
