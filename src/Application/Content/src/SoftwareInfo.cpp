/*
 * Hands out version, build text and preference domain from the build stamp, looks up the device id
 * in the global preferences, and makes random UUID texts.
 */
#include "Application/SoftwareInfo.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "BuildStamp.h"
#include "Platform/Platform.h"

namespace Vesk::Application
{
std::string SoftwareInfo::version() { return BuildStamp::version; }
std::string SoftwareInfo::build() { return std::string(BuildStamp::revision) + " built on " + BuildStamp::date; }
std::string SoftwareInfo::preferenceDomain() { return BuildStamp::preferenceDomain; }

std::string TrackingPreferences::getDeviceId()
{
    // A preference that is not set gives an empty string, so callers cannot tell it from an empty
    // one.
    return Platform::GlobalPreferences::get(SoftwareInfo::preferenceDomain(), "deviceID").value_or(std::string());
}

std::string makeIdentifierText()
{
    // Seeded from the operating system for every draw; identifiers are rare.
    boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}
} // namespace Vesk::Application
