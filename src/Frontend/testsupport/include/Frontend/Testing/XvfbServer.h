#pragma once

// An Xvfb server on a display number it picks itself (-displayfd); DISPLAY
// names it while it runs.

#include <cstdlib>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Vesk::Frontend::Testing
{
class XvfbServer
{
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer() { stop(); }

    // False when the server could not be started within its bound.
    bool start()
    {
        int ends[2];
        if (::pipe(ends) != 0)
            return false;
        const auto fd = std::to_string(ends[1]);
        std::vector<std::string> arguments{"Xvfb", "-displayfd", fd, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, ends[0]);
        const auto spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        std::string display;
        pollfd readable{ends[0], POLLIN, 0};
        while (spawned == 0 && display.find('\n') == std::string::npos && ::poll(&readable, 1, 20000) == 1)
        {
            char buffer[16];
            const auto n = ::read(ends[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            display.append(buffer, std::size_t(n));
        }
        ::close(ends[0]);
        if (spawned != 0 || display.find('\n') == std::string::npos)
            return false;
        // ':' as a char: GCC 12 warns falsely (-Wrestrict, its bug 105329) where a
        // one-character string literal goes into a std::string.
        ::setenv("DISPLAY", (':' + display.substr(0, display.find('\n'))).c_str(), 1);
        return true;
    }

    void stop()
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

} // namespace Vesk::Frontend::Testing
