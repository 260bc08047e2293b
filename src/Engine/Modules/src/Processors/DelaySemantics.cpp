/*
 * Copies the names of the tempo divisions, in table order, into a new vector of strings.
 */
#include "Engine/Processors/DelaySemantics.h"

namespace Vesk::Engine {

std::vector<std::string> DelaySemantics::getMonikersForTempoSync()
{
    std::vector<std::string> names;
    names.reserve(divisions.size());
    for (auto const& division : divisions) {
        names.emplace_back(division.name);
    }
    return names;
}

} // namespace Vesk::Engine
