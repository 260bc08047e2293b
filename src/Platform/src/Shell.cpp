/*
 * Opens links and folders by starting xdg-open. openBrowserWithURL and revealInShell check or
 * adjust their input, build an argument vector and hand it to launch, which calls the installed
 * launcher or, without one, spawnDetached. The launcher is shared by the whole process and guarded
 * by a mutex.
 */
#include "Platform/Platform.h"

#include "Logging/Logging.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/url/parse.hpp>

extern char** environ;

namespace Vesk::Platform
{
namespace fs = boost::filesystem;

namespace
{
std::mutex launcherMutex;
// Guarded by launcherMutex; empty means that launch uses spawnDetached.
Launcher currentLauncher;

void launch(const std::vector<std::string>& argv)
{
    Launcher launcher;
    {
        // Only the copy is made under the lock. The launcher runs after its release, so it may
        // call setLauncher itself without a deadlock.
        std::lock_guard lock(launcherMutex);
        launcher = currentLauncher;
    }
    if (launcher)
        launcher(argv);
    else
        spawnDetached(argv);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has. The casts are needed since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isOpenableScheme(std::string_view scheme)
{
    return equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https") ||
           equalsIgnoringCase(scheme, "mailto");
}
} // namespace

Launcher setLauncher(Launcher launcher)
{
    std::lock_guard lock(launcherMutex);
    // After the swap the parameter holds the previous launcher, which is what gets returned.
    std::swap(currentLauncher, launcher);
    return launcher;
}

void spawnDetached(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return;
    // posix_spawnp wants mutable, null-terminated strings, so the pointers refer to these copies;
    // texts must not change size once they are taken.
    std::vector<std::string> texts(argv);
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    // The error number is the return value, not errno.
    const int error = posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ);
    if (error != 0)
    {
        VESK_LOG_WARN << "Can't start " << argv[0] << ": " << std::strerror(error);
        return;
    }
    // Reap the helper when it ends, without making the caller wait for it.
    std::thread([pid] {
        int status = 0;
        // Repeats only when a signal interrupted the wait; any other result ends the thread.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
    }).detach();
}

void openBrowserWithURL(const std::string& url)
{
    const auto parsed = boost::urls::parse_uri(url);
    // Parsing already fails for text without a scheme, such as a plain path, or with a raw space.
    if (!parsed || !isOpenableScheme(parsed->scheme()))
    {
        VESK_LOG_WARN << "Refusing to open URL '" << url << "': only http, https and mailto links are opened";
        return;
    }
    launch({"xdg-open", url});
}

void revealInShell(const fs::path& target)
{
    boost::system::error_code error;
    const auto status = fs::status(target, error);
    const bool isDirectory = !error && status.type() == fs::directory_file;
    // A missing target counts as a file, so its parent is opened. A bare name such as "a.wav" has
    // an empty parent, which stands for the current directory.
    fs::path folder = isDirectory ? target : target.parent_path();
    // An absolute path never reads as an option of the helper.
    folder = folder.empty() ? fs::current_path(error) : fs::absolute(folder, error);
    if (error)
        return;
    launch({"xdg-open", folder.string()});
}
} // namespace Vesk::Platform
