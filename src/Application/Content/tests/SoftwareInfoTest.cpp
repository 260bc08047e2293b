/*
 * Checks the forms of the version, build and identifier texts, and how the device id is read from
 * stored preferences. The DeviceId fixture points XDG_CONFIG_HOME at a scratch directory for the
 * length of a test, so that preferences are read and written there, and then restores the
 * variable.
 */
#include "Application/SoftwareInfo.h"

#include "Application/VersionStrings.h"
#include "Morvel/Testing/TemporaryDirectory.h"
#include "Platform/Platform.h"

#include <cstdlib>
#include <fstream>
#include <set>

#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

namespace
{
using namespace Vesk::Application;

TEST(SoftwareInfo, VersionAndBuildTextsHaveTheirForms)
{
    EXPECT_TRUE(boost::regex_match(SoftwareInfo::version(), boost::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+")))
        << SoftwareInfo::version();
    const auto build = SoftwareInfo::build();
    // Eight hex digits, ten characters for " built on " with its spaces, and ten for the date make
    // 28.
    EXPECT_EQ(build.size(), 28u) << build;
    EXPECT_TRUE(boost::regex_match(build, boost::regex("[0-9a-f]{8} built on 20[0-9]{2}-[01][0-9]-[0-3][0-9]"))) << build;
    // The minimum version that saved content carries is the first three numbers.
    EXPECT_EQ(Vesk::Utility::serializeVersion(Vesk::Utility::parseVersionString(SoftwareInfo::version())) + ".",
              SoftwareInfo::version().substr(0, SoftwareInfo::version().rfind('.') + 1));
}

class DeviceId : public ::testing::Test
{
protected:
    DeviceId()
    {
        const char* previous = std::getenv("XDG_CONFIG_HOME");
        // Copied before setenv, which may invalidate the pointer from getenv. An unset variable is
        // kept apart from an empty one so that it can be unset again.
        saved = previous ? std::optional<std::string>(previous) : std::nullopt;
        setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    }
    ~DeviceId() override
    {
        if (saved)
            setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }
    void store(const std::string& json)
    {
        const auto folder = config.path() / "MORVEL" / "preferences";
        boost::filesystem::create_directories(folder.string());
        std::ofstream(folder / (SoftwareInfo::preferenceDomain() + ".json")) << json;
    }

    Morvel::Testing::TemporaryDirectory config;
    std::optional<std::string> saved;
};

TEST_F(DeviceId, IsTheStoredTextOrEmpty)
{
    EXPECT_EQ(TrackingPreferences::getDeviceId(), "");
    // A number under the right key is not converted to text; it counts as no id.
    store(R"({"deviceID": 17})");
    EXPECT_EQ(TrackingPreferences::getDeviceId(), "");
    Vesk::Platform::GlobalPreferences::set(SoftwareInfo::preferenceDomain(), "deviceID", "device-1234");
    EXPECT_EQ(TrackingPreferences::getDeviceId(), "device-1234");
}

TEST(IdentifierText, IsACanonicalRandomVersion4Uuid)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i)
    {
        const auto id = makeIdentifierText();
        EXPECT_TRUE(boost::regex_match(id, boost::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a full count means that no two ids were equal.
    EXPECT_EQ(seen.size(), 100u);
}
} // namespace
