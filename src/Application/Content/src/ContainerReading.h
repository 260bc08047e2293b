#pragma once

// Reading an instrument's container and patches through the file interface,
// shared by the content services.

#include <optional>
#include <string>

#include "Application/IOInterface.h"
#include "Persistency/InstrumentContainer.h"
#include "Persistency/PatchContainer.h"

namespace Vesk::Application::detail
{
// Logs and throws std::runtime_error "no such file!", "stream is null" or
// "bad stream"; the reader's own errors pass through.
Persistency::Instrument::Container readInstrumentContainer(IOInterface& io, const path& containerPath);

// Empty when the file cannot be opened or the reader refuses it.
std::optional<Persistency::Patch::Patch> readPatchFile(IOInterface& io, const path& patchPath);
} // namespace Vesk::Application::detail
