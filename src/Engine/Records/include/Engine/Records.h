/*
 * Gives each change or error its own struct and wraps it in a variant whose tag is the kind's
 * position in a type list. Engine code passes a plain struct to the free push; its constraint
 * admits only kinds of the matching sink, wraps the struct and calls the sink's virtual push. The
 * nested Placement and Cardinality types let a collection choose storage for each kind at compile
 * time. The order of the two type lists matters, since it sets both the tags and the order in
 * which the collections visit their slots.
 */
#pragma once

// The record vocabulary: every change or error engine code reports for the UI
// is one record of one kind, pushed into a change or an error sink.

#include "ApplicationTypes/ProjectContext.h"
#include "Engine/GridChange.h"
#include "Engine/MappingKey.h"
#include "Engine/ModuleDescriptors.h"
#include "Engine/Observables.h"
#include "Engine/Parameters.h"
#include "Engine/Values.h"

#include <boost/filesystem/path.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Vesk::Utility {
/// An ordered list of types.
template <typename... Ts>
struct pack {};
} // namespace Vesk::Utility

namespace Vesk::Engine {

// Declarations are enough here, because records hold just pointers to these types.
class BaseProperty;
class Module;
class ModuleSlot;

// Placement: a record concerns no element (Detached) or one element of type E
// (Attached<E>: it then carries `E const* element` after its fields, as an
// identity only, never read through). Cardinality: one value stays
// (SingleOnly: per collection, or per element), or every record stays in push
// order (Multiple, detached kinds only).
struct Detached {};
template <typename E>
struct Attached {
    using Element = E;
};
struct SingleOnly {};
// The collections store such a kind in a BoundedList of 4096 records. Beyond that the oldest is
// replaced, so "every record" holds only up to this limit between two clears.
struct Multiple {};

namespace detail {
// False unless the type matches the Attached<E> specialisation below. The store also tests it to
// decide whether a record is filed under its element pointer.
template <typename P>
struct IsAttached : std::false_type {};
template <typename E>
struct IsAttached<Attached<E>> : std::true_type {};

/// What every record kind declares: its placement and cardinality (fields are
/// its own, in table order, with the element pointer last when attached).
template <typename K>
concept RecordKind = requires {
    typename K::Placement;
    typename K::Cardinality;
} && (!IsAttached<typename K::Placement>::value || std::same_as<typename K::Cardinality, SingleOnly>);
} // namespace detail

// ---- payloads ----------------------------------------------------------------

struct EngineVersionInfo {
    std::string version;
    std::string branchName;
    bool isLocalBuild = false;
    std::string buildDate;
    std::string commitHash;
};

/// The property's kind name ("float", "int", "enum", "bool", "string", "json")
/// and the run-time type name of the value offered.
struct TypeMismatch {
    std::string propertyType;
    std::string invalidType;
};

struct ScriptSyntaxError {
    std::uint64_t line = 0;
    std::string message;
};

// Has the same fields as ScriptSyntaxError but stays a separate type, so that PropertyError of
// each is a kind of its own and one does not replace the other.
struct ScriptRuntimeError {
    std::uint64_t line = 0;
    std::string message;
};

/// A script failed where its caller must hear of it (loading a processor, a
/// send from the wrong place); `line` is 0 when no script line is known.
class ScriptRuntimeException : public std::runtime_error {
public:
    // In line(line) the outer name is the member and the inner one the parameter. The message is
    // copied into the exception, so the viewed text need not outlive the constructor call.
    ScriptRuntimeException(std::uint64_t line, std::string_view message)
        : std::runtime_error(std::string(message)), line(line)
    {
    }

    std::uint64_t line;
};

struct ScriptVersionError {
    std::uint32_t expectedVersion = 0;
    std::uint32_t actualVersion = 0;
};

// Lists all paths in one record, because a second PropertyError<SamplesLoadError> for the same
// property replaces the first instead of adding to it.
struct SamplesLoadError {
    std::vector<boost::filesystem::path> samplePaths;
};

// ---- change kinds ------------------------------------------------------------

struct ProtocolVersion {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    std::string version;
};

struct EngineVersion {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    EngineVersionInfo info;
};

struct ProjectStateChanged {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    Application::ProjectContext context;
};

struct ModuleGraphChanged {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    Notifications::GridChange graph;
};

struct ModuleInstancesChanged {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    std::vector<ModuleInstanceDescriptor> instances;
};

// One record describes one instance, hence Multiple: with a single slot, changes to two modules
// between drains would leave just the later one. ModuleInstancesChanged carries a whole list and
// can be replaced.
struct ModuleDescriptorChanged {
    using Placement = Detached;
    using Cardinality = Multiple;
    ModuleInstanceDescriptor descriptor;
};

// Each T listed in ChangeKinds is a separate kind with its own map, keyed by the element's address
// and not by the ids. Two parameters with equal ids therefore keep an entry each, while three
// updates of one parameter with the same T leave only the third.
template <typename T>
struct ParameterChanged {
    using Placement = Attached<BaseParameter>;
    using Cardinality = SingleOnly;
    std::string instanceId;
    std::string parameterId;
    T value;
    std::string displayValue;
    // Must be set by whoever makes the record: null is an ordinary map key, so records of one kind
    // left at null would overwrite each other.
    BaseParameter const* element = nullptr;
};

// Text and JSON values use different types (std::string and JSONString), which gives them
// different kinds and lets a reader tell them apart by the tag.
template <typename T>
struct PropertyChanged {
    using Placement = Attached<BaseProperty>;
    using Cardinality = SingleOnly;
    std::string instanceId;
    std::string propertyId;
    T value;
    BaseProperty const* element = nullptr;
};

template <typename T>
struct ObservableChanged {
    using Placement = Attached<BaseObservable>;
    using Cardinality = SingleOnly;
    std::string instanceId;
    std::string observableId;
    T value;
    std::string displayValue;
    BaseObservable const* element = nullptr;
};

// Keyed by parameter, so a parameter has one controller number, but several parameters may share a
// number.
struct MidiCCMappingChanged {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    std::map<ParameterMappingKey, std::uint8_t> ccMapping;
};

// Arming and then disarming between two drains leaves only the empty target; the reader never sees
// the armed one.
struct MidiLearnTargetChanged {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    std::optional<ParameterMappingKey> target; ///< empty: learning disarmed
};

// Keyed the other way round from the MIDI mapping: a number leads to one parameter, yet a
// parameter may appear under several numbers.
struct HostAutomationMappingChanged {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    std::map<std::uint16_t, ParameterMappingKey> mapping;
};

struct HostAutomationNamingChanged {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    std::map<std::uint16_t, std::string> names;
};

struct AvailableModulesDescriptor {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    std::vector<ModuleDescriptor> modules;
};

struct LoadingState {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    std::uint64_t value = 0;
    bool active = false;
};

struct ScriptMessage {
    using Placement = Detached;
    using Cardinality = Multiple;
    std::string instanceId;
    std::string message;
};

struct GenericMessage {
    using Placement = Detached;
    using Cardinality = Multiple;
    std::string message;
};

// Kept as a list so that short-lived states between two drains still reach the reader, in push
// order.
struct ZonePreviewStatusChanged {
    using Placement = Detached;
    using Cardinality = Multiple;
    std::string instanceId;
    std::string sessionId;
    std::string state;
    std::string mode;
    std::string reason;
};

// There is one slot for the whole collection, not one per session: a position from a second
// session replaces that of the first.
struct ZonePreviewPositionChanged {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    std::string instanceId;
    std::string sessionId;
    double position = 0.0;
};

// Counts are replaced, not merged: a record with activeOutputPins 1 followed by one with 3 for the
// same module leaves 3.
struct PinActivityChanged {
    using Placement = Attached<Module>;
    using Cardinality = SingleOnly;
    std::string instanceId;
    std::uint32_t activeOutputPins = 0;
    std::uint32_t activeSignals = 0;
    Module const* element = nullptr;
};

// ---- error kinds -------------------------------------------------------------

struct GraphError {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    std::string message;
};

struct MissingPropertyData {
    using Placement = Attached<BaseProperty>;
    using Cardinality = SingleOnly;
    std::string instanceId;
    std::string propertyId;
    BaseProperty const* element = nullptr;
};

struct MissingParameterData {
    using Placement = Attached<BaseParameter>;
    using Cardinality = SingleOnly;
    std::string instanceId;
    std::string parameterId;
    BaseParameter const* element = nullptr;
};

struct MissingObservableData {
    using Placement = Attached<BaseObservable>;
    using Cardinality = SingleOnly;
    std::string instanceId;
    std::string observableId;
    BaseObservable const* element = nullptr;
};

struct MissingInstanceData {
    using Placement = Attached<ModuleSlot>;
    using Cardinality = SingleOnly;
    std::string instanceId;
    ModuleSlot const* element = nullptr;
};

// The Unknown kinds carry ids but no element pointer, so there is nothing to key them by; the list
// keeps repeated reports of the same id as separate records.
struct UnknownPropertyData {
    using Placement = Detached;
    using Cardinality = Multiple;
    std::string instanceId;
    std::string propertyId;
};

struct UnknownParameterData {
    using Placement = Detached;
    using Cardinality = Multiple;
    std::string instanceId;
    std::string parameterId;
};

struct UnknownObservableData {
    using Placement = Detached;
    using Cardinality = Multiple;
    std::string instanceId;
    std::string observableId;
};

struct UnknownInstanceData {
    using Placement = Detached;
    using Cardinality = Multiple;
    std::string instanceId;
    std::string moduleId;
};

// A property can hold one error of each T at once, for example a TypeMismatch beside a
// ScriptSyntaxError, but a second TypeMismatch replaces the first.
template <typename T>
struct PropertyError {
    using Placement = Attached<BaseProperty>;
    using Cardinality = SingleOnly;
    std::string instanceId;
    std::string propertyId;
    T error;
    BaseProperty const* element = nullptr;
};

template <typename T>
struct ModuleError {
    using Placement = Attached<Module>;
    using Cardinality = SingleOnly;
    std::string instanceId;
    T error;
    Module const* element = nullptr;
};

// Can carry a DenormalisedValue<float> as well as a NormalisedValue, whereas the ParameterChanged
// kinds include only the normalised form.
template <typename T>
struct InvalidParameterData {
    using Placement = Attached<BaseParameter>;
    using Cardinality = SingleOnly;
    std::string instanceId;
    std::string parameterId;
    T value;
    BaseParameter const* element = nullptr;
};

// Only the latest failure stays: if two files fail between drains, the first path is lost.
struct FileOpenError {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    std::string filePath;
    std::string message;
};

struct MissingContentLocationError {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    std::string locationType;
};

struct DeserialisationError {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    std::string message;
};

// A separate kind from DeserialisationError, so a later warning does not overwrite an error that
// is still waiting.
struct DeserialisationWarning {
    using Placement = Detached;
    using Cardinality = SingleOnly;
    std::string message;
};

// ---- the two record types ------------------------------------------------------

/// The 31 change kinds, in kind-index order.
using ChangeKinds = Utility::pack<
    ProtocolVersion, EngineVersion, ProjectStateChanged, ModuleGraphChanged, ModuleInstancesChanged,
    ModuleDescriptorChanged, ParameterChanged<NormalisedValue>, ParameterChanged<int>, ParameterChanged<unsigned int>,
    ParameterChanged<bool>, PropertyChanged<float>, PropertyChanged<int>, PropertyChanged<unsigned int>,
    PropertyChanged<bool>, PropertyChanged<std::string>, PropertyChanged<JSONString>,
    ObservableChanged<NormalisedValue>, ObservableChanged<int>, ObservableChanged<bool>,
    ObservableChanged<std::vector<std::uint8_t>>, MidiCCMappingChanged, MidiLearnTargetChanged,
    HostAutomationMappingChanged, HostAutomationNamingChanged, AvailableModulesDescriptor, LoadingState, ScriptMessage,
    GenericMessage, ZonePreviewStatusChanged, ZonePreviewPositionChanged, PinActivityChanged>;

/// The 24 error kinds, in kind-index order.
using ErrorKinds = Utility::pack<
    GraphError, MissingPropertyData, MissingParameterData, MissingObservableData, MissingInstanceData,
    UnknownPropertyData, UnknownParameterData, UnknownObservableData, UnknownInstanceData, PropertyError<TypeMismatch>,
    PropertyError<ScriptSyntaxError>, PropertyError<ScriptRuntimeError>, ModuleError<ScriptRuntimeError>,
    PropertyError<SamplesLoadError>, PropertyError<ScriptVersionError>, InvalidParameterData<DenormalisedValue<float>>,
    InvalidParameterData<int>, InvalidParameterData<unsigned int>, InvalidParameterData<bool>,
    InvalidParameterData<NormalisedValue>, FileOpenError, MissingContentLocationError, DeserialisationError,
    DeserialisationWarning>;

/// Exactly one record of one of the kinds of the pack; the tag is the kind's
/// index in pack order.
template <typename Pack>
class ElementRecordT;

template <typename... Kinds>
class ElementRecordT<Utility::pack<Kinds...>> {
    // Rejects at compile time a kind that lacks Placement or Cardinality, or that combines
    // Attached with Multiple, for which the store has no slot type.
    static_assert((detail::RecordKind<Kinds> && ...));

public:
    // Accepts exactly the listed types, after removing references and const, so a bare string
    // never turns into some message kind. Naming the alternative in place also avoids the
    // variant's own conversion rules.
    template <typename T>
        requires(std::same_as<std::remove_cvref_t<T>, Kinds> || ...)
    ElementRecordT(T&& record) : m_record(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(record))
    {
    }

    std::size_t index() const noexcept { return m_record.index(); }

    template <std::size_t I>
    auto const& get() const
    {
        return std::get<I>(m_record);
    }

    // Null when another kind is held. The pointer leads into this record and must not outlive it.
    template <typename K>
    K const* getIf() const noexcept
    {
        return std::get_if<K>(&m_record);
    }

    std::variant<Kinds...> const& record() const noexcept { return m_record; }

private:
    std::variant<Kinds...> m_record;
};

using ChangeRecord = ElementRecordT<ChangeKinds>;
using ErrorRecord = ElementRecordT<ErrorKinds>;

/// The sink engine code pushes change records into.
class ChangeCollectionWritable {
public:
    virtual ~ChangeCollectionWritable() = default;
    // The reference may be to a local of the free push below, so an implementation must copy
    // whatever it keeps.
    virtual void push(ChangeRecord const& record) = 0;
};

/// The sink engine code pushes error records into.
class ErrorCollectionWritable {
public:
    virtual ~ErrorCollectionWritable() = default;
    virtual void push(ErrorRecord const& record) = 0;
};

// An rvalue is moved into the record and an lvalue is copied. Change and error kinds do not
// overlap, so pushing an error struct into this sink fails to compile.
template <typename T>
    requires std::constructible_from<ChangeRecord, T&&>
void push(ChangeCollectionWritable& sink, T&& record)
{
    ChangeRecord const wrapped(std::forward<T>(record));
    sink.push(wrapped);
}

template <typename T>
    requires std::constructible_from<ErrorRecord, T&&>
void push(ErrorCollectionWritable& sink, T&& record)
{
    ErrorRecord const wrapped(std::forward<T>(record));
    sink.push(wrapped);
}

} // namespace Vesk::Engine
