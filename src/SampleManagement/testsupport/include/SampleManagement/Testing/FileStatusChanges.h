#pragma once

// Changes of a sample file's status that leave its bytes, size and
// modification time alone (they move only its change time), and the time
// stamps a rewrite in place puts back.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Vesk::SampleManagement::testing
{
inline struct stat statusOf(const std::filesystem::path& path)
{
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    return status;
}

inline void setModificationTime(const std::filesystem::path& path, timespec time)
{
    const timespec times[2] = {time, time};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the times of " + path.string());
}

inline void setModificationTime(const std::filesystem::path& path, std::time_t seconds, long nanoseconds = 0)
{
    setModificationTime(path, timespec{seconds, nanoseconds});
}

// Waits until a change of status in the file's folder stamps a later change
// time than the file has: the file system's clock is coarse, and a change
// within the same tick would leave the change time where it was.
inline void waitForTheChangeTimeToMove(const std::filesystem::path& path)
{
    const timespec changed = statusOf(path).st_ctim;
    const std::filesystem::path probe = path.parent_path() / ".change-time-probe";
    std::ofstream{probe}.close();
    for (;;)
    {
        if (::chmod(probe.c_str(), 0600) != 0)
            throw std::runtime_error("cannot change " + probe.string());
        const timespec now = statusOf(probe).st_ctim;
        if (now.tv_sec > changed.tv_sec || (now.tv_sec == changed.tv_sec && now.tv_nsec > changed.tv_nsec))
            break;
        std::this_thread::yield();
    }
    std::filesystem::remove(probe);
}

// Runs `rewrite` on the file and puts its modification time back, as a
// tool that rewrites a file in place and keeps its time stamp does.
inline void rewriteKeepingTheTimeStamp(const std::filesystem::path& path, const std::function<void()>& rewrite)
{
    const timespec modified = statusOf(path).st_mtim;
    rewrite();
    setModificationTime(path, modified);
}

struct StatusChange
{
    const char* name;
    // False when the file system does not offer the change.
    std::function<bool(const std::filesystem::path&)> apply;
};

inline std::vector<StatusChange> statusChanges()
{
    const auto succeeded = [](int result, const char* what) {
        if (result != 0)
            throw std::runtime_error(std::string(what) + " failed: " + std::strerror(errno));
        return true;
    };
    return {
        {"chmod 0400", [=](const auto& path) { return succeeded(::chmod(path.c_str(), 0400), "chmod"); }},
        {"chown to its own owner",
         [=](const auto& path) { return succeeded(::chown(path.c_str(), ::getuid(), ::getgid()), "chown"); }},
        {"a second hard link",
         [](const auto& path) {
             std::filesystem::create_hard_link(path, path.string() + ".link");
             return true;
         }},
        {"a new access time",
         [=](const auto& path) {
             const timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
             return succeeded(::utimensat(AT_FDCWD, path.c_str(), times, 0), "utimensat");
         }},
        {"an extended attribute",
         [=](const auto& path) {
             if (::setxattr(path.c_str(), "user.morvel.test", "1", 1, 0) == 0)
                 return true;
             if (errno == ENOTSUP || errno == EOPNOTSUPP)
                 return false;
             return succeeded(-1, "setxattr");
         }},
    };
}
} // namespace Vesk::SampleManagement::testing
