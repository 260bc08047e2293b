#pragma once

// Where the content folders are, which front-end flavour to use and where the
// background service listens, read afresh from "settings.json" and
// "port.json" in the product folder on every query.

#include <boost/filesystem/path.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Vesk::Persistency {

class ServicePortUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Settings {
public:
    virtual ~Settings() = default;
    virtual boost::filesystem::path getFactoryContentDir() const = 0;
    virtual boost::filesystem::path getUserInstrumentDir() const = 0;
    /// The user library folder.
    virtual boost::filesystem::path getUserResourceDir() const = 0;
    virtual boost::filesystem::path getPresetsDir() const = 0;
    virtual std::string getFrontendFlavorSetting() const = 0;
    /// "http://127.0.0.1:<port>"; throws ServicePortUnavailable.
    virtual std::string getBackgroundServiceUrl() const = 0;
};

/// Keeps nothing between calls, so any thread may ask it anything. Every
/// query asks the platform for the application-data folder, whose
/// std::runtime_error passes through when there is none.
class FileBasedSettings : public Settings {
public:
    boost::filesystem::path getFactoryContentDir() const override;
    boost::filesystem::path getUserInstrumentDir() const override;
    boost::filesystem::path getUserResourceDir() const override;
    boost::filesystem::path getPresetsDir() const override;
    std::string getFrontendFlavorSetting() const override;
    std::string getBackgroundServiceUrl() const override;
};

/// A settings file larger than this is not read: it is logged and gives no value.
inline constexpr std::size_t maxSettingsFileBytes = std::size_t{1} << 20;

namespace detail {
namespace detail {
/// The key's value in the file's top-level object; a missing or unreadable
/// file, one that is not a regular file of at most maxSettingsFileBytes (a
/// FIFO is never waited on), or one that is not an object, is logged and
/// gives no value.
std::optional<boost::json::value> extractValueFromFile(boost::filesystem::path const& file, std::string_view key);
} // namespace detail

/// A JSON integer held as a signed 64-bit number, else logged and no value.
std::optional<std::int64_t> readIntFromFile(boost::filesystem::path const& file, std::string_view key);
std::optional<std::string> readStringFromFile(boost::filesystem::path const& file, std::string_view key);
/// The key's string as a path, taken as it stands; else `fallback`, with a WARN.
boost::filesystem::path getPathFromFile(boost::filesystem::path const& file, std::string_view key,
                                        boost::filesystem::path fallback);
/// application data/"MORVEL"/name.
boost::filesystem::path getAppDataSubDir(boost::filesystem::path name);
} // namespace detail

} // namespace Vesk::Persistency
