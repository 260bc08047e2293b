#pragma once

#include "Engine/MappingKey.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace Vesk::Engine {

/// What a restored instrument saved of its host automation: per host index
/// the mapped parameter's key and the user's name, each optional.
using HostAutomationMappingDescriptor =
    std::map<std::uint16_t, std::pair<std::optional<ParameterMappingKey>, std::optional<std::string>>>;

} // namespace Vesk::Engine
