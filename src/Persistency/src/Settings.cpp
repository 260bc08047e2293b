/*
 * Reads user settings from small JSON files in the application data directory and supplies
 * defaults. Lookups go through one function that opens the file, parses it and extracts a single
 * key, turning failures into an empty result plus, mostly, a log entry. Typed readers on top of it
 * check the value's type, and the path getters fall back to a default folder. The service URL has
 * no default, so it throws instead. Nothing is cached: a getter reads its file again on each call,
 * so edits take effect without a restart.
 */
#include "Persistency/Settings.h"

#include "Json/Json.h"

#include "IOAbstraction/BoundedFile.h"
#include "IOAbstraction/Filesystem.h"
#include "Logging/Logging.h"
#include "Platform/Platform.h"

#include <boost/filesystem/operations.hpp>

#include <stdexcept>

namespace Vesk::Persistency {

namespace json = boost::json;
using IOAbstraction::Filesystem::pathAsUtf8String;

namespace detail {

namespace detail {
// Callers get an empty result for a missing file, bad JSON, a document that is not an object or an
// absent key alike; the log tells them apart, except that an absent key is not logged here.
std::optional<json::value> extractValueFromFile(boost::filesystem::path const& file, std::string_view key)
{
    using IOAbstraction::Filesystem::BoundedFile;
    BoundedFile in(file, maxSettingsFileBytes);
    // A file that is not there gets its own short message. Other refusals go on to readAll and are
    // reported with their reason.
    if (in.refusal() == BoundedFile::Refusal::Missing || in.refusal() == BoundedFile::Refusal::NotRegular) {
        VESK_LOG_WARN << "Settings file '" << pathAsUtf8String(file) << "' does not exist!";
        return std::nullopt;
    }
    try {
        auto const text = in.readAll();
        // Thrown just to reach the handler below, so that read failures share one log line and one
        // return path.
        if (!text)
            throw std::runtime_error(in.reason());
        boost::system::error_code ec;
        auto const document = Json::parseDocument(*text, ec);
        if (ec) {
            VESK_LOG(Logging::ERROR) << "Can't parse settings file '" << pathAsUtf8String(file) << "'";
            return std::nullopt;
        }
        auto const* object = document.if_object();
        if (!object) {
            VESK_LOG(Logging::ERROR) << "Settings file is not a JSON object";
            return std::nullopt;
        }
        // Returns a copy, because the document is destroyed when the function returns.
        if (auto const* value = Json::find(*object, key))
            return *value;
        return std::nullopt;
    } catch (std::exception const& error) {
        VESK_LOG_WARN << "Can't read setting '" << key << "' from '" << pathAsUtf8String(file)
                      << "' : " << Json::errorText(error);
        return std::nullopt;
    }
}
} // namespace detail

std::optional<std::int64_t> readIntFromFile(boost::filesystem::path const& file, std::string_view key)
{
    auto const value = detail::extractValueFromFile(file, key);
    if (!value)
        return std::nullopt;
    // Accepts just the signed integer kind: 8080.0, "8080" and a number too large for int64 are
    // treated like a missing setting.
    if (!value->is_int64()) {
        VESK_LOG_WARN << "setting '" << key << "' in '" << pathAsUtf8String(file) << "' is not an integer";
        return std::nullopt;
    }
    return value->get_int64();
}

std::optional<std::string> readStringFromFile(boost::filesystem::path const& file, std::string_view key)
{
    auto const value = detail::extractValueFromFile(file, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string()) {
        VESK_LOG_WARN << "Setting '" << key << "' in '" << pathAsUtf8String(file) << "' is not a string";
        return std::nullopt;
    }
    return Json::toString(*value);
}

boost::filesystem::path getPathFromFile(boost::filesystem::path const& file, std::string_view key,
                                        boost::filesystem::path fallback)
{
    // The string is taken as written, with no check that the folder exists.
    if (auto text = readStringFromFile(file, key))
        return boost::filesystem::path(*text);
    VESK_LOG_WARN << "Unable to read '" << key << "' setting from settings.json; using default '"
                  << pathAsUtf8String(fallback) << "'";
    return fallback;
}

boost::filesystem::path getAppDataSubDir(boost::filesystem::path name)
{
    // Builds the path without creating the directory.
    return Platform::getUserApplicationDataDirectory() / "MORVEL" / name;
}

} // namespace detail

namespace {
boost::filesystem::path settingsFile()
{
    return detail::getAppDataSubDir("settings.json");
}

boost::filesystem::path portFile()
{
    return detail::getAppDataSubDir("port.json");
}

boost::filesystem::path folder(std::string_view key, char const* defaultName)
{
    // The default is built on each call, even if the setting turns out to be present.
    return detail::getPathFromFile(settingsFile(), key, detail::getAppDataSubDir(defaultName));
}
} // namespace

boost::filesystem::path FileBasedSettings::getFactoryContentDir() const
{
    return folder("factoryDir", "factory");
}

boost::filesystem::path FileBasedSettings::getUserInstrumentDir() const
{
    return folder("instrumentLocation", "instruments");
}

boost::filesystem::path FileBasedSettings::getUserResourceDir() const
{
    return folder("userLibrariesLocation", "user-lib");
}

boost::filesystem::path FileBasedSettings::getPresetsDir() const
{
    return folder("presetsLocation", "presets");
}

std::string FileBasedSettings::getFrontendFlavorSetting() const
{
    auto const flavour = detail::readStringFromFile(settingsFile(), "backendFlavor");
    // Other strings, like a missing setting, end up as "veskd", so callers see one of two values.
    if (flavour && (*flavour == "ms" || *flavour == "veskd"))
        return *flavour;
    return "veskd";
}

std::string FileBasedSettings::getBackgroundServiceUrl() const
{
    auto const file = portFile();
    if (auto const port = detail::readIntFromFile(file, "port")) {
        // The range is tested on the 64-bit value, before any narrowing could wrap it: 65535
        // passes, 65536 and 0 do not. A bad port throws right here and does not reach the
        // "serviceError" lookup below.
        if (*port < 1 || *port > 65535) {
            VESK_LOG_WARN << "entry for \"port\" = " << std::to_string(*port)
                          << " is not a valid port number (must be 0 < port < 65536)";
            throw ServicePortUnavailable("entry for \"port\" is not a valid port number");
        }
        // The loopback address itself: "localhost" may resolve to ::1 first
        // while the service listens on IPv4.
        return "http://127.0.0.1:" + std::to_string(*port);
    }
    // Reached when the port is absent, is not an integer or the file cannot be read. The same file
    // may hold a "serviceError" text instead, which is appended to the message; without one the
    // general message stands alone.
    VESK_LOG(Logging::ERROR) << "Unable to retrieve service port number; service might not be started";
    std::string message = "Can't retrieve service port; ";
    if (auto const explanation = detail::readStringFromFile(file, "serviceError"))
        message += *explanation;
    throw ServicePortUnavailable(message);
}

} // namespace Vesk::Persistency
