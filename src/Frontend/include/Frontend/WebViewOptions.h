#pragma once

// What the editor's web view presents and where it keeps the page's data; the
// plug-in passes these to the web-view process, which applies them.

#include <string_view>

namespace Vesk::Frontend
{
inline constexpr std::string_view webViewUserAgent =
    "Tarn/1.5.1.7838 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";

// Opaque, red, green and blue 245: the window's colour until the page has drawn.
inline constexpr unsigned webViewBackgroundArgb = 0xFFF5F5F5;

// The folder inside the product's data folder that holds the page's data.
inline constexpr std::string_view webViewDataFolderName = "MORVELBrowserCache";

// The name of the web-view process's executable, beside the plug-in's code.
inline constexpr std::string_view webViewExecutableName = "morvel-webview";
} // namespace Vesk::Frontend
