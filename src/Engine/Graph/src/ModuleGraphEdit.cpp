/*
 * Turns a grid change from the UI, or a saved grid, into module commands and wires that can be
 * played into a graph visitor. A builder fills the edit in vertex order; `check` then rejects
 * inconsistent input and also reorders both lists, so it has to run before an edit is played. A
 * failed `check` logs the cause and returns false, which the two builders turn into
 * std::invalid_argument. Remapping sample URIs works apart from this, directly on saved
 * descriptors.
 */
#include "Engine/ModuleGraphEdit.h"

#include "Logging/Logging.h"

#include <algorithm>
#include <compare>
#include <set>
#include <stdexcept>
#include <tuple>

namespace Vesk::Engine {

namespace {

/// The first id that two adjacent entries of a sorted range share, or null.
template <typename It, typename Id>
std::string const* firstSharedId(It first, It last, Id id)
{
    // Equal ids must already be adjacent, so the range has to be sorted by id. `id` must return a
    // reference into the entry, because the result is the address of what it returns.
    auto const it = std::adjacent_find(first, last, [&](auto const& a, auto const& b) { return id(a) == id(b); });
    return it == last ? nullptr : &id(*it);
}

/// Sorts by vertex index; true when two entries share one.
template <typename T>
bool sortByVertexIndexFindsShared(std::vector<T>& items)
{
    std::stable_sort(items.begin(), items.end(), [](auto const& a, auto const& b) { return a.vertexIndex < b.vertexIndex; });
    return std::adjacent_find(items.begin(), items.end(), [](auto const& a, auto const& b) {
               return a.vertexIndex == b.vertexIndex;
           }) != items.end();
}

/// The first wire end, in wire order (source before drain), that `named` does
/// not know: (that id, whether it is a source), or a null id.
template <typename W, typename Named>
std::pair<std::string const*, bool> firstUnknownEnd(std::vector<W> const& wires, Named const& named)
{
    // The source is tested first: with instance a only, a wire c>b yields c. The result points
    // into `wires`, so it holds only until that vector changes.
    for (auto const& wire : wires) {
        if (!named(wire.sourceInstance)) {
            return {&wire.sourceInstance, true};
        }
        if (!named(wire.drainInstance)) {
            return {&wire.drainInstance, false};
        }
    }
    return {nullptr, false};
}

/// Sorts the wires into wire order; the first of two equal adjacent wires, or null.
template <typename W>
W const* sortWiresFindDuplicate(std::vector<W>& wires)
{
    // Relies on the wire type's own ordering and equality, which take in the connection as well as
    // the two ids: an audio and a MIDI wire on the same pins are not duplicates.
    std::sort(wires.begin(), wires.end());
    auto const it = std::adjacent_find(wires.begin(), wires.end());
    return it == wires.end() ? nullptr : &*it;
}

} // namespace

// ---- the UI's grid change --------------------------------------------------------------

void ModuleGraphEdit::instantiate(std::string_view instanceId, std::string_view moduleId, std::uint64_t vertexIndex,
                                  Annotation vertexAnnotation)
{
    // Appended without any test, so a repeated id or index shows up only in `check`. The two empty
    // fields are instance annotation and preset.
    commands.emplace_back(ModuleCommand::CommandType::Create, std::string(instanceId), std::string(moduleId),
                          vertexIndex, std::move(vertexAnnotation), std::nullopt, std::nullopt);
}

// Tests the edit and puts it into playing order as it goes. Later steps build on earlier sorts, so
// their order matters. On false the lists stay as the failed step left them, and only the first
// problem is logged.
bool ModuleGraphEdit::check()
{
    using Type = ModuleCommand::CommandType;
    if (sortByVertexIndexFindsShared(commands)) {
        VESK_LOG_ERROR << "Duplicated indices in the module list";
        return false;
    }
    auto const [unknown, isSource] = firstUnknownEnd(wires, [this](std::string const& id) {
        return std::any_of(commands.begin(), commands.end(), [&id](auto const& c) { return c.instanceID == id; });
    });
    if (unknown != nullptr) {
        VESK_LOG_ERROR << "Wire refers to non-existent " << (isSource ? "source" : "drain") << " instance: " << *unknown;
        return false;
    }

    // Moves kept instances to the front. The partition must be stable so that new instances stay
    // in the vertex order set above: newA 0, zeta 1, alpha 2, newB 3, with zeta and alpha kept,
    // becomes zeta, alpha, newA, newB, and the sort by id then swaps the first two.
    auto const kept = std::stable_partition(commands.begin(), commands.end(), [](auto const& c) {
        return c.type == Type::Use || c.type == Type::UseOrCreate;
    });
    std::sort(commands.begin(), kept, [](auto const& a, auto const& b) { return a.instanceID < b.instanceID; });
    auto const idOf = [](ModuleCommand const& c) -> std::string const& { return c.instanceID; };
    auto const* shared = firstSharedId(commands.begin(), kept, idOf);
    if (shared == nullptr) {
        // One instance id on two vertices of any kinds would make the visitor
        // build two slots for one id; it is refused like a shared kept id.
        std::vector<std::string const*> ids;
        for (auto const& c : commands) {
            ids.push_back(&c.instanceID);
        }
        // Pointers are sorted instead of the commands, since sorting those by id would undo the
        // vertex order of the new instances. The comparisons must look through the pointers; two
        // addresses would never be equal.
        std::sort(ids.begin(), ids.end(), [](auto const* a, auto const* b) { return *a < *b; });
        auto const it = std::adjacent_find(ids.begin(), ids.end(), [](auto const* a, auto const* b) { return *a == *b; });
        shared = it == ids.end() ? nullptr : *it;
    }
    if (shared != nullptr) {
        VESK_LOG_ERROR << "InstanceID " << *shared << " is used by multiple vertices";
        return false;
    }

    if (auto const* duplicate = sortWiresFindDuplicate(wires)) {
        VESK_LOG_ERROR << "Duplicate wires with sourceInstance: " << duplicate->sourceInstance
                       << "; drainInstance: " << duplicate->drainInstance;
        return false;
    }
    return true;
}

// Plays the commands first and the wires second, since a wire names instances that the commands
// must already have brought into the visitor's graph.
void ModuleGraphEdit::operator()(ModuleGraph::GraphChangeVisitor& visitor) const
{
    using Type = ModuleCommand::CommandType;
    std::set<std::string, std::less<>> named;
    // The annotation is sent even when it is empty, so a kept vertex that comes without one loses
    // the one it had.
    auto use = [&visitor](ModuleCommand const& command) {
        visitor(GraphEditAPI::Use, command.instanceID);
        visitor(GraphEditAPI::SetVertexAnnotation, command.instanceID, command.vertexAnnotation);
    };
    for (auto const& command : commands) {
        switch (command.type) {
        case Type::Create:
            visitor(GraphEditAPI::Create, command.instanceID, command.moduleID.value_or(std::string()),
                    command.vertexAnnotation);
            break;
        case Type::Use: use(command); break;
        case Type::CreateFromPreset:
            if (command.preset) {
                visitor(GraphEditAPI::CreateFromPreset, command.instanceID, command.moduleID.value_or(std::string()),
                        *command.preset, command.vertexAnnotation, command.instanceAnnotation);
            }
            break;
        case Type::UseOrCreate:
            // The instance is reused if the visitor accepts it, and created under the same id if
            // that throws std::runtime_error. Other exceptions, such as std::invalid_argument, are
            // not caught here and end the edit.
            try {
                use(command);
            } catch (std::runtime_error const&) {
                visitor(GraphEditAPI::Create, command.instanceID, command.moduleID.value_or(std::string()),
                        command.vertexAnnotation);
            }
            break;
        default: continue;
        }
        // The id is entered without asking what the visitor made of the command. A Create for an
        // unknown kind therefore still has its wires sent, and the visitor has to cope with the
        // absent instance.
        named.insert(command.instanceID);
    }
    for (auto const& wire : wires) {
        if (!named.contains(wire.sourceInstance) || !named.contains(wire.drainInstance)) {
            continue;
        }
        boost::variant2::visit(
            [&]<typename D>(D const& d) {
                // Signal connections join a signal to a parameter and need a key for each end; the
                // others join pins. Whatever is neither signal nor audio is wired as MIDI.
                if constexpr (std::is_same_v<D, Wire::SignalConnectionDetail>) {
                    visitor(GraphEditAPI::ConnectSignal,
                            ParameterControlSignalMappingKey(wire.sourceInstance, d.signalId),
                            ParameterMappingKey(wire.drainInstance, d.parameterId));
                } else {
                    auto const type = std::is_same_v<D, Wire::AudioConnectionDetail> ? ModulePinType::Audio
                                                                                      : ModulePinType::Midi;
                    visitor(GraphEditAPI::Wire, wire.sourceInstance, wire.drainInstance, d.sourcePin, d.drainPin, type);
                }
            },
            wire.connection);
    }
}

// Malformed vertices end the build at once with std::invalid_argument, whereas clashing ids and
// bad wires are found only after all vertices have been read and their presets loaded.
ModuleGraphEdit buildModuleGraphEditFromCommunication(Commands::GridChange const& change,
                                                      PresetLoader const& presetLoader)
{
    using Vertex = Commands::GridChange::Vertex;
    using Type = ModuleGraphEdit::ModuleCommand::CommandType;
    ModuleGraphEdit edit;
    std::uint64_t index = 0;
    for (auto const& vertex : change.vertices) {
        switch (vertex.type) {
        case Vertex::Type::Io:
            if (!vertex.moduleID) {
                throw std::invalid_argument("IO Vertex must have a moduleID");
            }
            edit.commands.emplace_back(Type::UseOrCreate, vertex.instanceID, vertex.moduleID, index,
                                       Annotation(vertex.vertexAnnotations), std::nullopt, std::nullopt);
            break;
        case Vertex::Type::NewInstance:
            if (vertex.moduleID && vertex.presetPath) {
                throw std::invalid_argument("New Vertex must not have both moduleID and presetPath");
            }
            if (vertex.moduleID) {
                edit.instantiate(vertex.instanceID, *vertex.moduleID, index, vertex.vertexAnnotations);
            } else if (vertex.presetPath) {
                auto preset = presetLoader(boost::filesystem::path(*vertex.presetPath));
                auto moduleId = preset.moduleID;
                edit.commands.emplace_back(Type::CreateFromPreset, vertex.instanceID, std::move(moduleId), index,
                                           Annotation(vertex.vertexAnnotations),
                                           Annotation(vertex.instanceAnnotations), std::move(preset));
            } else {
                throw std::invalid_argument("New Vertex must have a moduleID or presetPath");
            }
            break;
        case Vertex::Type::Instance:
            edit.commands.emplace_back(Type::Use, vertex.instanceID, std::nullopt, index,
                                       Annotation(vertex.vertexAnnotations), std::nullopt, std::nullopt);
            break;
        default:
            throw std::invalid_argument("Unknown vertex object type: " +
                                        std::to_string(static_cast<std::uint32_t>(vertex.type)));
        }
        ++index;
    }
    using Wire = ModuleGraphEdit::Wire;
    for (auto const& e : change.edges.audio) {
        edit.wires.emplace_back(e.sourceInstance, e.drainInstance, Wire::AudioConnectionDetail{e.source, e.target});
    }
    for (auto const& e : change.edges.midi) {
        edit.wires.emplace_back(e.sourceInstance, e.drainInstance, Wire::MidiConnectionDetail{e.source, e.target});
    }
    for (auto const& e : change.edges.signals) {
        edit.wires.emplace_back(e.sourceInstance, e.drainInstance, Wire::SignalConnectionDetail{e.source, e.target});
    }
    if (!edit.check()) {
        throw std::invalid_argument("Grid change command is inconsistent!");
    }
    return edit;
}

// ---- restore from saved state ----------------------------------------------------------

bool DeserialisedModuleGraphEdit::check()
{
    // A restore has no kept instances, so all modules end up in id order and the vertex index
    // alone records the saved order: vertices c, a, b become a with 1, b with 2, c with 0.
    if (sortByVertexIndexFindsShared(modules)) {
        VESK_LOG_ERROR << "There were duplicated indices in the module list";
        return false;
    }
    auto const [unknown, isSource] = firstUnknownEnd(wires, [this](std::string const& id) {
        return std::any_of(modules.begin(), modules.end(), [&id](auto const& m) { return m.descriptor.instanceID == id; });
    });
    if (unknown != nullptr) {
        VESK_LOG_ERROR << "No node for " << (isSource ? "source" : "drain") << " instance " << *unknown;
        return false;
    }
    std::sort(modules.begin(), modules.end(),
              [](auto const& a, auto const& b) { return a.descriptor.instanceID < b.descriptor.instanceID; });
    auto const idOf = [](RestoredModule const& m) -> std::string const& { return m.descriptor.instanceID; };
    if (auto const* shared = firstSharedId(modules.begin(), modules.end(), idOf)) {
        VESK_LOG_ERROR << "InstanceId " << *shared << "was referenced by more than one node!";
        return false;
    }
    if (auto const* duplicate = sortWiresFindDuplicate(wires)) {
        VESK_LOG_ERROR << "There were identical wires. SourceInstance: " << duplicate->sourceInstance
                       << ", DrainInstance: " << duplicate->drainInstance;
        return false;
    }
    return true;
}

// The descriptors are taken by value because they are emptied by moving into the edit. Descriptors
// that no vertex names are left out.
DeserialisedModuleGraphEdit buildModuleGraphEditFromPersistency(Commands::GridState const& gridState,
                                                                std::vector<ModuleInstanceDescriptor> descriptors)
{
    DeserialisedModuleGraphEdit edit;
    // The number of vertices marks a descriptor that has not been moved yet. It can't be mistaken
    // for a position, since one module is added per vertex and positions stop one below that
    // number.
    std::vector<std::size_t> movedTo(descriptors.size(), gridState.vertices.size()); // edit module of each, once moved
    std::uint64_t index = 0;
    for (auto const& vertex : gridState.vertices) {
        auto const it = std::find_if(descriptors.begin(), descriptors.end(),
                                     [&vertex](auto const& d) { return d.instanceID == vertex.instanceId; });
        if (it == descriptors.end()) {
            throw std::invalid_argument("Invalid save file. Cannot resolve the moduleID for vertex with instanceID: " +
                                        vertex.instanceId);
        }
        auto& moved = movedTo[static_cast<std::size_t>(it - descriptors.begin())];
        if (moved == gridState.vertices.size()) {
            moved = edit.modules.size();
            // The id stays, so that a later vertex of the same id still finds it.
            ModuleInstanceDescriptor descriptor = std::move(*it);
            it->instanceID = descriptor.instanceID;
            edit.modules.push_back({std::move(descriptor), index++, vertex.annotation});
        } else {
            // A second vertex with the same id gets a copy from the module that now holds the
            // descriptor; `check` then refuses the edit and can name the shared id.
            edit.modules.push_back({edit.modules[moved].descriptor, index++, vertex.annotation});
        }
    }
    using Wire = DeserialisedModuleGraphEdit::Wire;
    for (auto const& e : gridState.edges.audio) {
        edit.wires.emplace_back(e.sourceInstance, e.drainInstance, Wire::AudioConnectionDetail{e.source, e.target});
    }
    for (auto const& e : gridState.edges.midi) {
        edit.wires.emplace_back(e.sourceInstance, e.drainInstance, Wire::MidiConnectionDetail{e.source, e.target});
    }
    if (!edit.check()) {
        throw std::invalid_argument("Grid restore command is inconsistent!");
    }
    return edit;
}

// The remappers may change the descriptors in place. Only successes add an entry, so the result
// can be shorter than the input; match entries by instance id, not by position.
std::vector<DeviceDescriptor> remapSampleUris(std::vector<ModuleInstanceDescriptor>& descriptors,
                                              UriMap const& uriMap, AssetUriRemappers const& remappers)
{
    std::vector<DeviceDescriptor> devices;
    for (auto& descriptor : descriptors) {
        AssetUriRemapper const* remap = nullptr;
        // The match is exact, including case: `instrument/scriptablesampler` is passed over.
        if (descriptor.moduleID == "Instrument/ScriptableSampler") {
            remap = &remappers.scriptableSampler;
        } else if (descriptor.moduleID == "AudioEffect/Convolution") {
            remap = &remappers.convolution;
        } else {
            continue;
        }
        try {
            auto assets = (*remap)(descriptor, uriMap);
            devices.emplace_back(descriptor.instanceID, descriptor.moduleID, descriptor.annotation, std::move(assets));
        } catch (std::exception const&) {
            // The module's operation has logged why; this descriptor keeps its URIs.
        }
    }
    return devices;
}

// ---- the null graph ----------------------------------------------------------------------

ModuleGraphEdit NullGraph::makeEdit()
{
    // Both commands are Create, so they don't count as kept and `check` leaves them in vertex
    // order, the MIDI input before the audio output.
    ModuleGraphEdit edit;
    edit.instantiate(midiInputInstanceId, midiInputKindId, 0, std::nullopt);
    edit.instantiate(audioOutputInstanceId, audioOutputKindId, 1, std::nullopt);
    edit.check();
    return edit;
}

} // namespace Vesk::Engine
