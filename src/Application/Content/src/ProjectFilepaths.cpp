/*
 * Builds the paths of an instrument's files below its root folder, and moves whole folders. The
 * path helpers just join names, except that patchPath first checks the id; relocateFolder tries a
 * rename and falls back to copying and deleting.
 */
#include "Application/ProjectFilepaths.h"

#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "IOAbstraction/Filesystem.h"

namespace Vesk::Application::ProjectFilepaths
{
path filePath(std::string_view name, const path& root) { return root / path(std::string(name)); }

path instrumentContainerFilepath(const path& root) { return filePath("instrumentContainer.json", root); }
path instrumentFilepath(const path& root) { return filePath("instrument.json", root); }
path visualsFilepath(const path& root) { return filePath("visuals.json", root); }
path manifestFilepath(const path& root) { return filePath("devices.json", root); }
path metaFilepath(const path& root) { return filePath("meta.json", root); }
path patchFolder(const path& root) { return filePath("patches", root); }

path patchPath(const path& root, std::string_view name)
{
    // Without this an id such as "../escape" would name a file outside the patches folder.
    if (!IOAbstraction::Filesystem::isSinglePathComponent(name))
        throw std::invalid_argument("invalid patch id");
    return patchFolder(root) / path(std::string(name) + ".json");
}
} // namespace Vesk::Application::ProjectFilepaths

namespace Vesk
{
namespace fs = boost::filesystem;

namespace
{
// Whether `inner` is `outer` or lies below it, component by component.
bool isWithin(const fs::path& inner, const fs::path& outer)
{
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    {
        if (o->empty() || *o == ".")
            continue; // a trailing separator
        // Whole components are compared, so /a/bc does not count as lying in /a/b.
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}
} // namespace

void relocateFolder(const fs::path& origin, const fs::path& target)
{
    if (!fs::is_directory(fs::status(origin)))
        throw std::invalid_argument("origin path is not a folder!");

    const auto resolvedOrigin = IOAbstraction::Filesystem::resolvedPath(origin);
    const auto resolvedTarget = IOAbstraction::Filesystem::resolvedPath(target);
    // Both directions matter: a target inside the origin would be copied into itself, and deleting
    // the origin afterwards would take the target with it.
    if (isWithin(resolvedTarget, resolvedOrigin) || isWithin(resolvedOrigin, resolvedTarget))
        throw std::invalid_argument("origin and target folders overlap!");

    boost::system::error_code ignored;
    // symlink_status does not follow links, so a target that is a link to a folder is left alone.
    if (fs::is_directory(fs::symlink_status(target, ignored)))
    {
        // macOS leaves this file in folders that look empty; it alone should not keep the target
        // from being cleared.
        if (!fs::is_empty(target, ignored))
            fs::remove(target / ".DS_Store", ignored);
        fs::remove(target, ignored); // succeeds only for a folder that is now empty
    }

    boost::system::error_code error;
    // Fails, for example, when the two paths are on different file systems, which leads to the
    // copy below.
    fs::rename(origin, target, error);
    if (!error)
        return;

    error.clear();
    // synchronize flushes each copied file to storage, which matters because the origin is deleted
    // next.
    fs::copy(origin, target,
             fs::copy_options::recursive | fs::copy_options::skip_symlinks | fs::copy_options::update_existing |
                 fs::copy_options::synchronize,
             error);
    // Throwing here keeps the origin in place after an incomplete copy.
    if (error)
        throw std::runtime_error("copying content failed : " + error.message());
    fs::remove_all(origin, ignored);
}
} // namespace Vesk
