/*
 * Turns what a script passes to its adding functions into parameters, control signals, observables
 * and output pins. Each bind function returns a filler that puts such a function into an API
 * table. When the script calls it, forEachDeclaration splits the arguments into declarations, each
 * seen through a DeclarationSource, and an attach function or addOutput reads one by position:
 * name, ID, then type and details where the kind has them. Item keeps the value being read on the
 * Lua stack and removes it afterwards. A bad value throws before its declaration is added, so the
 * target lists hold complete entries.
 */
#include "ScriptEngine/DeclarationBindings.h"

#include "ScriptEngine/Keys.h"
#include "ScriptEngine/ScriptTools.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace Vesk::ScriptEngine::scriptableAttributesDetail
{
namespace
{
// The item at a position, on the stack while this lives.
class Item
{
public:
    // The initialisers run in member order: push() must put the value on the stack before
    // lua_gettop() records where it is. Moving index_ above type_ in the class would record the
    // slot below the value.
    Item(const DeclarationSource& source, int position)
        : state_(source.state()), type_(source.push(position)), index_(lua_gettop(state_))
    {
    }
    // A copy would cut the stack back on its own destruction and take the value away from under
    // the original.
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    // Drops the value and whatever was pushed above it, also while an exception unwinds. Items
    // must therefore end in the reverse order of their creation, as nested scopes ensure.
    ~Item() { lua_settop(state_, index_ - 1); }
    int type() const noexcept { return type_; }
    int index() const noexcept { return index_; }
    lua_State* state() const noexcept { return state_; }
    bool absent() const noexcept { return type_ == LUA_TNIL || type_ == LUA_TNONE; }
    // A missing value is reported as "nil", where lua_typename would say "no value" for LUA_TNONE.
    std::string typeName() const { return lua_typename(state_, type_ == LUA_TNONE ? LUA_TNIL : type_); }

private:
    lua_State* state_;
    int type_;
    int index_;
};

// Builds texts such as "Invalid parameter minimum. Must be a number, not a string."
[[noreturn]] void itemError(std::string_view item, std::string_view expected, const Item& value)
{
    throw std::invalid_argument("Invalid parameter " + std::string(item) + ". Must be a " + std::string(expected) +
                                ", not a " + value.typeName() + ".");
}

// Numbers in messages: "%f" for floats, plain decimal for integers, in any
// locale.
std::string text(float value)
{
    // std::to_chars may write a sign or a payload for a NaN; this gives one spelling for all of
    // them.
    if (std::isnan(value))
        return "nan";
    // Large enough for any float in this format: the greatest has 39 digits before the point, and
    // sign, point and six decimals bring it to 47 characters. 0.5 becomes "0.500000".
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value), std::chars_format::fixed, 6);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}
std::string text(int value)
{
    return std::to_string(value);
}
std::string text(unsigned int value)
{
    return std::to_string(value);
}

// Has no general body, so a type without a specialisation below fails at link time. Each
// specialisation checks the Lua type first, because Lua's own conversions would accept "5" as a
// number or 5 as a string.
template <class T>
T readValue(const Item& v, std::string_view item);

template <>
float readValue<float>(const Item& v, std::string_view item)
{
    if (v.type() != LUA_TNUMBER)
        itemError(item, "number", v);
    return static_cast<float>(lua_tonumber(v.state(), v.index()));
}
template <>
int readValue<int>(const Item& v, std::string_view item)
{
    // Tests the subtype, not the value: 3 passes, while 3.0 is a float to Lua and is refused.
    if (!lua_isinteger(v.state(), v.index()))
        itemError(item, "number", v);
    return static_cast<int>(lua_tointeger(v.state(), v.index()));
}
template <>
unsigned int readValue<unsigned int>(const Item& v, std::string_view item)
{
    if (!lua_isinteger(v.state(), v.index()))
        itemError(item, "number", v);
    // The cast wraps modulo 2^32: -1 becomes 4294967295, which then fails the comparison with the
    // option count in validateEnumParameterDetails.
    return static_cast<unsigned int>(lua_tointeger(v.state(), v.index()));
}
template <>
std::string readValue<std::string>(const Item& v, std::string_view item)
{
    if (v.type() != LUA_TSTRING)
        itemError(item, "string", v);
    return Stack<std::string>::get(v.state(), v.index());
}
template <>
bool readValue<bool>(const Item& v, std::string_view item)
{
    if (v.type() != LUA_TBOOLEAN)
        itemError(item, "boolean", v);
    return lua_toboolean(v.state(), v.index()) != 0;
}
template <>
std::vector<std::string> readValue<std::vector<std::string>>(const Item& v, std::string_view item)
{
    if (v.type() != LUA_TTABLE)
        itemError(item, "table of strings", v);
    lua_State* L = v.state();
    std::vector<std::string> options;
    // Appends the option at `key` and tells whether there was one. A nil ends the list; any other
    // non-string throws, and the value left on the stack then goes when the caller's Item is
    // destroyed.
    auto take = [&](lua_Integer key) {
        int t = lua_geti(L, v.index(), key);
        if (t == LUA_TNIL)
        {
            lua_pop(L, 1);
            return false;
        }
        if (t != LUA_TSTRING)
            throw std::invalid_argument("Invalid parameter " + std::string(item) + ". Every option must be a string, not a " +
                                        lua_typename(L, t) + ".");
        options.push_back(Stack<std::string>::get(L, -1));
        lua_pop(L, 1);
        return true;
    };
    // An option at index 0 is optional and comes first, so its result is ignored: {[0]="Off",
    // "Low", "High"} gives Off, Low, High, with "Low" at index 1 of the vector.
    take(0);
    // Stops at the first gap: with keys 1, 2 and 4 set, the fourth is not read.
    for (lua_Integer key = 1; take(key); ++key)
    {
    }
    return options;
}

// Name and ID, positions 1 and 2, with the table's wording.
struct NameAndId
{
    std::string name;
    std::string id;
};

// Reads the two items every kind of declaration starts with; `what` only words the error. Neither
// text is checked here beyond being a string: the callers pass the ID to verifyID, and the name
// may be empty.
NameAndId readNameAndId(const DeclarationSource& source, std::string_view what)
{
    NameAndId result;
    {
        Item name(source, 1);
        if (name.type() != LUA_TSTRING)
            throw std::invalid_argument("Invalid " + std::string(what) + " name. Name must be a string, not a " +
                                        name.typeName() + ".");
        result.name = Stack<std::string>::get(name.state(), name.index());
    }
    Item id(source, 2);
    if (id.type() != LUA_TSTRING)
        throw std::invalid_argument("Invalid " + std::string(what) + " ID. ID must be a string, not a " + id.typeName() +
                                    ".");
    result.id = Stack<std::string>::get(id.state(), id.index());
    return result;
}

// Type, position 3: an integer, a float with an integral value, or else 0.
std::int32_t readType(const DeclarationSource& source, std::string_view what)
{
    Item type(source, 3);
    if (type.type() != LUA_TNUMBER)
        throw std::invalid_argument("Invalid " + std::string(what) + " type. Type must be from the \"types\" table, not a " +
                                    type.typeName() + ".");
    int isInteger = 0;
    // Converts 2 and 2.0 to 2. For 2.5 the conversion fails and the result is 0, leaving it to the
    // caller's switch to deal with that number.
    lua_Integer value = lua_tointegerx(type.state(), type.index(), &isInteger);
    return isInteger ? static_cast<std::int32_t>(value) : 0;
}

Engine::ValueFormatter<Engine::DenormalisedValue<float>> defaultFloatFormatter()
{
    return Engine::DefaultValueFormatter<Engine::DenormalisedValue<float>, false>{};
}

// IDs that verifyID refuses for each kind of list, besides Lua's keywords. The adding functions
// live in the API tables under such names, so a name newly given to one of those functions belongs
// here too.
constexpr std::string_view kParameterReserved[] = {Keys::Parameters::add, Keys::Parameters::onChange};
constexpr std::string_view kAddReserved[] = {"add"};
constexpr std::string_view kOutputReserved[] = {"add", "all", "count"};
} // namespace

// Takes the current stack top as the last argument, so it must be called before anything else is
// pushed; later temporaries then can't be mistaken for arguments.
DeclarationSource DeclarationSource::arguments(lua_State* L, int first) noexcept
{
    return DeclarationSource(L, first, lua_gettop(L), false);
}

// Makes the index absolute, because a relative one such as -1 would point at another value as soon
// as an Item is pushed.
DeclarationSource DeclarationSource::table(lua_State* L, int index) noexcept
{
    return DeclarationSource(L, lua_absindex(L, index), 0, true);
}

// Pushes exactly one value in every case and returns its type; Item relies on this to find and
// remove it. Positions count from 1 in both forms.
int DeclarationSource::push(int position) const
{
    // lua_geti respects an __index metamethod, which is what lets a userdata serve as a
    // declaration.
    if (isTable_)
        return lua_geti(state_, index_, position);
    // With the first argument at stack index 2, position 3 is index 4. Past the last argument a
    // nil stands in, so an omitted argument and an explicit nil look the same to the readers.
    int index = index_ + position - 1;
    if (index > last_)
    {
        lua_pushnil(state_);
        return LUA_TNIL;
    }
    lua_pushvalue(state_, index);
    return lua_type(state_, -1);
}

std::string getTypeName(const DeclarationSource& source, int position)
{
    return Item(source, position).typeName();
}

template <class T>
T getT(const DeclarationSource& source, int position, std::string_view item)
{
    Item v(source, position);
    return readValue<T>(v, item);
}

// Only a nil or missing item gives the fallback; a value of the wrong type still throws. A script
// can thus pass nil for the default at position 6 and still give a unit at position 7.
template <class T>
T getOptionalT(const DeclarationSource& source, int position, std::string_view item, T fallback)
{
    Item v(source, position);
    if (v.absent())
        return fallback;
    return readValue<T>(v, item);
}

// The template bodies are in this source file, so a type used from another one needs its line
// here, as well as a readValue specialisation.
template float getT<float>(const DeclarationSource&, int, std::string_view);
template int getT<int>(const DeclarationSource&, int, std::string_view);
template std::vector<std::string> getT<std::vector<std::string>>(const DeclarationSource&, int, std::string_view);
template float getOptionalT<float>(const DeclarationSource&, int, std::string_view, float);
template int getOptionalT<int>(const DeclarationSource&, int, std::string_view, int);
template unsigned int getOptionalT<unsigned int>(const DeclarationSource&, int, std::string_view, unsigned int);
template std::string getOptionalT<std::string>(const DeclarationSource&, int, std::string_view, std::string);
template bool getOptionalT<bool>(const DeclarationSource&, int, std::string_view, bool);

// Written as negations so that a NaN fails too instead of passing every check.
template <class T>
void validateMinMaxValue(T minimum, T maximum, T defaultValue)
{
    // The range must not be empty, so equal bounds are refused, while the initial value may sit on
    // either bound: 0, 1 and initial value 1 pass.
    if (!(minimum < maximum))
        throw std::invalid_argument("Parameter's minimum (" + text(minimum) + ") must be less than its maximum (" +
                                    text(maximum) + ").");
    if (!(minimum <= defaultValue))
        throw std::invalid_argument("Parameter's initial value (" + text(defaultValue) +
                                    ") must be greater than or equal to its minimum (" + text(minimum) + ").");
    if (!(defaultValue <= maximum))
        throw std::invalid_argument("Parameter's initial value (" + text(defaultValue) +
                                    ") must be less than or equal to its maximum (" + text(maximum) + ").");
}
template void validateMinMaxValue<float>(float, float, float);
template void validateMinMaxValue<int>(int, int, int);

// Reads positions 4 to 7: minimum, maximum, default, unit. The minimum has to be read before the
// default, since it is the fallback: 20 to 20000 without a default starts at 20.
template <class T>
RangeDetails<T> validateRangeParameterDetails(const DeclarationSource& source)
{
    RangeDetails<T> d;
    d.minimum = getT<T>(source, 4, "minimum");
    d.maximum = getT<T>(source, 5, "maximum");
    d.defaultValue = getOptionalT<T>(source, 6, "default", d.minimum);
    validateMinMaxValue(d.minimum, d.maximum, d.defaultValue);
    d.unit = getOptionalT<std::string>(source, 7, "unit", std::string());
    return d;
}
template RangeDetails<float> validateRangeParameterDetails<float>(const DeclarationSource&);
template RangeDetails<int> validateRangeParameterDetails<int>(const DeclarationSource&);

// Like the range form, but a center at position 6 moves the default to 7 and the unit to 8.
LogDetails validateLogParameterDetails(const DeclarationSource& source)
{
    LogDetails d;
    d.minimum = getT<float>(source, 4, "minimum");
    d.maximum = getT<float>(source, 5, "maximum");
    // Without a center the middle of the range is used, 5 for 0 to 10. attachParameter repeats
    // this exact expression to recognise that case, so the two must change together.
    d.center = getOptionalT<float>(source, 6, "center value", (d.minimum + d.maximum) * 0.5f);
    // The center must lie strictly inside the range. These checks come before the one on the
    // bounds, so a reversed range such as 10 to 0 is reported through its center: 5 is not greater
    // than 10.
    if (!(d.center > d.minimum))
        throw std::invalid_argument("Parameter's center value (" + text(d.center) + ") must be greater than its minimum (" +
                                    text(d.minimum) + ").");
    if (!(d.center < d.maximum))
        throw std::invalid_argument("Parameter's center value (" + text(d.center) + ") must be less than its maximum (" +
                                    text(d.maximum) + ").");
    d.defaultValue = getOptionalT<float>(source, 7, "default", d.minimum);
    validateMinMaxValue(d.minimum, d.maximum, d.defaultValue);
    d.unit = getOptionalT<std::string>(source, 8, "unit", std::string());
    return d;
}

EnumDetails validateEnumParameterDetails(const DeclarationSource& source)
{
    EnumDetails d;
    d.options = getT<std::vector<std::string>>(source, 4, "options");
    d.defaultIndex = getOptionalT<unsigned int>(source, 5, "default", 0u);
    auto count = static_cast<unsigned int>(d.options.size());
    // Also refuses an empty option list, since the default 0 is not less than 0.
    if (!(d.defaultIndex < count))
        throw std::invalid_argument("Parameter's initial value (" + text(d.defaultIndex) +
                                    ") must be less than its number of options (" + text(count) + ").");
    return d;
}

// The ID is checked against parameters and observables alike, so the two lists share one set of
// IDs. The second verifyID call needs no reserved names, as the first has already applied them.
void attachParameter(Engine::Parameters& parameters, const Engine::Observables& observables,
                     const DeclarationSource& source)
{
    using namespace Engine;
    NameAndId n = readNameAndId(source, "parameter");
    verifyID(n.id, parameters, kParameterReserved);
    verifyID(n.id, observables);
    switch (static_cast<ScriptParameterType>(readType(source, "parameter")))
    {
    case ScriptParameterType::Continuous: {
        auto d = validateRangeParameterDetails<float>(source);
        parameters.addParameter<FloatParameter>(n.name, n.id, DenormalisedValue<float>(d.defaultValue), d.unit,
                                                LinearScaler{{d.minimum, d.maximum}}, defaultFloatFormatter());
        break;
    }
    case ScriptParameterType::Integral: {
        auto d = validateRangeParameterDetails<int>(source);
        parameters.addParameter<IntegerParameter>(n.name, n.id, d.defaultValue, d.minimum, d.maximum, d.unit);
        break;
    }
    case ScriptParameterType::Enumeration: {
        auto d = validateEnumParameterDetails(source);
        parameters.addParameter<EnumParameter>(n.name, n.id, d.defaultIndex, std::move(d.options));
        break;
    }
    case ScriptParameterType::Boolean:
        parameters.addParameter<BooleanParameter>(n.name, n.id, getOptionalT<bool>(source, 4, "default", false));
        break;
    // Uses the same positions as Continuous. A unit at position 7 must still be a string if given,
    // but the parameter shows "dB" regardless.
    case ScriptParameterType::Gain: {
        auto d = validateRangeParameterDetails<float>(source);
        parameters.addParameter<FloatParameter>(n.name, n.id, DenormalisedValue<float>(d.defaultValue),
                                                ParameterUnit("dB"),
                                                DecibelValueConversion<Decimals<1>>{{d.minimum, d.maximum}});
        break;
    }
    case ScriptParameterType::Logarithmic: {
        auto d = validateLogParameterDetails(source);
        // A center in the exact middle, given or by default, selects the linear scaler. For 0 to
        // 10, center 5 is linear and center 2 uses LogScaler.
        Scaler<float> scaler = d.center != (d.minimum + d.maximum) * 0.5f
                                   ? Scaler<float>(LogScaler({d.minimum, d.maximum}, d.center))
                                   : Scaler<float>(LinearScaler{{d.minimum, d.maximum}});
        parameters.addParameter<FloatParameter>(n.name, n.id, DenormalisedValue<float>(d.defaultValue), d.unit,
                                                std::move(scaler), defaultFloatFormatter());
        break;
    }
    default:
        throw std::runtime_error("Unknown parameter type!");
    }
}

// A signal is made from name, ID and type alone; later positions are not read. Its ID has to be
// unique among the signals only, so it may equal a parameter's ID.
void attachSignal(Engine::ParameterControlSignals& signals, const DeclarationSource& source)
{
    using namespace Engine;
    NameAndId n = readNameAndId(source, "parameter");
    verifyID(n.id, signals, kAddReserved);
    switch (static_cast<ScriptParameterType>(readType(source, "parameter")))
    {
    case ScriptParameterType::Continuous:
        signals.addParameterControlSignal<ParameterControlSignal<FloatParameter>>(n.name, n.id);
        break;
    case ScriptParameterType::Integral:
        signals.addParameterControlSignal<ParameterControlSignal<IntegerParameter>>(n.name, n.id);
        break;
    case ScriptParameterType::Enumeration:
        signals.addParameterControlSignal<ParameterControlSignal<EnumParameter>>(n.name, n.id);
        break;
    case ScriptParameterType::Boolean:
        signals.addParameterControlSignal<ParameterControlSignal<BooleanParameter>>(n.name, n.id);
        break;
    case ScriptParameterType::Gain:
        throw std::runtime_error("Can't make a signal of \"Gain\" type! Use Continuous instead.");
    default:
        throw std::runtime_error("Unknown signal type!");
    }
}

// Mirrors the ID check of attachParameter from the other side, so a clash is found whichever of
// the two is declared first. Enumeration, Gain and Logarithmic end in the default branch.
void attachObservable(Engine::Observables& observables, const Engine::Parameters& parameters,
                      const DeclarationSource& source)
{
    using namespace Engine;
    NameAndId n = readNameAndId(source, "observable");
    verifyID(n.id, observables, kAddReserved);
    verifyID(n.id, parameters);
    switch (static_cast<ScriptParameterType>(readType(source, "observable")))
    {
    case ScriptParameterType::Continuous: {
        auto d = validateRangeParameterDetails<float>(source);
        observables.addObservable<FloatObservable>(n.name, n.id, DenormalisedValue<float>(d.defaultValue), d.unit,
                                                   LinearScaler{{d.minimum, d.maximum}}, defaultFloatFormatter());
        break;
    }
    case ScriptParameterType::Integral: {
        auto d = validateRangeParameterDetails<int>(source);
        observables.addObservable<IntegerObservable>(n.name, n.id, d.defaultValue, d.minimum, d.maximum, d.unit);
        break;
    }
    case ScriptParameterType::Boolean:
        observables.addObservable<BooleanObservable>(n.name, n.id, getOptionalT<bool>(source, 4, "default", false));
        break;
    default:
        throw std::runtime_error("Unknown observable type!");
    }
}

// Reads no type: each output is a MIDI pin.
void addOutput(std::vector<Engine::ModulePin>& outputPins, const DeclarationSource& source)
{
    NameAndId n = readNameAndId(source, "output");
    verifyID(n.id, outputPins, kOutputReserved);
    outputPins.emplace_back(Engine::ModulePinType::Midi, n.name, n.id);
}

// The first argument decides the form. If it is neither table nor userdata, all arguments together
// are one declaration; otherwise each argument is a declaration or a list of them. Declarations
// are carried out one by one, so those before a failing one stay added.
void forEachDeclaration(VariadicArgs args, const std::function<void(const DeclarationSource&)>& declare)
{
    lua_State* L = args.state();
    auto isTable = [L](int index) {
        int t = lua_type(L, index);
        return t == LUA_TTABLE || t == LUA_TUSERDATA;
    };
    // A call without arguments also goes this way: each position then reads as nil, and
    // readNameAndId throws because the name is not a string.
    if (args.size() == 0 || !isTable(args.first()))
    {
        declare(DeclarationSource::arguments(L, args.first()));
        return;
    }
    for (int i = args.first(); i <= args.last(); ++i)
    {
        if (!isTable(i))
            continue;
        // Position 1 of a declaration is its name, a string, so a table there marks a list:
        // {"Cutoff", "cutoff", ...} is one declaration, {{...}, {...}} holds two.
        bool isList = lua_geti(L, i, 1) == LUA_TTABLE;
        lua_pop(L, 1);
        if (!isList)
        {
            declare(DeclarationSource::table(L, i));
            continue;
        }
        lua_pushnil(L);
        // Visits entries under any key, not just 1 to n, and passes over those that are not
        // tables.
        while (lua_next(L, i) != 0)
        {
            if (lua_type(L, -1) == LUA_TTABLE)
                declare(DeclarationSource::table(L, -1));
            // Removes the value but leaves the key, which the next lua_next call needs on top.
            // This works because `declare` leaves the stack as it found it, its Items having
            // cleaned up.
            lua_pop(L, 1);
        }
    }
}

// The lambdas refer to the caller's shared_ptr variables themselves, not to copies, so those
// variables must outlive the Lua function; in return, a list assigned to them later is the one
// used.
Filler bindParameterDeclarations(StateView, std::shared_ptr<Engine::Parameters>& parameters,
                                 std::shared_ptr<Engine::Observables>& observables, Filler extension)
{
    return [&parameters, &observables, extension = std::move(extension)](Table& table) {
        table.rawSet(Keys::Parameters::add, makeFunction([&parameters, &observables](VariadicArgs args) {
                         forEachDeclaration(args, [&](const DeclarationSource& source) {
                             attachParameter(*parameters, *observables, source);
                         });
                     }));
        // Runs last, so the extension finds the adding function in place and could replace it. An
        // empty one is skipped.
        if (extension)
            extension(table);
    };
}

Filler bindSignalDeclarations(StateView, std::shared_ptr<Engine::ParameterControlSignals>& signals)
{
    return [&signals](Table& table) {
        table.rawSet(Keys::Signals::add, makeFunction([&signals](VariadicArgs args) {
                         forEachDeclaration(args, [&](const DeclarationSource& source) { attachSignal(*signals, source); });
                     }));
    };
}

// Needs the parameters as well, because attachObservable checks the new ID against both lists.
Filler bindObservableDeclarations(StateView, std::shared_ptr<Engine::Observables>& observables,
                                  std::shared_ptr<Engine::Parameters>& parameters)
{
    return [&observables, &parameters](Table& table) {
        table.rawSet(Keys::Observables::add, makeFunction([&observables, &parameters](VariadicArgs args) {
                         forEachDeclaration(args, [&](const DeclarationSource& source) {
                             attachObservable(*observables, *parameters, source);
                         });
                     }));
    };
}

// Holds a reference to the vector itself, which therefore has to stay in place for as long as the
// script can call the function.
Filler bindPinoutDeclarations(StateView, std::vector<Engine::ModulePin>& outputPins)
{
    return [&outputPins](Table& table) {
        table.rawSet(Keys::Outputs::add, makeFunction([&outputPins](VariadicArgs args) {
                         forEachDeclaration(args, [&](const DeclarationSource& source) { addOutput(outputPins, source); });
                     }));
    };
}
} // namespace Vesk::ScriptEngine::scriptableAttributesDetail
