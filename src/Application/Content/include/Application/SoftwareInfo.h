#pragma once

// What the build stamps into what the system stores, and the identifiers it draws.

#include <string>

namespace Vesk::Application
{
namespace SoftwareInfo
{
// Four dot-separated numbers: the project version and the build number.
std::string version();
// The source revision as eight lower-case hexadecimal digits, " built on " and
// the build date as YYYY-MM-DD (28 characters).
std::string build();
// The preference domain of the product, a build setting.
std::string preferenceDomain();
} // namespace SoftwareInfo

namespace TrackingPreferences
{
// The text stored under "deviceID" in the product's preference domain; empty
// when nothing or no text is stored. Nothing in the system writes it.
std::string getDeviceId();
} // namespace TrackingPreferences

// The canonical lower-case text of a random version-4 UUID (8-4-4-4-12
// hexadecimal digits), drawn from the operating system's random source.
std::string makeIdentifierText();
} // namespace Vesk::Application
