// The Multi Sampler module: its defaults, processors, property handlers,
// migration and sample set, and its side of zone auditions.

#include "Engine/Testing/BlockFixture.h"
#include "SamplerModuleFixture.h"

#include "Engine/ModuleCreator.h"
#include "Engine/Modules/Sampler/BuiltInVoiceScript.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace Vesk::Engine::Testing {
namespace {

using Module_ = ScriptableSamplerModule;
// The rate and block size that the tests start from. Later calls change one of the two at a time,
// 256 frames or 44100 Hz, so a replaced processor can be traced to that one value.
constexpr ProcessingSettings kSettings{48000.0F, 128};

// The first zone ends at key 59 and cannot loop, the second starts at key 60 and can, so a key or
// an audition mode picks out exactly one of them. Most fields are left out on purpose: the module
// fills them in, which is why the stored text later differs from this one.
std::string const kTwoZones =
    mappingOf(R"({"id":"plain","sample":"a.wav","hikey":59,"loopmode":"inactive"},)"
              R"({"id":"looped","sample":"b.wav","lokey":60,"loopmode":"active"})");

// Keeps the order of the parameters, so comparing the result with a list checks their order as
// well as their presence.
std::vector<std::string> ids(Parameters const& parameters)
{
    std::vector<std::string> list;
    for (auto const& p : parameters)
        list.push_back(p->id);
    return list;
}

TEST(SamplerModule, ANewModuleHasItsPropertiesParametersAndPins)
{
    // Asks for version 2 and gets a module of version 4: the tag does not select an older
    // implementation.
    auto const module = ModuleCreator::createModuleForUUID("Instrument/ScriptableSampler", 2);
    ASSERT_NE(module, nullptr) << "every version tag gives the current module";
    EXPECT_EQ(module->version(), 4u);
    EXPECT_EQ(module->moduleName(), "Multi Sampler");
    EXPECT_EQ(module->moduleCategory(), ModuleCategory::Instrument);

    auto const& properties = module->getProperties();
    ASSERT_EQ(properties.size(), 4u);
    std::vector<std::pair<std::string, std::string>> names;
    for (auto const& p : properties)
        names.emplace_back(p->name, p->id);
    EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                         {"Samples", "SampleMappings"}, {"Script", "ScriptContent"}, {"MaxVoices", "MaxVoices"},
                         {"Script Ejected", "Ejected"}}));
    EXPECT_EQ(storedText(*module, "SampleMappings"), R"({"version":1,"zones":[],"velocitycrossfades":[]})");
    // Parsed rather than compared as text, so neither key order nor the escaping of the script
    // matters. The size check of 3 then rules out keys beyond the ones read below.
    auto const script = boost::json::parse(storedText(*module, "ScriptContent")).as_object();
    EXPECT_EQ(script.size(), 3u);
    EXPECT_EQ(script.at("script").as_string(), scriptableSampler::builtInVoiceScript);
    EXPECT_EQ(script.at("version").to_number<int>(), 1);
    EXPECT_TRUE(script.at("environmentVariables").as_object().empty());
    // The cast is unchecked and relies on MaxVoices standing third in the list. The ASSERT on the
    // size keeps the index in range.
    auto const& voices = static_cast<RangeProperty<int> const&>(*properties[2]);
    EXPECT_EQ(voices.value, 100);
    EXPECT_EQ(voices.minimum, 1);
    EXPECT_EQ(voices.maximum, 10000);
    EXPECT_EQ(voices.unit, "");
    EXPECT_EQ(std::get<bool>(properties[3]->value()), false);

    EXPECT_EQ(ids(module->getParameters()),
              (std::vector<std::string>{"randWidth", "volume", "detune", "interval", "attackTime", "attackVolume",
                                        "attackCurveValue", "holdTime", "decayTime", "decayCurveValue",
                                        "sustainVolume", "releaseTime", "releaseVolume", "releaseCurveValue",
                                        "dynamicRange", "mainVolume"}));
    // Relies on the main volume being the last parameter; one appended after it would be read here
    // instead.
    auto const& main = static_cast<FloatParameter const&>(*module->getParameters().back());
    EXPECT_EQ(main.name, "Main volume");
    EXPECT_EQ(main.unit, "dB");
    EXPECT_EQ(main.controlValue.load(), 0.0F);
    EXPECT_TRUE(module->getObservables().empty());
    EXPECT_TRUE(module->getParameterControlSignals().empty());
    // Copies the strings into the tuple, so the result does not depend on the pin list it was read
    // from. An empty list fails the EXPECT and then throws from at(0), which also fails the test
    // instead of reading past the end.
    auto const pin = [](std::vector<ModulePin> const& pins) {
        EXPECT_EQ(pins.size(), 1u);
        return std::make_tuple(pins.at(0).type, pins.at(0).name, pins.at(0).id);
    };
    EXPECT_EQ(pin(module->getInputs()), std::make_tuple(ModulePinType::Midi, std::string("MIDI Input 1"), std::string("MI1")));
    EXPECT_EQ(pin(module->getOutputs()),
              std::make_tuple(ModulePinType::Audio, std::string("Audio Output 1"), std::string("AO1")));

    // There is no processor until settings arrive, and in that state the module answers that a
    // fade is needed. Once configured and silent it answers the opposite, as the fade test further
    // down shows.
    EXPECT_EQ(module->getProcessor(), nullptr);
    EXPECT_TRUE(module->processorReplacementNeedsAudioFade());
    ASSERT_NE(module->getSampleSetInterface(), nullptr);
    EXPECT_TRUE(module->getSampleSetInterface()->getSampleSet().empty());
}

// Processor and preview are replaced together, and only when the settings differ from the current
// ones. Passing equal settings again must keep both objects, or a repeated configuration call
// would cut off what is playing.
TEST(SamplerModule, NewSettingsAloneReplaceProcessorAndPreview)
{
    Module_ module;
    module.updateProcessorConfiguration(kSettings);
    // Holding the shared pointer keeps the old processor alive, so a new one cannot get the same
    // address and pass for it in the comparisons below.
    auto const processor = module.getProcessor();
    auto const preview = module.samplerZonePreview();
    ASSERT_NE(processor, nullptr);
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(processor->numAudioOutputPins(), 4u) << "the preview bus";
    module.updateProcessorConfiguration(kSettings);
    EXPECT_EQ(module.getProcessor(), processor);
    EXPECT_EQ(module.samplerZonePreview(), preview);
    module.updateProcessorConfiguration({48000.0F, 256});
    EXPECT_NE(module.getProcessor(), processor);
    EXPECT_NE(module.samplerZonePreview(), preview);
    EXPECT_EQ(module.processingSettings(), (ProcessingSettings{48000.0F, 256}));
}

TEST(SamplerModule, MaxVoicesAreClampedAndAnUnchangedValueDoesNothing)
{
    ModuleRecords records;
    Module_ module;
    module.updateProcessorConfiguration(kSettings);
    struct Row {
        int sent;
        std::int64_t stored;
        std::vector<std::string> trace;
        bool newProcessor;
    };
    // The rows run in order on one module, so each starts from the value the row before it left. 0
    // is raised to 1 and 20000 lowered to 10000, both of them changes; 10000 then equals the
    // stored value, so it is accepted without a record or a new processor; 64 is in range and is a
    // change again.
    std::vector<Row> const rows{{0, 1, {"MaxVoices=1"}, true},
                                {20000, 10000, {"MaxVoices=10000"}, true},
                                {10000, 10000, {}, false},
                                {64, 64, {"MaxVoices=64"}, true}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.sent);
        records.clear();
        auto const before = module.getProcessor();
        EXPECT_TRUE(change(records, module, "MaxVoices", row.sent));
        EXPECT_EQ(module.maxVoices(), row.stored);
        EXPECT_EQ(records.trace(), row.trace);
        EXPECT_EQ(module.getProcessor() != before, row.newProcessor);
    }
    records.clear();
    // 32 differs from the 64 stored by the last row, so the missing record comes from the silent
    // flag and not from the value being unchanged.
    EXPECT_TRUE(change(records, module, "MaxVoices", 32, true));
    EXPECT_TRUE(records.trace().empty()) << "silent";
}

TEST(SamplerModule, EjectedAlwaysReadsFalse)
{
    ModuleRecords records;
    Module_ module;
    // The change is accepted, yet the value falls back to false and the record carries false, so a
    // listener sees the state return at once.
    EXPECT_TRUE(change(records, module, "Ejected", true));
    EXPECT_EQ(std::get<bool>(propertyOf(module, "Ejected").value()), false);
    EXPECT_EQ(records.trace(), (std::vector<std::string>{"Ejected=false"}));
}

TEST(SamplerModule, ARefusedMappingRestoresTheCommittedOne)
{
    ModuleRecords records;
    Module_ module;
    module.updateProcessorConfiguration(kSettings);
    // A refusal needs something to restore, so a valid mapping goes in first. It sets the
    // generation to 1, and each refused text below must leave it there.
    ASSERT_TRUE(change(records, module, "SampleMappings", JSONString{kTwoZones}));
    auto const committed = storedText(module, "SampleMappings");
    auto const registration = module.registration();
    auto const processor = module.getProcessor();
    ASSERT_EQ(module.zones().size(), 2u);
    ASSERT_EQ(module.mappingGeneration(), 1u);

    struct Row {
        std::string text;
        std::string error;
    };
    // The expected message is taken from Boost's own error for the same text, so the test does not
    // depend on the wording of the installed Boost.
    boost::system::error_code ec;
    boost::json::parse("[", ec);
    // A short text of more zones than a mapping may hold: refused before any is built.
    std::string manyZones;
    // The bound is inclusive, which gives one zone more than the limit: with a limit of 3 the ids
    // would run from 0 to 3, four zones. A comma goes before every zone but the first.
    for (std::size_t i = 0; i <= SampleMapping::maxZones; ++i)
        manyZones += (i == 0 ? "" : ",") + std::string(R"({"id":")") + std::to_string(i) + R"(","sample":"a.wav"})";
    // Each text is compared with the whole error line, made of the kind and two fields joined by
    // spaces. An empty expectation, as for version 9, means that only the start of the line is
    // checked.
    std::vector<Row> const rows{
        {mappingOf(manyZones), "TypeMismatch invalid mapping sample mapping has too many zones"},
        {"[", "TypeMismatch json " + ec.message()},
        {R"({"version":1,"zones":[{"id":"z"}],"velocitycrossfades":[]})",
         "TypeMismatch invalid mapping no sample filename in zone!"},
        {R"({"version":9,"zones":[],"velocitycrossfades":[]})", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        records.clear();
        EXPECT_FALSE(change(records, module, "SampleMappings", JSONString{row.text}));
        auto const errors = records.errorTexts();
        // Asserted rather than expected, because errors[0] is read next and an empty list would be
        // indexed out of range.
        ASSERT_EQ(errors.size(), 1u);
        if (!row.error.empty())
            EXPECT_EQ(errors[0], row.error);
        else
            EXPECT_EQ(errors[0].rfind("TypeMismatch invalid mapping ", 0), 0u) << errors[0];
        // A refused change returns false but still pushes a change record holding the committed
        // text, so whoever sent the bad text gets back the value that is in force.
        EXPECT_EQ(records.trace(), (std::vector<std::string>{"SampleMappings=" + module.mappingText().value}));
        EXPECT_EQ(storedText(module, "SampleMappings"), module.mappingText().value);
        EXPECT_EQ(module.zones().size(), 2u);
        // The same registration, generation and processor show that the refusal happened before
        // anything was swapped, not that an equal state was built again.
        EXPECT_EQ(module.registration(), registration);
        EXPECT_EQ(module.mappingGeneration(), 1u);
        EXPECT_EQ(module.getProcessor(), processor);
    }
    EXPECT_NE(committed, kTwoZones) << "the property holds the completed text";
    EXPECT_EQ(module.mappingText().value, committed) << "which a refused change writes back";
}

TEST(SamplerModule, TheSamplersOfOneLoadTakeTheirZonesAndTextsFromOneBudget)
{
    std::string zones;
    // All 200 zones name the same file.
    for (int i = 0; i < 200; ++i)
        zones += (i == 0 ? "" : ",") + std::string(R"({"id":")") + std::to_string(i) + R"(","sample":"a.wav"})";
    JSONString const mapping{mappingOf(zones)};
    // What one sampler of a load builds: at least its zones and the text it writes back.
    BuildBudget measure;
    ModuleRecords records;
    // The records keep a plain pointer and hand it to every context they make, so the budget has
    // to outlive the changes made with it. Pointing it at another budget later affects only the
    // changes that follow.
    records.budget = &measure;
    Module_ measured;
    ASSERT_TRUE(change(records, measured, "SampleMappings", mapping, true));
    auto const one = measure.used();
    EXPECT_GE(one, 200 * sizeof(SingleVoiceMapping) + storedText(measured, "SampleMappings").size());

    // A budget that holds three such samplers holds no fourth: its change is
    // refused before any zone is built, naming what was too large, and
    // propagates to refuse the load (which drops the module). The copy of a
    // text that passes while one loads is kept room for once.
    auto const three = 3 * one - 2 * measure.passing();
    // If one sampler used 100 bytes, 10 of them passing, the limit would be 3 * 100 - 2 * 10 =
    // 280: three times the 90 that stay, plus room for one passing copy. That is exactly enough
    // for three samplers, so the fourth must fail at its first reservation.
    BuildBudget budget(three);
    records.budget = &budget;
    std::vector<std::unique_ptr<Module_>> samplers;
    for (int i = 0; i < 4; ++i) {
        // The reference is to the module behind the pointer, so it stays valid when the vector
        // grows. The instance id set next is the one the refusal has to name.
        auto& module = *samplers.emplace_back(std::make_unique<Module_>());
        records.instanceId = "sampler" + std::to_string(i);
        if (i < 3) {
            EXPECT_TRUE(change(records, module, "SampleMappings", mapping, true)) << i;
            continue;
        }
        auto const before = module.mappingText().value;
        records.clear();
        // The exception passes through the property's change handler to the caller, so the line
        // after the call runs only if nothing was refused. An exception of another type is not
        // caught here and fails the test too.
        try {
            change(records, module, "SampleMappings", mapping, true);
            ADD_FAILURE() << "the fourth sampler was built";
        } catch (BuildTooLarge const& refused) {
            EXPECT_EQ(std::string(refused.what()),
                      "Value of property 'SampleMappings' of module 'sampler3' (Instrument/ScriptableSampler) is too "
                      "large to load: its 200 zones would pass the " +
                          std::to_string(three) + " bytes one load may build");
        }
        EXPECT_EQ(budget.used(), three) << "a refusal takes nothing";
        EXPECT_EQ(module.zones().size(), 0u);
        EXPECT_EQ(module.registration(), nullptr);
        EXPECT_EQ(module.mappingText().value, before);
        // This differs from a refused mapping, which pushes a TypeMismatch record: here the
        // exception is the only report, and a record as well would announce the refusal twice.
        EXPECT_EQ(records.errors.size(), 0u) << "the load reports the refusal";
    }

    // The completed text (with the ranges read from each zone's file) holds
    // more than the text handed in: a budget that holds the zones but not what
    // the completed text adds refuses the mapping before it is written, and
    // the property keeps the value it had.
    BuildBudget zonesOnly(200 * SampleMapping::zoneBuildBytes);
    // This budget equals the cost of the 200 zones to the byte, so the zones fit and the refusal
    // moves to the later step, where the completed text asks for more.
    records.budget = &zonesOnly;
    Module_ completing;
    auto const initial = storedText(completing, "SampleMappings");
    records.instanceId = "completing";
    try {
        change(records, completing, "SampleMappings", mapping, true);
        ADD_FAILURE() << "the completed text was written";
    } catch (BuildTooLarge const& refused) {
        EXPECT_NE(std::string(refused.what()).find("is too large to load: its completed text would pass"),
                  std::string::npos)
            << refused.what();
    }
    // The module has no zones even though the budget had room for them: a mapping is taken over as
    // a whole or not at all.
    EXPECT_EQ(completing.zones().size(), 0u);
    EXPECT_EQ(storedText(completing, "SampleMappings"), initial);
}

TEST(SamplerModule, ACommittedMappingGivesZonesSampleSetAndANewProcessor)
{
    ModuleRecords records;
    Module_ module;
    // Both zones use one file, so the sample set below has a single entry. This commit already
    // counts as generation 1, although no processor exists yet.
    ASSERT_TRUE(change(records, module, "SampleMappings",
                       JSONString{mappingOf(R"({"id":"0","sample":"a.wav"},{"id":"1","sample":"a.wav"})")}));
    EXPECT_EQ(module.getProcessor(), nullptr) << "unconfigured";
    EXPECT_EQ(module.getSampleSet(), (std::set<std::string>{"a.wav"}));
    module.updateProcessorConfiguration(kSettings);
    auto const before = module.getProcessor();
    ASSERT_TRUE(change(records, module, "SampleMappings", JSONString{kTwoZones}));
    EXPECT_EQ(module.getSampleSet(), (std::set<std::string>{"a.wav", "b.wav"}));
    // The module hands out its processor as the base type, and the cast gives access to the zones
    // and bindings. A failed cast gives null, which the ASSERT catches before it is dereferenced.
    auto const processor = std::dynamic_pointer_cast<ScriptableSamplerProcessor>(module.getProcessor());
    ASSERT_NE(processor, nullptr);
    EXPECT_NE(processor, before);
    EXPECT_EQ(processor->zones().size(), 2u);
    // Module and processor share one registration, and the processor carries the generation of the
    // mapping it was built from. After two commits that is 2.
    EXPECT_EQ(processor->registration(), module.registration());
    EXPECT_EQ(processor->zonePreviewBinding().generation, module.mappingGeneration());
    EXPECT_EQ(module.mappingGeneration(), 2u);
}

TEST(SamplerModule, MigrationKeepsVersionFourAndRefusesLaterOnes)
{
    ModuleInstanceDescriptor d;
    d.moduleID = "Instrument/ScriptableSampler";
    d.instanceID = "s1";
    // Version 4 is the module's own version, so the descriptor comes back with its id, version and
    // single property kept.
    d.moduleVersion = 4;
    d.properties.push_back(JSONPropertyDescriptor{"SampleMappings", "Samples", kTwoZones});
    auto const same = Module_::migrateDescriptor(d);
    EXPECT_EQ(same.instanceID, "s1");
    EXPECT_EQ(same.moduleVersion, 4u);
    EXPECT_EQ(same.properties.size(), 1u);
    // A descriptor newer than the module is refused with an exception instead of being loaded as
    // if it were version 4. The exception's text is the module id alone; the two versions are
    // separate fields.
    d.moduleVersion = 5;
    try {
        Module_::migrateDescriptor(d);
        ADD_FAILURE() << "version 5 migrated";
    } catch (ModuleMigrationException const& e) {
        EXPECT_STREQ(e.what(), "Instrument/ScriptableSampler");
        EXPECT_EQ(e.fromVersion, 5u);
        EXPECT_EQ(e.toVersion, 4u);
    }
}

TEST(SamplerModule, AFadeIsNeededOnlyWhileAMidiVoiceSounds)
{
    ModuleRecords records;
    Module_ module;
    module.updateProcessorConfiguration(kSettings);
    ASSERT_TRUE(change(records, module, "SampleMappings", JSONString{kTwoZones}));
    EXPECT_FALSE(module.processorReplacementNeedsAudioFade());
    auto processor = module.getProcessor();
    BlockFixture block(*processor, kSettings.blockSize);
    // Key 40 falls in the zone that ends at 59. The voice exists only once a block has been
    // processed, and its sample of 4800 frames far outlasts that one block of 128, so it still
    // sounds when the module is asked.
    block.midiIn[0].push_back(0, noteOn(0, 40, 0xFFFF));
    block.run(*processor, kSettings.blockSize);
    EXPECT_TRUE(module.processorReplacementNeedsAudioFade());
}

// Zone auditions.

struct Audition : ::testing::Test {
    // The sample is longer than the 96000 frames the preload test expects, so its end does not
    // shorten that range. It also spans about 1560 blocks, so an audition does not run out during
    // the few blocks rendered here.
    Audition() : records(200000) {}

    /// Renders `count` blocks of the module's current processor.
    void render(std::size_t count = 1)
    {
        // Needs a configured module, since the processor is dereferenced without a check.
        auto processor = module.getProcessor();
        // Each mapping commit brings a new processor, and the block is built anew for it;
        // otherwise the same block goes on. Keeping the last processor in a shared pointer also
        // stops its address from being reused, which would make a new one look already prepared.
        if (!block || processor != rendered) {
            block.emplace(*processor, kSettings.blockSize);
            rendered = processor;
        }
        for (std::size_t i = 0; i < count; ++i)
            block->run(*processor, kSettings.blockSize);
    }

    ModuleRecords records;
    Module_ module;
    std::shared_ptr<Processor> rendered;
    // Empty until the first render, because a block can only be built from a processor.
    std::optional<BlockFixture> block;
};

TEST_F(Audition, StartsNeedAPreviewAndAZoneThatCanPlay)
{
    EXPECT_EQ(module.startZonePreview("plain", ZonePreviewMode::zone), std::nullopt) << "no settings yet";
    EXPECT_EQ(module.zonePreview(), nullptr);
    module.updateProcessorConfiguration(kSettings);
    ASSERT_TRUE(change(records, module, "SampleMappings", JSONString{kTwoZones}));
    auto const& preview = *module.samplerZonePreview();

    auto const started = module.startZonePreview("looped", ZonePreviewMode::loop);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(preview.request(), (ZonePreviewExchange::Request{*started, 1, 1, 1, ZonePreviewMode::loop}));
    EXPECT_EQ(module.activePreview(), (Module_::ActivePreview{"looped", ZonePreviewMode::loop}));

    // The first zone does not exist. The second does, and the registry gives its sample a loop
    // like every other, but the zone's own loop mode is inactive, so the mapping and not the file
    // decides that a loop audition is impossible.
    for (auto const& [zone, mode] : {std::pair{"gone", ZonePreviewMode::zone}, {"plain", ZonePreviewMode::loop}}) {
        SCOPED_TRACE(zone);
        // Read again on each pass, because a refused start also posts a request and raises the
        // sequence by one. That request has start 0 and so ends a running audition: the first pass
        // stops the loop audition begun above.
        auto const before = preview.request().sequence;
        EXPECT_EQ(module.startZonePreview(zone, mode), std::nullopt);
        auto const request = preview.request();
        EXPECT_EQ(request.sequence, before + 1);
        EXPECT_EQ(request.start, 0);
        EXPECT_EQ(request.endReason, ZonePreviewEndReason::zoneInvalid);
        EXPECT_EQ(module.activePreview(), std::nullopt);
    }
    module.startZonePreview("plain", ZonePreviewMode::zone);
    module.stopZonePreview(ZonePreviewEndReason::requested);
    EXPECT_EQ(preview.request().start, 0);
    EXPECT_EQ(module.activePreview(), std::nullopt);
}

TEST_F(Audition, AZoneAuditionPreloadsAroundItsPlayheadAtTheNextCommit)
{
    module.updateProcessorConfiguration(kSettings);
    ASSERT_TRUE(change(records, module, "SampleMappings", JSONString{kTwoZones}));
    using SampleManagement::PreloadFrameRange;
    // Looks only at the newest request, so a mapping must have been committed just before.
    // Preloads can be of several kinds, and only the explicit frame ranges are collected.
    auto const previewRangesOf = [&](std::string const& uri) {
        std::vector<PreloadFrameRange> ranges;
        for (auto const& [location, zones] : records.registry.requests.back().locations)
            if (*location.uri() == uri)
                for (auto const& preload : zones.preloads)
                    if (auto const* r = std::get_if<PreloadFrameRange>(&preload))
                        ranges.push_back(*r);
        return ranges;
    };
    module.startZonePreview("looped", ZonePreviewMode::loop);
    ASSERT_TRUE(change(records, module, "SampleMappings", JSONString{kTwoZones}));
    EXPECT_TRUE(previewRangesOf("b.wav").empty()) << "a loop audition restarts; nothing to resume";

    module.startZonePreview("plain", ZonePreviewMode::zone);
    ASSERT_TRUE(change(records, module, "SampleMappings", JSONString{kTwoZones}));
    // Nothing has been rendered, so the playhead is at 0 and the range covers two seconds at 48
    // kHz. Its end is inclusive: 2 * 48000 - 1 = 95999.
    EXPECT_EQ(previewRangesOf("a.wav"), (std::vector<PreloadFrameRange>{{0, 2 * 48000 - 1}}));
    EXPECT_TRUE(previewRangesOf("b.wav").empty());
}

TEST_F(Audition, ReplacedRegistrationsLiveWhileAnAuditionMayReadThem)
{
    module.updateProcessorConfiguration(kSettings);
    ASSERT_TRUE(change(records, module, "SampleMappings", JSONString{kTwoZones}));
    ASSERT_TRUE(module.startZonePreview("plain", ZonePreviewMode::zone));
    // Starting only posts a request; the state becomes playing when the processor has rendered.
    // Without these blocks no voice would be reading the first registration.
    render(2);
    ASSERT_EQ(module.samplerZonePreview()->status().state, ZonePreviewState::playing);

    auto const first = module.registration();
    ASSERT_TRUE(change(records, module, "SampleMappings", JSONString{kTwoZones}));
    EXPECT_EQ(module.keepAliveRegistrations(), (scriptableSampler::RegistrationList{first}));
    auto const second = module.registration();
    // No block runs between these two commits, so the module cannot know that the audition has
    // moved on and keeps both replaced registrations, the newest first.
    ASSERT_TRUE(change(records, module, "SampleMappings", JSONString{kTwoZones}));
    EXPECT_EQ(module.keepAliveRegistrations(), (scriptableSampler::RegistrationList{second, first}))
        << "nothing rendered from the replaced generation yet";
    render(2);
    auto const third = module.registration();
    // By now blocks have been rendered from the third mapping, and the second was replaced without
    // ever being rendered. This commit therefore adds the third, keeps the first for its sounding
    // voice and lets the second go.
    ASSERT_TRUE(change(records, module, "SampleMappings", JSONString{kTwoZones}));
    EXPECT_EQ(module.keepAliveRegistrations(), (scriptableSampler::RegistrationList{third, first}))
        << "the first audition voice still reads the first registration; the second is dropped";

    module.stopZonePreview(ZonePreviewEndReason::requested);
    // The stop takes effect only in rendering, and these four blocks, 512 frames, let the voice
    // end. The list is then checked after one more commit, which no longer keeps any replaced
    // registration.
    render(4);
    ASSERT_TRUE(change(records, module, "SampleMappings", JSONString{kTwoZones}));
    EXPECT_TRUE(module.keepAliveRegistrations().empty()) << "stop applied, no voice left";
}

TEST_F(Audition, NewSettingsGiveANewPreviewAndForgetTheAudition)
{
    module.updateProcessorConfiguration(kSettings);
    ASSERT_TRUE(change(records, module, "SampleMappings", JSONString{kTwoZones}));
    module.startZonePreview("plain", ZonePreviewMode::zone);
    // Nothing is rendered in this test, so the start that is still pending is enough to keep the
    // replaced registration. The ASSERT below makes sure that the later check for an empty list
    // proves something.
    ASSERT_TRUE(change(records, module, "SampleMappings", JSONString{kTwoZones}));
    ASSERT_FALSE(module.keepAliveRegistrations().empty());
    auto const old = module.samplerZonePreview();
    // Only the sample rate differs here, which is enough for a new preview. The running audition
    // and the registrations kept for it belong to the old one and go with it.
    module.updateProcessorConfiguration({44100.0F, 128});
    EXPECT_NE(module.samplerZonePreview(), old);
    EXPECT_EQ(module.activePreview(), std::nullopt);
    EXPECT_TRUE(module.keepAliveRegistrations().empty());
    // The generation counts committed mappings, not settings, so it stays at 2. The new processor
    // must carry that same number and point to the new preview, or it would follow an exchange
    // that the module no longer writes to.
    EXPECT_EQ(module.mappingGeneration(), 2u);
    auto const processor = std::dynamic_pointer_cast<ScriptableSamplerProcessor>(module.getProcessor());
    EXPECT_EQ(processor->zonePreviewBinding().preview, module.samplerZonePreview());
    EXPECT_EQ(processor->zonePreviewBinding().generation, 2u);
}

} // namespace
} // namespace Vesk::Engine::Testing
