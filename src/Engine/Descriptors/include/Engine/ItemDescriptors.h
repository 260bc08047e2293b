/*
 * Snapshots a module's live items (parameters, properties, observables, pins, control signals)
 * into value types that own their strings and lists, so a snapshot stays usable after the item has
 * changed or gone. Parameters, properties and observables each come in several kinds, gathered in
 * a std::variant whose alternative order stands for the kind. The describe functions that take a
 * base reference find the concrete kind, pass it to the matching overload and wrap the result in
 * the variant. Code that holds such a list then finds an entry by its id and works on the
 * alternative inside.
 */
#pragma once

#include "Engine/ControlSignals.h"
#include "Engine/ModulePin.h"
#include "Engine/Observables.h"
#include "Engine/Parameters.h"
#include "Engine/Values.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Vesk::Engine {

// Plain, copyable descriptions of live items, with no link back to them.

struct ParameterDescriptorBase {
    // Needed because the constructor below suppresses the implicit one: the enum and boolean
    // descriptors have no constructors of their own, and describeParameter starts from an empty
    // descriptor and assigns its fields.
    ParameterDescriptorBase() = default;
    // Copies both views into owned strings, so the caller's buffers need to live only through the
    // call.
    ParameterDescriptorBase(std::string_view id, std::string_view name) : parameterID(id), parameterName(name) {}

    // Kept in the base so that parameterIdFromDescriptor can read it from any alternative through
    // one base reference.
    std::string parameterID;
    std::string parameterName;
    // The defaulted operators of the derived types compare this base part first and then their own
    // fields, display texts included, so two descriptors with equal values but different wording
    // are unequal.
    friend bool operator==(ParameterDescriptorBase const&, ParameterDescriptorBase const&) = default;
};

struct FloatParameterDescriptor : ParameterDescriptorBase {
    FloatParameterDescriptor() = default;
    // Stores what it is given, without clamping or formatting. The value comes before min and max
    // here, although the fields are declared min, max, value; the three share one type, so a swap
    // compiles.
    FloatParameterDescriptor(std::string_view parameterID, std::string_view parameterName,
                             std::optional<NormalisedValue> normalisedValue, DenormalisedValue<float> value,
                             DenormalisedValue<float> min, DenormalisedValue<float> max, std::string_view displayMin,
                             std::string_view displayMax, std::string_view unit, std::string_view displayValue);

    DenormalisedValue<float> min{};
    DenormalisedValue<float> max{};
    std::string unit;
    std::string displayMin;
    std::string displayMax;
    std::optional<NormalisedValue> normalisedValue; ///< present only when made from a live parameter
    // In the parameter's own range. Assigning it leaves normalisedValue and displayValue as they
    // were, so whoever changes one has to update the others.
    DenormalisedValue<float> value{};
    std::string displayValue;
    friend bool operator==(FloatParameterDescriptor const&, FloatParameterDescriptor const&) = default;
};

struct IntegerParameterDescriptor : ParameterDescriptorBase {
    IntegerParameterDescriptor() = default;
    // Value, min and max are neighbours of one type: a value of 5 in the range 0 to 10 is passed
    // as 5, 0, 10.
    IntegerParameterDescriptor(std::string_view parameterID, std::string_view parameterName, std::int32_t value,
                               std::int32_t min, std::int32_t max, std::string_view displayMin,
                               std::string_view displayMax, std::string_view unit, std::string_view displayValue);

    std::string unit;
    std::int32_t min{};
    std::int32_t max{};
    std::string displayMin;
    std::string displayMax;
    std::int32_t value{};
    std::string displayValue;
    friend bool operator==(IntegerParameterDescriptor const&, IntegerParameterDescriptor const&) = default;
};

struct EnumParameterDescriptor : ParameterDescriptorBase {
    std::vector<std::string> options;
    // An index into options, not the option's text, so a stored value changes its meaning when the
    // options are reordered.
    std::uint32_t value{};
    std::string displayValue;
    friend bool operator==(EnumParameterDescriptor const&, EnumParameterDescriptor const&) = default;
};

struct BooleanParameterDescriptor : ParameterDescriptorBase {
    bool value{};
    std::string displayValue;
    friend bool operator==(BooleanParameterDescriptor const&, BooleanParameterDescriptor const&) = default;
};

/// Alternatives map to ParameterType 3, 2, 0 and 1.
using ParameterDescription = std::variant<BooleanParameterDescriptor, EnumParameterDescriptor, FloatParameterDescriptor,
                                          IntegerParameterDescriptor>;

// Needs only the index of the alternative held, so it works equally for a description read from
// storage and for one made from a live parameter.
ParameterType parameterTypeOf(ParameterDescription const& description) noexcept;

// Property descriptors have no common base. Each one declares propertyID itself, and the generic
// visitors in propertyIdFromDescriptor and findPropertyById compile only while every alternative
// uses exactly that name.
struct BooleanPropertyDescriptor {
    std::string propertyID;
    std::string propertyName;
    bool value{};
    friend bool operator==(BooleanPropertyDescriptor const&, BooleanPropertyDescriptor const&) = default;
};

struct EnumPropertyDescriptor {
    std::string propertyID;
    std::string propertyName;
    std::vector<std::string> options;
    std::uint32_t value{};
    friend bool operator==(EnumPropertyDescriptor const&, EnumPropertyDescriptor const&) = default;
};

// Serves float and int properties alike. The two instantiations are separate types, so the variant
// still tells them apart, at index 2 for float and 3 for int.
template <typename T>
struct RangePropertyDescriptor {
    std::string propertyID;
    std::string propertyName;
    std::string unit;
    // Zero until filled in, so a default-made descriptor has the range 0 to 0.
    T min{};
    T max{};
    T value{};
    friend bool operator==(RangePropertyDescriptor const&, RangePropertyDescriptor const&) = default;
};

struct StringPropertyDescriptor {
    std::string propertyID;
    std::string propertyName;
    std::string value;
    friend bool operator==(StringPropertyDescriptor const&, StringPropertyDescriptor const&) = default;
};

// Has the same fields as StringPropertyDescriptor but stays a type of its own, because the variant
// index is what records that the text is JSON rather than plain.
struct JSONPropertyDescriptor {
    std::string propertyID;
    std::string propertyName;
    std::string value; ///< one JSON document
    friend bool operator==(JSONPropertyDescriptor const&, JSONPropertyDescriptor const&) = default;
};

/// Alternatives map to PropertyType 3, 2, 0, 1, 4 and 5.
using PropertyDescription =
    std::variant<BooleanPropertyDescriptor, EnumPropertyDescriptor, RangePropertyDescriptor<float>,
                 RangePropertyDescriptor<int>, StringPropertyDescriptor, JSONPropertyDescriptor>;

// Here `value` is the normalised number and `denormalisedValue` the one in the observable's own
// range. In FloatParameterDescriptor it is the other way about: `value` is the denormalised one.
// Code that handles both must not treat the two fields alike.
struct FloatObservableDescriptor {
    FloatObservableDescriptor() = default;
    // Takes the normalised value first, then the denormalised one, then the range; none is
    // computed from another.
    FloatObservableDescriptor(std::string_view observableID, std::string_view observableName, NormalisedValue value,
                              DenormalisedValue<float> denormalisedValue, DenormalisedValue<float> min,
                              DenormalisedValue<float> max, std::string_view displayMin, std::string_view displayMax,
                              std::string_view unit, std::string_view displayValue);

    std::string observableID;
    std::string observableName;
    DenormalisedValue<float> min{};
    DenormalisedValue<float> max{};
    std::string unit;
    std::string displayMin;
    std::string displayMax;
    DenormalisedValue<float> denormalisedValue{}; ///< not stored; 0 when read from storage
    NormalisedValue value{};                      ///< the stored and restored value
    std::string displayValue;
    friend bool operator==(FloatObservableDescriptor const&, FloatObservableDescriptor const&) = default;
};

struct IntegerObservableDescriptor {
    IntegerObservableDescriptor() = default;
    // Same argument order as IntegerParameterDescriptor: value, min, max, then the texts.
    IntegerObservableDescriptor(std::string_view observableID, std::string_view observableName, std::int32_t value,
                                std::int32_t min, std::int32_t max, std::string_view displayMin,
                                std::string_view displayMax, std::string_view unit, std::string_view displayValue);

    std::string observableID;
    std::string observableName;
    std::int32_t value{};
    std::int32_t min{};
    std::int32_t max{};
    std::string displayMin;
    std::string displayMax;
    std::string unit;
    std::string displayValue;
    friend bool operator==(IntegerObservableDescriptor const&, IntegerObservableDescriptor const&) = default;
};

struct BooleanObservableDescriptor {
    BooleanObservableDescriptor() = default;
    BooleanObservableDescriptor(std::string_view observableID, std::string_view observableName, bool value,
                                std::string_view displayValue);

    std::string observableID;
    std::string observableName;
    bool value{};
    std::string displayValue;
    friend bool operator==(BooleanObservableDescriptor const&, BooleanObservableDescriptor const&) = default;
};

struct MidiStateObservableDescriptor {
    // One entry of the MIDI state: describeObservable puts the array index into note and the
    // array's entry into velocity.
    struct NoteVelocity {
        std::uint8_t note{};
        std::uint8_t velocity{};
        friend bool operator==(NoteVelocity, NoteVelocity) = default;
    };

    MidiStateObservableDescriptor() = default;
    // Takes the list as an rvalue, so a caller with a named vector has to give it up with
    // std::move.
    MidiStateObservableDescriptor(std::string_view observableID, std::string_view observableName,
                                  std::vector<NoteVelocity>&& value, std::string_view displayValue);

    std::string observableID;
    std::string observableName;
    // Holds only notes with a velocity other than 0 when made by describeObservable, in array
    // order from index 0 up; a note not listed was at 0.
    std::vector<NoteVelocity> value;
    std::string displayValue;
    friend bool operator==(MidiStateObservableDescriptor const&, MidiStateObservableDescriptor const&) = default;
};

/// Alternatives map to ObservableType 0 to 3.
using ObservableDescription = std::variant<FloatObservableDescriptor, IntegerObservableDescriptor,
                                           BooleanObservableDescriptor, MidiStateObservableDescriptor>;

struct ModulePinDescriptor {
    ModulePinDescriptor() = default;
    // The name comes before the id, the reverse of the id, name order of the other constructors
    // here. Both are string views, so a swap compiles.
    ModulePinDescriptor(ModulePinType type, std::string_view modulePinName, std::string_view modulePinID)
        : type(type), modulePinName(modulePinName), modulePinID(modulePinID)
    {
    }

    ModulePinType type{};
    std::string modulePinName;
    std::string modulePinID;
    friend bool operator==(ModulePinDescriptor const&, ModulePinDescriptor const&) = default;
};

// Has no constructor, and describeParameterControlSignal fills it by position, so the two strings
// must keep their order: id, then name.
struct ParameterControlSignalDescriptor {
    std::string parameterControlSignalID;
    std::string parameterControlSignalName;
    ParameterType type{};
    friend bool operator==(ParameterControlSignalDescriptor const&, ParameterControlSignalDescriptor const&) = default;
};

namespace ParameterDescriptor_detail {
// These overloads have a namespace of their own so that the dispatching describeParameter can call
// them by qualified name. A kind without an overload then fails to compile instead of binding to
// the BaseParameter function and recursing.
FloatParameterDescriptor describeParameter(FloatParameter const& parameter);
IntegerParameterDescriptor describeParameter(IntegerParameter const& parameter);
EnumParameterDescriptor describeParameter(EnumParameter const& parameter);
BooleanParameterDescriptor describeParameter(BooleanParameter const& parameter);
} // namespace ParameterDescriptor_detail

/// Throws std::invalid_argument "Unknown parameter type!" for an unknown kind.
ParameterDescription describeParameter(BaseParameter const& parameter);

/// Throws std::invalid_argument "Unknown observable type!" for an unknown kind.
ObservableDescription describeObservable(BaseObservable const& observable);
// Overload resolution goes by static type: a concrete observable comes straight here, while a
// BaseObservable reference goes to the function above, which checks the type first.
FloatObservableDescriptor describeObservable(FloatObservable const& observable);
IntegerObservableDescriptor describeObservable(IntegerObservable const& observable);
BooleanObservableDescriptor describeObservable(BooleanObservable const& observable);
MidiStateObservableDescriptor describeObservable(ArrayObservable const& observable);

ModulePinDescriptor describeModulePin(ModulePin const& pin);
ParameterControlSignalDescriptor describeParameterControlSignal(ControlSignal const& signal);

// Returns a reference into the description, valid only while that description lives and keeps its
// alternative. Do not keep the result of a call on a temporary.
std::string const& parameterIdFromDescriptor(ParameterDescription const& description) noexcept;
// Returns a copy, unlike its parameter counterpart, so the result may outlive the description.
std::string propertyIdFromDescriptor(PropertyDescription const& description);

/// The first entry with that id (byte for byte), or the end iterator.
std::vector<ParameterDescription>::iterator findParameterById(std::vector<ParameterDescription>& list,
                                                              std::string_view id);
// Follows the same rule as findParameterById: with duplicate ids only the first entry is
// reachable. Compare the result with list.end() before using it, and do not keep it across
// insertions or removals.
std::vector<PropertyDescription>::iterator findPropertyById(std::vector<PropertyDescription>& list,
                                                            std::string_view id);

} // namespace Vesk::Engine
