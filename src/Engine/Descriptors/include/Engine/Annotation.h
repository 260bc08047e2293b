#pragma once

#include <boost/any.hpp>

#include <optional>

namespace Vesk::Engine {

/// UI data attached to a vertex or an instance: one JSON value held type-erased.
/// Copying clones it; the engine never looks inside.
using Annotation = std::optional<boost::any>;

} // namespace Vesk::Engine
