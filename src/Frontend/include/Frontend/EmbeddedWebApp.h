#pragma once

// The web application's two files built into the plug-in: the index page and
// the main script bundle (until the real front end is dropped in, a small
// stand-in editor of the project's own).

#include <string_view>

namespace Vesk::Frontend
{
std::string_view embeddedIndexPage();
std::string_view embeddedMainBundle();
// The bundle's file name under /assets/, as the index page refers to it.
std::string_view embeddedMainBundleName();
} // namespace Vesk::Frontend
