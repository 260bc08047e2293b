#pragma once

// The few desktop services MORVEL needs from the operating system (Linux, XDG).

#include <functional>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace Vesk::Platform
{
// $XDG_DATA_HOME (when set to an absolute path), else $HOME/.local/share.
// Throws std::runtime_error "Can't determine local app data directory!" when neither is available.
boost::filesystem::path getUserApplicationDataDirectory();

// The product's folder below it: application data/"MORVEL".
boost::filesystem::path getProductDataDirectory();
// application data/"MORVEL"/"logs" and the active log file in it; the logging
// set-up is given getProductDataDirectory() and writes exactly there.
boost::filesystem::path getLogDirectory();
boost::filesystem::path getActiveLogFile();

// The user's configuration folder: $XDG_CONFIG_HOME (when set to an absolute
// path), else $HOME/.config; nothing when neither is available.
std::optional<boost::filesystem::path> getUserConfigDirectory();

// The installed default-content folder, fixed at build time; the disk is not consulted.
boost::filesystem::path getDefaultResourceDirectory();

// String values per application domain and key, stored as one JSON object per
// domain in $XDG_CONFIG_HOME (else ~/.config)/MORVEL/preferences/<domain>.json.
// Safe from any thread. A domain that is not a single file-name component is
// refused: get gives no value and set/clear change nothing.
//
// Only a regular file of at most maxFileBytes is read. Anything else at the
// path (a FIFO, a device, a larger or unreadable file) is logged at WARN and
// holds no values, and set/clear leave it as it is: what it holds is
// unknown, so it is not replaced. A damaged JSON text holds no values and is
// replaced by the next set.
class GlobalPreferences
{
public:
    static constexpr std::size_t maxFileBytes = std::size_t{1} << 20;

    // No value when absent, empty, not a string, or unreadable.
    static std::optional<std::string> get(std::string_view applicationId, std::string_view key);
    static void set(std::string_view applicationId, std::string_view key, std::string_view value);
    static void clear(std::string_view applicationId, std::string_view key);
};

// Opens an http, https or mailto URL in the user's default application; any
// other text is logged at WARN and ignored. Nothing is reported to the caller.
void openBrowserWithURL(const std::string& url);

// Shows a file's folder (a folder itself, for a folder) in the file manager.
// A target that does not exist is still passed on.
void revealInShell(const boost::filesystem::path& target);

// Starts a desktop helper program with the given argument vector (argv[0] is
// the program, found on PATH); never through a shell. Replaceable so tests can
// record what would be started. setLauncher returns the previous launcher; an
// empty function restores the default one.
using Launcher = std::function<void(const std::vector<std::string>& argv)>;
Launcher setLauncher(Launcher launcher);
void spawnDetached(const std::vector<std::string>& argv);
} // namespace Vesk::Platform
