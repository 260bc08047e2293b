/*
 * Builds the table of commands the page can send and runs them against the core, the editor and
 * the platform. The constructor fills an ApiBuilder and takes over its two maps, one of handlers
 * and one of parameter descriptions. A single command goes through invokeCommand, while a longer
 * list goes through runBatch, which accepts property changes only. Both run the handler inside
 * guarded, so handlers and their helpers refuse bad input simply by throwing, and the exception
 * ends as a log line. The handlers keep references to the editor and the core, which must
 * therefore outlive the table.
 */
#include "Application/Dispatcher.h"

#include "Application/UiMetadata.h"

#include "communication/GraphJson.h"

#include "IOAbstraction/Filesystem.h"
#include "Logging/Logging.h"
#include "Platform/Platform.h"

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Vesk::Application {

using communication::ApiBuilder;
using communication::CanBeBatched;
using communication::Command;
using communication::DomainAndAction;
using communication::ParameterMap;

namespace {

/// One ERROR record; a failure to log (out of memory) is dropped, since the
/// callers promise that nothing escapes.
template <typename... Parts>
void logError(Parts const&... parts) noexcept
{
    try {
        // The parts are joined first so that they reach the log as one record.
        std::string text;
        ((text += parts), ...);
        VESK_LOG_ERROR << text;
    } catch (...) {
    }
}

/// Runs `work` for the command `key` and logs what it raises, most specific
/// class first; nothing leaves.
template <typename Work>
void guarded(DomainAndAction const& key, Work&& work) noexcept
{
    // Clauses are tried from top to bottom, so std::exception has to stay below the classes
    // derived from it. The function is noexcept: an exception that got past the last clause would
    // terminate the program.
    try {
        work();
    } catch (communication::MissingArgument const& error) {
        logError("Command failed, missing parameter: ", error.what());
    } catch (communication::ArgumentTypeMismatch const& error) {
        logError("Command failed, ", error.what());
    } catch (communication::DoesNotAcceptBatchOperation const&) {
        // The exception's own text is fixed and names no command, so the key is logged instead.
        logError("Command can not process batch ", key.domain, "; ", key.action);
    } catch (std::invalid_argument const& error) {
        logError("Argument or command conversion error: ", error.what());
    } catch (std::out_of_range const& error) {
        // Raised by a handler's range check or by the core: the key was found.
        logError("Argument or command conversion error: ", error.what());
    } catch (std::exception const& error) {
        logError("Failure while executing {'", key.domain, "', '", key.action, "'}: ", error.what());
    } catch (...) {
        logError("Failure while executing {'", key.domain, "', '", key.action, "'}: unknown error");
    }
}

void logNoMatchingKey(DomainAndAction const& key) noexcept
{
    logError("Command failed, no matching key found (domain: ", key.domain, ", action: ", key.action, ")");
}

/// Compared as an unsigned number, so negative values fail too.
template <typename Narrow>
Narrow checkedIndex(long long value, unsigned long long bound, char const* refusal)
{
    // The bound itself is allowed: with 127, the value 127 passes and 128 is refused, while -1
    // turns into 2^64 - 1 and is refused too.
    if (static_cast<unsigned long long>(value) > bound)
        throw std::invalid_argument(refusal);
    // Loses nothing as long as the bound fits Narrow, as 127 does in eight bits and 511 in
    // sixteen.
    return static_cast<Narrow>(value);
}

// Builds a three-byte channel message. The page counts channels from 1 and MIDI from 0, so base
// 0x90 with channel 2, note 60 and velocity 100 gives 0x91, 60, 100.
Engine::MIDI::Message noteMessage(std::uint8_t base, long long note, long long velocity, long long channel)
{
    // Has to come before the masks below, which would otherwise quietly turn note 128 into 0.
    Dispatcher_detail::validateNoteVelocityAndChannel(note, velocity, channel);
    return {static_cast<std::uint8_t>(base + ((channel - 1) & 0x0F)), static_cast<std::uint8_t>(note & 0x7F),
            static_cast<std::uint8_t>(velocity & 0x7F)};
}

Engine::MIDI::Message rawMidiMessage(boost::json::array const& bytes)
{
    if (bytes.size() != 3)
        throw std::invalid_argument("MIDI message must have exactly 3 bytes!");
    std::uint8_t values[3];
    for (std::size_t i = 0; i < 3; ++i) {
        // if_int64 gives null for other kinds, so a floating-point 60.0 is refused like a string.
        // The unsigned comparison also catches negative numbers.
        auto const* number = bytes[i].if_int64();
        if (number == nullptr || static_cast<std::uint64_t>(*number) > 255)
            throw std::invalid_argument("MIDI message must contain only integers in range 0-255");
        values[i] = static_cast<std::uint8_t>(*number);
    }
    return {values[0], values[1], values[2]};
}

constexpr char const* hostIndexRefusal = "hostParameterIndex out of range";

/// The graph dump goes only into the product's log folder: the page names a
/// file there, never a path of its own.
boost::filesystem::path graphDumpPath(std::string const& name)
{
    // Checked before the join, because a name with folder parts could lead out of the log
    // directory. The exception reaches the log through guarded, and the core is not called.
    if (!IOAbstraction::Filesystem::isSinglePathComponent(name))
        throw std::invalid_argument("dotFilePath must be a file name, without folders");
    return Platform::getLogDirectory() / name;
}

using PropertyRecord = std::tuple<std::optional<std::string>, std::string, std::string, boost::json::value>;

/// The rpc id rules of a batch of property changes, then one call of the core.
void applyPropertyChanges(TarnProcessorInterface& core, ReplyFunction const& reply,
                          std::vector<PropertyRecord> const& records)
{
    // Also protects the front() calls below, which need at least one record.
    if (records.empty())
        return;
    // An absent id and an empty one are different cases: absent is allowed for a lone change,
    // empty is refused.
    auto const& rpcId = std::get<0>(records.front());
    if (rpcId && rpcId->empty()) {
        logError("RPC id must not be empty!");
        return;
    }
    // The comparison is between optionals, so a list in which some records have an id and others
    // have none is refused as well.
    for (auto const& record : records)
        if (std::get<0>(record) != rpcId) {
            logError("RPC IDs must be same for all commands in batch!");
            return;
        }
    if (rpcId) {
        // All values are converted before the core is called. If the third of five cannot be
        // converted, the exception leaves here and none of the five is applied.
        std::vector<TarnProcessorInterface::PropertyChange> changes;
        changes.reserve(records.size());
        for (auto const& [id, instanceId, propertyId, value] : records) {
            auto converted = Dispatcher_detail::convertPropertyValue(value);
            changes.emplace_back(instanceId, propertyId, std::move(converted));
        }
        core.onPropertyMessages(*rpcId, changes, reply);
        return;
    }
    // Without an id only a lone change goes through, and it takes the core's call that has no
    // reply function.
    if (records.size() != 1) {
        logError("No RPC id found in batch process!");
        return;
    }
    auto const& [id, instanceId, propertyId, value] = records.front();
    core.onPropertyMessage(instanceId, propertyId, Dispatcher_detail::convertPropertyValue(value));
}

// Adds one table entry per command. The names given to withParameterNames match the handler's
// parameters by position; the compiler checks their number but not their order, so swapping two
// names of the same type compiles and passes the wrong values. Parameters are converted before a
// handler's body runs, and a std::optional parameter may be missing from the command.
void registerCommands(ApiBuilder& api, TarnEditorInterface& editor, TarnProcessorInterface& core,
                      ReplyFunction reply)
{
    using Object = boost::json::object;
    using Array = boost::json::array;
    using Value = boost::json::value;
    using Texts = std::map<std::string, std::string>;
    using Text = std::string;

    // 1 to 17
    api.withKey({"global", "applyAudioMidiSelection"})
        .withParameterNames("itemID", "active")
        .bind([&core](Text const& itemId, bool active) { core.applyAudioMidiSettingsSelection(itemId, active); });
    api.withKey({"module", "setWireActivityFeedback"})
        .withParameterNames("enabled")
        .bind([&core](bool enabled) { core.onSetWireActivityFeedback(enabled); });
    api.withKey({"ui-global", "full-state-dump"}).withParameterNames().bind([&editor] { editor.sendFullStateDump(); });
    api.withKey({"ui-global", "openUrlInExternalBrowser"})
        .withParameterNames("url")
        .bind([](Text const& url) { Platform::openBrowserWithURL(url); });
    api.withKey({"ui-global", "showProjectRootInShell"}).withParameterNames().bind([&core] {
        core.onShowProjectRootInShell();
    });
    api.withKey({"ui-global", "showUserLibraryInShell"})
        .withParameterNames("userId")
        .bind([&core](Text const& userId) { core.onShowUserLibraryInShell(userId); });
    api.withKey({"ui-global", "showCustomAudioSettingsPanel"}).withParameterNames().bind([&editor] {
        editor.onShowCustomAudioSettingsPanel();
    });
    api.withKey({"project", "new"}).withParameterNames().bind([&core] { core.projectNew(); });
    // Leaving out patchID gives an empty optional, but sending it as null is a type mismatch and
    // the project is not loaded.
    api.withKey({"project", "load"})
        .withParameterNames("instrumentID", "patchID")
        .bind([&core](Text const& instrumentId, std::optional<Text> const& patchId) {
            core.projectLoad(instrumentId, patchId);
        });
    // The metadata is parsed while the arguments are evaluated, so a bad meta object throws before
    // the core starts to save.
    api.withKey({"project", "saveAs"})
        .withParameterNames("performanceUI", "meta", "instanceIdMapping")
        .bind([&core](Object const& performanceUi, Object const& meta, std::optional<Texts> const& mapping) {
            core.projectSaveAs(performanceUi, parseProjectMetadata(meta), mapping);
        });
    api.withKey({"project", "save"})
        .withParameterNames("name", "performanceUI")
        .bind([&core](Text const& name, Object const& performanceUi) { core.projectSave(name, performanceUi); });
    api.withKey({"project", "savePatch"})
        .withParameterNames("name")
        .bind([&core](Text const& name) { core.patchSave(name); });
    api.withKey({"project", "savePatchAs"})
        .withParameterNames("meta")
        .bind([&core](Object const& meta) { core.patchSaveAs(parsePatchMetadata(meta)); });
    api.withKey({"grid", "change"})
        .withParameterNames("vertices", "edges")
        .bind([&core](Array const& vertices, Array const& edges) {
            using Change = Engine::Commands::GridChange;
            // The whole change is assembled before the core sees it, so a vertex or edge that
            // fails to convert leaves the graph as it was.
            Change change;
            change.vertices.reserve(vertices.size());
            for (auto const& vertex : vertices)
                change.vertices.push_back(communication::fromJsonDetail::fromJson<Change::Vertex>(vertex));
            // The edges are converted as one JSON value, so the array is first copied into one,
            // using the array's own memory resource.
            change.edges = communication::fromJsonDetail::fromJson<Change::Edges>(Value(edges, edges.storage()));
            // The core gets its own loadPreset back as a callback, to call for a preset path.
            core.onChangeModuleGraph(change, [&core](boost::filesystem::path const& path) {
                return core.loadPreset(path);
            });
        });
    api.withKey({"module", "updateAnnotation"})
        .withParameterNames("instanceID", "annotation")
        .bind([&core](Text const& instanceId, Value const& annotation) {
            // Stays empty when the page sends null, and the core is still called with it.
            Engine::Annotation held;
            if (!annotation.is_null())
                held.emplace(Value(annotation, boost::json::storage_ptr()));
            core.onUpdateInstanceAnnotation(instanceId, held);
        });
    api.withKey({"module", "changeParameter"})
        .withParameterNames("instanceID", "parameterID", "value")
        .bind([&core](Text const& instanceId, Text const& parameterId, Value const& value) {
            // The JSON kind picks the type handed to the core. Strings, null, arrays, objects and
            // integers beyond int64 all end in the refusal.
            switch (value.kind()) {
            case boost::json::kind::bool_: return core.onParameterMessage(instanceId, parameterId, value.get_bool());
            case boost::json::kind::int64:
                // std::int64_t is long on some platforms; the cast makes the argument long long on
                // all of them.
                return core.onParameterMessage(instanceId, parameterId, static_cast<long long>(value.get_int64()));
            case boost::json::kind::double_:
                return core.onParameterMessage(instanceId, parameterId, value.get_double());
            default: throw std::invalid_argument("Parameter value must be numeric or bool!");
            }
        });
    api.withKey({"midi", "message"}).withParameterNames("message").bind([&core](Array const& bytes) {
        core.onMidiMessage(rawMidiMessage(bytes));
    });

    // 18 to 35
    api.withKey({"midi", "NoteOn"})
        .withParameterNames("note", "velocity", "channel")
        .bind([&core](long long note, long long velocity, long long channel) {
            core.onMidiMessage(noteMessage(0x90, note, velocity, channel));
        });
    api.withKey({"midi", "NoteOff"})
        .withParameterNames("note", "velocity", "channel")
        .bind([&core](long long note, long long velocity, long long channel) {
            core.onMidiMessage(noteMessage(0x80, note, velocity, channel));
        });
    api.withKey({"module", "zonePreviewStart"})
        .withParameterNames("instanceID", "zoneID", "mode", "sessionID")
        .bind([&core](Text const& instanceId, Text const& zoneId, Text const& mode, Text const& sessionId) {
            // The comparison is exact, so "Loop" is refused. Past this check the mode is reduced
            // to one flag, true for "loop".
            if (mode != "zone" && mode != "loop")
                throw std::invalid_argument("parameter mode must be 'zone' or 'loop'");
            if (sessionId.empty())
                throw std::invalid_argument("parameter sessionID must not be empty");
            core.onZonePreviewStart(instanceId, zoneId, sessionId, mode == "loop");
        });
    api.withKey({"module", "zonePreviewStop"})
        .withParameterNames("instanceID", "sessionID")
        .bind([&core](Text const& instanceId, Text const& sessionId) { core.onZonePreviewStop(instanceId, sessionId); });
    api.withKey({"module", "assignMidiCC"})
        .withParameterNames("instanceID", "parameterID", "ccFunction")
        .bind([&core](Text const& instanceId, Text const& parameterId, long long ccFunction) {
            core.onParameterMidiMappingMessage(
                instanceId, parameterId, checkedIndex<std::uint8_t>(ccFunction, 127, "ccFunction function out of range"));
        });
    api.withKey({"module", "removeMidiCC"})
        .withParameterNames("instanceID", "parameterID")
        .bind([&core](Text const& instanceId, Text const& parameterId) {
            core.onRemoveParameterMidiMappingMessage(instanceId, parameterId);
        });
    api.withKey({"structure", "armMidiLearn"})
        .withParameterNames("instanceID", "parameterID")
        .bind([&core](Text const& instanceId, Text const& parameterId) {
            core.onArmMidiLearnMessage(instanceId, parameterId);
        });
    api.withKey({"structure", "disarmMidiLearn"}).withParameterNames().bind([&core] {
        core.onDisarmMidiLearnMessage();
    });
    // The one command here registered as batchable. Its handler takes a list even for a lone
    // command, which invokeCommand wraps into a list of one. It also takes over the reply
    // function, which no other handler uses. The batch form registers an empty parameter
    // description, so the protocol dump lists this command without parameters.
    api.withKey({"module", "changeProperty"}, CanBeBatched)
        .withParameterNames("rpcid", "instanceID", "propertyID", "value")
        .bind([&core, reply = std::move(reply)](std::vector<PropertyRecord> const& records) {
            applyPropertyChanges(core, reply, records);
        });
    api.withKey({"module", "savePreset"})
        .withParameterNames("instanceID", "meta")
        .bind([&core](Text const& instanceId, Object const& meta) {
            core.onSaveModulePreset(instanceId, parsePresetMetadata(meta));
        });
    api.withKey({"debug", "printModuleGraph"})
        .withParameterNames("dotFilePath")
        .bind([&core](Text const& name) { core.onPrintModuleGraph(graphDumpPath(name)); });
    api.withKey({"ui-state", "updateProperties"})
        .withParameterNames("value")
        .bind([&core](Object const& value) { core.onUpdatePerformUiProperties(value); });
    api.withKey({"ui-state", "updateUiState"})
        .withParameterNames("value")
        .bind([&core](Object const& value) { core.onUpdateUiState(value); });
    api.withKey({"grid", "assignHostParameter"})
        .withParameterNames("instanceID", "parameterID", "hostParameterIndex")
        .bind([&core](Text const& instanceId, Text const& parameterId, long long index) {
            // Accepts 0 to 511, the same range and refusal text as renameHostParameter.
            core.onAssignHostParameterMessage(instanceId, parameterId,
                                              checkedIndex<std::uint16_t>(index, 511, hostIndexRefusal));
        });
    api.withKey({"grid", "removeHostParameter"})
        .withParameterNames("instanceID", "parameterID")
        .bind([&core](Text const& instanceId, Text const& parameterId) {
            core.onRemoveHostParameterMessage(instanceId, parameterId);
        });
    api.withKey({"grid", "renameHostParameter"})
        .withParameterNames("hostParameterIndex", "name")
        .bind([&core](long long index, Text const& name) {
            core.onRenameHostParameterMessage(checkedIndex<std::uint16_t>(index, 511, hostIndexRefusal), name);
        });
    // Start and end share one call of the core and differ only in its last argument.
    api.withKey({"module", "startParameterGesture"})
        .withParameterNames("instanceID", "parameterID")
        .bind([&core](Text const& instanceId, Text const& parameterId) {
            core.onParameterGesture(instanceId, parameterId, true);
        });
    api.withKey({"module", "endParameterGesture"})
        .withParameterNames("instanceID", "parameterID")
        .bind([&core](Text const& instanceId, Text const& parameterId) {
            core.onParameterGesture(instanceId, parameterId, false);
        });
}

/// The batch path; a list the caller gives up hands over its parameters
/// instead of copies.
template <typename Commands>
void runBatch(Dispatcher::Actions const& actions, Commands& commands) noexcept
{
    DomainAndAction const key{"module", "changeProperty"};
    // Every key is checked before a parameter is moved, so a refused list is left intact for the
    // caller.
    for (auto const& command : commands)
        if (command.key != key) {
            logError("Batch command failed, can only contain property changes");
            return;
        }
    // Filling the batch allocates memory and can throw, so it happens inside the guard, not before
    // it; this function is noexcept.
    guarded(key, [&] {
        std::vector<ParameterMap> batch;
        batch.reserve(commands.size());
        for (auto& command : commands) {
            // Commands is deduced as const for the overload that takes a const list, which copies;
            // for the other the parameter maps are moved out and only the keys stay usable.
            if constexpr (std::is_const_v<Commands>)
                batch.push_back(command.parameters);
            else
                batch.push_back(std::move(command.parameters));
        }
        auto const found = actions.find(key);
        if (found == actions.end())
            return logNoMatchingKey(key);
        // Null when the entry holds a single-command handler; guarded then logs the exception
        // thrown below.
        auto const* handler = std::get_if<communication::BatchHandler>(&found->second);
        if (handler == nullptr)
            throw communication::DoesNotAcceptBatchOperation(key.action);
        (*handler)(batch);
    });
}

} // namespace

Dispatcher::Dispatcher(TarnEditorInterface& editor, TarnProcessorInterface& core, ReplyFunction reply)
{
    // The registration stages point back to this local builder, but the finished handlers do not,
    // so the maps can be moved out once registration is over.
    ApiBuilder api;
    registerCommands(api, editor, core, std::move(reply));
    actions_ = std::move(api.actions);
    documentation_ = std::move(api.documentation);
}

void Dispatcher::doCommands(std::vector<Command> const& commands)
{
    // A lone command may be any in the table; from two on, the rules of the batch path apply. An
    // empty list falls through both tests.
    if (commands.size() == 1)
        doCommand(commands.front());
    else if (commands.size() > 1)
        processBatch(commands);
}

void Dispatcher::doCommands(std::vector<Command>&& commands)
{
    // A lone command is passed by reference and keeps its parameters, even though the caller gave
    // up the list.
    if (commands.size() == 1)
        doCommand(commands.front());
    else if (commands.size() > 1)
        processBatch(std::move(commands));
}

void Dispatcher::doCommand(Command const& command)
{
    Dispatcher_detail::invokeCommand(actions_, command.key, command.parameters);
}

void Dispatcher::processBatch(std::vector<Command> const& commands) { runBatch(actions_, commands); }

// Inside the function the named parameter is a non-const lvalue, which makes runBatch choose the
// moving branch.
void Dispatcher::processBatch(std::vector<Command>&& commands) { runBatch(actions_, commands); }

void Dispatcher::dumpProtocol(std::ostream& out) const
{
    boost::json::array protocol;
    // The map is walked in key order, so the output does not depend on the order of registration.
    for (auto const& [key, parameters] : documentation_) {
        boost::json::array documented;
        for (auto const& parameter : parameters)
            documented.push_back(
                boost::json::object{{"name", parameter.name}, {"type", parameter.type}, {"optional", parameter.optional}});
        protocol.push_back(
            boost::json::object{{"domain", key.domain}, {"action", key.action}, {"parameters", std::move(documented)}});
    }
    // Line breaks inside strings are escaped by the serialiser, so the newline added here is the
    // only one.
    out << boost::json::serialize(protocol) << '\n';
    out.flush();
}

void Dispatcher::bindAdditionalTarget(std::function<void(ApiBuilder&)> const& registration)
{
    ApiBuilder api;
    // Fills a separate builder, so if this throws, neither table has been touched.
    registration(api);
    // merge takes over only the keys not yet present; the rest stay in the local builder and are
    // destroyed with it.
    actions_.merge(api.actions);
    documentation_.merge(api.documentation);
}

namespace Dispatcher_detail {

void invokeCommand(Dispatcher::Actions const& actions, DomainAndAction const& key,
                   ParameterMap const& parameters) noexcept
{
    // An unknown key is logged without an exception, so the lookup needs no guard.
    auto const found = actions.find(key);
    if (found == actions.end())
        return logNoMatchingKey(key);
    guarded(key, [&] {
        // A batchable entry gets a list holding a copy of this one parameter map.
        if (auto const* single = std::get_if<communication::SingleHandler>(&found->second))
            (*single)(parameters);
        else
            std::get<communication::BatchHandler>(found->second)({parameters});
    });
}

Engine::PropertyValue convertPropertyValue(boost::json::value const& value)
{
    switch (value.kind()) {
    case boost::json::kind::bool_: return value.get_bool();
    // Larger values wrap instead of being refused: 4294967297 becomes 1, and 2147483648 becomes
    // -2147483648.
    case boost::json::kind::int64: return static_cast<int>(static_cast<std::int32_t>(value.get_int64()));
    case boost::json::kind::double_: return static_cast<float>(value.get_double());
    case boost::json::kind::string: return std::string(value.get_string());
    case boost::json::kind::array:
    // Wrapped in JSONString, which keeps serialised JSON distinct from the plain string returned
    // above.
    case boost::json::kind::object: return Engine::JSONString{boost::json::serialize(value)};
    case boost::json::kind::uint64:
        throw std::invalid_argument(std::string("Unsupported property change type! ") + typeid(std::uint64_t).name());
    // Leaves the switch for the throw below, so the function has no path that ends without a
    // value.
    case boost::json::kind::null: break;
    }
    throw std::invalid_argument(std::string("Unsupported property change type! ") + typeid(std::nullptr_t).name());
}

void validateNoteVelocityAndChannel(long long note, long long velocity, long long channel)
{
    // Note and velocity come first, so note 200 on channel 0 is reported as a note and velocity
    // error.
    if (note < 0 || note > 127 || velocity < 0 || velocity > 127)
        throw std::invalid_argument("parameters velocity and note out of range (must be 0-127)");
    if (channel < 1 || channel > 16)
        throw std::invalid_argument("parameter channel out of range (must be 1-16)");
}

} // namespace Dispatcher_detail

} // namespace Vesk::Application
