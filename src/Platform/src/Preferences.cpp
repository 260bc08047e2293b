#include "Platform/Platform.h"

#include "IOAbstraction/Filesystem.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>

namespace Vesk::Platform
{
namespace fs = boost::filesystem;
namespace json = boost::json;

namespace
{
std::mutex& preferencesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<fs::path> domainFile(std::string_view applicationId)
{
    if (!IOAbstraction::Filesystem::isSinglePathComponent(applicationId))
        return std::nullopt;
    auto config = getUserConfigDirectory();
    if (!config)
        return std::nullopt;
    return *config / "MORVEL" / "preferences" / (std::string(applicationId) + ".json");
}

// The domain's values; a missing or unreadable file holds none.
json::object load(const fs::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    boost::system::error_code error;
    auto value = json::parse(text.str(), error);
    if (error || !value.is_object())
        return {};
    return std::move(value.as_object());
}

// Replaces the file atomically: readers see the old or the new object, never a torn one.
void store(const fs::path& file, const json::object& values)
{
    boost::system::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error)
        return;
    const auto temporary = file.parent_path() / fs::unique_path(file.filename().string() + ".%%%%-%%%%-%%%%.tmp");
    {
        std::ofstream out(temporary.string(), std::ios::binary | std::ios::trunc);
        out << json::serialize(values);
        out.flush();
        if (!out)
        {
            out.close();
            fs::remove(temporary, error);
            return;
        }
    }
    fs::rename(temporary, file, error);
    if (error)
        fs::remove(temporary, error);
}
} // namespace

std::optional<std::string> GlobalPreferences::get(std::string_view applicationId, std::string_view key)
{
    const auto file = domainFile(applicationId);
    if (!file)
        return std::nullopt;
    std::lock_guard lock(preferencesMutex());
    const auto values = load(*file);
    const auto* value = values.if_contains(key);
    if (value == nullptr || !value->is_string() || value->get_string().empty())
        return std::nullopt;
    return std::string(value->get_string());
}

void GlobalPreferences::set(std::string_view applicationId, std::string_view key, std::string_view value)
{
    const auto file = domainFile(applicationId);
    if (!file)
        return;
    std::lock_guard lock(preferencesMutex());
    auto values = load(*file);
    values[key] = value;
    store(*file, values);
}

void GlobalPreferences::clear(std::string_view applicationId, std::string_view key)
{
    const auto file = domainFile(applicationId);
    if (!file)
        return;
    std::lock_guard lock(preferencesMutex());
    auto values = load(*file);
    if (values.erase(key) != 0)
        store(*file, values);
}
} // namespace Vesk::Platform
