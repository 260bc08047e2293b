// The tables both script APIs share: signals, outputs, timing, conversions
// and types.

#include "Engine/Processors/ScriptProcessor.h"

#include "ScriptSends.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace Vesk::Engine {

using namespace ScriptEngine;

namespace script::detail {

/// Appends {now, value} to parameter output `signal` of the current block.
void invokeSignal(ProcessingInfoStub const& info, std::size_t signal, std::uint64_t time, ParameterValue_T value)
{
    // Without a current block there is no output buffer to append to, so the call ends as a script
    // error before the pointer is followed.
    if (info.info == nullptr) {
        throw ScriptRuntimeException(0, kSignalsFromInit);
    }
    auto const* outputs = info.info->parameterOutputs;
    // A block without parameter outputs, or an index past their end, drops the value silently: the
    // script sees a call that succeeded.
    if (outputs != nullptr && signal < outputs->size()) {
        (*outputs)[signal].buffer->push_back(time, value);
    }
}

/// The text of a value a continuous signal refuses ("inf", "-inf", "nan", never "-nan").
std::string refusedSignalValue(float value)
{
    std::string text = "Attempted to send '";
    if (std::isnan(value)) {
        text += "nan";
    } else if (std::isinf(value)) {
        text += value < 0 ? "-inf" : "inf";
    } else {
        char digits[64];
        // The largest float needs 39 digits before the point, and with a sign, the point and six
        // decimals that makes 47 characters. The buffer of 64 therefore holds every finite float,
        // and the error code of to_chars needs no check.
        auto const end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 6).ptr;
        text.append(digits, end);
    }
    return text + "' via signal";
}

/// The function that sends one value of type T through `signal`, reading the
/// value at argument `slot` (2 when called as the signal table's __call).
template <typename T, typename Wrap = T>
auto makeInvokeSignalCallback(ProcessingInfoStub const& info, ProcessingStateStub const& state, std::size_t signal,
                              int slot)
{
    // Both stubs are captured by reference, so the function sees the block that is current when
    // the script calls it, not the one at binding time. The stubs must outlive the Lua function.
    return [&info, &state, signal, slot](VariadicArgs args) {
        lua_State* L = args.state();
        T value{};
        if constexpr (std::is_same_v<T, float>) {
            // Lua passes the called table itself as the first argument of __call, which is why the
            // value then sits in slot 2. The finite check follows the narrowing to float, so a
            // number such as 1e39, finite in Lua, is refused as "inf" too.
            value = static_cast<float>(Stack<double>::check(L, args.first() + slot - 1));
            if (!std::isfinite(value)) {
                throw std::runtime_error(refusedSignalValue(value));
            }
        } else if constexpr (std::is_same_v<T, bool>) {
            value = Stack<bool>::check(L, args.first() + slot - 1);
        } else {
            value = static_cast<T>(Stack<lua_Integer>::check(L, args.first() + slot - 1));
        }
        // The argument is checked before the state, so a wrong value sent outside processing is
        // reported as a wrong value.
        if (state.state == nullptr) {
            throw std::runtime_error(kNoCurrentTimeMessage);
        }
        // The time stamp is the offset alone, without blockStart, unlike
        // currentTimeInMicroseconds, which adds the two.
        invokeSignal(info, signal, state.state->offset, ParameterValue_T(Wrap{value}));
    };
}

/// 20 log10(x), with -138 at and below 1.25893e-7 (NaN passes as NaN).
double toDecibels(double x)
{
    // 20 log10(1.25893e-7) is about -138, so the floor meets the curve without a step. Zero and
    // negative numbers land here as well, and never reach the logarithm.
    if (x <= 1.25893e-7) {
        return -138.0;
    }
    return 20.0 * std::log10(x);
}

} // namespace script::detail

// Builds the tables from the signal and output lists as they are now; later changes to either list
// do not reach the script. The stored functions refer to this processor or its stubs, so it must
// stay at its address for as long as the script state can call them.
void ScriptProcessor::bindTablesSharedByV2AndV3(StateView state, std::vector<ModulePin> const& outputs)
{
    using namespace script::detail;
    auto doNothing = makeFunction([](VariadicArgs) {});
    setTableReadonly(state, "signals", [&](Table& signals) {
        signals.rawSet("add", doNothing);
        for (std::size_t i = 0; i < m_signals->size(); ++i) {
            ControlSignal const& signal = *(*m_signals)[i];
            Table table = state.createTable(0, 2);
            Table metatable = state.createTable(0, 1);
            // T is the type read from Lua and Wrap the type stored in the parameter value. Calling
            // the signal's table and calling its `absolute` send the same thing; only the argument
            // slot differs.
            auto bind = [&]<typename T, typename Wrap>() {
                metatable.rawSet("__call", makeFunction(makeInvokeSignalCallback<T, Wrap>(m_infoStub, m_stateStub, i, 2)));
                table.rawSet("absolute", makeFunction(makeInvokeSignalCallback<T, Wrap>(m_infoStub, m_stateStub, i, 1)));
            };
            switch (signal.type) {
            case ParameterType::Continuous:
                bind.template operator()<float, DenormalisedValue<float>>();
                // `normalised` takes the same checked float but tags it NormalisedValue instead of
                // DenormalisedValue; nothing is scaled here.
                table.rawSet("normalised", makeFunction(makeInvokeSignalCallback<float, NormalisedValue>(
                                               m_infoStub, m_stateStub, i, 1)));
                break;
            case ParameterType::Integral: bind.template operator()<int, int>(); break;
            case ParameterType::Enumeration: bind.template operator()<unsigned int, unsigned int>(); break;
            case ParameterType::Boolean: bind.template operator()<bool, bool>(); break;
            }
            table.setMetatable(metatable);
            // The same table is reachable by id and by one-based number: the signal at position 0
            // is also signals[1].
            signals.rawSet(std::string_view(signal.id), table);
            signals.rawSet(static_cast<lua_Integer>(i + 1), table);
        }
    });
    setTableReadonly(state, "outputs", [&](Table& table) {
        table.rawSet("add", doNothing);
        table.rawSet("count", static_cast<lua_Integer>(outputs.size()));
        // `all` holds the one-based output numbers, so two outputs give {1, 2}.
        Table all = state.createTable(static_cast<int>(outputs.size()), 0);
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            all.rawSet(static_cast<lua_Integer>(i + 1), static_cast<lua_Integer>(i + 1));
        }
        table.rawSet("all", all);
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            table.rawSet(std::string_view(outputs[i].id), static_cast<lua_Integer>(i + 1));
        }
    });
    setTableReadonly(state, "timing", [this](Table& timing) {
        timing.rawSet("currentTimeInMicroseconds", makeFunction([this]() -> lua_Integer {
                          if (m_stateStub.state == nullptr) {
                              throw std::runtime_error(kNoCurrentTimeMessage);
                          }
                          // The offset counts from the start of the block, so blockStart is added
                          // to get a running frame count. With a factor of 20.8333, frame 2 is
                          // 41.67 microseconds and is reported as 42.
                          std::uint64_t const frames = m_stateStub.state->offset + m_stateStub.state->blockStart;
                          double const x = static_cast<double>(frames) * m_microsecondsPerFrame;
                          return static_cast<lua_Integer>(static_cast<std::uint64_t>(std::round(x)));
                      }));
    });
    setTableReadonly(state, "conversions",
                     [](Table& conversions) { conversions.rawSet("toDecibels", makeFunction(&toDecibels)); });
    // Stays empty, but lets a script index `types` without indexing nil.
    setTableReadonly(state, "types", [](Table&) {});
}

} // namespace Vesk::Engine
