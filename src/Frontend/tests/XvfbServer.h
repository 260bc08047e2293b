#pragma once

// An Xvfb server on a display number it picks itself (-displayfd), started
// for a whole suite as a GoogleTest environment; DISPLAY names it.

#include <gtest/gtest.h>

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
// An Xvfb server on a display number it picks itself, for the whole suite.
class Xvfb final : public ::testing::Environment
{
public:
    static inline bool running = false;

    void SetUp() override
    {
        int ends[2];
        if (::pipe(ends) != 0)
            return;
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
            return;
        ::setenv("DISPLAY", (":" + display.substr(0, display.find('\n'))).c_str(), 1);
        running = true;
    }

    void TearDown() override
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

} // namespace Vesk::Frontend::Testing
