// The change visitor's commands, the graph checks and the swap's records.

#include "FakeModules.h"

#include "Engine/Testing/LogCapture.h"

#include <gtest/gtest.h>

namespace Vesk::Engine::Testing {
namespace {

using namespace GraphEditAPI;
using Engine::Testing::LogCapture;

/// The error kinds a restore pushes, by name, in push order.
std::vector<std::string> errorNames(RecordingErrors const& errors)
{
    // Each text carries the id of the item, so one comparison of the list checks kind, item and
    // order together. Invalid data is recognised for float parameters; for another value type it
    // would read "other".
    std::vector<std::string> out;
    for (auto const& r : errors.records) {
        if (auto const* k = r.getIf<MissingPropertyData>()) {
            out.push_back("missing property " + k->propertyId);
        } else if (auto const* k = r.getIf<UnknownPropertyData>()) {
            out.push_back("unknown property " + k->propertyId);
        } else if (auto const* k = r.getIf<MissingParameterData>()) {
            out.push_back("missing parameter " + k->parameterId);
        } else if (auto const* k = r.getIf<UnknownParameterData>()) {
            out.push_back("unknown parameter " + k->parameterId);
        } else if (auto const* k = r.getIf<InvalidParameterData<DenormalisedValue<float>>>()) {
            out.push_back("invalid float " + k->parameterId);
        } else if (auto const* k = r.getIf<MissingObservableData>()) {
            out.push_back("missing observable " + k->observableId);
        } else if (auto const* k = r.getIf<UnknownObservableData>()) {
            out.push_back("unknown observable " + k->observableId);
        } else {
            out.push_back("other");
        }
    }
    return out;
}

// Works for float parameters; for another kind std::get throws std::bad_variant_access.
float floatValue(BaseParameter const* p) { return std::get<DenormalisedValue<float>>(p->value()).value; }

// ---- instance commands -----------------------------------------------------------------

TEST_F(GraphFixture, CopyGraphSharesSlotsVerticesAndIndexesButNoWiresOrMappings)
{
    buildChain();
    // Installs one mapping of each sort first, so that the empty tables checked below show what
    // CopyGraph leaves out. ReapplyWires is needed here for the same reason: without it this edit
    // would commit a graph without wires.
    edit([](Visitor& v) {
        v(CopyGraph);
        v(ReapplyWires);
        v(MapMidiCc, ParameterMappingKey("syn", "cutoff"), 7);
        v(MapHostAutomation, ParameterMappingKey("fx", "gain"), 1);
    });
    auto v = visitor();
    (*v)(CopyGraph);
    // Taking everything over unchanged does not count as a change. The flags rise with later
    // commands, which lets the swap push records for real differences.
    EXPECT_FALSE(v->graphChanged);
    EXPECT_FALSE(v->instancesChanged);
    EXPECT_EQ(v->newGraph.slots, graph.slots);
    auto const& copied = v->newGraph.adjacency.connections;
    ASSERT_EQ(boost::num_vertices(copied), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // The vertices keep their order and hold the very same slots, so the modules are shared
        // and not built anew.
        EXPECT_EQ(copied[i], graph.adjacency.connections[i]);
    }
    // Wires and mappings come back through the Reapply commands, which check each one against the
    // modules as they are by then.
    EXPECT_EQ(boost::num_edges(copied), 0u);
    EXPECT_TRUE(v->newGraph.parameterIndex == graph.parameterIndex);
    EXPECT_TRUE(v->newGraph.observableIndex == graph.observableIndex);
    EXPECT_TRUE(v->newGraph.ccMappings.empty());
    EXPECT_TRUE(v->newGraph.hostAutomation.empty());
}

// Use takes a slot of the current graph into the new one. A repeated Use must leave one slot and
// one vertex, and an unknown id must throw instead of being passed over.
TEST_F(GraphFixture, UseKeepsTheSameSlotOnceAndRefusesUnknownIds)
{
    buildChain();
    // Comparing this pointer later shows that the slot itself was taken over and not a copy with
    // the same id.
    auto const* kept = graph.findInstanceForId("syn");
    auto v = visitor();
    (*v)(CopyGraph);
    try {
        (*v)(Use, "nope");
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Can't use instanceId, because it did not exist id=nope");
    }
    // Without CopyGraph the new graph starts empty, so the counts below come from the two Use
    // commands alone.
    auto w = visitor();
    (*w)(Use, "syn");
    (*w)(Use, "syn");
    EXPECT_EQ(w->newGraph.slots.size(), 1u);
    EXPECT_EQ(w->newGraph.findInstanceForId("syn"), kept);
    EXPECT_EQ(boost::num_vertices(w->newGraph.adjacency.connections), 1u);
}

// The factory returns null for the kind, and Create answers with an empty id instead of throwing.
TEST_F(GraphFixture, CreateOfAnUnknownKindChangesNothing)
{
    auto v = visitor();
    // Both flags are lowered by hand, so the last check speaks of Create alone and not of the
    // state a new visitor starts with.
    v->graphChanged = false;
    v->instancesChanged = false;
    EXPECT_EQ((*v)(Create, "x", "AudioEffect/Nope", std::nullopt), "");
    EXPECT_TRUE(v->newGraph.slots.empty());
    EXPECT_EQ(boost::num_vertices(v->newGraph.adjacency.connections), 0u);
    EXPECT_FALSE(v->graphChanged || v->instancesChanged);
}

// An id may be placed once in a new graph, whether Use or Create put it there. The test tries a
// second slot under one id of each origin.
TEST_F(GraphFixture, ASecondSlotUnderAPlacedIdIsRefusedBeforeItIsIndexed)
{
    buildChain();
    auto v = visitor();
    (*v)(Use, "syn");
    EXPECT_EQ((*v)(Create, "fx", "AudioEffect/Gain", json("a")), "fx");
    // If the refused gain had been indexed before the check, the entry for fx.gain would now lead
    // to a parameter of a module that is already destroyed. The unchanged pointer below rules that
    // out.
    auto* firstGain = v->newGraph.parameterForId({"fx", "gain"});
    EXPECT_THROW((*v)(Create, "syn", "Instrument/Synth", std::nullopt), std::invalid_argument);
    EXPECT_THROW((*v)(Create, "fx", "AudioEffect/Gain", std::nullopt), std::invalid_argument);
    EXPECT_EQ(v->newGraph.slots.size(), 2u);
    EXPECT_EQ(boost::num_vertices(v->newGraph.adjacency.connections), 2u);
    EXPECT_EQ(v->newGraph.parameterForId({"fx", "gain"}), firstGain);
    EXPECT_EQ(v->newGraph.findInstanceForId("syn"), graph.findInstanceForId("syn"));
    v->commitGraph(); // every vertex and index entry still names a live slot
    EXPECT_EQ(ModuleGraphAccess::getGridChangeNotification(graph).vertices.size(), 2u);
}

// Starts from a correct descriptor of a synth and spoils it item by item: some entries are
// removed, one has the wrong type and one "ghost" is added per list. Restore must place the module
// all the same and report each mismatch.
TEST_F(GraphFixture, RestoreMigratesAndReportsMissingUnknownAndInvalidItems)
{
    // Serves as the source of a descriptor and is not placed in a graph.
    ModuleSlot fresh{"s", fakeCreate("Instrument/Synth", std::nullopt), std::nullopt, std::nullopt};
    auto saved = ModuleGraphAccess::getModuleInstanceDescriptor(fresh);
    saved.annotation = json("instance");
    std::erase_if(saved.parameters, [](auto const& p) { return parameterIdFromDescriptor(p) == "voices"; });
    // Cutoff is still at index 0, since erasing voices keeps the order of the rest. The value 0.25
    // differs from the default 0.5, so the setter has to run.
    std::get<FloatParameterDescriptor>(saved.parameters[0]).value = DenormalisedValue<float>(0.25f); // cutoff
    FloatParameterDescriptor wrongKind;
    wrongKind.parameterID = "mono"; // a boolean parameter stored as a float
    wrongKind.value = DenormalisedValue<float>(0.7f);
    std::erase_if(saved.parameters, [](auto const& p) { return parameterIdFromDescriptor(p) == "mono"; });
    saved.parameters.push_back(wrongKind);
    saved.parameters.push_back(BooleanParameterDescriptor{{"ghost", "Ghost"}, true, "ON"});
    // Replaces the whole list, so the name property is now missing while tune carries 3.
    saved.properties = {RangePropertyDescriptor<float>{"tune", "Tune", "st", -12.0f, 12.0f, 3.0f},
                        StringPropertyDescriptor{"ghost", "Ghost", "x"}};
    using Pair = MidiStateObservableDescriptor::NoteVelocity;
    // The notes list names note 60 twice and then note 255. The later velocity wins, so byte 60
    // ends at 90, and the entry for 255 leaves no trace in the expected bytes.
    saved.observables = {IntegerObservableDescriptor("count", "Count", 42, 0, 100, "0", "100", "", "42"),
                         MidiStateObservableDescriptor("notes", "Notes",
                                                       {Pair{60, 100}, Pair{60, 90}, Pair{static_cast<std::uint8_t>(-1), 5}},
                                                       ""),
                         BooleanObservableDescriptor("ghost", "Ghost", true, "ON")};

    auto v = visitor();
    EXPECT_EQ((*v)(Restore, saved, json("vertex")), "s");
    // Properties are handled first, then parameters, then observables; a property may redeclare
    // the parameters, as the script of "AudioEffect/Script" does. Within a group the module's own
    // items are reported in their order, so missing voices comes before invalid mono, and stored
    // items the module lacks follow at the end.
    EXPECT_EQ(errorNames(errors),
              (std::vector<std::string>{"missing property name", "unknown property ghost", "missing parameter voices",
                                        "invalid float mono", "unknown parameter ghost", "missing observable active",
                                        "unknown observable ghost"}));
    EXPECT_TRUE(changes.records.empty()) << "a restore changes properties silently";
    auto const* slot = v->newGraph.findInstanceForId("s");
    ASSERT_NE(slot, nullptr);
    auto const& m = dynamic_cast<FakeModule const&>(*slot->module);
    EXPECT_FLOAT_EQ(floatValue(m.parameters[0].get()), 0.25f);
    EXPECT_EQ(std::get<int>(m.parameters[1]->value()), 8) << "a missing parameter keeps its default";
    EXPECT_EQ(static_cast<EnumParameter&>(*m.parameters[2]).audioValue.load(), 99u)
        << "a stored value equal to the current one is not set again";
    EXPECT_FLOAT_EQ(static_cast<FloatParameter&>(*m.parameters[0]).audioValue.load(), 0.25f);
    EXPECT_EQ(std::get<float>(m.properties[0]->value()), 3.0f);
    EXPECT_EQ(dynamic_cast<IntegerObservable&>(*m.observables[0]).controlValue.load(), 42);
    ArrayObservable::Bytes expected{};
    expected[60] = 90;
    EXPECT_EQ(dynamic_cast<ArrayObservable&>(*m.observables[2]).controlValue, expected);
    EXPECT_EQ(annotationText(slot->instanceAnnotation), "instance");
    EXPECT_EQ(annotationText(slot->vertexAnnotation), "vertex");
    EXPECT_NE(v->newGraph.parameterForId({"s", "cutoff"}), nullptr);
}

// All restores that run under one context draw on the same buildBudget. The test measures one
// restore, then grants a budget that holds two but not a third.
TEST_F(GraphFixture, RestoredTextsOfAllModulesOfALoadTakeFromItsOneBudget)
{
    ModuleSlot fresh{"s", fakeCreate("Instrument/ScriptableSampler", std::nullopt), std::nullopt, std::nullopt};
    auto const savedAs = [&](std::string const& id) {
        auto saved = ModuleGraphAccess::getModuleInstanceDescriptor(fresh);
        saved.instanceID = id;
        // The sample mappings grow to 1000 bytes, while the script keeps its three bytes, "lua".
        // That makes the 1003 bytes expected below as a minimum.
        for (auto& property : saved.properties)
            if (auto* json = std::get_if<JSONPropertyDescriptor>(&property))
                json->value = std::string(1000, ' ');
        return saved;
    };
    // What one restore takes: at least its texts, a thousand bytes and three.
    BuildBudget measure;
    context.buildBudget = &measure;
    EXPECT_EQ((*visitor())(Restore, savedAs("m"), std::nullopt), "m");
    auto const one = measure.used();
    EXPECT_GE(one, 1003u);

    // A budget of two such restores, with the copy of a text that passes while
    // it is restored, holds no third: it is refused before its module is
    // placed, naming the value.
    BuildBudget budget(2 * one + 1000);
    context.buildBudget = &budget;
    auto v = visitor();
    EXPECT_EQ((*v)(Restore, savedAs("a"), std::nullopt), "a");
    EXPECT_EQ((*v)(Restore, savedAs("b"), std::nullopt), "b");
    try {
        (*v)(Restore, savedAs("c"), std::nullopt);
        ADD_FAILURE() << "restored";
    } catch (BuildTooLarge const& refused) {
        std::string const what = refused.what();
        // A search anchored at position 0 makes this a test for the start of the message.
        EXPECT_EQ(what.rfind("Value of property '", 0), 0u) << what;
        EXPECT_NE(what.find("' of module 'c' (Instrument/ScriptableSampler) is too large to load"), std::string::npos)
            << what;
    }
    // Its short texts before the refused one were taken, and the copy that
    // passes once; the load goes with its budget.
    auto const kept = 2 * (one - measure.passing()) + measure.passing();
    ASSERT_GE(budget.used(), kept);
    // Less than 1000 bytes came on top, so the large text of "c" was refused before it was
    // charged.
    EXPECT_LT(budget.used() - kept, 1000u);
    EXPECT_EQ(v->newGraph.findInstanceForId("c"), nullptr);
    // The budget is local to this test, so the context must let go of it before it is destroyed.
    context.buildBudget = nullptr;
}

// A value is charged by the text its property stores after the change, as a
// load of that text will be: a handler may write back more than it was handed,
// or keep a text it reports as failed. A stored text that takes the instrument
// past its limit gives the property back the value it had.
TEST_F(GraphFixture, AnEditIsChargedByTheTextItsPropertyStores)
{
    edit([](Visitor& v) { v(Create, "fx", "AudioEffect/Script", std::nullopt); });
    // The reference stays good through the edits below, because CopyGraph shares the slot and its
    // module.
    auto& property = *module("fx").properties.front();
    auto& script = static_cast<StringProperty&>(property);
    std::vector<std::string> handed;
    // Replaces the fake's own script handler with one that notes each text it is handed. It can
    // store another text through write, or keep the text and return false to report a failure.
    script.onChange = [&](std::string const& text, PropertyChangeContext const&, auto write) {
        handed.push_back(text);
        if (text.starts_with("twice:")) {
            write(text + text); // a completion that doubles the text
            return true;
        }
        return !text.starts_with("failed:"); // kept, and reported as failed
    };
    auto const charge = [&] { return detail::instrumentCharge(graph).total(); };
    auto const setScript = [&](std::string text) {
        edit([text = std::move(text)](Visitor& v) {
            v(CopyGraph);
            v(SetProperty, PropertyMappingKey("fx", "script"), text);
        });
    };
    // The charge with an empty script. Later sums are taken relative to it, so the fixed cost of
    // the module drops out.
    auto const base = charge();
    // A plain text is charged its stored copy and twice itself, and passes once more.
    std::string const plain(10'000, 'a');
    setScript(plain);
    // For 10,000 bytes this gives the size of a JSON value plus 30,000 held and 10,000 passing.
    // That sum, a little over 40,000, is the unit for the room granted in the rows below.
    EXPECT_EQ(charge() - base, (sizeof(boost::json::value) + 3 * plain.size()) + plain.size());
    auto const one = charge() - base;

    struct Row {
        std::string name;
        std::string text;
        std::size_t room; // above what the instrument holds with the plain text
        std::string stored;
        bool refused;
    };
    std::string const failed = "failed:" + std::string(20'000, 'b');
    std::string const twice = "twice:" + std::string(20'000, 'c');
    // The order of the rows matters: the second expects the text stored by the first to come back.
    // Doubling the 20,006 bytes stores 40,012, which by the sum above costs about 160,000, against
    // about 80,000 for the text held before. The room of one unit is too small for that
    // difference, while ten units in the third row are enough.
    std::vector<Row> const rows = {
        {"kept though its handler failed", failed, 10 * one, failed, false},
        {"written back past the limit", twice, one, failed, true},
        {"written back larger, within the limit", twice, 10 * one, twice + twice, false},
    };
    for (auto const& row : rows) {
        auto const before = charge();
        // The limit is set relative to the present charge, so what earlier rows stored does not
        // use up the room of this one.
        context.loadLimit = before + row.room;
        handed.clear();
        LogCapture log;
        setScript(row.text);
        EXPECT_EQ(script.value, row.stored) << row.name;
        if (!row.refused) {
            // What the same text costs restored in a fresh module of the kind.
            ModuleSlot fresh{"fx", fakeCreate("AudioEffect/Script", std::nullopt), std::nullopt, std::nullopt};
            auto saved = ModuleGraphAccess::getModuleInstanceDescriptor(*graph.findInstanceForId("fx"));
            BuildBudget measure;
            // Works on a copy of the context, so the measuring budget does not reach the edits of
            // the next rows.
            EngineContext load = context;
            load.buildBudget = &measure;
            detail::updateModulePropertiesFromInstanceDescriptor(saved, fresh.module->getProperties(), load);
            // The charge kept for the edited property must equal what a load of the saved text
            // takes. Otherwise an instrument could be accepted while it is edited and refused when
            // it is loaded again.
            EXPECT_EQ(*property.held + property.passing, measure.used()) << row.name;
            EXPECT_GT(charge(), before) << row.name;
            continue;
        }
        // The handler sees two calls: the new text, and then the old one when the property gets
        // its value back. The old text makes the handler report a failure again, yet it is kept,
        // as in the first row.
        EXPECT_EQ(handed, (std::vector<std::string>{row.text, failed})) << "given back the value it had";
        EXPECT_EQ(charge(), before) << row.name;
        EXPECT_NE(log.text().find("ERROR: Edit refused: Value of property 'script' of module 'fx' (AudioEffect/Script)"
                                  " is too large to load: its stored text of " +
                                  std::to_string(2 * twice.size()) + " bytes would pass the " +
                                  std::to_string(context.loadLimit) + " bytes one load may build"),
                  std::string::npos)
            << log.text();
    }
    context.loadLimit = InstrumentLimits::loadBytes;
}

// The stored id matches the parameter, so the failure comes from the kind alone. The detail
// function is called directly because the fake factory offers no module with such a parameter.
TEST_F(GraphFixture, RestoringAParameterOfAnUndefinedKindFails)
{
    Parameters parameters;
    parameters.push_back(std::make_shared<BaseParameter>(static_cast<ParameterType>(7), "Odd", "odd"));
    ModuleInstanceDescriptor saved;
    saved.instanceID = "s";
    saved.parameters = {BooleanParameterDescriptor{{"odd", "Odd"}, true, "ON"}};
    try {
        detail::updateModuleParametersFromInstanceDescriptor(saved, parameters, &errors);
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Invalid ParameterType value");
    }
}

TEST_F(GraphFixture, RestoreOfAnOlderFilterMigratesAndAnUnofferedVersionYieldsNothing)
{
    ModuleInstanceDescriptor saved;
    saved.moduleID = "AudioEffect/Filter";
    saved.instanceID = "f";
    saved.moduleVersion = 1;
    FloatParameterDescriptor freq;
    freq.parameterID = "freq";
    freq.value = DenormalisedValue<float>(0.75f);
    // The style is left out on purpose, as in a descriptor of version 1. The migration adds it
    // before the restore compares the lists, which is why no missing property is reported.
    saved.parameters = {freq};

    auto v = visitor();
    EXPECT_EQ((*v)(Restore, saved, std::nullopt), "f");
    auto const& filter = *v->newGraph.findInstanceForId("f")->module;
    EXPECT_EQ(filter.version(), 2u);
    EXPECT_EQ(std::get<unsigned int>(filter.getProperties()[0]->value()), 1u) << "the migration's style";
    EXPECT_FLOAT_EQ(floatValue(filter.getParameters()[0].get()), 0.75f);
    EXPECT_TRUE(errors.records.empty());

    // fakeMigrate leaves version 3 as it is and fakeCreate accepts filters up to 2, so there is no
    // module and Restore returns an empty id. The new instance id makes sure that a taken id is
    // not the cause.
    saved.moduleVersion = 3;
    saved.instanceID = "g";
    EXPECT_EQ((*v)(Restore, saved, std::nullopt), "");
    EXPECT_EQ(v->newGraph.findInstanceForId("g"), nullptr);
}

TEST_F(GraphFixture, CreateFromPresetAppliesThePresetOfItsOwnKindOnly)
{
    // Holds just one parameter and one property; the preset need not cover everything the synth
    // has.
    ModulePresetDescriptor preset{"Instrument/Synth", 1, {}, {}, std::nullopt};
    FloatParameterDescriptor cutoff;
    cutoff.parameterID = "cutoff";
    cutoff.value = DenormalisedValue<float>(0.9f);
    preset.parameters = {cutoff};
    preset.properties = {StringPropertyDescriptor{"name", "Name", "pad"}};

    auto v = visitor();
    EXPECT_EQ((*v)(CreateFromPreset, "p", "Instrument/Synth", preset, json("v"), json("i")), "p");
    auto const* slot = v->newGraph.findInstanceForId("p");
    ASSERT_NE(slot, nullptr);
    EXPECT_FLOAT_EQ(floatValue(slot->module->getParameters()[0].get()), 0.9f);
    EXPECT_EQ(std::get<std::string>(slot->module->getProperties()[1]->value()), "pad");
    EXPECT_EQ(annotationText(slot->instanceAnnotation), "i");

    // The kind of the preset is compared with the requested kind. A mismatch throws, unlike a
    // refused version, which yields an empty id.
    try {
        (*v)(CreateFromPreset, "q", "AudioEffect/Gain", preset, std::nullopt, std::nullopt);
        ADD_FAILURE();
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "Mismatching moduleID");
    }
    EXPECT_EQ(v->newGraph.findInstanceForId("q"), nullptr);
    preset.moduleVersion = 5; // the kind offers no version 5
    EXPECT_EQ((*v)(CreateFromPreset, "r", "Instrument/Synth", preset, std::nullopt, std::nullopt), "");
}

// ---- annotations and properties ----------------------------------------------------------

TEST_F(GraphFixture, AnnotationCommandsChangeTheSharedSlot)
{
    buildChain();
    auto v = visitor();
    (*v)(CopyGraph);
    (*v)(SetVertexAnnotation, "nope", json("x"));
    (*v)(SetInstanceAnnotation, "nope", json("x"));
    // Commands for an unknown id are passed over without a flag, a record or an exception.
    EXPECT_FALSE(v->graphChanged);
    EXPECT_TRUE(changes.records.empty());

    (*v)(SetInstanceAnnotation, "fx", json("inst"));
    // An instance annotation is announced by a record pushed at once, not by a flag the swap reads
    // later. The record carries the whole descriptor.
    EXPECT_FALSE(v->graphChanged || v->instancesChanged || v->hostAutomationChanged);
    ASSERT_EQ(changes.names(), std::vector<std::string>{"descriptor"});
    EXPECT_EQ(annotationText(changes.all<ModuleDescriptorChanged>()[0]->descriptor.annotation), "inst");

    (*v)(SetVertexAnnotation, "fx", json("layout"));
    // A vertex annotation belongs to the grid, so it raises graphChanged instead of pushing a
    // record. The check after it reads the current graph without a commit, which works because
    // both graphs share the slot.
    EXPECT_TRUE(v->graphChanged);
    EXPECT_EQ(annotationText(graph.findInstanceForId("fx")->vertexAnnotation), "layout") << "visible at once";
    (*v)(SetVertexAnnotation, "fx", std::nullopt);
    EXPECT_FALSE(graph.findInstanceForId("fx")->vertexAnnotation);
}

// A property change may redeclare the parameters and signals of a module, so SetProperty rebuilds
// the index entries of that instance and announces host automation again.
TEST_F(GraphFixture, SetPropertyReindexesTheInstanceAndFlagsHostAutomation)
{
    edit([](Visitor& v) { v(Create, "sc", "AudioEffect/Script", std::nullopt); });
    auto v = visitor();
    (*v)(CopyGraph);
    (*v)(SetProperty, PropertyMappingKey("sc", "script"), PropertyValue(std::string("p:x,p:y,s:sig")));
    // Raised although no parameter is mapped yet, because the set of parameters on offer may have
    // changed.
    EXPECT_TRUE(v->hostAutomationChanged);
    EXPECT_NE(v->newGraph.parameterForId({"sc", "x"}), nullptr);
    EXPECT_NE(v->newGraph.parameterForId({"sc", "y"}), nullptr);
    EXPECT_NE(v->newGraph.signalForId({"sc", "sig"}), nullptr);

    // The module changes behind the graph's back; a property id it lacks still re-indexes.
    auto& script = dynamic_cast<FakeModule&>(*graph.findInstanceForId("sc")->module);
    // Changes the shared module directly, so the index copied by the next visitor knows nothing of
    // z.
    script.parameters.clear();
    addFloat(script, "z");
    auto w = visitor();
    (*w)(CopyGraph);
    (*w)(SetProperty, PropertyMappingKey("sc", "nope"), PropertyValue(1.0f));
    EXPECT_FALSE(w->hostAutomationChanged);
    EXPECT_EQ(w->newGraph.parameterForId({"sc", "x"}), nullptr);
    // Finding z shows that the index was rebuilt even though the property does not exist. The flag
    // stays down, since no property was changed.
    EXPECT_NE(w->newGraph.parameterForId({"sc", "z"}), nullptr);

    LogCapture log;
    (*w)(SetProperty, PropertyMappingKey("sc", "script"), PropertyValue(std::string("throw")));
    // The exception of the handler ends in the log and does not leave the visitor, so the edit
    // could go on with its next command.
    EXPECT_EQ(log.text(), "ERROR: internal program error: script failed\n");
    EXPECT_FALSE(w->hostAutomationChanged);
}

// ---- wires --------------------------------------------------------------------------------

TEST_F(GraphFixture, WireChecksInstancesPinsAndTypes)
{
    struct Case {
        std::string source, drain, sourcePin, drainPin;
        ModulePinType type;
        std::string log;
    };
    std::string const invalid = "ERROR: Wire not valid - pin doesn't exist or wrong type\n";
    // An empty log text marks the wire that must go in. In the third row both pins have the wrong
    // type, but just the source is reported, since the check stops at the first failing end.
    std::vector<Case> const cases{
        {"nope", "fx", "AO1", "AI1", ModulePinType::Audio, "ERROR: source instanceId not found!\n"},
        {"syn", "nope", "AO1", "AI1", ModulePinType::Audio, "ERROR: drain instanceId not found!\n"},
        {"syn", "fx", "AO1", "AI1", ModulePinType::Midi, "ERROR: source pin ID not found or doesn't match type!\n" + invalid},
        {"syn", "fx", "AO1", "AI9", ModulePinType::Audio, "ERROR: drain pin ID not found or doesn't match type!\n" + invalid},
        {"in", "syn", "MO1", "MI1", ModulePinType::Audio, "ERROR: source pin ID not found or doesn't match type!\n" + invalid},
        {"syn", "fx", "AO1", "AI1", ModulePinType::Audio, ""},
    };
    buildChain();
    for (auto const& c : cases) {
        // A new visitor per row keeps the edge count at 0 or 1; with a shared one the rows would
        // add up.
        auto v = visitor();
        (*v)(CopyGraph);
        LogCapture log;
        (*v)(Wire, c.source, c.drain, c.sourcePin, c.drainPin, c.type);
        EXPECT_EQ(log.text(), c.log) << c.source << "." << c.sourcePin << " -> " << c.drain << "." << c.drainPin;
        EXPECT_EQ(boost::num_edges(v->newGraph.adjacency.connections), c.log.empty() ? 1u : 0u);
        EXPECT_EQ(v->graphChanged, c.log.empty());
    }
}

TEST_F(GraphFixture, ReapplyWiresDropsWiresToPinsThatAreGone)
{
    buildChain();
    // Takes the pins away behind the graph's back, as a module does when its pins change. The wire
    // syn to fx has lost its drain pin, while fx keeps its output.
    module("fx").inputs.clear();
    LogCapture log;
    // These five commands rebuild the current graph with no change of their own, so what differs
    // afterwards comes from the cleared pins.
    edit([](Visitor& v) {
        v(CopyGraph);
        v(ReapplyWires);
        v(ReapplyCCMappings);
        v(ReapplySignalMappings);
        v(ReapplyHostAutomation);
        EXPECT_TRUE(v.graphChanged);
        EXPECT_FALSE(v.instancesChanged);
    });
    // Two lines for one wire: the first names the end that failed, the second says that an
    // existing wire was dropped. The second is informational, because a reapplied wire may go out
    // of date without a mistake by the caller.
    EXPECT_EQ(log.text(), "ERROR: drain pin ID not found or doesn't match type!\n"
                          "INFO: Wire no longer valid - pin doesn't exist or wrong type\n");
    EXPECT_EQ(wires(graph), (std::vector<std::string>{"in.MO1->syn.MI1/1", "fx.AO1->out.AI1/0"}));
}

// ---- mapping commands ---------------------------------------------------------------------

TEST_F(GraphFixture, MidiCcMappingsKeepTheFirstNumber)
{
    // The first number given to a parameter stays: mapping cutoff to 7 and then to 10 leaves 7. To
    // change it, unmap first.
    buildChain();
    ParameterMappingKey const cutoff("syn", "cutoff");
    auto v = visitor();
    (*v)(CopyGraph);
    (*v)(MapMidiCc, cutoff, 7);
    (*v)(MapMidiCc, cutoff, 10);
    (*v)(MapMidiCc, ParameterMappingKey("fx", "gain"), 200);
    {
        LogCapture log;
        (*v)(MapMidiCc, ParameterMappingKey("fx", "nope"), 1);
        EXPECT_EQ(log.text(), "ERROR: Parameter for CC mapping does not exist!\n");
    }
    // The number 200 is stored as given, so the command does not check the MIDI range. The
    // parameter that does not exist has left no entry.
    EXPECT_EQ(v->newGraph.ccMappings,
              (ModuleGraph::CCMappings{{ParameterMappingKey("fx", "gain"), 200}, {cutoff, 7}}));
    (*v)(UnmapMidiCc, cutoff);
    (*v)(UnmapMidiCc, cutoff);
    // Unmapping cutoff a second time has no effect and raises no error; the gain entry is left.
    EXPECT_EQ(v->newGraph.ccMappings.size(), 1u);
}

// Host automation pairs one index with one parameter in both directions. A new pair therefore
// pushes out whatever held its index or its parameter.
TEST_F(GraphFixture, HostAutomationMappingFollowsTheRemapTable)
{
    ParameterMappingKey const x("syn", "cutoff");
    ParameterMappingKey const y("fx", "gain");
    using Table = std::map<std::uint16_t, ParameterMappingKey>;
    struct Case {
        Table before;
        ParameterMappingKey key;
        std::uint16_t index;
        Table after;
        std::string log;
        bool flagged;
    };
    std::string const info = "INFO: Mapping Host Automation #3 to parameter (syn, cutoff)\n";
    // The fourth row has both ends taken: 3 belongs to y and 5 to x. Mapping x to 3 removes both
    // pairs and leaves a single entry. The rows with 511 and 512 mark the upper edge of the
    // accepted indexes.
    std::vector<Case> const cases{
        {{}, x, 3, {{3, x}}, info, true},
        {{{3, y}}, x, 3, {{3, x}}, info + "WARN: Host automation #3 is already mapped to parameter (fx, gain). Remapping to (syn, cutoff).\n", true},
        {{{5, x}}, x, 3, {{3, x}}, info + "WARN: Parameter (syn, cutoff) is already mapped to Host Automation #5. Remapping to Host Automation #3\n", true},
        {{{3, y}, {5, x}}, x, 3, {{3, x}},
         info + "WARN: Host automation #3 is already mapped to parameter (fx, gain); and parameter (syn, cutoff) is already "
                "mapped to Host Automation #5. Both exisitng entries will be overwritten.\n",
         true},
        {{{3, x}}, x, 3, {{3, x}}, info + "INFO: Mapping already exists!\n", false},
        {{}, x, 511, {{511, x}}, "INFO: Mapping Host Automation #511 to parameter (syn, cutoff)\n", true},
        {{{1, y}}, x, 512, {{1, y}}, "ERROR: Invalid host parameter index: 512\n", false},
        {{}, ParameterMappingKey("syn", "nope"), 3, {}, "ERROR: Parameter for host automation mapping does not exist!\n", false},
    };
    buildChain();
    for (auto const& c : cases) {
        auto v = visitor();
        (*v)(CopyGraph);
        for (auto const& [index, key] : c.before) {
            // Fills the table directly, so the starting state neither logs nor raises the flag
            // that is checked below.
            v->newGraph.hostAutomation.insert({index, key});
        }
        LogCapture log;
        (*v)(MapHostAutomation, c.key, c.index);
        EXPECT_EQ(log.text(), c.log);
        Table after;
        for (auto const& [index, key] : v->newGraph.hostAutomation.left) {
            after.emplace(index, key);
        }
        EXPECT_EQ(after, c.after) << c.log;
        // Mapping a pair that already exists changes nothing and must not make the host read its
        // parameters again.
        EXPECT_EQ(v->hostAutomationChanged, c.flagged) << c.log;
    }

    auto v = visitor();
    (*v)(CopyGraph);
    {
        // Unmapping a parameter without a mapping gives a warning and leaves the flag down; the
        // second half does the same with a real entry and expects it raised.
        LogCapture log;
        (*v)(UnmapHostAutomation, x);
        EXPECT_EQ(log.text(), "WARN: removeHostAutomation called on a parameter which is not mapped to any host "
                              "automation. InstanceID: syn; parameterID: cutoff\n");
        EXPECT_FALSE(v->hostAutomationChanged);
    }
    v->newGraph.hostAutomation.insert({4, x});
    (*v)(UnmapHostAutomation, x);
    EXPECT_TRUE(v->hostAutomationChanged);
    EXPECT_TRUE(v->newGraph.hostAutomation.empty());
}

TEST_F(GraphFixture, ConnectSignalChecksEveryEndAndKeepsTheFirstDriver)
{
    edit([](Visitor& v) {
        v(Create, "lfo", "MidiEffect/Lfo", std::nullopt);
        v(Create, "syn", "Instrument/Synth", std::nullopt);
        v(Create, "fx", "AudioEffect/Gain", std::nullopt);
    });
    struct Case {
        std::string signalInstance, signal, parameterInstance, parameter, log;
    };
    // Each row breaks one condition, in the order the ends are looked up: instance of the signal,
    // instance of the parameter, signal, parameter, and last the types. Gate is boolean and gain
    // is float, hence the mismatch.
    std::vector<Case> const cases{
        {"nope", "lfo", "fx", "gain", "ERROR: No instance for signal!\n"},
        {"lfo", "lfo", "nope", "gain", "ERROR: No instance for slot!\n"},
        {"lfo", "nope", "fx", "gain", "ERROR: No signal for id!\n"},
        {"lfo", "lfo", "fx", "nope", "ERROR: No slot for id!\n"},
        {"lfo", "gate", "fx", "gain", "ERROR: Signal/slot type mismatch\n"},
    };
    auto v = visitor();
    (*v)(CopyGraph);
    for (auto const& c : cases) {
        LogCapture log;
        (*v)(ConnectSignal, ParameterControlSignalMappingKey(c.signalInstance, c.signal),
             ParameterMappingKey(c.parameterInstance, c.parameter));
        EXPECT_EQ(log.text(), c.log);
    }
    EXPECT_FALSE(v->graphChanged);
    EXPECT_EQ(boost::num_edges(v->newGraph.adjacency.connections), 0u);

    (*v)(ConnectSignal, ParameterControlSignalMappingKey("lfo", "lfo"), ParameterMappingKey("fx", "gain"));
    (*v)(ConnectSignal, ParameterControlSignalMappingKey("lfo", "lfo"), ParameterMappingKey("syn", "cutoff"));
    (*v)(ConnectSignal, ParameterControlSignalMappingKey("syn", "env"), ParameterMappingKey("fx", "gain"));
    EXPECT_TRUE(v->graphChanged);
    std::vector<std::pair<std::string, std::string>> table;
    for (auto const& [s, p] : v->newGraph.signalConnections.left) {
        table.emplace_back(s.instanceId + "." + s.itemId, p.instanceId + "." + p.itemId);
    }
    // One signal may drive several parameters, but a parameter keeps its first driver: lfo stays
    // on fx.gain, and the later syn.env does not enter the table.
    EXPECT_EQ(table, (std::vector<std::pair<std::string, std::string>>{{"lfo.lfo", "fx.gain"}, {"lfo.lfo", "syn.cutoff"}}));
    // The wire of the second driver is still added to the adjacency, so the table has two entries
    // and the grid three signal wires.
    EXPECT_EQ(wires(v->newGraph),
              (std::vector<std::string>{"lfo.lfo->fx.gain/2", "lfo.lfo->syn.cutoff/2", "syn.env->fx.gain/2"}));
}

TEST_F(GraphFixture, ReapplyDropsMappingsAndSignalWiresOfParametersAScriptRemoved)
{
    edit([](Visitor& v) {
        v(Create, "sc", "AudioEffect/Script", std::nullopt);
        v(Create, "fx", "AudioEffect/Gain", std::nullopt);
        v(Create, "out", "Io/AudioOut", std::nullopt);
        // The script must run before the connections and mappings below, because they look up x, y
        // and sig in the index.
        v(SetProperty, PropertyMappingKey("sc", "script"), PropertyValue(std::string("p:x,p:y,s:sig")));
        v(Wire, "sc", "fx", "AO1", "AI1", ModulePinType::Audio);
        v(Wire, "fx", "out", "AO1", "AI1", ModulePinType::Audio);
        v(ConnectSignal, ParameterControlSignalMappingKey("sc", "sig"), ParameterMappingKey("fx", "gain"));
        v(MapMidiCc, ParameterMappingKey("sc", "x"), 1);
        v(MapMidiCc, ParameterMappingKey("sc", "y"), 2);
        v(MapHostAutomation, ParameterMappingKey("sc", "x"), 10);
        v(MapHostAutomation, ParameterMappingKey("sc", "y"), 11);
    });
    ASSERT_EQ(graph.signalConnections.size(), 1u);
    LogCapture log;
    edit([](Visitor& v) {
        v(CopyGraph);
        // Set before the Reapply commands, so that they check the old wires and mappings against
        // the new lists, which hold y alone.
        v(SetProperty, PropertyMappingKey("sc", "script"), PropertyValue(std::string("p:y")));
        v(ReapplyWires);
        v(ReapplyCCMappings);
        v(ReapplySignalMappings);
        v(ReapplyHostAutomation);
        // The command sequence leaves the connection of the vanished signal in the table. The
        // verification inside applyEdit removes it, which is why the table is empty after the
        // edit.
        EXPECT_EQ(v.newGraph.signalConnections.size(), 1u) << "left for verifySignals";
    });
    EXPECT_NE(log.text().find("ERROR: source pin ID not found or doesn't match type!\n"
                              "INFO: Wire no longer valid - pin doesn't exist or wrong type\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(graph.ccMappings, (ModuleGraph::CCMappings{{ParameterMappingKey("sc", "y"), 2}}));
    EXPECT_EQ(graph.hostAutomation.size(), 1u);
    // The entry of y keeps its index 11 although the script run replaced the parameter object;
    // mappings refer to ids, not to objects.
    EXPECT_EQ(graph.getHostParameterIndexForParameter({"sc", "y"}), std::uint16_t{11});
    EXPECT_TRUE(graph.signalConnections.empty());
    EXPECT_EQ(wires(graph), (std::vector<std::string>{"sc.AO1->fx.AI1/0", "fx.AO1->out.AI1/0"}));
}

TEST_F(GraphFixture, ReapplyHostAutomationFlagsOnlyEntriesOfRemovedInstances)
{
    buildChain();
    edit([](Visitor& v) {
        v(CopyGraph);
        v(MapHostAutomation, ParameterMappingKey("fx", "gain"), 1);
    });
    // With all four instances copied, the mapping is taken over as it was and the host needs no
    // notice.
    auto v = visitor();
    (*v)(CopyGraph);
    (*v)(ReapplyHostAutomation);
    EXPECT_FALSE(v->hostAutomationChanged);
    auto w = visitor();
    // Takes over everything but fx, whose gain is mapped. Reapplying then has to drop that entry
    // and raise the flag.
    for (auto const* id : {"in", "syn", "out"}) {
        (*w)(Use, id);
    }
    (*w)(ReapplyHostAutomation);
    EXPECT_TRUE(w->hostAutomationChanged);
    EXPECT_TRUE(w->newGraph.hostAutomation.empty());
}

// ---- verification --------------------------------------------------------------------------

TEST_F(GraphFixture, VerifyGraphRefusesIncompatibleCategoriesAndCycles)
{
    struct Wire_ {
        std::string source, drain;
        ModulePinType type;
    };
    struct Case {
        std::string name;
        std::vector<Wire_> wires;
        std::string error; ///< "" when the graph passes
    };
    std::string const cycle = "Invalid module graph. Need help? Contact our support team";
    // In the row with three wires, both fx2 to syn and in to out break the category rule; the one
    // added first is named. Signal wires skip that rule but still count when loops are searched,
    // as the last two rows show.
    std::vector<Case> const cases{
        {"MIDI input to audio output", {{"in", "out", ModulePinType::Midi}}, "Incompatible modules. Source: in; Drain: out"},
        {"effect to instrument", {{"fx", "syn", ModulePinType::Audio}}, "Incompatible modules. Source: fx; Drain: syn"},
        {"MIDI wire from instrument to effect", {{"syn", "fx", ModulePinType::Midi}}, ""},
        {"first failing wire is reported", {{"syn", "fx", ModulePinType::Audio}, {"fx2", "syn", ModulePinType::Audio}, {"in", "out", ModulePinType::Midi}},
         "Incompatible modules. Source: fx2; Drain: syn"},
        {"two effects in a loop", {{"fx", "fx2", ModulePinType::Audio}, {"fx2", "fx", ModulePinType::Audio}}, cycle},
        {"effect into itself", {{"fx", "fx", ModulePinType::Audio}}, cycle},
        {"signal wire closing a loop", {{"syn", "fx", ModulePinType::Audio}, {"fx", "syn", ModulePinType::Signal}}, cycle},
        {"signal wires skip the category rule", {{"fx", "in", ModulePinType::Signal}}, ""},
    };
    edit([](Visitor& v) {
        v(Create, "in", "Io/MidiIn", std::nullopt);
        v(Create, "syn", "Instrument/Synth", std::nullopt);
        v(Create, "fx", "AudioEffect/Gain", std::nullopt);
        v(Create, "fx2", "AudioEffect/Gain", std::nullopt);
        v(Create, "out", "Io/AudioOut", std::nullopt);
    });
    for (auto const& c : cases) {
        auto v = visitor();
        (*v)(CopyGraph);
        for (auto const& w : c.wires) {
            // Adds the wires directly instead of through the Wire command, which would refuse the
            // made-up pins "o" and "i". This way verifyGraph gets to judge combinations the
            // command would stop.
            v->newGraph.adjacency.addConnection(v->newGraph.findInstanceForId(w.source),
                                                v->newGraph.findInstanceForId(w.drain), "o", "i", w.type);
        }
        LogCapture log;
        if (c.error.empty()) {
            EXPECT_NO_THROW(v->verifyGraph()) << c.name;
            continue;
        }
        try {
            v->verifyGraph();
            ADD_FAILURE() << c.name;
        } catch (std::invalid_argument const& e) {
            EXPECT_EQ(e.what(), c.error) << c.name;
        }
        // A loop is logged and thrown with two different texts, while incompatible categories
        // appear in the exception alone.
        EXPECT_EQ(log.text(), c.error == cycle ? "ERROR: The graph must be a DAG.\n" : "") << c.name;
    }
}

TEST_F(GraphFixture, FailedEditLeavesTheGraphAndItsMappingsUntouched)
{
    buildChain();
    edit([](Visitor& v) {
        v(CopyGraph);
        v(ReapplyWires);
        v(MapMidiCc, ParameterMappingKey("syn", "cutoff"), 7);
    });
    auto const before = wires(graph);
    // A copy of the slot table, compared after the failure to show that fx2 was not added and no
    // slot was replaced.
    auto const slotsBefore = graph.slots;
    // The two wires between fx and fx2 are valid one by one and close a loop together.
    // Verification throws before the swap, so the new graph is dropped with all its changes.
    EXPECT_THROW(edit([](Visitor& v) {
        v(CopyGraph);
        v(ReapplyWires);
        v(ReapplyCCMappings);
        v(Create, "fx2", "AudioEffect/Gain", std::nullopt);
        v(Wire, "fx", "fx2", "AO1", "AI1", ModulePinType::Audio);
        v(Wire, "fx2", "fx", "AO1", "AI1", ModulePinType::Audio);
    }),
                 std::invalid_argument);
    EXPECT_EQ(wires(graph), before);
    EXPECT_EQ(graph.slots, slotsBefore);
    EXPECT_EQ(graph.ccMappings.size(), 1u);
    EXPECT_EQ(graph.parameterForId({"fx2", "gain"}), nullptr);
    // Meaningful because the helper's clear is skipped on an exception: the failed edit itself
    // pushed nothing.
    EXPECT_TRUE(changes.records.empty());
}

TEST_F(GraphFixture, VerifySignalsBuildsValidConnectionsAndDropsConnectionsThatNoLongerHold)
{
    {
        auto v = visitor();
        // An empty graph must pass as well, and leaves an empty graph of valid connections.
        v->verifySignals();
        EXPECT_EQ(boost::num_vertices(v->newGraph.adjacency.validConnections), 0u);
        (*v)(Create, "fx", "AudioEffect/Gain", std::nullopt);
        v->verifySignals();
        // The second call builds the valid connections again from the present slots, so the count
        // is 1 for the one instance.
        EXPECT_EQ(boost::num_vertices(v->newGraph.adjacency.validConnections), 1u);
        EXPECT_EQ(boost::num_edges(v->newGraph.adjacency.validConnections), 0u);
    }
    // A parameter of the audio output cannot be driven, even of the signal's type.
    edit([](Visitor& v) {
        v(Create, "syn", "Instrument/Synth", std::nullopt);
        v(Create, "fx", "AudioEffect/Gain", std::nullopt);
        v(Create, "out", "Io/AudioOut", std::nullopt);
        v(Wire, "syn", "fx", "AO1", "AI1", ModulePinType::Audio);
        v(ConnectSignal, ParameterControlSignalMappingKey("syn", "env"), ParameterMappingKey("out", "volume"));
        v(ConnectSignal, ParameterControlSignalMappingKey("syn", "env"), ParameterMappingKey("fx", "gain"));
        // ConnectSignal checks ids and types but not the category, so the connection to the audio
        // output is in the table until the commit verifies it.
        EXPECT_EQ(v.newGraph.signalConnections.size(), 2u);
    });
    ASSERT_EQ(graph.signalConnections.size(), 1u);
    // The right side of the table is keyed by parameter; the surviving entry is the one of the
    // gain.
    EXPECT_EQ(graph.signalConnections.right.begin()->first, ParameterMappingKey("fx", "gain"));
}

// ---- the swap and its records --------------------------------------------------------------

TEST_F(GraphFixture, SwapPushesOnlyWhatChangedInTheFixedOrder)
{
    buildChain();
    edit([](Visitor& v) {
        v(CopyGraph);
        v(ReapplyWires);
        v(MapMidiCc, ParameterMappingKey("syn", "cutoff"), 7);
        v(MapMidiCc, ParameterMappingKey("fx", "gain"), 8);
    });
    // Wraps one command in the full copy sequence. It runs last, so the committed graph differs
    // from the current one by that command alone.
    auto const copyEdit = [](auto last) {
        return [last](Visitor& v) {
            v(CopyGraph);
            v(ReapplyWires);
            v(ReapplyCCMappings);
            v(ReapplySignalMappings);
            v(ReapplyHostAutomation);
            last(v);
        };
    };
    // Calls applyEdit directly, since the edit helper would erase the records. Cutoff already has
    // number 7, so mapping it to 9 leaves the table equal to the old one.
    graph.applyEdit<&fakeCreate, &fakeMigrate>(
        context, copyEdit([](Visitor& v) { v(MapMidiCc, ParameterMappingKey("syn", "cutoff"), 9); }));
    EXPECT_TRUE(changes.records.empty()) << "an unchanged CC table pushes nothing";

    graph.applyEdit<&fakeCreate, &fakeMigrate>(
        context, copyEdit([](Visitor& v) { v(UnmapMidiCc, ParameterMappingKey("syn", "cutoff")); }));
    ASSERT_EQ(changes.names(), std::vector<std::string>{"cc"});
    // The record carries the complete table after the edit, not the entry that was removed.
    EXPECT_EQ(changes.all<MidiCCMappingChanged>()[0]->ccMapping,
              (std::map<ParameterMappingKey, std::uint8_t>{{ParameterMappingKey("fx", "gain"), 8}}));
    changes.records.clear();

    std::size_t recordsAtCallback = 0;
    // Replaces the fixture's callback, so it has to count the call itself. The number of records
    // at that moment tells whether the callback came before or after the pushes.
    context.hostAutomationChanged = [&] {
        ++hostCallbacks;
        recordsAtCallback = changes.records.size();
    };
    // One edit that changes all four things: fx is left out and fx2 created, which alters grid and
    // instances; the CC entry of fx.gain is dropped by the reapply; and fx2.gain gets a host
    // index.
    graph.applyEdit<&fakeCreate, &fakeMigrate>(context, [](Visitor& v) {
        for (auto const* id : {"in", "syn", "out"}) {
            v(Use, id);
        }
        v(Create, "fx2", "AudioEffect/Gain", std::nullopt);
        v(ReapplyCCMappings);
        v(MapHostAutomation, ParameterMappingKey("fx2", "gain"), 2);
    });
    EXPECT_EQ(changes.names(), (std::vector<std::string>{"graph", "instances", "cc", "host"}));
    // Counts the whole test, so the chain and the CC edits before did not call the host.
    EXPECT_EQ(hostCallbacks, 1);
    EXPECT_EQ(recordsAtCallback, 4u) << "the callback runs after the host record";
}

TEST_F(GraphFixture, PropertyChangeAlwaysReannouncesHostAutomation)
{
    buildChain();
    edit([](Visitor& v) {
        v(CopyGraph);
        // Tune has no effect on the parameters and nothing is mapped. The host is told anyway,
        // because SetProperty raises the flag for a successful change of whatever property.
        v(SetProperty, PropertyMappingKey("syn", "tune"), PropertyValue(2.0f));
        v(ReapplyWires);
        v(ReapplyCCMappings);
        v(ReapplySignalMappings);
        v(ReapplyHostAutomation);
    });
    EXPECT_EQ(hostCallbacks, 1);
}

TEST_F(GraphFixture, SwapWithoutAChangeCollectionInstallsSilently)
{
    buildChain();
    // Without a sink the swap skips the records and the host callback along with them, yet
    // installs the graph. The count stays at 0 below although a mapping was added.
    context.changes = nullptr;
    edit([](Visitor& v) {
        v(CopyGraph);
        v(MapHostAutomation, ParameterMappingKey("fx", "gain"), 1);
    });
    EXPECT_EQ(graph.getHostParameterIndexForParameter({"fx", "gain"}), std::uint16_t{1});
    EXPECT_EQ(hostCallbacks, 0);
    context.changes = &changes;
    // With the sink back in place the swap calls this empty std::function, which throws
    // std::bad_function_call.
    context.hostAutomationChanged = nullptr;
    EXPECT_THROW(edit([](Visitor& v) {
        v(CopyGraph);
        v(ReapplyWires);
        v(MapHostAutomation, ParameterMappingKey("fx", "gain"), 0);
    }),
                 std::bad_function_call);
    // The callback runs after the new graph is in place, so its exception does not undo the edit.
    // Index 0 is also shown to be a valid mapping.
    EXPECT_EQ(graph.getHostParameterIndexForParameter({"fx", "gain"}), std::uint16_t{0}) << "installed before the call";
}

TEST_F(GraphFixture, ASignalConnectionDroppedByVerificationAloneReportsTheGrid)
{
    edit([](Visitor& v) {
        v(Create, "syn", "Instrument/Synth", std::nullopt);
        v(Create, "fx", "AudioEffect/Gain", std::nullopt);
        v(Wire, "syn", "fx", "AO1", "AI1", ModulePinType::Audio);
        v(ConnectSignal, ParameterControlSignalMappingKey("syn", "env"), ParameterMappingKey("fx", "gain"));
    });
    ASSERT_EQ(graph.signalConnections.size(), 1u);
    module("fx").category = ModuleCategory::AudioOutput; // its parameters may no longer be driven
    auto v = visitor();
    (*v)(CopyGraph);
    (*v)(ReapplyWires);
    (*v)(ReapplyCCMappings);
    (*v)(ReapplySignalMappings);
    (*v)(ReapplyHostAutomation);
    // Runs the checks and the swap one by one instead of through applyEdit, to read the flag in
    // between.
    v->verifyGraph();
    v->verifySignals();
    // No command changed the grid, and the connection was dropped by verifySignals alone. The swap
    // still has to push the graph record, or listeners would go on showing the lost connection.
    EXPECT_FALSE(v->graphChanged);
    v->swapGraph();
    EXPECT_EQ(changes.names(), std::vector<std::string>{"graph"});
    EXPECT_TRUE(graph.signalConnections.empty());
}

} // namespace
} // namespace Vesk::Engine::Testing
