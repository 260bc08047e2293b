/*
 * Keeps string preferences in one JSON file per domain and reads that file again on every call,
 * with no cache in between. get, set and clear take the same path: turn the domain into a file
 * name, lock the shared mutex, load the object, then look up or change a key. load returns an
 * empty object for a file without values but nothing for a refused one, and set and clear stop at
 * the latter.
 */
#include "Platform/Platform.h"

#include "IOAbstraction/BoundedFile.h"
#include "IOAbstraction/Filesystem.h"
#include "Logging/Logging.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>

namespace Vesk::Platform
{
namespace fs = boost::filesystem;
namespace json = boost::json;

namespace
{
// A function-local static is built on first use, thread-safely, so calls made during static
// initialisation also find a ready mutex.
std::mutex& preferencesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<fs::path> domainFile(std::string_view applicationId)
{
    // Checked before the text becomes part of a path: "../escape" would otherwise name a file
    // outside the preferences folder.
    if (!IOAbstraction::Filesystem::isSinglePathComponent(applicationId))
        return std::nullopt;
    auto config = getUserConfigDirectory();
    if (!config)
        return std::nullopt;
    return *config / "MORVEL" / "preferences" / (std::string(applicationId) + ".json");
}

// The domain's values; a missing or blank file holds none. Nothing when the
// file is refused (unreadable, or not a JSON object the parser takes in): its
// values are unknown then, so it must not be replaced.
std::optional<json::object> load(const fs::path& file)
{
    const auto refuse = [&](const std::string& reason) {
        VESK_LOG_WARN << "Ignoring preferences file '" << IOAbstraction::Filesystem::pathAsUtf8String(file)
                      << "': " << reason << "; its preferences are not read or changed";
        return std::nullopt;
    };
    IOAbstraction::Filesystem::BoundedFile in(file, GlobalPreferences::maxFileBytes);
    // Told apart from the other refusals, because an empty object lets the first set of a new
    // domain create its file.
    if (in.refusal() == IOAbstraction::Filesystem::BoundedFile::Refusal::Missing)
        return json::object{};
    const auto text = in.readAll();
    if (!text)
        return refuse(in.reason());
    // Blank text is not valid JSON, so it must be caught before the parser would report it as an
    // error.
    if (text->find_first_not_of(" \t\r\n") == std::string::npos)
        return json::object{};
    boost::system::error_code error;
    auto value = json::parse(*text, error);
    if (error)
        return refuse("not valid JSON (" + error.message() + ")");
    if (!value.is_object())
        return refuse("not a JSON object");
    return std::move(value.as_object());
}

// Replaces the file atomically: readers see the old or the new object, never a torn one.
void store(const fs::path& file, const json::object& values)
{
    boost::system::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error)
        return;
    // The temporary file sits in the target's own folder because a rename is atomic only within
    // one filesystem. The random part keeps other processes apart, which the mutex can't do.
    const auto temporary = file.parent_path() / fs::unique_path(file.filename().string() + ".%%%%-%%%%-%%%%.tmp");
    {
        std::ofstream out(temporary.string(), std::ios::binary | std::ios::trunc);
        out << json::serialize(values);
        // Flushing first brings a failed write, such as on a full disk, into the stream state
        // while the old file is still in place.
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
    // The pointer refers into values, so the string is copied out before values goes.
    const auto* value = values ? values->if_contains(key) : nullptr;
    // An empty string can be stored, yet it reads as absent.
    if (value == nullptr || !value->is_string() || value->get_string().empty())
        return std::nullopt;
    return std::string(value->get_string());
}

void GlobalPreferences::set(std::string_view applicationId, std::string_view key, std::string_view value)
{
    const auto file = domainFile(applicationId);
    if (!file)
        return;
    // Held from load to store: two writers that loaded the same object would otherwise each drop
    // the other's key.
    std::lock_guard lock(preferencesMutex());
    auto values = load(*file);
    // Going on with an empty object here would overwrite the refused file.
    if (!values)
        return;
    (*values)[key] = value;
    store(*file, *values);
}

void GlobalPreferences::clear(std::string_view applicationId, std::string_view key)
{
    const auto file = domainFile(applicationId);
    if (!file)
        return;
    std::lock_guard lock(preferencesMutex());
    auto values = load(*file);
    // erase returns the number of keys removed, so clearing an absent key neither rewrites nor
    // creates a file.
    if (values && values->erase(key) != 0)
        store(*file, *values);
}
} // namespace Vesk::Platform
