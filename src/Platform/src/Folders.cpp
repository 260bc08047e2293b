/*
 * Builds the user's data, configuration and log folders from environment variables, and the
 * default-content folder from a build-time constant. The data and configuration lookups both try
 * their XDG variable and then HOME, but the first throws when neither is usable and the second
 * returns nothing.
 */
#include "Platform/Platform.h"

#include "Logging/LoggerInit.h"

#include <cstdlib>
#include <stdexcept>

namespace Vesk::Platform
{
namespace fs = boost::filesystem;

namespace
{
// Folds unset and empty into one null result, so callers can look at the first character after a
// single null check.
const char* nonEmptyEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}
} // namespace

fs::path getUserApplicationDataDirectory()
{
    // Relative values are invalid by the XDG base-directory rules and are ignored.
    if (const char* data = nonEmptyEnvironment("XDG_DATA_HOME"); data != nullptr && *data == '/')
        return fs::path(data);
    if (const char* home = nonEmptyEnvironment("HOME"); home != nullptr && *home == '/')
        return fs::path(home) / ".local" / "share";
    throw std::runtime_error("Can't determine local app data directory!");
}

std::optional<fs::path> getUserConfigDirectory()
{
    if (const char* config = nonEmptyEnvironment("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        return fs::path(config);
    if (const char* home = nonEmptyEnvironment("HOME"); home != nullptr && *home == '/')
        return fs::path(home) / ".config";
    return std::nullopt;
}

// The exception for an undeterminable data folder passes through here and through both log
// functions below.
fs::path getProductDataDirectory() { return getUserApplicationDataDirectory() / "MORVEL"; }
fs::path getLogDirectory() { return Logging::logsFolder(getProductDataDirectory()); }
fs::path getActiveLogFile() { return Logging::activeLogFile(getProductDataDirectory()); }

fs::path getDefaultResourceDirectory() { return fs::path(MORVEL_DEFAULT_CONTENT_DIR); }
} // namespace Vesk::Platform
