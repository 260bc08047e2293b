/*
 * Tests how parameter changes arriving on input pins cut a block into render calls, and how a
 * module keeps, rebuilds and versions its processor. ProbeProcessor hands its block to a
 * ParameterFrame and logs the render and react callbacks in order, so a test compares that log
 * with the expected sequence. FrameFixture queues changes per pin with send(), and run() renders
 * one block and returns its log. ProbeModule puts the same probe behind a ModuleFrame under the id
 * of a row of moduleKinds, which decides the version rules and pins it is tested with.
 */
#include "Engine/Testing/BlockFixture.h"

#include "Engine/ModuleFrame.h"
#include "Engine/ProcessorFrame.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace Vesk::Engine;
using Vesk::Engine::Testing::BlockFixture;

namespace {

struct ProbeSettings {
    // The order of addition gives the pin numbers: Level 0, Steps 1, Mode 2, On 3.
    ProbeSettings()
        : level(parameters
                    .addParameter<FloatParameter>("Level", "F", DenormalisedValue<float>{0.0f}, "dB",
                                                  LinearScaler{{-10.0f, 10.0f}})
                    .get()),
          steps(parameters.addParameter<IntegerParameter>("Steps", "I", 0, 0, 5, NoUnit).get()),
          mode(parameters.addParameter<EnumParameter>("Mode", "E", 0u, std::vector<std::string>{"a", "b", "c"}).get()),
          on(parameters.addParameter<BooleanParameter>("On", "B", false).get())
    {
    }
    // Has to stay the first member, because the pointers below are initialised by adding to it.
    Parameters parameters;
    FloatParameter* level;
    IntegerParameter* steps;
    EnumParameter* mode;
    BooleanParameter* on;
};

/// Records its render calls and the changes it reacts to, in order.
class ProbeProcessor final : public Processor {
public:
    struct Entry {
        enum Kind { Render, React } kind;
        std::uint64_t start = 0; ///< Render
        std::uint64_t count = 0; ///< Render
        BaseParameter const* parameter = nullptr; ///< React
        float value = 0.0f;                       ///< React: the value read back, as float
        friend bool operator==(Entry const&, Entry const&) = default;
    };

    // The argument is moved from before the frame is built, so the frame reads the parameters
    // through this->settings; that needs settings to be declared before frame.
    ProbeProcessor(std::shared_ptr<ProbeSettings const> settings, ProcessingSettings processing)
        : processing(processing), settings(std::move(settings)), frame(this->settings->parameters)
    {
        // Room for the longest log, so that push_back in process() does not allocate: 128 changes
        // give at most 128 reactions and 129 render calls.
        log.reserve(512);
    }

    std::uint32_t numAudioInputPins() const override { return 2; }
    std::uint32_t numAudioOutputPins() const override { return 2; }
    std::string name() const override { return "Probe"; }
    Parameters const* getParameters() const override { return &settings->parameters; }

    void process(ProcessingInfo const& info) noexcept override
    {
        frame.renderBlock(
            info, info.numFrames,
            [&](std::uint64_t start, std::uint64_t count) { log.push_back({Entry::Render, start, count}); },
            [&](BaseParameter const& p) { log.push_back({Entry::React, 0, 0, &p, readBack(p)}); });
        // Called after the block is rendered, so several changes of one parameter are reported as
        // its final value.
        frame.publish(info.notifications);
    }

    static float readBack(BaseParameter const& p)
    {
        float value = 0.0f;
        // Reads the value the frame has already stored, that is after limiting, and turns a bool,
        // an integer or an option index into a float too: true becomes 1, option 2 becomes 2.
        visitParameterKind(p, [&](auto const& typed) { value = static_cast<float>(typed.audioValue.load()); });
        return value;
    }

    ProcessingSettings processing;
    std::shared_ptr<ProbeSettings const> settings;
    ParameterFrame frame;
    std::vector<Entry> log;
};

using Entry = ProbeProcessor::Entry;

Entry rendered(std::uint64_t start, std::uint64_t count)
{
    return {Entry::Render, start, count};
}
Entry reacted(BaseParameter const* p, float value)
{
    return {Entry::React, 0, 0, p, value};
}

struct FrameFixture {
    // The settings are const, but the pointers inside lead to parameters that are not, so tests
    // can still set values. The members are in order of use: probe needs settings, block needs
    // probe.
    std::shared_ptr<ProbeSettings const> settings = std::make_shared<ProbeSettings const>();
    ProbeProcessor probe{settings, {48000.0f, 64}};
    BlockFixture block{probe, 64};

    void send(std::size_t pin, std::uint64_t time, ParameterValue_T value)
    {
        block.parametersIn[pin].push_back(time, value);
    }
    std::vector<Entry> run(std::uint64_t frames = 64)
    {
        probe.log.clear();
        block.run(probe, frames);
        return probe.log;
    }
};

} // namespace

TEST(ParameterFrame, RendersBetweenDistinctChangePoints)
{
    FrameFixture f;
    auto const* level = f.settings->level;
    auto const* steps = f.settings->steps;

    EXPECT_EQ(f.run(), (std::vector{rendered(0, 64)})) << "a block without changes is one call";
    EXPECT_EQ(f.run(0), (std::vector{rendered(0, 0)})) << "an empty block is still rendered once";

    // Two changes of one parameter at one time split once; the later in input order wins.
    f.send(0, 10, DenormalisedValue<float>{1.0f});
    f.send(0, 10, DenormalisedValue<float>{2.0f});
    EXPECT_EQ(f.run(), (std::vector{rendered(0, 10), reacted(level, 1.0f), reacted(level, 2.0f), rendered(10, 54)}));
    EXPECT_EQ(f.settings->level->audioValue.load(), 2.0f);

    // Changes are ordered by time across pins; a change at time 0 comes before the first frame.
    f.send(0, 30, DenormalisedValue<float>{3.0f});
    f.send(1, 0, 4);
    f.send(1, 5, 2);
    // The three changes of the two pins merge into one timeline of 0, 5 and 30, and the render
    // lengths 5, 25 and 34 add up to the 64 frames.
    EXPECT_EQ(f.run(), (std::vector{reacted(steps, 4.0f), rendered(0, 5), reacted(steps, 2.0f), rendered(5, 25),
                                    reacted(level, 3.0f), rendered(30, 34)}));

    // A change at or after the end stops the walk: it and every later one are dropped for good.
    f.send(0, 64, DenormalisedValue<float>{-5.0f});
    // 63 is the last frame of the block: its change is applied and leaves one frame to render,
    // while those at 64 and 70 fall outside and do not return in the next block.
    f.send(1, 63, 1);
    f.send(1, 70, 5);
    EXPECT_EQ(f.run(), (std::vector{rendered(0, 63), reacted(steps, 1.0f), rendered(63, 1)}));
    EXPECT_EQ(f.run(), (std::vector{rendered(0, 64)}));
    EXPECT_EQ(f.settings->level->audioValue.load(), 3.0f);
}

TEST(ParameterFrame, ClampsEachKindOnItsOwnPin)
{
    FrameFixture f;
    auto const& s = *f.settings;
    struct Case {
        std::size_t pin;
        ParameterValue_T in;
        std::optional<float> stored; // empty: skipped, nothing reacts
    };
    // A normalised 0.75 is -10 + 0.75 * 20 = 5 dB. Integers are limited to 0..5 and options to
    // 0..2, and the option pin takes a signed -1 as 0. A value of an unsuitable type, such as a
    // bool for Level, changes nothing.
    Case const cases[] = {
        {0, DenormalisedValue<float>{25.0f}, 10.0f}, {0, DenormalisedValue<float>{-25.0f}, -10.0f},
        {0, NormalisedValue{0.75f}, 5.0f},           {0, true, std::nullopt},
        {1, 9, 5.0f},                                {1, -3, 0.0f},
        {2, 7u, 2.0f},                               {2, -1, 0.0f},
        {2, DenormalisedValue<float>{1.0f}, std::nullopt},
        {3, true, 1.0f},                             {3, 1, std::nullopt},
    };
    for (auto const& c : cases) {
        f.send(c.pin, 0, c.in);
        auto const log = f.run();
        ASSERT_EQ(log.size(), c.stored ? 2u : 1u) << "pin " << c.pin << " kind " << c.in.index();
        if (c.stored) {
            EXPECT_EQ(log[0].parameter, s.parameters[c.pin].get());
            EXPECT_EQ(log[0].value, *c.stored) << "pin " << c.pin << " kind " << c.in.index();
        }
    }
}

TEST(ParameterFrame, KeepsTheNewest128Changes)
{
    FrameFixture f;
    // 129 changes over two pins: the very first one (pin 0, time 0) is dropped.
    for (int i = 0; i < 100; ++i) {
        f.send(0, 0, DenormalisedValue<float>{-9.0f + static_cast<float>(i) * 0.01f});
    }
    for (int i = 0; i < 29; ++i) {
        f.send(1, 0, i % 6);
    }
    auto const log = f.run();
    ASSERT_EQ(log.size(), 129u); // 128 reactions, one render
    // With i = 0 gone, the log starts with the value of i = 1: -9 + 0.01 = -8.99.
    EXPECT_EQ(log.front(), reacted(f.settings->level, -8.99f));
}

TEST(ParameterFrame, ReportsOnlyChangedValuesInTheirKind)
{
    FrameFixture f;
    auto& s = *f.settings;

    // Set on the control side (both values): nothing to report.
    setParameterValue(*s.level, DenormalisedValue<float>{4.0f});
    f.run();
    EXPECT_TRUE(f.block.takeNotifications().empty());

    // The same value through an input is no change; other values are reported once, at the end of the block.
    f.send(0, 3, DenormalisedValue<float>{4.0f});
    f.send(1, 3, 2);
    f.send(1, 9, 3);
    f.send(2, 1, 1u);
    f.send(3, 2, true);
    f.run();
    auto const notes = f.block.takeNotifications();
    // The notes follow the pin order. Level is missing because 4 dB was already its value, and
    // Steps went through 2 to 3 but is reported once.
    ASSERT_EQ(notes.size(), 3u);
    auto const& steps = boost::variant2::get<RealtimeParameterChanged<int>>(notes[0]);
    EXPECT_EQ(steps.parameter, s.steps);
    EXPECT_EQ(steps.value, 3);
    EXPECT_EQ(boost::variant2::get<RealtimeParameterChanged<unsigned>>(notes[1]).value, 1u);
    EXPECT_TRUE(boost::variant2::get<RealtimeParameterChanged<bool>>(notes[2]).value);

    // A value a processor stores itself is reported too.
    setParameterValueFromAudioThread(*s.level, DenormalisedValue<float>{-2.0f});
    f.run();
    auto const own = f.block.takeNotifications();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(boost::variant2::get<RealtimeParameterChanged<DenormalisedValue<float>>>(own[0]).value.value, -2.0f);
}

TEST(ParameterFrame, ProcessingDoesNotAllocate)
{
    FrameFixture f;
    f.run(); // first use of everything
    for (int i = 0; i < 128; ++i) {
        f.send(static_cast<std::size_t>(i % 4), static_cast<std::uint64_t>(i % 70), i % 3);
    }
    Morvel::Testing::NoAllocationGuard guard;
    // The block is run directly, because run() of the fixture returns a copy of the log, which
    // would allocate.
    f.block.run(f.probe, 64);
    EXPECT_EQ(guard.allocations(), 0u);
}

namespace {

/// A module on the frame, of the row `Kind` of the kinds table.
template <std::size_t Kind>
class ProbeModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = moduleKinds[Kind].moduleId;
    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag) { return createWithVersion<ProbeModule>(tag); }

    ProbeModule() : ProbeModule(std::make_shared<ProbeSettings const>()) {}

private:
    // The base class is initialised first and takes the parameters from the argument, so the
    // settings must exist beforehand; the default constructor creates them and delegates here.
    explicit ProbeModule(std::shared_ptr<ProbeSettings const> settings)
        : ModuleFrame(kindId, parametersOf(settings)), m_settings(std::move(settings))
    {
    }
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& processing) override
    {
        // Handing over the shared pointer makes each processor work on this module's own
        // parameters and keeps them alive as long as the processor.
        return std::make_shared<ProbeProcessor>(m_settings, processing);
    }
    std::shared_ptr<ProbeSettings const> m_settings;
};

constexpr std::size_t kindRow(std::string_view id)
{
    for (std::size_t i = 0; i < moduleKinds.size(); ++i) {
        if (moduleKinds[i].moduleId == id) {
            return i;
        }
    }
    // An unknown id gives an index past the last row, which cannot be evaluated in the constexpr
    // kindId, so a misspelt id fails to compile.
    return moduleKinds.size();
}

using GainProbe = ProbeModule<kindRow("AudioEffect/Gain")>;
using FilterProbe = ProbeModule<kindRow("AudioEffect/Filter")>;

} // namespace

TEST(ModuleFrame, KeepsTheProcessorUntilTheSettingsChange)
{
    GainProbe module;
    EXPECT_EQ(module.getProcessor(), nullptr);
    module.updateProcessorConfiguration({48000.0f, 128});
    // Holding the old processors in first and second keeps them alive, so a new one cannot get the
    // same address by chance.
    auto const first = module.getProcessor();
    ASSERT_NE(first, nullptr);
    module.updateProcessorConfiguration({48000.0f, 128});
    EXPECT_EQ(module.getProcessor(), first);
    module.updateProcessorConfiguration({48000.0f, 256});
    auto const second = module.getProcessor();
    EXPECT_NE(second, first);
    EXPECT_EQ(static_cast<ProbeProcessor&>(*second).processing.blockSize, 256u);
    module.updateProcessorConfiguration({44100.0f, 256});
    EXPECT_NE(module.getProcessor(), second);

    // The processor shares the module's parameters.
    EXPECT_EQ(module.getProcessor()->getParameters(), &module.getParameters());
    EXPECT_EQ(module.moduleId(), "AudioEffect/Gain");
    EXPECT_EQ(module.moduleCategory(), ModuleCategory::AudioEffect);
    ASSERT_EQ(module.getInputs().size(), 1u);
    EXPECT_EQ(module.getInputs()[0].id, "AI1");
    EXPECT_EQ(module.getOutputs()[0].id, "AO1");
}

TEST(ModuleFrame, VersionsAndMigration)
{
    struct Creation {
        std::unique_ptr<Module> (*create)(ModuleVersionTag const&);
        ModuleVersionTag tag;
        std::optional<std::uint32_t> version;
    };
    // The Gain row has version 1 and takes no tag or exactly 1. The Filter row has version 2 and
    // also takes the older tags 0 and 1, creating version 2 each time; a newer tag gives null.
    Creation const creations[] = {
        {&GainProbe::withVersion, std::nullopt, 1u},   {&GainProbe::withVersion, 0u, std::nullopt},
        {&GainProbe::withVersion, 1u, 1u},             {&GainProbe::withVersion, 2u, std::nullopt},
        {&FilterProbe::withVersion, std::nullopt, 2u}, {&FilterProbe::withVersion, 0u, 2u},
        {&FilterProbe::withVersion, 1u, 2u},           {&FilterProbe::withVersion, 2u, 2u},
        {&FilterProbe::withVersion, 3u, std::nullopt},
    };
    for (auto const& c : creations) {
        auto const module = c.create(c.tag);
        EXPECT_EQ(module ? std::optional(module->version()) : std::nullopt, c.version) << c.tag.value_or(99);
    }

    auto const append = [](ModuleInstanceDescriptor& d) { d.moduleName += "+v2"; };
    for (std::uint32_t version : {0u, 1u, 2u}) {
        ModuleInstanceDescriptor d;
        d.moduleID = "AudioEffect/Filter";
        d.moduleName = "F";
        d.moduleVersion = version;
        auto const migrated = migrateVersion1To2(d, d.moduleID, append);
        // Version 1 alone is migrated; 0 and 2 come back unchanged, and the untouched name shows
        // that append was not applied.
        EXPECT_EQ(migrated.moduleVersion, version == 1 ? 2u : version);
        EXPECT_EQ(migrated.moduleName, version == 1 ? "F+v2" : "F");
    }
    ModuleInstanceDescriptor newer;
    newer.moduleVersion = 3;
    try {
        migrateVersion1To2(newer, "AudioEffect/Filter", append);
        ADD_FAILURE() << "version 3 migrated";
    } catch (ModuleMigrationException const& e) {
        EXPECT_STREQ(e.what(), "AudioEffect/Filter");
        EXPECT_EQ(e.fromVersion, 3u);
        EXPECT_EQ(e.toVersion, 2u);
    }
}
