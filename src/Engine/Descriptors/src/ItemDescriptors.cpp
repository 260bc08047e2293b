/*
 * Turns live items into descriptors and looks descriptors up by id. A base reference is resolved
 * to its concrete kind first, through visitParameterKind for parameters and a switch on the type
 * field for observables, and the overload for that kind does the work. For scalar kinds it reads
 * the live value once and derives the display text from that reading, so number and text agree.
 * Float parameters and float observables share describeFloat, which also supplies range and
 * normalised value.
 */
#include "Engine/ItemDescriptors.h"

#include <algorithm>
#include <stdexcept>

namespace Vesk::Engine {

// Members are initialised in the order the header declares them, whatever order this list has, so
// the list follows the header rather than the parameters. No formatter runs here: displayValue
// matches the value only if the caller formatted that same value.
FloatParameterDescriptor::FloatParameterDescriptor(std::string_view id, std::string_view name,
                                                   std::optional<NormalisedValue> normalised,
                                                   DenormalisedValue<float> v, DenormalisedValue<float> lo,
                                                   DenormalisedValue<float> hi, std::string_view dMin,
                                                   std::string_view dMax, std::string_view u, std::string_view dValue)
    : ParameterDescriptorBase(id, name)
    , min(lo)
    , max(hi)
    , unit(u)
    , displayMin(dMin)
    , displayMax(dMax)
    , normalisedValue(normalised)
    , value(v)
    , displayValue(dValue)
{
}

IntegerParameterDescriptor::IntegerParameterDescriptor(std::string_view id, std::string_view name, std::int32_t v,
                                                       std::int32_t lo, std::int32_t hi, std::string_view dMin,
                                                       std::string_view dMax, std::string_view u,
                                                       std::string_view dValue)
    : ParameterDescriptorBase(id, name)
    , unit(u)
    , min(lo)
    , max(hi)
    , displayMin(dMin)
    , displayMax(dMax)
    , value(v)
    , displayValue(dValue)
{
}

// Both forms of the value are stored as passed, so the caller has to derive them from one reading,
// as describeObservable does.
FloatObservableDescriptor::FloatObservableDescriptor(std::string_view id, std::string_view name, NormalisedValue v,
                                                     DenormalisedValue<float> denormalised,
                                                     DenormalisedValue<float> lo, DenormalisedValue<float> hi,
                                                     std::string_view dMin, std::string_view dMax, std::string_view u,
                                                     std::string_view dValue)
    : observableID(id)
    , observableName(name)
    , min(lo)
    , max(hi)
    , unit(u)
    , displayMin(dMin)
    , displayMax(dMax)
    , denormalisedValue(denormalised)
    , value(v)
    , displayValue(dValue)
{
}

// A value outside lo to hi is kept as it is.
IntegerObservableDescriptor::IntegerObservableDescriptor(std::string_view id, std::string_view name, std::int32_t v,
                                                         std::int32_t lo, std::int32_t hi, std::string_view dMin,
                                                         std::string_view dMax, std::string_view u,
                                                         std::string_view dValue)
    : observableID(id)
    , observableName(name)
    , value(v)
    , min(lo)
    , max(hi)
    , displayMin(dMin)
    , displayMax(dMax)
    , unit(u)
    , displayValue(dValue)
{
}

BooleanObservableDescriptor::BooleanObservableDescriptor(std::string_view id, std::string_view name, bool v,
                                                         std::string_view dValue)
    : observableID(id)
    , observableName(name)
    , value(v)
    , displayValue(dValue)
{
}

// Inside the body v is an lvalue despite its type, so without std::move the notes would be copied.
MidiStateObservableDescriptor::MidiStateObservableDescriptor(std::string_view id, std::string_view name,
                                                             std::vector<NoteVelocity>&& v, std::string_view dValue)
    : observableID(id)
    , observableName(name)
    , value(std::move(v))
    , displayValue(dValue)
{
}

ParameterType parameterTypeOf(ParameterDescription const& description) noexcept
{
    // Entry n belongs to alternative n of ParameterDescription: boolean, enum, float, integer.
    // Reordering the variant needs the same reordering here, and a fifth alternative needs a fifth
    // entry, or the lookup reads past the end.
    constexpr ParameterType byIndex[] = {ParameterType::Boolean, ParameterType::Enumeration, ParameterType::Continuous,
                                         ParameterType::Integral};
    // A description holding an IntegerParameterDescriptor has index 3 and gives Integral. The
    // variant must hold a value, since a valueless one has no usable index.
    return byIndex[description.index()];
}

namespace {

/// The float range, display texts and values that float parameters and float
/// observables describe alike.
struct FloatDescription {
    // Bare floats; the callers wrap them in DenormalisedValue again for their descriptors.
    MinMax<float> range;
    std::string displayMin;
    std::string displayMax;
    NormalisedValue normalised;
    DenormalisedValue<float> value;
    std::string unit;
    std::string displayValue;
};

// Works for any item with a scaler, a formatter and an optional unit. The value is an argument
// because the two kinds read it differently: a parameter through parameterStateValue, an
// observable by loading controlValue.
template <typename Item>
FloatDescription describeFloat(Item const& item, DenormalisedValue<float> value)
{
    auto const range = item.scaler.range();
    // Filled by position, so this order must follow the fields of FloatDescription. All three
    // texts are made from denormalised values: for a range of 0 to 10 and a value of 5, the
    // formatter gets 0, 10 and 5, not the normalised number.
    return {range,
            item.formatter.format(DenormalisedValue<float>{range.min}),
            item.formatter.format(DenormalisedValue<float>{range.max}),
            item.scaler.normalise(value),
            value,
            item.unit.value_or(std::string{}),
            item.formatter.format(value)};
}

} // namespace

namespace ParameterDescriptor_detail {

// The texts are moved into the descriptor, not copied through views.
FloatParameterDescriptor describeParameter(FloatParameter const& p)
{
    // Not const, unlike in the float observable's version, because its strings are moved out
    // below.
    auto d = describeFloat(p, parameterStateValue(p));
    FloatParameterDescriptor descriptor;
    descriptor.parameterID = p.id;
    descriptor.parameterName = p.name;
    descriptor.min = DenormalisedValue<float>{d.range.min};
    descriptor.max = DenormalisedValue<float>{d.range.max};
    descriptor.unit = std::move(d.unit);
    descriptor.displayMin = std::move(d.displayMin);
    descriptor.displayMax = std::move(d.displayMax);
    descriptor.normalisedValue = d.normalised;
    descriptor.value = d.value;
    descriptor.displayValue = std::move(d.displayValue);
    return descriptor;
}

IntegerParameterDescriptor describeParameter(IntegerParameter const& p)
{
    IntegerParameterDescriptor descriptor;
    descriptor.parameterID = p.id;
    descriptor.parameterName = p.name;
    // A missing unit becomes an empty text, so the descriptor does not tell "no unit" from an
    // empty one.
    descriptor.unit = p.unit.value_or(std::string{});
    descriptor.min = p.minimum;
    descriptor.max = p.maximum;
    descriptor.displayMin = p.formatter.format(p.minimum);
    descriptor.displayMax = p.formatter.format(p.maximum);
    // Stored first and formatted from the stored copy. A second read of the live parameter for the
    // text could see a newer value and make the two disagree.
    descriptor.value = parameterStateValue(p);
    descriptor.displayValue = p.formatter.format(descriptor.value);
    return descriptor;
}

EnumParameterDescriptor describeParameter(EnumParameter const& p)
{
    EnumParameterDescriptor d;
    d.parameterID = p.id;
    d.parameterName = p.name;
    // Copies every option text, which makes the descriptor complete without the live parameter but
    // costs allocations on each call.
    d.options = p.options;
    d.value = parameterStateValue(p);
    // The formatter gets the index, not the option's text.
    d.displayValue = p.formatter.format(d.value);
    return d;
}

BooleanParameterDescriptor describeParameter(BooleanParameter const& p)
{
    BooleanParameterDescriptor d;
    d.parameterID = p.id;
    d.parameterName = p.name;
    d.value = parameterStateValue(p);
    // The wording for on and off comes from the parameter's own formatter.
    d.displayValue = p.formatter.format(d.value);
    return d;
}

} // namespace ParameterDescriptor_detail

ParameterDescription describeParameter(BaseParameter const& parameter)
{
    // The visitor's callback can hand its result out only by assignment. If this is still empty
    // after the visit, no known kind matched, which is the case the throw below reports.
    std::optional<ParameterDescription> description;
    // The type of p selects the overload, and the type of its result selects the variant's
    // alternative, so the index parameterTypeOf later reads follows from the kind visited here.
    visitParameterKind(parameter, [&](auto const& p) { description = ParameterDescriptor_detail::describeParameter(p); });
    if (!description) {
        throw std::invalid_argument("Unknown parameter type!");
    }
    // The dereferenced optional is an lvalue; the move spares a copy of the texts and option list.
    return std::move(*description);
}

FloatObservableDescriptor describeObservable(FloatObservable const& o)
{
    // One load feeds the normalised value, the denormalised value and the text, so they stay
    // consistent if the observable changes meanwhile.
    auto const d = describeFloat(o, DenormalisedValue<float>{o.controlValue.load()});
    return FloatObservableDescriptor(o.id, o.name, d.normalised, d.value, DenormalisedValue<float>{d.range.min},
                                     DenormalisedValue<float>{d.range.max}, d.displayMin, d.displayMax, d.unit,
                                     d.displayValue);
}

IntegerObservableDescriptor describeObservable(IntegerObservable const& o)
{
    int const value = o.controlValue.load();
    // The temporary string from value_or reaches the constructor as a view. It lives until the end
    // of this statement, by which time the constructor has copied it.
    return IntegerObservableDescriptor(o.id, o.name, value, o.minimum, o.maximum, o.formatter.format(o.minimum),
                                       o.formatter.format(o.maximum), o.unit.value_or(std::string{}),
                                       o.formatter.format(value));
}

BooleanObservableDescriptor describeObservable(BooleanObservable const& o)
{
    bool const value = o.controlValue.load();
    return BooleanObservableDescriptor(o.id, o.name, value, o.formatter.format(value));
}

// Turns an array indexed by note into a sparse list. With 100 at index 60 and 0 elsewhere, the
// result is the single entry {60, 100}; with all entries at 0 the list is empty.
MidiStateObservableDescriptor describeObservable(ArrayObservable const& o)
{
    std::vector<MidiStateObservableDescriptor::NoteVelocity> notes;
    for (std::size_t note = 0; note < o.controlValue.size(); ++note) {
        if (o.controlValue[note] != 0) {
            // The cast is required because braces reject the narrowing from std::size_t; it is
            // exact for indices up to 255.
            notes.push_back({static_cast<std::uint8_t>(note), o.controlValue[note]});
        }
    }
    // The display text is left empty for this kind; its content is in the notes alone.
    return MidiStateObservableDescriptor(o.id, o.name, std::move(notes), "");
}

ObservableDescription describeObservable(BaseObservable const& observable)
{
    // Has no default case, so compilers that warn about unhandled enumerators point here when a
    // type is added. A value outside the four falls through to the throw.
    switch (observable.type) {
    // The cast does two jobs: it gives access to the concrete fields, and it selects the concrete
    // overload, without which the call would come back to this function. It relies on `type`
    // matching the object's real class; a mismatch is undefined behaviour.
    case ObservableType::Float: return describeObservable(static_cast<FloatObservable const&>(observable));
    case ObservableType::Integer: return describeObservable(static_cast<IntegerObservable const&>(observable));
    case ObservableType::Boolean: return describeObservable(static_cast<BooleanObservable const&>(observable));
    case ObservableType::Array: return describeObservable(static_cast<ArrayObservable const&>(observable));
    }
    throw std::invalid_argument("Unknown observable type!");
}

ModulePinDescriptor describeModulePin(ModulePin const& pin)
{
    // Name before id, as the constructor expects.
    return ModulePinDescriptor(pin.type, pin.name, pin.id);
}

ParameterControlSignalDescriptor describeParameterControlSignal(ControlSignal const& signal)
{
    // Aggregate initialisation by position: id, name and type must match the order of the
    // descriptor's fields.
    return {signal.id, signal.name, signal.type};
}

std::string const& parameterIdFromDescriptor(ParameterDescription const& description) noexcept
{
    // One lambda serves all alternatives because each derives from ParameterDescriptorBase. The
    // explicit return type matters: a deduced one would be a std::string by value, and the
    // function would return a reference to a destroyed temporary.
    return std::visit([](ParameterDescriptorBase const& d) -> std::string const& { return d.parameterID; },
                      description);
}

std::string propertyIdFromDescriptor(PropertyDescription const& description)
{
    // Generic because the alternatives share no base. The deduced return type is std::string for
    // each of them, which std::visit needs, as all its branches must return the same type.
    return std::visit([](auto const& d) { return d.propertyID; }, description);
}

std::vector<ParameterDescription>::iterator findParameterById(std::vector<ParameterDescription>& list,
                                                              std::string_view id)
{
    // Linear search; the id is compared in place, without building a string per entry.
    return std::find_if(list.begin(), list.end(),
                        [&](ParameterDescription const& d) { return parameterIdFromDescriptor(d) == id; });
}

std::vector<PropertyDescription>::iterator findPropertyById(std::vector<PropertyDescription>& list,
                                                            std::string_view id)
{
    return std::find_if(list.begin(), list.end(), [&](PropertyDescription const& d) {
        // Visits directly instead of calling propertyIdFromDescriptor, which would copy each id
        // just to compare it.
        return std::visit([&](auto const& alternative) { return alternative.propertyID == id; }, d);
    });
}

} // namespace Vesk::Engine
