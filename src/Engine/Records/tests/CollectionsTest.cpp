/*
 * Checks how the change and error collections keep, replace, order and drop records. Each test
 * pushes records, drains the collection into lines of text and compares them with the expected
 * list. Draining visits the store with a Recorder and then clears it, so one collection can be
 * filled again within a test. Expected lines follow the order of the kind lists, not the order of
 * the pushes.
 */
#include "Engine/Collections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Vesk::Engine;

namespace {

/// Writes one line per visited record: the kind index and its identifying text.
struct Recorder {
    std::vector<std::string> lines;

    // The store calls this with the concrete kind, so overload resolution picks the matching
    // describe at compile time.
    template <typename K>
    void operator()(K const& record)
    {
        lines.push_back(describe(record));
    }

    template <typename T>
    static std::string describe(ParameterChanged<T> const& r)
    {
        return "ParameterChanged " + r.parameterId + " " + r.displayValue;
    }
    static std::string describe(ScriptMessage const& r) { return "ScriptMessage " + r.message; }
    static std::string describe(GenericMessage const& r) { return "GenericMessage " + r.message; }
    static std::string describe(ModuleGraphChanged const& r) { return "ModuleGraphChanged " + std::to_string(r.graph.vertices.size()); }
    static std::string describe(MidiLearnTargetChanged const& r)
    {
        return std::string("MidiLearnTargetChanged ") + (r.target ? r.target->itemId : "-");
    }
    static std::string describe(ProjectStateChanged const& r)
    {
        return std::string("ProjectStateChanged ") + (r.context.holdsInstrument() ? "instrument" : "invalid");
    }
    static std::string describe(PinActivityChanged const& r) { return "PinActivityChanged " + r.instanceId; }
    static std::string describe(GraphError const& r) { return "GraphError " + r.message; }
    static std::string describe(UnknownParameterData const& r) { return "UnknownParameterData " + r.parameterId; }
    template <typename T>
    static std::string describe(PropertyError<T> const& r)
    {
        return "PropertyError " + r.propertyId;
    }
    // Chosen only when no overload above fits, since plain functions and more specialised
    // templates win. A kind without its own text still compiles and shows up as "other".
    template <typename K>
    static std::string describe(K const&)
    {
        return "other";
    }
};

template <typename Collection>
std::vector<std::string> drain(Collection& c)
{
    Recorder r;
    c.store().visit(r);
    // Must come after the visit, and it also resets the dropped count, so a test that wants the
    // count reads it before draining.
    c.store().clear();
    return r.lines;
}

template <typename Pack>
struct PackSize;
template <typename... Ts>
struct PackSize<Vesk::Utility::pack<Ts...>> : std::integral_constant<std::size_t, sizeof...(Ts)> {};

} // namespace

TEST(Records, KindIndices)
{
    static_assert(PackSize<ChangeKinds>::value == 31);
    static_assert(PackSize<ErrorKinds>::value == 24);
    EXPECT_EQ(ChangeRecord(PinActivityChanged{"i", 1, 2, nullptr}).index(), 30u);
    // Six kinds (0 to 5) come before it in ChangeKinds. Inserting a kind earlier in the list would
    // shift this and the later indices.
    EXPECT_EQ(ChangeRecord(ParameterChanged<NormalisedValue>{}).index(), 6u);
    EXPECT_EQ(ChangeRecord(PropertyChanged<JSONString>{}).index(), 15u);
    EXPECT_EQ(ChangeRecord(ObservableChanged<std::vector<std::uint8_t>>{}).index(), 19u);
    EXPECT_EQ(ErrorRecord(DeserialisationWarning{"w"}).index(), 23u);
    EXPECT_EQ(ErrorRecord(ModuleError<ScriptRuntimeError>{}).index(), 12u);
    EXPECT_EQ(ErrorRecord(PropertyError<SamplesLoadError>{}).index(), 13u);
    static_assert(!std::is_constructible_v<ChangeRecord, GraphError>);
    static_assert(!std::is_constructible_v<ErrorRecord, GenericMessage>);
}

TEST(ChangeCollection, KeepsLatestPerElementAndEveryListRecordInKindOrder)
{
    BooleanParameter const a("A", "A", false);
    BooleanParameter const twin("A", "A", false); // same ids, another element
    int moduleStandIn = 0;
    // Module is only declared here, so the address of an int stands in for one. That works because
    // the store compares the pointer and never reads through it.
    auto const* module = reinterpret_cast<Module const*>(&moduleStandIn);

    ChangeCollection c;
    push(c, GenericMessage{"first"});
    for (char const* text : {"one", "two", "three"}) {
        // Same element and same kind each time, so only "three" survives.
        push(c, ParameterChanged<bool>{"inst", "A", true, text, &a});
    }
    push(c, ParameterChanged<bool>{"inst", "A", false, "twin", &twin});
    push(c, ParameterChanged<int>{"inst", "A", 1, "int kind", &a}); // another value type: another map
    push(c, ScriptMessage{"inst", "same"});
    push(c, ScriptMessage{"inst", "same"});
    push(c, MidiLearnTargetChanged{ParameterMappingKey("inst", "A")});
    push(c, MidiLearnTargetChanged{std::nullopt});
    push(c, ModuleGraphChanged{});
    push(c, PinActivityChanged{"inst", 1, 0, module});
    push(c, PinActivityChanged{"inst2", 3, 0, module});
    push(c, GenericMessage{"second"});
    push(c, ProjectStateChanged{Vesk::Application::ProjectContext{}});
    push(c, ProjectStateChanged{Vesk::Application::ProjectContext{Vesk::Application::ProjectContext::InvalidStateData{}}});

    // The map orders its entries by address, and which of the two locals has the lower address is
    // not fixed, so the expected order is worked out at run time.
    auto const bools = &a < &twin ? std::vector<std::string>{"ParameterChanged A three", "ParameterChanged A twin"}
                                  : std::vector<std::string>{"ParameterChanged A twin", "ParameterChanged A three"};
    // Kind indices give the order: 2, 3 and 7 here, 9 for the bool entries, then 21, 26, 27 and
    // 30. That is why "first", pushed before everything else, appears near the end.
    std::vector<std::string> expected{"ProjectStateChanged invalid", "ModuleGraphChanged 0",
                                      "ParameterChanged A int kind"};
    expected.insert(expected.end(), bools.begin(), bools.end());
    expected.insert(expected.end(), {"MidiLearnTargetChanged -", "ScriptMessage same", "ScriptMessage same",
                                     "GenericMessage first", "GenericMessage second", "PinActivityChanged inst2"});
    EXPECT_EQ(drain(c), expected);

    EXPECT_TRUE(drain(c).empty()); // the drain emptied it
    push(c, GenericMessage{"fresh"});
    EXPECT_EQ(drain(c), std::vector<std::string>{"GenericMessage fresh"});
}

TEST(ErrorCollection, SlotsFollowPlacementAndCardinality)
{
    BooleanParameter const p("P", "P", false);
    int propertyStandIn = 0;
    auto const* property = reinterpret_cast<BaseProperty const*>(&propertyStandIn);

    ErrorCollection e;
    push(e, GraphError{"one"});
    push(e, GraphError{"two"});
    push(e, UnknownParameterData{"i", "X"});
    push(e, UnknownParameterData{"i", "X"});
    // Calls the member push with a ready-made record instead of going through the free function.
    // Both records share one element, so P2 replaces P1 despite the different ids.
    e.push(ErrorRecord(PropertyError<TypeMismatch>{"i", "P1", {"int", "j"}, property}));
    e.push(ErrorRecord(PropertyError<TypeMismatch>{"i", "P2", {"int", "j"}, property}));
    push(e, MissingParameterData{"i", "P", &p});
    // The "other" line is the MissingParameterData record: its index 2 puts it between GraphError
    // (0) and UnknownParameterData (6), although it was pushed last.
    EXPECT_EQ(drain(e), (std::vector<std::string>{"GraphError two", "other", "UnknownParameterData X",
                                                  "UnknownParameterData X", "PropertyError P2"}));
}

TEST(ChangeCollection, ListSlotsKeepTheNewestRecordsUpToTheirCapacity)
{
    ChangeCollection c;
    std::size_t const extra = 5;
    // Pushes 4101 records, numbered 0 to 4100. The last five overwrite 0 to 4, so 5 is the oldest
    // left and the dropped count is 5.
    for (std::size_t i = 0; i < listCapacity + extra; ++i) {
        push(c, GenericMessage{std::to_string(i)});
    }
    push(c, ScriptMessage{"inst", "kept"}); // another list: not full, drops nothing
    EXPECT_EQ(c.store().droppedRecords(), extra);

    auto const lines = drain(c);
    ASSERT_EQ(lines.size(), listCapacity + 1);
    // Pushed last but visited first, as ScriptMessage precedes GenericMessage in the kind list;
    // hence the i + 1 below.
    EXPECT_EQ(lines[0], "ScriptMessage kept");
    for (std::size_t i = 0; i < listCapacity; ++i) { // oldest first, in push order
        ASSERT_EQ(lines[i + 1], "GenericMessage " + std::to_string(i + extra));
    }
    EXPECT_EQ(c.store().droppedRecords(), 0u); // the clear reset the count

    // The list had wrapped, with its oldest record at position 5; the clear moved that start back
    // to 0, so the list fills from the beginning again.
    push(c, GenericMessage{"after"});
    EXPECT_EQ(drain(c), std::vector<std::string>{"GenericMessage after"});
}
