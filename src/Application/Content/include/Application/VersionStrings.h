#pragma once

// The major, minor and patch texts of a longer version text, and back.

#include <string>
#include <string_view>
#include <tuple>

namespace Vesk::Utility
{
// Digit runs exactly as they stood (leading zeros kept, no range limit).
using VersionTriple = std::tuple<std::string, std::string, std::string>;

// The first "digits.digits.digits" found anywhere in the text, each run as long
// as it goes. Throws std::invalid_argument "invalid version string!" without one.
VersionTriple parseVersionString(std::string_view text);

// The three texts joined by dots, unchanged.
std::string serializeVersion(const VersionTriple& version);
} // namespace Vesk::Utility
