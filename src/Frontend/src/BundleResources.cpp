/*
 * Finds the plug-in's own code file through the dynamic loader and climbs from it to the enclosing
 * .vst3 or .lv2 folder, below which the resource paths are built without checking that they exist.
 */
#include "Frontend/BundleResources.h"

#include <boost/filesystem/operations.hpp>

#include <dlfcn.h>

namespace Vesk::Frontend
{
namespace fs = boost::filesystem;

fs::path bundleFolderFor(const fs::path& codeFile)
{
    // For /p/A.vst3/Contents/x/A.so this tries x, Contents and then A.vst3, which is returned.
    for (auto folder = codeFile.parent_path(); folder.has_filename(); folder = folder.parent_path())
    {
        const auto extension = folder.extension();
        if (extension == ".vst3" || extension == ".lv2")
            return folder;
    }
    return codeFile.parent_path();
}

fs::path ownCodeFile()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&ownCodeFile), &info) == 0 || info.dli_fname == nullptr)
        return {};
    boost::system::error_code error;
    const auto file = fs::canonical(info.dli_fname, error);
    return error ? fs::path(info.dli_fname) : file;
}

fs::path bundleFolder() { return bundleFolderFor(ownCodeFile()); }

fs::path webAppFolder(const fs::path& bundle) { return bundle / "Contents" / "Resources" / "webapp" / "veskd"; }

fs::path licensesFile(const fs::path& bundle) { return bundle / "Contents" / "Resources" / "licenses.txt"; }
} // namespace Vesk::Frontend
