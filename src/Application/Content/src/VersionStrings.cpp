#include "Application/VersionStrings.h"

#include <stdexcept>

namespace Vesk::Utility
{
namespace
{
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the digit run starting at `at`, or `at` itself when there is none.
std::size_t digitsFrom(std::string_view text, std::size_t at)
{
    while (at < text.size() && isDigit(text[at]))
        ++at;
    return at;
}
} // namespace

// A leftmost search for ([0-9]+)\.([0-9]+)\.([0-9]+). Each run is followed by a
// dot or ends the match, so taking every run whole is the only way it can match
// at a given start: the search needs no backtracking.
VersionTriple parseVersionString(std::string_view text)
{
    for (std::size_t start = 0; start < text.size(); ++start)
    {
        std::string_view runs[3];
        std::size_t at = start;
        int found = 0;
        for (; found < 3; ++found)
        {
            if (found > 0)
            {
                if (at >= text.size() || text[at] != '.')
                    break;
                ++at;
            }
            const auto end = digitsFrom(text, at);
            if (end == at)
                break;
            runs[found] = text.substr(at, end - at);
            at = end;
        }
        if (found == 3)
            return {std::string(runs[0]), std::string(runs[1]), std::string(runs[2])};
    }
    throw std::invalid_argument("invalid version string!");
}

std::string serializeVersion(const VersionTriple& version)
{
    return std::get<0>(version) + "." + std::get<1>(version) + "." + std::get<2>(version);
}
} // namespace Vesk::Utility
