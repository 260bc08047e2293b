/*
 * Tests how properties convert, limit, store and report offered values, and how an EngineContext
 * behaves when copied. AllKinds supplies one property of each kind, and Sinks supplies the context
 * whose change and error collections the tests read back. A typical test offers a value through
 * changeProperty, then compares the stored value, the handler's view and the records pushed.
 * Records are read from numbered slots of the collections, so the slot numbers here must follow
 * the order of the record types.
 */
#include "Engine/Collections.h"
#include "Engine/Properties.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace Vesk::SampleManagement {
class SampleDataRegistryInterface {}; // stand-in: the context only carries a reference
} // namespace Vesk::SampleManagement

using namespace Vesk::Engine;

namespace {

// Owns the collections that the contexts it hands out point to, so it must outlive them.
struct Sinks {
    Vesk::SampleManagement::SampleDataRegistryInterface registry;
    ChangeCollection changes;
    ErrorCollection errors;

    // The property is kept by address, so a context must not be used after its property is gone.
    PropertyChangeContext context(BaseProperty const& property, bool silent = false)
    {
        return PropertyChangeContext{EngineContext("engine", &changes, &errors, registry, {}, {}, {}), "inst",
                                     &property, [] {
                                         ModuleInstanceDescriptor d;
                                         d.instanceID = "inst";
                                         return d;
                                     },
                                     silent};
    }

    // Returns the type mismatches gathered since the last call. The whole error store is cleared,
    // other kinds of error included, so each check in a loop starts from nothing.
    std::vector<TypeMismatch> mismatches()
    {
        std::vector<TypeMismatch> list;
        for (auto const& [element, record] : errors.store().slot<9>()) {
            list.push_back(record.error);
        }
        errors.store().clear();
        return list;
    }
};

// `list` has to stay the first member, because the initialisers after it add to it. The order of
// the others fixes their index in the list, which ChangeMatrix uses as its column number.
struct AllKinds {
    Properties list;
    std::shared_ptr<RangeProperty<float>> continuous = list.addProperty<RangeProperty<float>>("F", "F", 0.5f, -5.0f, 5.0f, "dB");
    std::shared_ptr<RangeProperty<int>> integral = list.addProperty<RangeProperty<int>>("MaxVoices", "MaxVoices", 100, 1, 10000, "");
    std::shared_ptr<EnumProperty> enumeration = list.addProperty<EnumProperty>("E", "E", 0u, std::vector<std::string>{"a", "b", "c"});
    std::shared_ptr<BooleanProperty> boolean = list.addProperty<BooleanProperty>("B", "B", false);
    std::shared_ptr<StringProperty> string = list.addProperty<StringProperty>("S", "S", std::string("s"));
    std::shared_ptr<JSONProperty> json = list.addProperty<JSONProperty>("J", "J", JSONString{"{}"});
};

} // namespace

TEST(Properties, ChangeMatrix)
{
    // Rows: the offered alternative; columns: continuous, integral, enumeration,
    // boolean, string, JSON. 'a' accepts, '-' is a type mismatch.
    struct Row {
        PropertyValue value;
        char const* cells;
        char const* typeName;
    };
    // The extreme rows show the signed and unsigned borders: -1 fits float and int but not the
    // enumeration's unsigned index, while 4294967295u fits float and the index but not int. The
    // row for 3 is accepted by the enumeration although its last index is 2, since limits play no
    // part in acceptance.
    Row const rows[] = {
        {3.0f, "a-----", typeid(float).name()},
        {3, "aaa---", typeid(int).name()},
        {-1, "aa----", typeid(int).name()},
        {2u, "aaa---", typeid(unsigned int).name()},
        {4294967295u, "a-a---", typeid(unsigned int).name()},
        {true, "---a--", typeid(bool).name()},
        {std::string("x"), "----a-", typeid(std::string).name()},
        {JSONString{"[]"}, "-----a", typeid(JSONString).name()},
    };
    char const* const kindNames[] = {"float", "int", "enum", "bool", "string", "json"};
    for (auto const& row : rows) {
        // Built afresh for each row, so values stored by one row cannot affect the next.
        AllKinds kinds;
        Sinks sinks;
        for (std::size_t k = 0; k < 6; ++k) {
            auto& property = *kinds.list[k];
            // Read before the change, to show below that a mismatch leaves the stored value alone.
            auto const before = property.value();
            EXPECT_EQ(property.accepts(row.value), row.cells[k] == 'a') << row.value.index() << " into " << kindNames[k];
            bool const result = property.changeProperty(row.value, sinks.context(property));
            EXPECT_FALSE(result); // no handlers installed
            auto const mismatches = sinks.mismatches();
            if (row.cells[k] == 'a') {
                EXPECT_TRUE(mismatches.empty()) << row.value.index() << " into " << kindNames[k];
            } else {
                // Asserted, since the next lines read the first element.
                ASSERT_EQ(mismatches.size(), 1u) << row.value.index() << " into " << kindNames[k];
                EXPECT_EQ(mismatches[0].propertyType, kindNames[k]);
                EXPECT_EQ(mismatches[0].invalidType, row.typeName);
                EXPECT_EQ(property.value(), before);
            }
        }
    }
}

// Follows 0 through a range of 1 to 10000: it is raised to 1 and stored, the handler sees 1 and
// records it, and its commit then replaces the stored value with 42. The other kinds show the same
// adjustment without a handler.
TEST(Properties, StoredValuesAreAdjustedBeforeTheHandlerRuns)
{
    AllKinds kinds;
    Sinks sinks;
    std::vector<int> seen;
    kinds.integral->onChange = [&](int const& v, PropertyChangeContext const& context, std::function<void(int)> commit) {
        seen.push_back(v);
        EXPECT_EQ(kinds.integral->value, v); // stored before the handler runs
        context.pushPropertyChanged(v);
        // Stores 42 without running the handler again, as `seen` holding a single entry confirms.
        commit(42);
        return true;
    };
    // True is the handler's own return value passed back.
    EXPECT_TRUE(kinds.integral->changeProperty(PropertyValue{0}, sinks.context(*kinds.integral)));
    EXPECT_EQ(seen, std::vector<int>{1});
    EXPECT_EQ(kinds.integral->value, 42);
    EXPECT_EQ(sinks.changes.store().slot<11>().size(), 1u);
    // The record keeps the 1 pushed before the commit, not the final 42.
    EXPECT_EQ(sinks.changes.store().slot<11>().begin()->second.value, 1);
    EXPECT_EQ(sinks.changes.store().slot<11>().begin()->second.propertyId, "MaxVoices");

    // An index past the end becomes the last one: 99 is stored as 2 for three options.
    kinds.enumeration->changeProperty(PropertyValue{99u}, sinks.context(*kinds.enumeration));
    EXPECT_EQ(kinds.enumeration->value, 2u);
    kinds.continuous->changeProperty(PropertyValue{3}, sinks.context(*kinds.continuous));
    EXPECT_EQ(kinds.continuous->value, 3.0f);
    // Converted first and limited second: 7u becomes 7.0f, then the maximum of 5.0f.
    kinds.continuous->changeProperty(PropertyValue{7u}, sinks.context(*kinds.continuous));
    EXPECT_EQ(kinds.continuous->value, 5.0f);
    kinds.json->changeProperty(PropertyValue{JSONString{"[1]"}}, sinks.context(*kinds.json));
    EXPECT_EQ(kinds.json->value, JSONString{"[1]"});
    EXPECT_TRUE(sinks.changes.store().slot<15>().empty()); // no handler: nothing pushed
}

// Runs one handler that pushes a property change, a descriptor change and an error, first silently
// and then not. Silence holds back the two changes but lets the error through, so a faulty script
// is still reported.
TEST(Properties, SilentContextsPushErrorsOnly)
{
    AllKinds kinds;
    Sinks sinks;
    kinds.string->onChange = [](std::string const& v, PropertyChangeContext const& context,
                                std::function<void(std::string const&)>) {
        context.pushPropertyChanged(v);
        context.pushModuleDescriptorChanged();
        context.pushPropertyError(ScriptSyntaxError{3, "unexpected symbol"});
        return false;
    };
    kinds.string->changeProperty(PropertyValue{std::string("print(")}, sinks.context(*kinds.string, true));
    EXPECT_TRUE(sinks.changes.store().slot<14>().empty());
    EXPECT_TRUE(sinks.changes.store().slot<5>().empty());
    ASSERT_EQ(sinks.errors.store().slot<10>().size(), 1u);
    EXPECT_EQ(sinks.errors.store().slot<10>().begin()->second.error.line, 3u);

    // The same handler without silence now leaves one record of each change.
    kinds.string->changeProperty(PropertyValue{std::string("print(1)")}, sinks.context(*kinds.string, false));
    EXPECT_EQ(sinks.changes.store().slot<14>().size(), 1u);
    ASSERT_EQ(sinks.changes.store().slot<5>().size(), 1u);
    // The id comes from the describeModule callable that Sinks builds into the context.
    EXPECT_EQ(sinks.changes.store().slot<5>()[0].descriptor.instanceID, "inst");

    auto context = sinks.context(*kinds.string);
    // With silence off the descriptor is really asked for, so an empty callable throws instead of
    // being skipped.
    context.describeModule = nullptr;
    EXPECT_THROW(context.pushModuleDescriptorChanged(), std::bad_function_call);
}

TEST(Properties, AccessorsByKind)
{
    AllKinds kinds;
    // The qualified name is needed because RangeProperty has a field `unit`, and EnumProperty a
    // field `options`, that hide the base accessors. min and max need none, as the fields are
    // called minimum and maximum.
    EXPECT_EQ(kinds.continuous->BaseProperty::unit(), "dB");
    EXPECT_EQ(std::get<int>(kinds.integral->min()), 1);
    EXPECT_EQ(std::get<float>(kinds.continuous->max()), 5.0f);
    EXPECT_EQ(kinds.enumeration->BaseProperty::options().size(), 3u);
    // Checks the exact text as well, because the accessors throw the same exception type and
    // differ in the message alone.
    auto expectThrow = [](auto call, char const* message) {
        try {
            call();
            ADD_FAILURE() << message;
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), message);
        }
    };
    expectThrow([&] { (void)kinds.boolean->BaseProperty::options(); }, "Only Enumeration properties have options");
    expectThrow([&] { (void)kinds.string->BaseProperty::unit(); }, "Only Continuous and Integral properties have unit");
    expectThrow([&] { (void)kinds.json->min(); }, "Only Continuous and Integral properties have min");
    expectThrow([&] { (void)kinds.enumeration->max(); }, "Only Continuous and Integral properties have max");

    EXPECT_EQ(std::get<RangePropertyDescriptor<int>>(describeProperty(*kinds.integral)),
              (RangePropertyDescriptor<int>{"MaxVoices", "MaxVoices", "", 1, 10000, 100}));
    EXPECT_EQ(std::get<EnumPropertyDescriptor>(describeProperty(*kinds.enumeration)),
              (EnumPropertyDescriptor{"E", "E", {"a", "b", "c"}, 0}));
    EXPECT_EQ(std::get<JSONPropertyDescriptor>(describeProperty(*kinds.json)), (JSONPropertyDescriptor{"J", "J", "{}"}));

    // No kind has the value 6, so the visitor finds nothing to cast to. Reading and describing
    // throw, while a change returns false and records no mismatch.
    BaseProperty odd(static_cast<PropertyType>(6), "o", "o");
    EXPECT_THROW((void)odd.value(), std::runtime_error);
    EXPECT_THROW((void)describeProperty(odd), std::invalid_argument);
    Sinks sinks;
    EXPECT_FALSE(odd.changeProperty(PropertyValue{1}, sinks.context(odd)));
    EXPECT_TRUE(sinks.mismatches().empty());
}

// A copied context has callables that work on their own: one call through the copy and one through
// the original, after the copy is gone, bring the counter to 2.
TEST(EngineContext, CopiesOwnTheirCallables)
{
    Vesk::SampleManagement::SampleDataRegistryInterface registry;
    int calls = 0;
    EngineContext const original("engine", nullptr, nullptr, registry, [&calls] { ++calls; },
                                 [](std::string_view s) { return boost::filesystem::path(std::string(s)); }, {});
    {
        EngineContext const copy(original);
        copy.hostAutomationChanged();
        // The registry is shared by reference, so the copy refers to the same object.
        EXPECT_EQ(&copy.sampleRegistry, &registry);
        EXPECT_EQ(copy.name, "engine");
    }
    original.hostAutomationChanged();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(original.resolvePath("a/b"), boost::filesystem::path("a/b"));
    // A callable given as empty stays empty and can be tested before use.
    EXPECT_FALSE(original.openStream);
}
