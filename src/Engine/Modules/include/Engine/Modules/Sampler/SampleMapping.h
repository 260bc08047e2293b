#pragma once

#include <boost/json/fwd.hpp>

namespace Vesk::Engine::SampleMapping {

/// Upgrades a "SampleMappings" value in place to version 1: a legacy array of
/// zones becomes {"version":1,"zones":[...],"velocitycrossfades":[]} with the
/// camel-case loop window keys lower-cased (the first of two colliding keys
/// wins); versions 0 and 1 stay as they are. Fails with std::invalid_argument
/// for a newer version or another shape, or with the JSON layer's error.
void importAndUpgradeSampleMapping(boost::json::value& value);

} // namespace Vesk::Engine::SampleMapping
