#pragma once

#include "Logging/Logging.h"
#include "Morvel/Testing/LogCapture.h"

namespace Vesk::Engine::Testing {

/// Records what is logged while it lives, one "SEVERITY: message" line each:
/// the project's log capture with the engine's severities.
using LogCapture = Morvel::Testing::LogCapture<Logging::SeverityLevel>;

} // namespace Vesk::Engine::Testing
