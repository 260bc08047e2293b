/*
 * Wraps boost.filesystem and a few system calls so that most failures come back as false instead
 * of an exception; opening for writing, enumeration and the local-drive query are the ones that
 * throw. The swap is the one operation with several steps: it checks every argument before
 * touching the disk, then builds on renameFile and undoes its own first step when the second
 * fails. Path resolution and UTF-8 conversion stand apart and keep no state.
 */
#include "IOAbstraction/Filesystem.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <stdexcept>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

namespace Vesk::IOAbstraction::Filesystem
{
namespace fs = boost::filesystem;

namespace Operations
{
namespace
{
// The status is that of a link's target, so a dangling link answers false just like a missing
// path.
bool statusIs(const path& p, fs::file_type type)
{
    boost::system::error_code error;
    const auto status = fs::status(p, error);
    return !error && status.type() == type;
}

// Network and user-space file systems; everything else counts as local.
bool isRemoteFileSystem(std::int64_t magic)
{
    // Where f_type is a signed 32-bit field, 0xFF534D42 widens to 0xFFFFFFFFFF534D42; cutting it
    // back to 32 bits lets it match its case again.
    switch (static_cast<std::uint32_t>(magic))
    {
    case 0x6969u:     // NFS
    case 0x517Bu:     // SMB
    case 0xFF534D42u: // CIFS
    case 0xFE534D42u: // SMB2
    case 0x65735546u: // FUSE
    case 0x01021997u: // 9P
    case 0x5346414Fu: // AFS
    case 0x6B414653u: // kAFS
    case 0x00C36400u: // Ceph
    case 0x73757245u: // Coda
    case 0x564Cu:     // NCP
    case 0x0BD00BD0u: // Lustre
    case 0x01161970u: // GFS2
    case 0x7461636Fu: // OCFS2
    case 0x47504653u: // GPFS
        return true;
    default:
        return false;
    }
}
} // namespace

bool fileExists(const path& p) { return statusIs(p, fs::regular_file); }
bool directoryExists(const path& p) { return statusIs(p, fs::directory_file); }

bool createDirectory(const path& p)
{
    boost::system::error_code error;
    const bool created = fs::create_directory(p, error);
    // An existing directory is no error for boost, but created is then false, so both values are
    // needed.
    return !error && created;
}

bool createDirectories(const path& p)
{
    boost::system::error_code error;
    const bool created = fs::create_directories(p, error);
    return !error && created;
}

bool removeFile(const path& p)
{
    boost::system::error_code error;
    const bool removed = fs::remove(p, error);
    return !error && removed;
}

bool renameFile(const path& from, const path& to)
{
    boost::system::error_code error;
    fs::rename(from, to, error);
    return !error;
}

std::unique_ptr<std::ostream> openFileWrite(const path& p)
{
    auto stream = std::make_unique<fs::ofstream>();
    // The mask is set before open so that a failed open throws here instead of returning a stream
    // that silently drops its output.
    stream->exceptions(std::ios_base::badbit | std::ios_base::failbit);
    stream->open(p, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
    return stream;
}

std::unique_ptr<std::istream> openFileRead(const path& p)
{
    auto stream = std::make_unique<fs::ifstream>();
    stream->open(p, std::ios_base::in | std::ios_base::binary);
    return stream;
}

std::vector<path> enumerateFilesWithExtension(const path& directory, std::string_view extension)
{
    const path wanted(extension.begin(), extension.end());
    std::vector<path> found;
    for (fs::directory_iterator it(directory), end; it != end; ++it)
    {
        // status() follows links: a link to a regular file is listed, while a dangling link or a
        // folder named like a match is skipped.
        if (!fs::is_regular_file(it->status()))
            continue;
        const auto name = it->path().filename();
        if (name.extension() == wanted)
            found.push_back(directory / name);
    }
    return found;
}

bool isOnLocalDrive(const path& p)
{
    struct statfs info{};
    if (::statfs(p.c_str(), &info) != 0)
        throw std::runtime_error("can't determine if drive is local");
    return !isRemoteFileSystem(static_cast<std::int64_t>(info.f_type));
}

bool swapFileWithBackup(const path& destination, const path& replacement, const std::string& backupName)
{
    if (!isSinglePathComponent(backupName))
        return false;
    // The backup goes into destination's own folder because neither link nor rename can cross file
    // systems.
    const auto backup = destination.parent_path() / backupName;
    // Keeping the old file under the backup name must not overwrite either file.
    if (backup.lexically_normal() == destination.lexically_normal() ||
        backup.lexically_normal() == replacement.lexically_normal())
        return false;
    if (!fileExists(replacement))
        return false;

    boost::system::error_code error;
    // symlink_status looks at the link itself, so a destination that is a link, even a dangling
    // one, is refused below rather than replaced.
    const auto destinationStatus = fs::symlink_status(destination, error);
    if (error && error != boost::system::errc::no_such_file_or_directory)
        return false;
    if (!fs::exists(destinationStatus))
        return renameFile(replacement, destination);
    if (!fs::is_regular_file(destinationStatus))
        return false;

    ::unlink(backup.c_str());
    // link fails when its new name is taken, which is why the stale backup is unlinked first.
    // Afterwards both names refer to the old file, and the rename moves destination to the new one
    // in a single step.
    if (::link(destination.c_str(), backup.c_str()) == 0)
    {
        if (renameFile(replacement, destination))
            return true;
        ::unlink(backup.c_str());
        return false;
    }
    // FAT, exFAT and some FUSE mounts have no hard links: move the old file aside.
    const int linkError = errno;
    // These errors mean that no further hard link can be made here. Any other one ends the swap
    // with destination still untouched.
    if (linkError != EPERM && linkError != EOPNOTSUPP && linkError != ENOSYS && linkError != EMLINK)
        return false;
    // Between these two renames destination names nothing, so a failure of the second moves the
    // old file back.
    if (!renameFile(destination, backup))
        return false;
    if (renameFile(replacement, destination))
        return true;
    renameFile(backup, destination);
    return false;
}

namespace
{
bool syncPath(const path& p, int flags)
{
    const int descriptor = ::open(p.c_str(), flags | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool synced = ::fsync(descriptor) == 0;
    // close stands first in the condition so that the descriptor is released even when fsync
    // failed.
    return ::close(descriptor) == 0 && synced;
}
} // namespace

bool syncFile(const path& p) { return syncPath(p, O_RDONLY); }
bool syncDirectory(const path& p) { return syncPath(p, O_RDONLY | O_DIRECTORY); }
} // namespace Operations

bool isSinglePathComponent(std::string_view name) noexcept
{
    // The NUL check matters because system calls stop at the first NUL: "a", NUL, "b" would name
    // the file "a".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

fs::path resolvedPath(const fs::path& p)
{
    boost::system::error_code error;
    const auto absolute = fs::absolute(p, error);
    if (error)
        return p.lexically_normal();
    // weakly_canonical accepts a path whose last parts do not exist yet, so a file still to be
    // created can be resolved too.
    auto resolved = fs::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal() : resolved;
}

fs::path pathFromUtf8String(const char* text) { return text ? fs::path(text) : fs::path(); }
fs::path pathFromUtf8String(std::string_view text) { return fs::path(std::string(text)); }
fs::path pathFromUtf8String(const std::string& text) { return fs::path(text); }
std::string pathAsUtf8String(const fs::path& p) { return p.native(); }
} // namespace Vesk::IOAbstraction::Filesystem
