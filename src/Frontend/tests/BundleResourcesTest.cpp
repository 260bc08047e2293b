/*
 * Checks how the bundle folder follows from the path of the code file, and where the web app and
 * the licenses lie below it.
 */
#include "Frontend/BundleResources.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

namespace
{
using namespace Vesk::Frontend;
namespace fs = boost::filesystem;

TEST(BundleResources, TheBundleIsThePluginFolderThatHoldsTheCodeOrTheExecutablesFolder)
{
    // A plug-in's code may lie several levels deep, as in the first row. In the last row ".lv2" is
    // not the end of the folder name, so the executable's own folder counts.
    const std::pair<const char*, const char*> rows[] = {
        {"/usr/lib/vst3/MORVEL.vst3/Contents/x86_64-linux/MORVEL.so", "/usr/lib/vst3/MORVEL.vst3"},
        {"/home/u/.lv2/MORVEL.lv2/MORVEL.so", "/home/u/.lv2/MORVEL.lv2"},
        {"/opt/MORVEL/MORVEL", "/opt/MORVEL"},
        {"/opt/a.lv2.d/MORVEL", "/opt/a.lv2.d"},
    };
    for (const auto& [code, bundle] : rows)
        EXPECT_EQ(bundleFolderFor(code), fs::path(bundle)) << code;
    EXPECT_EQ(webAppFolder("/b.vst3"), fs::path("/b.vst3/Contents/Resources/webapp/veskd"));
    EXPECT_EQ(licensesFile("/b.lv2"), fs::path("/b.lv2/Contents/Resources/licenses.txt"));
}

TEST(BundleResources, OwnCodeIsThisTestExecutable)
{
    // The test is a plain executable, so its code file is the one /proc/self/exe links to.
    EXPECT_EQ(ownCodeFile(), fs::canonical("/proc/self/exe"));
    EXPECT_EQ(bundleFolder(), fs::canonical("/proc/self/exe").parent_path());
}
} // namespace
