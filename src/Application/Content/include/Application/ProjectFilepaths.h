#pragma once

// The names inside an instrument folder, so that every reader and writer forms
// them the same way.

#include <string_view>

#include <boost/filesystem/path.hpp>

namespace Vesk::Application::ProjectFilepaths
{
using boost::filesystem::path;

// The root with the name appended as one further component.
path filePath(std::string_view name, const path& root);

path instrumentContainerFilepath(const path& root); // "instrumentContainer.json"
path instrumentFilepath(const path& root);          // "instrument.json", the legacy format's marker
path visualsFilepath(const path& root);             // "visuals.json", never read or written
path manifestFilepath(const path& root);            // "devices.json", never read or written
path metaFilepath(const path& root);                // "meta.json", never read or written
path patchFolder(const path& root);                 // "patches"

// "patches"/(name + ".json"). Throws std::invalid_argument "invalid patch id"
// for a name that is not one path component ("", ".", "..", "a/b"), so that no
// id from the UI or from content can point outside the patch folder.
path patchPath(const path& root, std::string_view name);
} // namespace Vesk::Application::ProjectFilepaths

namespace Vesk
{
// Moves a content folder to a new place: by renaming when it can, else by
// merging a copy into the target (newer files replace older ones) and removing
// the origin. Throws std::invalid_argument "origin path is not a folder!" and
// "origin and target folders overlap!" before anything changes, and
// std::runtime_error "copying content failed : …" when the copy fails (the
// origin then stays).
void relocateFolder(const boost::filesystem::path& origin, const boost::filesystem::path& target);
} // namespace Vesk
