#pragma once

#include "Engine/EngineContext.h"
#include "Engine/ItemDescriptors.h"
#include "Engine/ModuleDescriptors.h"
#include "Engine/Records.h"
#include "Engine/Values.h"

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace Vesk::Engine {

enum class PropertyType : std::uint32_t {
    Continuous = 0,
    Integral = 1,
    Enumeration = 2,
    Boolean = 3,
    String = 4,
    JSON = 5,
};

/// A property value as UI messages and saved descriptors deliver it.
using PropertyValue = std::variant<float, int, unsigned int, bool, std::string, JSONString>;

class BaseProperty;

/// Built by the caller of a change for exactly one property; handlers report
/// through it. With `silent` set no change record is pushed; errors always are.
struct PropertyChangeContext {
    EngineContext context;
    std::string instanceId;
    BaseProperty const* property = nullptr;
    std::function<ModuleInstanceDescriptor()> describeModule;
    bool silent = false;

    template <typename T>
    void pushPropertyChanged(T const& value) const;

    /// Describes the module (an empty `describeModule` throws
    /// std::bad_function_call) and pushes a ModuleDescriptorChanged record.
    void pushModuleDescriptorChanged() const;

    template <typename E>
    void pushPropertyError(E const& error) const;
};

/// Common part of every property kind. No virtual functions: code dispatches
/// on `type`; the kind holds the value.
class BaseProperty {
public:
    BaseProperty(PropertyType type, std::string_view name, std::string_view id);
    BaseProperty(BaseProperty const&) = delete;
    BaseProperty& operator=(BaseProperty const&) = delete;

    /// The kind's value; std::runtime_error "invalid PropertyType" for an unknown kind.
    PropertyValue value() const;
    /// Continuous and integral kinds only; std::invalid_argument otherwise.
    std::string const& unit() const;
    std::variant<float, int> min() const;
    std::variant<float, int> max() const;
    /// Enumeration kind only; std::invalid_argument otherwise.
    std::vector<std::string> const& options() const;

    /// Converts the value for the kind (a TypeMismatch error when it does not
    /// convert), stores it adjusted for the kind, then runs the change handler.
    /// Returns the handler's result; false without a handler or on a mismatch.
    /// Exceptions of the handler propagate.
    bool changeProperty(PropertyValue const& value, PropertyChangeContext const& context);

    /// Whether `changeProperty` would convert the value for the kind (no TypeMismatch).
    bool accepts(PropertyValue const& value) const;

    PropertyType type;
    std::string name;
    std::string id;
    /// What the value holds of the instrument's limits (InstrumentLimits):
    /// what a load of the value as it stands is charged, set by the load or
    /// edit that gave it the value (none for the value it was made with), and
    /// what passes besides while the property changes to it. `built` is the
    /// part of `held` that the module built of the value (a sampler's zones),
    /// beside what its stored text is charged.
    std::optional<std::size_t> held;
    std::size_t passing = 0;
    std::size_t built = 0;
};

namespace detail {
template <typename T>
using CommitArgument = std::conditional_t<std::is_scalar_v<T>, T, T const&>;

template <typename T>
using PropertyChangeHandler =
    std::function<bool(T const&, PropertyChangeContext const&, std::function<void(CommitArgument<T>)>)>;

/// The part every kind shares: its value and its optional change handler.
template <typename T, PropertyType Kind>
class PropertyOf : public BaseProperty {
public:
    using ValueType = T;
    static constexpr PropertyType kind = Kind;

    PropertyOf(std::string_view name, std::string_view id, T initial)
        : BaseProperty(Kind, name, id), value(std::move(initial))
    {
    }

    T value;
    PropertyChangeHandler<T> onChange;

protected:
    /// Stores the already adjusted value, then runs the handler.
    bool storeAndNotify(T adjusted, PropertyChangeContext const& context)
    {
        value = std::move(adjusted);
        if (!onChange) {
            return false;
        }
        T const passed = value;
        return onChange(passed, context, [this](CommitArgument<T> v) { value = v; });
    }
};
} // namespace detail

template <typename T>
class RangeProperty : public detail::PropertyOf<T, std::is_same_v<T, float> ? PropertyType::Continuous
                                                                             : PropertyType::Integral> {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, int>);

public:
    RangeProperty(std::string_view name, std::string_view id, T initial, T minimum, T maximum, std::string unit)
        : RangeProperty::PropertyOf(name, id, initial), minimum(minimum), maximum(maximum), unit(std::move(unit))
    {
    }

    using BaseProperty::changeProperty;
    bool changeProperty(T const& v, PropertyChangeContext const& context)
    {
        return this->storeAndNotify(v < minimum ? minimum : (v > maximum ? maximum : v), context);
    }

    T minimum;
    T maximum;
    std::string unit;
};

class EnumProperty : public detail::PropertyOf<unsigned int, PropertyType::Enumeration> {
public:
    EnumProperty(std::string_view name, std::string_view id, unsigned int initial, std::vector<std::string> options)
        : PropertyOf(name, id, initial), options(std::move(options))
    {
    }

    using BaseProperty::changeProperty;
    bool changeProperty(unsigned int const& v, PropertyChangeContext const& context)
    {
        return storeAndNotify(std::min(v, static_cast<unsigned int>(options.size()) - 1u), context);
    }

    std::vector<std::string> options;
};

class BooleanProperty : public detail::PropertyOf<bool, PropertyType::Boolean> {
public:
    using PropertyOf::PropertyOf;
    using BaseProperty::changeProperty;
    bool changeProperty(bool const& v, PropertyChangeContext const& context) { return storeAndNotify(v, context); }
};

class StringProperty : public detail::PropertyOf<std::string, PropertyType::String> {
public:
    using PropertyOf::PropertyOf;
    using BaseProperty::changeProperty;
    bool changeProperty(std::string const& v, PropertyChangeContext const& context)
    {
        return storeAndNotify(v, context);
    }
};

class JSONProperty : public detail::PropertyOf<JSONString, PropertyType::JSON> {
public:
    using PropertyOf::PropertyOf;
    using BaseProperty::changeProperty;
    bool changeProperty(JSONString const& v, PropertyChangeContext const& context)
    {
        return storeAndNotify(v, context);
    }
};

/// Ordered list of a module's properties.
class Properties : public std::vector<std::shared_ptr<BaseProperty>> {
public:
    template <typename P, typename... Args>
        requires std::derived_from<P, BaseProperty>
    std::shared_ptr<P> addProperty(Args&&... args)
    {
        auto property = std::make_shared<P>(std::forward<Args>(args)...);
        push_back(property);
        return property;
    }
};

/// Throws std::invalid_argument "Unknown property type!" for an unknown kind.
PropertyDescription describeProperty(BaseProperty const& property);

template <typename T>
void PropertyChangeContext::pushPropertyChanged(T const& value) const
{
    if (!silent && context.changes != nullptr) {
        push(*context.changes, PropertyChanged<T>{instanceId, property->id, value, property});
    }
}

template <typename E>
void PropertyChangeContext::pushPropertyError(E const& error) const
{
    if (context.errors != nullptr) {
        push(*context.errors, PropertyError<E>{instanceId, property->id, error, property});
    }
}

} // namespace Vesk::Engine
