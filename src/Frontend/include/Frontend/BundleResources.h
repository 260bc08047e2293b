#pragma once

// Where the plug-in's own files lie: the bundle folder is the .vst3 or .lv2
// folder that holds the plug-in's code, or the executable's folder for the
// Standalone; the web application and the licence notices lie in its
// "Contents/Resources", the web-view process beside the code.

#include <boost/filesystem/path.hpp>

namespace Vesk::Frontend
{
// The bundle folder of the shared object or executable at codeFile.
boost::filesystem::path bundleFolderFor(const boost::filesystem::path& codeFile);

// The file that holds this code (found from its own address) and its bundle folder.
boost::filesystem::path ownCodeFile();
boost::filesystem::path bundleFolder();

// bundle/"Contents/Resources"/"webapp"/"veskd" and bundle/"Contents/Resources"/"licenses.txt".
boost::filesystem::path webAppFolder(const boost::filesystem::path& bundle);
boost::filesystem::path licensesFile(const boost::filesystem::path& bundle);
} // namespace Vesk::Frontend
