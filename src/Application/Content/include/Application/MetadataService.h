#pragma once

#include <string>

#include "Application/IOInterface.h"

namespace Vesk::Application::MetadataService
{
// Sets the "instrumentName", "description" or "subtitle" of the instrument
// stored at `instrumentRoot` to `value` (an empty text included) and writes its
// container back, signed with the user key; every other part stays as read.
// Throws std::invalid_argument "Key must be one of {description, subtitle,
// instrumentName}" before reading anything, std::runtime_error for a missing
// folder or container, a legacy instrument or a failed write, and the container
// reader's own errors. A failed write leaves the previous file in place.
void updateInstrumentMetadata(IOInterface& io, const path& instrumentRoot, const std::string& key,
                              const std::string& value);
} // namespace Vesk::Application::MetadataService
