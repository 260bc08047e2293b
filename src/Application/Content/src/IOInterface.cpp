/*
 * Connects the IOInterface calls to the real file system by forwarding them to the IOAbstraction
 * functions. isOnLocalDrive alone does more: it looks for the nearest existing ancestor before
 * asking.
 */
#include "Application/IOInterface.h"

#include <boost/filesystem/operations.hpp>

#include "IOAbstraction/Filesystem.h"

namespace Vesk::Application
{
namespace ops = IOAbstraction::Filesystem::Operations;

bool IOImplementation::createDirectory(const path& p) { return ops::createDirectory(p); }
bool IOImplementation::createDirectories(const path& p) { return ops::createDirectories(p); }
bool IOImplementation::directoryExists(const path& p) { return ops::directoryExists(p); }
bool IOImplementation::fileExists(const path& p) { return ops::fileExists(p); }

std::vector<path> IOImplementation::enumerateFilesWithExtension(const path& folder, std::string_view extension)
{
    return ops::enumerateFilesWithExtension(folder, extension);
}

std::unique_ptr<std::istream> IOImplementation::openFileRead(const path& p) { return ops::openFileRead(p); }

bool IOImplementation::writeMultipleFiles(const FileList& files)
{
    return IOAbstraction::Filesystem::Algorithms::writeMultipleFiles(files);
}

bool IOImplementation::isOnLocalDrive(const path& p)
{
    boost::system::error_code error;
    auto existing = boost::filesystem::absolute(p, error);
    if (error)
        existing = p;
    // Climbs to what exists, so a path not yet created is judged by the place it would land in:
    // with just /a present, /a/b/c.json is tested as /a.
    while (!existing.empty() && !boost::filesystem::exists(existing, error))
    {
        // A root can be its own parent, and the loop would then never end.
        if (existing == existing.parent_path())
            break;
        existing = existing.parent_path();
    }
    return ops::isOnLocalDrive(existing.empty() ? p : existing);
}
} // namespace Vesk::Application
