#pragma once

#include "Engine/Scalers.h"
#include "Engine/ValueFormatters.h"
#include "Engine/Values.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Vesk::Engine {

enum class ObservableType : std::uint32_t {
    Float = 0,
    Integer = 1,
    Boolean = 2,
    Array = 3,
};

/// A value given to or read from an observable on the control side.
using ObservableValue_T = std::variant<int, bool, NormalisedValue, std::vector<std::uint8_t>>;

/// A value a processor computes and the UI shows. The only polymorphic item.
class BaseObservable {
public:
    BaseObservable(ObservableType type, std::string_view name, std::string_view id);
    virtual ~BaseObservable() = default;

    BaseObservable(BaseObservable const&) = delete;
    BaseObservable& operator=(BaseObservable const&) = delete;

    ObservableType type;
    std::string name;
    std::string id;
};

class FloatObservable : public BaseObservable {
public:
    FloatObservable(std::string_view name, std::string_view id, DenormalisedValue<float> value, ParameterUnit unit,
                    Scaler<float> scaler, ValueFormatter<DenormalisedValue<float>> formatter);

    std::atomic<float> audioValue;
    std::atomic<float> controlValue;
    ValueFormatter<DenormalisedValue<float>> formatter;
    Scaler<float> scaler;
    ParameterUnit unit;
};

class IntegerObservable : public BaseObservable {
public:
    IntegerObservable(std::string_view name, std::string_view id, int value, int minimum, int maximum,
                      ParameterUnit unit);

    std::atomic<std::int32_t> audioValue;
    std::atomic<std::int32_t> controlValue;
    ValueFormatter<int> formatter;
    std::int32_t minimum;
    std::int32_t maximum;
    ParameterUnit unit;
};

class BooleanObservable : public BaseObservable {
public:
    BooleanObservable(std::string_view name, std::string_view id, bool value);

    std::atomic<bool> audioValue;
    std::atomic<bool> controlValue;
    ValueFormatter<bool> formatter;
};

/// 128 bytes, one per MIDI note number (the held-note state).
class ArrayObservable : public BaseObservable {
public:
    static constexpr std::size_t Size = 128;
    using Bytes = std::array<std::uint8_t, Size>;

    /// Up to 16 changed (index, byte) pairs, stored inline.
    struct Delta {
        static constexpr std::size_t Capacity = 16;
        struct Entry {
            std::uint16_t index;
            std::uint8_t value;
            friend constexpr bool operator==(Entry, Entry) = default;
        };
        std::array<Entry, Capacity> entries{};
        std::uint8_t size = 0;
    };

    ArrayObservable(std::string_view name, std::string_view id);

    Bytes audioValue{};     ///< written by the processor (audio thread)
    Bytes publishedValue{}; ///< last published bytes (audio thread only)
    Bytes controlValue{};   ///< the message thread's copy
};

/// Ordered list of a module's observables.
class Observables : public std::vector<std::shared_ptr<BaseObservable>> {
public:
    template <typename O, typename... Args>
        requires std::derived_from<O, BaseObservable>
    std::shared_ptr<O> addObservable(Args&&... args)
    {
        auto observable = std::make_shared<O>(std::forward<Args>(args)...);
        push_back(observable);
        return observable;
    }
};

/// Control-side set, used to restore saved values into a new instance.
/// Throws std::invalid_argument for a value of another kind.
void setObservableValue(BaseObservable& observable, ObservableValue_T const& value);

} // namespace Vesk::Engine
