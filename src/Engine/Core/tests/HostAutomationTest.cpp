/*
 * Checks how mapped host slots are presented to the host. HostParameterNaming keeps the names the
 * user has given, lets them win over the parameter's own name when slots are announced, and
 * reports each accepted rename as a HostAutomationNamingChanged record; normalisedHostValue turns
 * a parameter's current value into the host's 0 to 1 range. FakeHost and RecordingChanges collect
 * the calls, so the tests can compare complete lists.
 */
#include "Engine/Testing/CoreFakes.h"

#include "Engine/HostAutomation.h"
#include "Engine/Testing/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>

namespace Vesk::Engine {
namespace {

using Testing::FakeHost;
using Testing::RecordingChanges;

struct HostParameters {
    FloatParameter cutoff{"Cutoff", "CUT", DenormalisedValue<float>(25.0f), ParameterUnit{"Hz"},
                          LinearScaler{{0.0f, 100.0f}}};
    IntegerParameter steps{"Steps", "ST", 4, 1, 10, NoUnit};
    EnumParameter mode{"Mode", "MD", 2, {"a", "b", "c"}};
    BooleanParameter on{"On", "ON", true};
};

TEST(HostParameterNaming, AnnouncesNameFormatterAndValueOfEveryMappedSlot)
{
    HostParameters p;
    FakeHost host;
    HostParameterNaming naming;
    // Slot 11 has a null parameter: it must give no value, name or formatter, and must not stop
    // the other four.
    naming.announce(host, {{3, &p.cutoff}, {4, &p.steps}, {9, &p.mode}, {10, &p.on}, {11, nullptr}});

    // Current values as the host sees them: 25 of 0..100, 4 of 1..10, option 2 of 3, on.
    std::vector<std::pair<std::uint16_t, float>> const expected{{3, 0.25f}, {4, 3.0f / 9.0f}, {9, 2.0f / 3.0f}, {10, 1.0f}};
    ASSERT_EQ(host.changes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(host.changes[i].first, expected[i].first);
        EXPECT_FLOAT_EQ(host.changes[i].second, expected[i].second);
    }
    EXPECT_EQ(host.names[3], "Cutoff");
    EXPECT_EQ(host.names[10], "On");
    EXPECT_FALSE(host.names[11]) << "a key naming no parameter is skipped";
    ASSERT_EQ(host.formatters.size(), 4u);
    EXPECT_EQ(host.formatters.at(3)(0.5f), "50.0Hz");
    // Three options share 0 to 1 equally, so 0.9 lies in the last third.
    EXPECT_EQ(host.formatters.at(9)(0.9f), "c");
    EXPECT_EQ(host.formatterUpdates, 1);
    EXPECT_EQ(host.nameUpdates, 1);
}

TEST(HostParameterNaming, RenamesAndResetsSlots)
{
    HostParameters p;
    FakeHost host;
    RecordingChanges changes;
    HostParameterNaming naming;

    naming.rename(host, changes, 3, "Filter", &p.cutoff);
    naming.announce(host, {{3, &p.cutoff}});
    EXPECT_EQ(host.names[3], "Filter") << "the user's name wins over the parameter's";

    naming.rename(host, changes, 3, "", &p.cutoff); // back to the parameter's name, stored
    naming.rename(host, changes, 7, "Spare", nullptr);
    naming.rename(host, changes, 7, "", nullptr); // unmapped: erased, no name announced

    using Announced = std::pair<std::uint16_t, std::optional<std::string>>;
    EXPECT_EQ(host.singleNames, (std::vector<Announced>{{3, "Filter"}, {3, "Cutoff"}, {7, "Spare"}, {7, std::nullopt}}));
    auto const records = changes.all<HostAutomationNamingChanged>();
    ASSERT_EQ(records.size(), 4u);
    // An empty name on a mapped slot leaves the parameter's own name stored, so slot 3 stays in
    // the map; on the unmapped slot 7 it removes the entry, which is why the last record equals
    // this one.
    EXPECT_EQ(records[1].names, (std::map<std::uint16_t, std::string>{{3, "Cutoff"}}));
    EXPECT_EQ(records[3].names, (std::map<std::uint16_t, std::string>{{3, "Cutoff"}}));
    EXPECT_EQ(naming.names(), records[3].names);
}

TEST(HostParameterNaming, IgnoresIndexesWithoutSlot)
{
    HostParameters p;
    FakeHost host;
    RecordingChanges changes;
    HostParameterNaming naming;
    Testing::LogCapture log;

    // The highest slot is 511, so 512 is the first index refused: a warning, no record, and no
    // call to the host.
    naming.rename(host, changes, 512, "Nowhere", &p.cutoff);
    EXPECT_NE(log.text().find("WARN: Invalid host parameter index: 512"), std::string::npos);
    EXPECT_TRUE(changes.records.empty());
    EXPECT_TRUE(host.singleNames.empty());

    naming.restore({{1, "One"}, {511, "Last"}, {512, "Lost"}, {60000, "Lost too"}});
    EXPECT_EQ(naming.names(), (std::map<std::uint16_t, std::string>{{1, "One"}, {511, "Last"}}));
    EXPECT_NE(log.text().find("WARN: Dropping the name of host parameter 60000"), std::string::npos);
}

TEST(NormalisedHostValue, NeverDividesByZero)
{
    IntegerParameter fixed{"Fixed", "F", 5, 5, 5, NoUnit};
    EnumParameter empty{"Empty", "E", 0, {}};
    // A range of 5 to 5 has a span of zero and an empty option list a count of zero; either would
    // be the divisor, so both must give 0 instead.
    EXPECT_EQ(normalisedHostValue(fixed), 0.0f);
    EXPECT_EQ(normalisedHostValue(empty), 0.0f);
}

} // namespace
} // namespace Vesk::Engine
