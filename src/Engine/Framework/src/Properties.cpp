/*
 * Implements the operations that work on a BaseProperty whose concrete kind the caller does not
 * know. visitPropertyKind turns the type tag into a cast and hands the typed property to a generic
 * lambda, on which reading, changing and describing are built. The unit, limit and option
 * accessors go through requireKind instead, which throws for the wrong kind. Changing a value and
 * asking whether it would be accepted share convertProperty, so the two agree on types.
 */
#include "Engine/Properties.h"

#include <limits>
#include <optional>
#include <stdexcept>
#include <typeinfo>

namespace Vesk::Engine {

BaseProperty::BaseProperty(PropertyType t, std::string_view n, std::string_view i)
    : type(t)
    , name(n)
    , id(i)
{
}

namespace {

/// Calls `f` with the property as its concrete kind; false for an unknown kind.
template <typename B, typename F>
bool visitPropertyKind(B& property, F&& f)
{
    // The cast is unchecked and relies on the type tag naming the object's real class. A const
    // property is visited as const, so the readers share this path with changeProperty.
    auto as = [&]<typename P>() {
        f(static_cast<std::conditional_t<std::is_const_v<B>, P const, P>&>(property));
        return true;
    };
    switch (property.type) {
    case PropertyType::Continuous: return as.template operator()<RangeProperty<float>>();
    case PropertyType::Integral: return as.template operator()<RangeProperty<int>>();
    case PropertyType::Enumeration: return as.template operator()<EnumProperty>();
    case PropertyType::Boolean: return as.template operator()<BooleanProperty>();
    case PropertyType::String: return as.template operator()<StringProperty>();
    case PropertyType::JSON: return as.template operator()<JSONProperty>();
    }
    // A tag outside the enumeration ends here without `f` having run; each caller turns that into
    // its own result, an exception or false.
    return false;
}

char const* kindName(PropertyType type)
{
    switch (type) {
    case PropertyType::Continuous: return "float";
    case PropertyType::Integral: return "int";
    case PropertyType::Enumeration: return "enum";
    case PropertyType::Boolean: return "bool";
    case PropertyType::String: return "string";
    case PropertyType::JSON: return "json";
    }
    return "";
}

/// The value an alternative gives for the kind's value type, when it converts.
template <typename Target, typename Source>
std::optional<Target> convertProperty(Source const& v)
{
    if constexpr (std::is_same_v<Target, Source>) {
        return v;
    } else if constexpr (std::is_same_v<Target, float> && (std::is_same_v<Source, int> || std::is_same_v<Source, unsigned int>)) {
        return static_cast<float>(v);
    } else if constexpr (std::is_same_v<Target, int> && std::is_same_v<Source, unsigned int>) {
        // Values above the int range are refused, not wrapped: 4294967295 would otherwise turn
        // into -1.
        if (v <= static_cast<unsigned int>(std::numeric_limits<int>::max())) {
            return static_cast<int>(v);
        }
        return std::nullopt;
    } else if constexpr (std::is_same_v<Target, unsigned int> && std::is_same_v<Source, int>) {
        // A negative number has no unsigned counterpart; a plain cast would make -1 into
        // 4294967295.
        if (v >= 0) {
            return static_cast<unsigned int>(v);
        }
        return std::nullopt;
    } else {
        // Nothing else converts: a float is not cut to an integer, and bool, text and JSON
        // properties take their own type alone.
        return std::nullopt;
    }
}

template <typename P>
P const& requireKind(BaseProperty const& property, bool isKind, char const* message)
{
    // Tested before the cast, which on another kind would read a member the object does not have.
    if (!isKind) {
        throw std::invalid_argument(message);
    }
    return static_cast<P const&>(property);
}

} // namespace

PropertyValue BaseProperty::value() const
{
    // Stays empty when no kind matched, which a default-made PropertyValue could not show.
    std::optional<PropertyValue> result;
    visitPropertyKind(*this, [&](auto const& p) { result = PropertyValue(p.value); });
    if (!result) {
        throw std::runtime_error("invalid PropertyType");
    }
    return std::move(*result);
}

std::string const& BaseProperty::unit() const
{
    char const* message = "Only Continuous and Integral properties have unit";
    if (type == PropertyType::Continuous) {
        return requireKind<RangeProperty<float>>(*this, true, message).unit;
    }
    // Continuous was handled above, so a kind other than Integral throws here.
    return requireKind<RangeProperty<int>>(*this, type == PropertyType::Integral, message).unit;
}

std::variant<float, int> BaseProperty::min() const
{
    char const* message = "Only Continuous and Integral properties have min";
    if (type == PropertyType::Continuous) {
        return requireKind<RangeProperty<float>>(*this, true, message).minimum;
    }
    return requireKind<RangeProperty<int>>(*this, type == PropertyType::Integral, message).minimum;
}

std::variant<float, int> BaseProperty::max() const
{
    char const* message = "Only Continuous and Integral properties have max";
    if (type == PropertyType::Continuous) {
        return requireKind<RangeProperty<float>>(*this, true, message).maximum;
    }
    return requireKind<RangeProperty<int>>(*this, type == PropertyType::Integral, message).maximum;
}

std::vector<std::string> const& BaseProperty::options() const
{
    return requireKind<EnumProperty>(*this, type == PropertyType::Enumeration,
                                     "Only Enumeration properties have options")
        .options;
}

// Returns what the concrete property's own changeProperty returns, or false for a type mismatch or
// an unknown tag. False therefore does not prove a refusal: a property without a handler stores
// the value and still answers false.
bool BaseProperty::changeProperty(PropertyValue const& value, PropertyChangeContext const& context)
{
    bool result = false;
    visitPropertyKind(*this, [&](auto& p) {
        using Target = typename std::remove_cvref_t<decltype(p)>::ValueType;
        std::visit(
            [&](auto const& v) {
                using Source = std::remove_cvref_t<decltype(v)>;
                if constexpr (std::is_same_v<Target, Source>) {
                    // Passed on as it is: a text is copied once, into the property.
                    result = p.changeProperty(v, context);
                } else if (auto converted = convertProperty<Target>(v)) {
                    // Limits are applied by the property after the conversion: 7u offered to a
                    // float range ending at 5 becomes 7.0f here and is stored as 5.0f.
                    result = p.changeProperty(*converted, context);
                } else {
                    context.pushPropertyError(TypeMismatch{kindName(p.type), typeid(Source).name()});
                }
            },
            value);
    });
    return result;
}

bool BaseProperty::accepts(PropertyValue const& value) const
{
    bool result = false;
    visitPropertyKind(*this, [&](auto const& p) {
        using Target = typename std::remove_cvref_t<decltype(p)>::ValueType;
        // Judges the type and whether the number converts, not the property's limits: 99u is
        // accepted for an enumeration of three options, although it is stored as 2.
        result = std::visit(
            []<typename Source>(Source const& v) {
                // The same type always converts; a text need not be copied to see that.
                return std::is_same_v<Source, Target> || convertProperty<Target>(v).has_value();
            },
            value);
    });
    return result;
}

void PropertyChangeContext::pushModuleDescriptorChanged() const
{
    if (silent) {
        return;
    }
    // Reached only when not silent, so a silent context needs no describeModule; an empty one
    // throws std::bad_function_call here.
    auto descriptor = describeModule();
    if (context.changes != nullptr) {
        push(*context.changes, ModuleDescriptorChanged{std::move(descriptor)});
    }
}

PropertyDescription describeProperty(BaseProperty const& property)
{
    std::optional<PropertyDescription> d;
    visitPropertyKind(property, [&](auto const& p) {
        using P = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_same_v<P, RangeProperty<float>> || std::is_same_v<P, RangeProperty<int>>) {
            d = RangePropertyDescriptor<typename P::ValueType>{p.id, p.name, p.unit, p.minimum, p.maximum, p.value};
        } else if constexpr (std::is_same_v<P, EnumProperty>) {
            d = EnumPropertyDescriptor{p.id, p.name, p.options, p.value};
        } else if constexpr (std::is_same_v<P, BooleanProperty>) {
            d = BooleanPropertyDescriptor{p.id, p.name, p.value};
        } else if constexpr (std::is_same_v<P, StringProperty>) {
            d = StringPropertyDescriptor{p.id, p.name, p.value};
        } else {
            // JSONProperty is the kind left over; its text is taken out of the JSONString wrapper.
            d = JSONPropertyDescriptor{p.id, p.name, p.value.value};
        }
    });
    if (!d) {
        throw std::invalid_argument("Unknown property type!");
    }
    return std::move(*d);
}

} // namespace Vesk::Engine
