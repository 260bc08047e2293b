#pragma once

// What a script declares during the declaration pass: parameters, control
// signals, indicators and MIDI outputs, through the `add` functions of the
// read-only tables `parameters`, `signals`, `indicators` and `outputs`.

#include "ScriptEngine/Lua.h"

#include "Engine/ControlSignals.h"
#include "Engine/ModulePin.h"
#include "Engine/Observables.h"
#include "Engine/Parameters.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::ScriptEngine
{
// The values of the read-only table `types`.
enum class ScriptParameterType : std::int32_t
{
    Continuous = 0,
    Integral = 1,
    Enumeration = 2,
    Boolean = 3,
    Gain = 4,
    Logarithmic = 5,
};

namespace scriptableAttributesDetail
{
// The items of one declaration: the call's arguments (position n is argument
// n) or one declaration table (position n is element [n]).
class DeclarationSource
{
public:
    static DeclarationSource arguments(lua_State* L, int first) noexcept;
    static DeclarationSource table(lua_State* L, int index) noexcept;

    lua_State* state() const noexcept { return state_; }
    // Pushes the item at `position` (nil when absent) and returns its type.
    int push(int position) const;

private:
    DeclarationSource(lua_State* L, int index, int last, bool isTable) noexcept
        : state_(L), index_(index), last_(last), isTable_(isTable)
    {
    }
    lua_State* state_;
    int index_;
    int last_;
    bool isTable_;
};

// Lua's type name of the item ("nil" when absent).
std::string getTypeName(const DeclarationSource& source, int position);

// Required items; the item message names `item` and the expected kind.
template <class T>
T getT(const DeclarationSource& source, int position, std::string_view item);
// Optional items: nil or absent gives the fallback.
template <class T>
T getOptionalT(const DeclarationSource& source, int position, std::string_view item, T fallback);

template <class T>
struct RangeDetails
{
    T minimum;
    T maximum;
    T defaultValue;
    std::string unit;
};
// minimum (4), maximum (5), default (6, the minimum), the range check, unit (7).
template <class T>
RangeDetails<T> validateRangeParameterDetails(const DeclarationSource& source);
template <class T>
void validateMinMaxValue(T minimum, T maximum, T defaultValue);

struct LogDetails
{
    float minimum;
    float maximum;
    float center;
    float defaultValue;
    std::string unit;
};
LogDetails validateLogParameterDetails(const DeclarationSource& source);

struct EnumDetails
{
    std::vector<std::string> options;
    unsigned int defaultIndex;
};
EnumDetails validateEnumParameterDetails(const DeclarationSource& source);

// One declaration each; throw with the fixed texts; append nothing on failure.
void attachParameter(Engine::Parameters& parameters, const Engine::Observables& observables,
                     const DeclarationSource& source);
void attachSignal(Engine::ParameterControlSignals& signals, const DeclarationSource& source);
void attachObservable(Engine::Observables& observables, const Engine::Parameters& parameters,
                      const DeclarationSource& source);
void addOutput(std::vector<Engine::ModulePin>& outputPins, const DeclarationSource& source);

// The call forms: when the first argument is a table, every table argument is
// one declaration, or a list of declarations when its element [1] is a table
// (other values skipped); otherwise all arguments are one declaration.
void forEachDeclaration(VariadicArgs args, const std::function<void(const DeclarationSource&)>& declare);

using Filler = std::function<void(Table&)>;

// Fillers of the read-only tables; the `add` functions keep references to the
// lists, which must outlive the state's use of them.
Filler bindParameterDeclarations(StateView state, std::shared_ptr<Engine::Parameters>& parameters,
                                 std::shared_ptr<Engine::Observables>& observables, Filler extension);
Filler bindSignalDeclarations(StateView state, std::shared_ptr<Engine::ParameterControlSignals>& signals);
Filler bindObservableDeclarations(StateView state, std::shared_ptr<Engine::Observables>& observables,
                                  std::shared_ptr<Engine::Parameters>& parameters);
Filler bindPinoutDeclarations(StateView state, std::vector<Engine::ModulePin>& outputPins);
} // namespace scriptableAttributesDetail
} // namespace Vesk::ScriptEngine
